/*
 * Gathers the figures that bound the threads and connections of this process, from getrlimit,
 * /proc and the control group files, and turns them into a number of clients. fg_ReadMachineLimits
 * only reads; fg_ClientCapacity only computes, taking use and a reserve off each limit and keeping
 * the smallest result with its advice. Between the two, a limit of -1 means unknown or none, and
 * fg_Room makes it the largest count, so it never decides.
 */
#include "stress_tester/machine_limits.h"

#include "platform/system_info.h"
#include "vyr/format/format.h"
#include "vyr/str/parse_int.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace NVyr::NStressTester
{
	namespace
	{
		// The capabilities that pass RLIMIT_NPROC: CAP_SYS_ADMIN and CAP_SYS_RESOURCE.
		constexpr uint64_t mc_TaskLimitCapabilities = (uint64_t(1) << 21) | (uint64_t(1) << 24);
		// fs.nr_open's default, where it cannot be read.
		constexpr uint64_t mc_DefaultMostOpenFiles = 1048576;

		// The number a /proc or /sys text starts with at _pText; -1 for none ("max" among them).
		int64_t fg_NumberAt(char const *_pText) noexcept
		{
			int64_t Value = -1;
			// A null text, as fg_StatusField gives for a missing field, counts as no number.
			if (!_pText || NStr::fg_ParseIntChecked(_pText, 0, INT64_MAX, Value, nullptr, true) != NStr::EParseInt::mc_Value)
				return -1;
			return Value;
		}

		int64_t fg_ReadNumber(char const *_pPath) noexcept
		{
			char Buffer[64];
			if (!NPlatform::fg_ReadSmallFile(_pPath, Buffer, sizeof(Buffer)))
				return -1;
			return fg_NumberAt(Buffer);
		}

		// The value after "\n<_pName>:\t" in a /proc status text.
		char const *fg_StatusField(char const *_pStatus, char const *_pName) noexcept
		{
			// The newline and the colon tie the name to a whole field name at the start of a line;
			// the text's first line has no newline before it and is not found.
			std::string Key = std::string("\n") + _pName + ":\t";
			char const *pField = std::strstr(_pStatus, Key.c_str());
			return pField ? pField + Key.size() : nullptr;
		}

		// Reads block by block, so the text may be longer than the buffer; a file that does not
		// open counts 0 lines.
		int64_t fg_CountLines(char const *_pPath) noexcept
		{
			int File = open(_pPath, O_RDONLY | O_CLOEXEC);
			if (File < 0)
				return 0;
			char Buffer[16384];
			int64_t nLines = 0;
			for (;;)
			{
				ssize_t Read = read(File, Buffer, sizeof(Buffer));
				if (Read < 0 && errno == EINTR)
					continue;
				if (Read <= 0)
					break;
				nLines += std::count(Buffer, Buffer + Read, '\n');
			}
			close(File);
			return nLines;
		}

		// The tasks of a real user on the machine: the threads of each process whose real user it is.
		int64_t fg_UserTasks(uid_t _User) noexcept
		{
			DIR *pProcesses = opendir("/proc");
			if (!pProcesses)
				return 0;
			int64_t nTasks = 0;
			while (dirent *pEntry = readdir(pProcesses))
			{
				// Process folders are named by their pid, which starts with 1 to 9; the other
				// entries of /proc are passed over.
				if (pEntry->d_name[0] < '1' || pEntry->d_name[0] > '9')
					continue;
				std::string const Path = std::string("/proc/") + pEntry->d_name + "/status";
				char Status[4096];
				// The Uid field lists the real user first, so the number at its start is the one
				// to compare. A process whose status cannot be read, perhaps because it has ended
				// since, is left out.
				if (!NPlatform::fg_ReadSmallFile(Path.c_str(), Status, sizeof(Status)) || fg_NumberAt(fg_StatusField(Status, "Uid")) != int64_t(_User))
					continue;
				// A process counts as one task even when its thread count is not found.
				nTasks += std::max<int64_t>(fg_NumberAt(fg_StatusField(Status, "Threads")), 1);
			}
			closedir(pProcesses);
			return nTasks;
		}

		// Every control group from this process's up to the root: the one with the least room for tasks.
		void fg_ReadTaskGroup(CMachineLimits &_oLimits)
		{
			char Groups[4096];
			if (!NPlatform::fg_ReadSmallFile("/proc/self/cgroup", Groups, sizeof(Groups)))
				return;
			// The hierarchy with the pids controller, or the unified one.
			std::string Root;
			std::string Path;
			for (char *pLine = Groups; *pLine;)
			{
				char *pEnd = std::strchr(pLine, '\n');
				std::string Line(pLine, pEnd ? size_t(pEnd - pLine) : std::strlen(pLine));
				pLine = pEnd ? pEnd + 1 : pLine + Line.size();
				// A line reads id:controllers:path, so "4:pids:/a" gives "pids" and "/a". Only the
				// first two colons split it: the path may hold more.
				size_t const First = Line.find(':');
				size_t const Second = First == std::string::npos ? First : Line.find(':', First + 1);
				if (Second == std::string::npos)
					continue;
				// The added commas let ",pids," match a whole name anywhere in the list, and turn
				// the unified hierarchy's empty list into ",,".
				std::string const Controllers = "," + Line.substr(First + 1, Second - First - 1) + ",";
				if (Controllers.find(",pids,") != std::string::npos)
				{
					Root = "/sys/fs/cgroup/pids";
					Path = Line.substr(Second + 1);
					break;
				}
				// Only remembered, without leaving the loop: a pids line further down still
				// replaces it.
				if (Controllers == ",," && Root.empty())
				{
					Root = "/sys/fs/cgroup";
					Path = Line.substr(Second + 1);
				}
			}
			if (Root.empty())
				return;
			int64_t LeastRoom = INT64_MAX;
			for (;;)
			{
				std::string const Folder = Root + (Path == "/" ? std::string() : Path);
				int64_t const Max = fg_ReadNumber((Folder + "/pids.max").c_str());
				int64_t const Current = std::max<int64_t>(fg_ReadNumber((Folder + "/pids.current").c_str()), 0);
				// Without a number in pids.max the group sets no limit and is skipped. On equal
				// room the group nearer the process stays, as the walk goes upwards.
				if (Max >= 0 && Max - Current < LeastRoom)
				{
					LeastRoom = Max - Current;
					_oLimits.m_TaskGroup = NStr::CStr(Path.c_str());
					_oLimits.m_GroupTasksMax = Max;
					_oLimits.m_GroupTasks = Current;
				}
				if (Path.empty() || Path == "/")
					break;
				size_t const Slash = Path.rfind('/');
				// "/a/b" becomes "/a" and then "/", which is read once more before the loop ends.
				Path = Slash == 0 || Slash == std::string::npos ? std::string("/") : Path.substr(0, Slash);
			}
		}

		// Room for _nPer each out of _Limit with _InUse taken, never below 0; unlimited for a limit of -1.
		uint64_t fg_Room(int64_t _Limit, int64_t _InUse, int64_t _nPer = 1) noexcept
		{
			if (_Limit < 0)
				return UINT64_MAX;
			// A limit of 1000 with 300 in use and 2 for each leaves 350. Comparing first keeps the
			// unsigned result from wrapping when more is in use than allowed.
			return _Limit > _InUse ? uint64_t(_Limit - _InUse) / uint64_t(_nPer) : 0;
		}
	}

	// A source that cannot be read leaves -1 for its limit or 0 for its use, and the capacity then
	// rests on the other figures.
	CMachineLimits fg_ReadMachineLimits()
	{
		CMachineLimits Limits;
		rlimit Limit;
		// The cap keeps a huge unsigned limit from turning negative, which would read as no limit.
		if (getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur != RLIM_INFINITY)
			Limits.m_OpenFiles = int64_t(std::min<uint64_t>(Limit.rlim_cur, INT64_MAX));
		char Status[4096];
		uint64_t Capabilities = 0;
		int64_t AddressSpaceKiB = 0;
		if (NPlatform::fg_ReadSmallFile("/proc/self/status", Status, sizeof(Status)))
		{
			if (char const *pCapabilities = fg_StatusField(Status, "CapEff"))
				Capabilities = NStr::fg_ParseDigits<uint64_t, 16>(pCapabilities);
			char const *pSize = fg_StatusField(Status, "VmSize");
			// The kernel pads this number with spaces on the left.
			while (pSize && *pSize == ' ')
				++pSize;
			AddressSpaceKiB = std::max<int64_t>(fg_NumberAt(pSize), 0);
		}
		if (getrlimit(RLIMIT_AS, &Limit) == 0 && Limit.rlim_cur != RLIM_INFINITY)
		{
			Limits.m_AddressSpaceLimit = int64_t(std::min<uint64_t>(Limit.rlim_cur, INT64_MAX));
			Limits.m_AddressSpace = AddressSpaceKiB << 10;
		}
		Limits.m_Mappings = fg_CountLines("/proc/self/maps");
		Limits.m_MaxMapCount = fg_ReadNumber("/proc/sys/vm/max_map_count");
		uid_t const User = getuid();
		// The kernel does not hold root or these capabilities to this limit, so it stays -1 and
		// the walk through /proc is spared.
		if (getrlimit(RLIMIT_NPROC, &Limit) == 0 && Limit.rlim_cur != RLIM_INFINITY && User != 0 && !(Capabilities & mc_TaskLimitCapabilities))
		{
			Limits.m_UserTasksLimit = int64_t(std::min<uint64_t>(Limit.rlim_cur, INT64_MAX));
			Limits.m_UserTasks = fg_UserTasks(User);
		}
		Limits.m_ThreadsMax = fg_ReadNumber("/proc/sys/kernel/threads-max");
		Limits.m_PidMax = fg_ReadNumber("/proc/sys/kernel/pid_max");
		char Load[128];
		if (NPlatform::fg_ReadSmallFile("/proc/loadavg", Load, sizeof(Load)))
		{
			// The fourth field is running/total, as in "2/731": the number after the slash is the
			// machine's tasks.
			char const *pSlash = std::strchr(Load, '/');
			Limits.m_Tasks = std::max<int64_t>(fg_NumberAt(pSlash ? pSlash + 1 : nullptr), 0);
		}
		fg_ReadTaskGroup(Limits);
		return Limits;
	}

	CClientCapacity fg_ClientCapacity(CMachineLimits const &_Limits)
	{
		CClientCapacity Capacity;
		// Builds a text only for a limit below the smallest so far. On a tie the earlier limit
		// stays, so the order of the calls below matters.
		auto fWeigh = [&](uint64_t _Room, auto &&_fText) {
			if (_Room >= Capacity.m_MaxClients)
				return;
			Capacity.m_MaxClients = _Room;
			Capacity.m_Limit = _fText();
		};
		using CFormat = NStr::TCFormat<NStr::CStrTraits_CStr>;
		// The reserve stands in for the files in use: a limit of 1024 gives 1024 - 64 = 960
		// clients.
		fWeigh(fg_Room(_Limits.m_OpenFiles, mc_ReservedFiles), [&] {
			return CFormat("the open-file limit (RLIMIT_NOFILE) is {}, {} of them kept for the program; raise it with ulimit -n (the hard one, "
						   "ulimit -Hn, as root), as a service LimitNOFILE=")
				.f_AddArg(_Limits.m_OpenFiles)
				.f_AddArg(mc_ReservedFiles)
				.f_GetStr();
		});
		// The tasks counted now include this program's running threads; the reserve covers those
		// still to start.
		fWeigh(fg_Room(_Limits.m_UserTasksLimit, _Limits.m_UserTasks + mc_ReservedThreads), [&] {
			return CFormat("the user's limit of processes and threads (RLIMIT_NPROC) is {} and the user runs {}; raise it with ulimit -u, as a "
						   "service LimitNPROC=")
				.f_AddArg(_Limits.m_UserTasksLimit)
				.f_AddArg(_Limits.m_UserTasks)
				.f_GetStr();
		});
		fWeigh(fg_Room(_Limits.m_ThreadsMax, _Limits.m_Tasks + mc_ReservedThreads), [&] {
			return CFormat("kernel.threads-max is {} and the machine runs {} threads; raise it with sysctl -w kernel.threads-max=N")
				.f_AddArg(_Limits.m_ThreadsMax)
				.f_AddArg(_Limits.m_Tasks)
				.f_GetStr();
		});
		// Each thread takes a pid of its own, so the same task count is weighed against this limit
		// too.
		fWeigh(fg_Room(_Limits.m_PidMax, _Limits.m_Tasks + mc_ReservedThreads), [&] {
			return CFormat("kernel.pid_max is {} and the machine runs {} threads; raise it with sysctl -w kernel.pid_max=4194304")
				.f_AddArg(_Limits.m_PidMax)
				.f_AddArg(_Limits.m_Tasks)
				.f_GetStr();
		});
		fWeigh(fg_Room(_Limits.m_GroupTasksMax, _Limits.m_GroupTasks + mc_ReservedThreads), [&] {
			return CFormat("control group {} allows {} tasks (pids.max) and holds {}; raise it with TasksMax=infinity in the service's unit "
						   "(systemctl set-property UNIT TasksMax=infinity) or by writing its pids.max")
				.f_AddArg(_Limits.m_TaskGroup)
				.f_AddArg(_Limits.m_GroupTasksMax)
				.f_AddArg(_Limits.m_GroupTasks)
				.f_GetStr();
		});
		// With a limit of 65530 and 200 mappings held, 65530 - 456 = 65074 are left, enough for
		// 32537 clients.
		fWeigh(fg_Room(_Limits.m_MaxMapCount, _Limits.m_Mappings + mc_ReservedMappings, mc_MappingsPerClient), [&] {
			return CFormat("vm.max_map_count is {} and the process holds {} mappings, {} more per client; raise it with sysctl -w vm.max_map_count=N")
				.f_AddArg(_Limits.m_MaxMapCount)
				.f_AddArg(_Limits.m_Mappings)
				.f_AddArg(mc_MappingsPerClient)
				.f_GetStr();
		});
		// With 1 GiB allowed and 100 MiB taken, 860 MiB remain after the reserve: 2393 clients at
		// 368 KiB each.
		fWeigh(fg_Room(_Limits.m_AddressSpaceLimit, _Limits.m_AddressSpace + mc_ReservedAddressSpace, mc_AddressSpacePerClient), [&] {
			// The text speaks in KiB because ulimit -v takes its value in that unit.
			int64_t const LimitKiB = _Limits.m_AddressSpaceLimit >> 10;
			int64_t const TakenKiB = _Limits.m_AddressSpace >> 10;
			int64_t const PerClientKiB = mc_AddressSpacePerClient >> 10;
			return CFormat("the address-space limit (RLIMIT_AS) is {} KiB and the process takes {} KiB, about {} KiB more per client; raise it with "
						   "ulimit -v (unlimited: ulimit -v unlimited), as a service LimitAS=")
				.f_AddArg(LimitKiB)
				.f_AddArg(TakenKiB)
				.f_AddArg(PerClientKiB)
				.f_GetStr();
		});
		return Capacity;
	}

	uint64_t fg_MostOpenFilesPerProcess() noexcept
	{
		int64_t const Most = fg_ReadNumber("/proc/sys/fs/nr_open");
		// An unreadable figure comes back as -1 and falls to the default, as 0 does.
		return Most > 0 ? uint64_t(Most) : mc_DefaultMostOpenFiles;
	}
}

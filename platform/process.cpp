/*
 * Answers questions about the running process and its kernel through system calls and /proc, and
 * waits for another process to end. The functions keep no state between calls, except for the
 * loader lock scopes: their constructor and destructor move a per-thread depth that
 * fg_IsInLoaderLockScope tests.
 */
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace NVyr::NPlatform
{
	namespace
	{
		// A depth and not a flag, so that leaving an inner scope keeps the mark of the outer one.
		thread_local uint32_t t_LoaderLockDepth = 0;
	}

	bool fg_GetKernelVersion(uint32_t &_oMajor, uint32_t &_oMinor) noexcept
	{
		utsname Name;
		if (uname(&Name) != 0)
			return false;
		char *pEnd = nullptr;
		// A release of "5.15.0" gives 5 and 15: the first parse stops at the dot, the second
		// starts behind it.
		_oMajor = (uint32_t)std::strtoul(Name.release, &pEnd, 10);
		_oMinor = (pEnd && *pEnd == '.') ? (uint32_t)std::strtoul(pEnd + 1, nullptr, 10) : 0;
		return true;
	}

	int fg_WaitForProcessEnd(int64_t _ProcessId, int64_t _TimeoutMs) noexcept
	{
		int ProcessFd = int(::syscall(SYS_pidfd_open, pid_t(_ProcessId), 0));
		if (ProcessFd < 0)
		{
			if (errno == ESRCH)
				return 0;
			if (errno != ENOSYS)
				return errno;
			// Kernels before 5.3: look every 10 ms.
			for (int64_t Waited = 0; ::kill(pid_t(_ProcessId), 0) == 0 || errno == EPERM; Waited += 10)
			{
				if (Waited >= _TimeoutMs)
					return ETIMEDOUT;
				::usleep(10000);
			}
			return 0;
		}
		// A pidfd turns readable when its process ends, so a poll result of 0 means that the time
		// ran out.
		pollfd Poll = {ProcessFd, POLLIN, 0};
		int Ready;
		do
			Ready = ::poll(&Poll, 1, int(_TimeoutMs));
		while (Ready < 0 && errno == EINTR);
		int Error = Ready < 0 ? errno : Ready == 0 ? ETIMEDOUT
												   : 0;
		::close(ProcessFd);
		return Error;
	}

	int64_t fg_ReadCommandLine(char *_pBuffer, size_t _Capacity) noexcept
	{
		int File = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
		if (File < 0)
			return -1;
		int64_t Total = 0;
		char Scratch[4096];
		for (;;)
		{
			// Once the buffer is full, the rest is read into Scratch only to be counted: with a
			// _Capacity of 100, a command line of 250 bytes still returns 250.
			char *pTarget = Scratch;
			size_t Room = sizeof(Scratch);
			if ((size_t)Total < _Capacity)
			{
				pTarget = _pBuffer + Total;
				Room = _Capacity - (size_t)Total;
			}
			ssize_t Read = read(File, pTarget, Room);
			if (Read < 0)
			{
				if (errno == EINTR)
					continue;
				// close may change errno, so the read's error is kept across it.
				int Error = errno;
				close(File);
				errno = Error;
				return -1;
			}
			if (Read == 0)
				break;
			Total += Read;
		}
		close(File);
		return Total;
	}

	bool fg_ForEachProcessThread(void (*_fThread)(void *_pContext, int64_t _ThreadId), void *_pContext) noexcept
	{
		DIR *pTasks = opendir("/proc/self/task");
		if (!pTasks)
			return false;
		while (dirent *pEntry = readdir(pTasks))
		{
			char *pEnd = nullptr;
			long long Id = std::strtoll(pEntry->d_name, &pEnd, 10);
			// The entries "." and ".." parse as 0 and are skipped.
			if (Id > 0 && pEnd && *pEnd == 0)
				_fThread(_pContext, Id);
		}
		closedir(pTasks);
		return true;
	}

	bool fg_CanLockMemory() noexcept
	{
		rlimit Limit;
		if (getrlimit(RLIMIT_MEMLOCK, &Limit) == 0 && Limit.rlim_cur == RLIM_INFINITY)
			return true;
		__user_cap_header_struct Header{_LINUX_CAPABILITY_VERSION_3, 0};
		__user_cap_data_struct Data[_LINUX_CAPABILITY_U32S_3] = {};
		if (syscall(SYS_capget, &Header, Data) != 0)
			return false;
		return (Data[CAP_IPC_LOCK / 32].effective >> (CAP_IPC_LOCK % 32)) & 1;
	}

	char const *fg_GetEnvironmentVariable(char const *_pName) noexcept
	{
		return std::getenv(_pName);
	}

	CLoaderLockScope::CLoaderLockScope() noexcept
	{
		++t_LoaderLockDepth;
	}

	CLoaderLockScope::~CLoaderLockScope()
	{
		--t_LoaderLockDepth;
	}

	bool fg_IsInLoaderLockScope() noexcept
	{
		return t_LoaderLockDepth != 0;
	}
}

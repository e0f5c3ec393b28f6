// The process's mappings as read at the fault, and the log's tables of the process's resources and modules.
#include "vyr/crash/crash_report_writer.h"
#include "vyr/crash/crash_report_writer_details.h"

#include "vyr/crash/process_maps.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace NVyr::NRuntime
{
	namespace
	{
		// Returns the bytes read, unterminated. A file that cannot be opened gives 0, as an empty
		// one does, and a read error keeps what came before it. A result equal to _Capacity may be
		// a cut text, which fg_ReadMaps relies on to decide whether to grow.
		size_t fg_ReadFile(char const *_pPath, char *_pBuffer, size_t _Capacity) noexcept
		{
			int File = open(_pPath, O_RDONLY | O_CLOEXEC);
			if (File < 0)
				return 0;
			size_t Size = 0;
			// Files under /proc hand out their text in pieces, so a short read is not the end;
			// only 0 or an error is.
			while (Size < _Capacity)
			{
				ssize_t n = read(File, _pBuffer + Size, _Capacity - Size);
				if (n < 0 && errno == EINTR)
					continue;
				if (n <= 0)
					break;
				Size += size_t(n);
			}
			close(File);
			return Size;
		}

		// Asks the kernel for the entries directly, because opendir allocates from the heap, which
		// a crashed process may have left locked or corrupt. A directory that cannot be opened
		// gives -1, which fRow prints as "-".
		int64_t fg_CountDirectory(char const *_pPath) noexcept
		{
			int Directory = open(_pPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
			if (Directory < 0)
				return -1;
			int64_t nEntries = 0;
			alignas(8) char Buffer[4096];
			for (long n; (n = syscall(SYS_getdents64, Directory, Buffer, sizeof(Buffer))) > 0;)
			{
				for (long Offset = 0; Offset < n;)
				{
					auto *pEntry = reinterpret_cast<unsigned char const *>(Buffer + Offset);
					uint16_t Length;
					// In the kernel's record the length is the 16-bit field at byte 16 and the
					// name starts at byte 19.
					memcpy(&Length, pEntry + 16, 2);
					// Leaves out "." and ".."; the entries counted here are named by numbers.
					if (pEntry[19] != '.')
						++nEntries;
					Offset += Length;
				}
			}
			close(Directory);
			return nEntries;
		}

		// Whether the file mapped from _Start is one the loader loaded there: the symbol reader maps views
		// of the same files, which are no modules.
		bool fg_IsLoadedModule(uint64_t _Start) noexcept
		{
			// The loader's list is walked without its lock: dl_iterate_phdr would take that lock,
			// and the faulting thread may hold it.
			for (link_map const *pModule = _r_debug.r_map; pModule; pModule = pModule->l_next)
			{
				if (pModule->l_addr == _Start && pModule->l_addr)
					return true;
			}
			// The executable, when not position independent (its base is 0 to the loader): its program
			// headers lie in its first page.
			uint64_t const ProgramHeaders = getauxval(AT_PHDR);
			// For example, an executable mapped at 0x400000 with its program headers at 0x400040
			// matches.
			return _Start <= ProgramHeaders && ProgramHeaders < _Start + 4096;
		}

	}

	// Through this thread's entry: /proc/self is the main thread's, empty once main ended with
	// pthread_exit while the process goes on (so are its descriptors, auxiliary vector and page map).
	CMapsText fg_ReadMaps(char *_pArenaPart) noexcept
	{
		CMapsText Maps{_pArenaPart, fg_ReadFile("/proc/thread-self/maps", _pArenaPart, mc_MapsSize)};
		// A text that fills its buffer exactly counts as cut and is read again from the start into
		// a mapping four times as large, up to 4 GiB.
		for (size_t Capacity = mc_MapsSize * 4; Maps.m_Size == (Maps.m_pOwn ? Maps.m_OwnSize : mc_MapsSize) && Capacity <= (size_t(1) << 32);
			 Capacity *= 4)
		{
			if (Maps.m_pOwn)
				munmap(Maps.m_pOwn, Maps.m_OwnSize);
			// Without reserve, untouched pages cost address space only, so an oversized buffer is
			// cheap.
			void *pMemory = mmap(nullptr, Capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
			Maps.m_pOwn = nullptr;
			if (pMemory == MAP_FAILED)
				break;
			Maps.m_pOwn = static_cast<char *>(pMemory);
			Maps.m_OwnSize = Capacity;
			Maps.m_pText = Maps.m_pOwn;
			Maps.m_Size = fg_ReadFile("/proc/thread-self/maps", Maps.m_pText, Maps.m_OwnSize);
		}
		// When m_pOwn is set, the caller must unmap it, and only after the last use of the text:
		// fg_WriteCrashReport does so after the module table.
		return Maps;
	}

	void fg_AppendResources(CCrashText &_oText, char const *_pMaps, size_t _MapsSize) noexcept
	{
		_oText << "\r\n\r\nDump of process resources\r\n\r\n";
		_oText.f_Column("Resource", 128).f_Column("In use", 18).f_Column("Limit", 18) << "\r\n";
		char Number[2][32];
		// A negative value means unknown or unlimited: 37 and -1 print as "37" and "-".
		auto fRow = [&](char const *_pName, int64_t _InUse, int64_t _Limit) {
			for (int i = 0; i < 2; ++i)
			{
				CCrashText Text;
				Text.f_Init(Number[i], sizeof(Number[i]));
				int64_t Value = i ? _Limit : _InUse;
				if (Value < 0)
					Text << "-";
				else
					Text.f_Decimal(Value);
				(void)Text.f_Terminate();
			}
			_oText.f_Column(_pName, 128).f_Column(Number[0], 18).f_Column(Number[1], 18) << "\r\n";
		};
		rlimit Files{};
		getrlimit(RLIMIT_NOFILE, &Files);
		fRow("Descriptors", fg_CountDirectory("/proc/thread-self/fd"), Files.rlim_cur == RLIM_INFINITY ? -1 : int64_t(Files.rlim_cur));
		rlimit Processes{};
		// This limit covers all threads of the user, while the count beside it is this process's
		// alone.
		getrlimit(RLIMIT_NPROC, &Processes);
		fRow("Threads", fg_CountDirectory("/proc/self/task"), Processes.rlim_cur == RLIM_INFINITY ? -1 : int64_t(Processes.rlim_cur));
		int64_t nMappings = 0;
		// The maps text has one line per mapping.
		for (size_t i = 0; i < _MapsSize; ++i)
			nMappings += _pMaps[i] == '\n';
		char MaxMapCount[32] = {};
		size_t Size = fg_ReadFile("/proc/sys/vm/max_map_count", MaxMapCount, sizeof(MaxMapCount) - 1);
		uint64_t MaxMappings = 0;
		fg_ParseCrashNumber(MaxMapCount, MaxMapCount + Size, 10, MaxMappings);
		fRow("Mappings", nMappings, Size ? int64_t(MaxMappings) : -1);
	}

	// One line per mapped file: its first start, its last end and the size between.
	void fg_AppendModules(CCrashText &_oText, char const *_pMaps, size_t _MapsSize) noexcept
	{
		_oText << "\r\n\r\nDump of Process modules\r\n\r\n";
		_oText.f_Column("Module", 128).f_Column("Start", 19).f_Column("End", 19).f_Column("Size", 19) << "\r\n";
		char const *pModule = nullptr;
		size_t ModuleLength = 0;
		uint64_t ModuleStart = 0;
		uint64_t ModuleEnd = 0;
		// Writes the finished run of one file's mappings. The run's first start decides whether it
		// is a module, so ModuleStart must stay that of its first mapping.
		auto fFlush = [&] {
			if (!pModule || !fg_IsLoadedModule(ModuleStart))
				return;
			char Path[mc_CrashPathSize];
			size_t Length = ModuleLength < sizeof(Path) - 1 ? ModuleLength : sizeof(Path) - 1;
			// The path points into the maps text, where no zero ends it, so a terminated copy is
			// needed; a longer path is cut.
			memcpy(Path, pModule, Length);
			Path[Length] = 0;
			char Columns[3][40];
			for (int i = 0; i < 3; ++i)
			{
				CCrashText Text;
				Text.f_Init(Columns[i], sizeof(Columns[i]));
				if (i < 2)
					(Text << "0x").f_Hex(i ? ModuleEnd : ModuleStart);
				else
					Text.f_Decimal(int64_t(ModuleEnd - ModuleStart));
				(void)Text.f_Terminate();
			}
			_oText.f_Column(Path, 128).f_Column(Columns[0], 19).f_Column(Columns[1], 19).f_Column(Columns[2], 19) << "\r\n";
		};
		for (char const *p = _pMaps, *pEnd = _pMaps + _MapsSize; p < pEnd;)
		{
			CMapsLine Line;
			p = fg_ParseMapsLine(p, pEnd, Line);
			// A mapping without a path does not end the run: a file at 0x1000-0x3000 and again at
			// 0x5000-0x6000, with anonymous memory between, gives one line from 0x1000 to 0x6000,
			// size 20480.
			if (!Line.m_pPath)
				continue;
			if (pModule && Line.m_PathLength == ModuleLength && memcmp(Line.m_pPath, pModule, ModuleLength) == 0)
				ModuleEnd = Line.m_End;
			else
			{
				fFlush();
				pModule = Line.m_pPath;
				ModuleLength = Line.m_PathLength;
				ModuleStart = Line.m_Start;
				ModuleEnd = Line.m_End;
			}
		}
		// No further path follows the last run to flush it.
		fFlush();
		_oText << "\r\n";
	}
}

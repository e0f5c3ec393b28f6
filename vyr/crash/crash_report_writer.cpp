#include "vyr/crash/crash_report_writer.h"

#include "platform/back_trace.h"
#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/file_system.h"
#include "vyr/crash/crash_dump.h"
#include "vyr/crash/process_maps.h"
#include "vyr/runtime/runtime.h"
#include "vyr/crash/symbol_resolver.h"
#include "vyr/time/time.h"

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <ctime>
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace NVyr::NRuntime
{
	namespace
	{
		constinit int64_t g_UtcOffsetSeconds = 0;
		constinit char g_UserDataDirectory[mc_CrashPathSize] = {};
		constinit char g_ExecutablePath[mc_CrashPathSize] = {};
		constinit CSymbol g_Symbol; // too large for the stack; only the report thread looks symbols up

		// The arena's parts: the file of mappings (to start with: a larger one is mapped when the process has
		// more), the message, the dumps' scratch (likewise), the log text.
		constexpr size_t mc_MapsSize = 512 * 1024;
		constexpr size_t mc_MessageSize = 64 * 1024;
		constexpr size_t mc_DumpScratchSize = 4 * 1024 * 1024;
		// Descriptors kept from installation on, given up when a report starts: the folder test, the three
		// files, the mappings, the dumps' tracer, the symbol reader's files and the system log each need one
		// at a time. Each is a copy of one file of our own (a memory file, else a pipe), whose identity
		// tells it from the program's: a program that closed its descriptors at start holds these numbers
		// for its own files by now, and those are never closed nor written.
		constexpr int mc_nReserveDescriptors = 16;
		constinit int g_aReserveDescriptors[mc_nReserveDescriptors] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
		constinit dev_t g_ReserveDevice = 0;
		constinit ino_t g_ReserveInode = 0;
		constinit bool g_bReserveKnown = false;
		// The files of the report under way, for their removal while still empty.
		constinit CCrashFiles const *volatile g_pFilesUnderWay = nullptr;
		constinit std::atomic<uint32_t> g_WriterProgress{0};

		bool fg_IsOwnReserve(int _Descriptor) noexcept
		{
			struct stat Status;
			return g_bReserveKnown && fstat(_Descriptor, &Status) == 0 && Status.st_dev == g_ReserveDevice && Status.st_ino == g_ReserveInode;
		}

		// A new file of our own for the reserve, above standard error (a program that closed those would
		// get its standard streams back from its next opens).
		int fg_NewReserveFile() noexcept
		{
			int Descriptor = memfd_create("vyr-crash-reserve", MFD_CLOEXEC);
			if (Descriptor < 0)
			{
				int aPipe[2];
				if (pipe2(aPipe, O_CLOEXEC) != 0)
					return -1;
				close(aPipe[1]);
				Descriptor = aPipe[0];
			}
			if (Descriptor < 3)
			{
				int Moved = fcntl(Descriptor, F_DUPFD_CLOEXEC, 3);
				close(Descriptor);
				Descriptor = Moved;
			}
			struct stat Status;
			if (Descriptor < 0 || fstat(Descriptor, &Status) != 0)
			{
				if (Descriptor >= 0)
					close(Descriptor);
				return -1;
			}
			g_ReserveDevice = Status.st_dev;
			g_ReserveInode = Status.st_ino;
			g_bReserveKnown = true;
			return Descriptor;
		}

		// Only free numbers are taken (a copy goes to the lowest free one above standard error); a number
		// that no longer holds our file is the program's now and is forgotten, not closed.
		void fg_KeepReserveDescriptors() noexcept
		{
			int Source = -1;
			for (int &Descriptor : g_aReserveDescriptors)
			{
				if (Descriptor >= 0 && !fg_IsOwnReserve(Descriptor))
					Descriptor = -1;
				if (Descriptor >= 0)
					Source = Descriptor;
			}
			for (int &Descriptor : g_aReserveDescriptors)
			{
				if (Descriptor >= 0)
					continue;
				if (Source < 0)
				{
					Source = Descriptor = fg_NewReserveFile();
					if (Source < 0)
						return;
					continue;
				}
				Descriptor = fcntl(Source, F_DUPFD_CLOEXEC, 3);
			}
		}

		void fg_ReleaseReserveDescriptors() noexcept
		{
			for (int &Descriptor : g_aReserveDescriptors)
			{
				if (Descriptor >= 0 && fg_IsOwnReserve(Descriptor))
					close(Descriptor);
				Descriptor = -1;
			}
		}

		uint32_t fg_Random() noexcept
		{
			uint32_t Value = 0;
			if (getrandom(&Value, sizeof(Value), GRND_NONBLOCK) != sizeof(Value))
			{
				timespec Now;
				clock_gettime(CLOCK_MONOTONIC, &Now);
				Value = uint32_t(Now.tv_nsec * 2654435761u) ^ uint32_t(syscall(SYS_gettid));
			}
			return Value;
		}

		bool fg_WriteAll(int _File, char const *_pData, size_t _Size) noexcept
		{
			while (_Size)
			{
				ssize_t n = write(_File, _pData, _Size);
				if (n < 0 && errno == EINTR)
					continue;
				if (n <= 0)
					return false;
				_pData += n;
				_Size -= size_t(n);
			}
			return true;
		}

		CCrashTime fg_LocalNow() noexcept
		{
			timespec Now;
			clock_gettime(CLOCK_REALTIME, &Now);
			int64_t Millisecond = (Now.tv_nsec + 500000) / 1000000;
			if (Millisecond > 999)
				Millisecond = 999;
			// Seconds since 1970-01-01 to seconds since 0000-01-01.
			constexpr int64_t mc_UnixOrigin = NTime::CTime::mc_FileTimeOrigin - NTime::CTime::mc_CalendarOrigin + NPlatform::mc_SecondsFrom1601To1970;
			NTime::CCalendar const Calendar = NTime::fg_ToCalendar(Now.tv_sec + g_UtcOffsetSeconds + mc_UnixOrigin, 0);
			return {Calendar.m_Year, Calendar.m_Month, Calendar.m_DayOfMonth, Calendar.m_Hour, Calendar.m_Minute, Calendar.m_Second, Millisecond};
		}

		void fg_AppendName(CCrashText &_oPath, char const *_pFolder, char const *_pKind, CCrashTime const &_Time, uint32_t _Random,
			char const *_pExtension) noexcept
		{
			_oPath << _pFolder << "/" << _pKind << "_";
			_oPath.f_Decimal(_Time.m_Year) << "-";
			_oPath.f_Decimal(_Time.m_Month, 2) << "-";
			_oPath.f_Decimal(_Time.m_Day, 2) << "_";
			_oPath.f_Decimal(_Time.m_Hour, 2) << ".";
			_oPath.f_Decimal(_Time.m_Minute, 2) << ".";
			_oPath.f_Decimal(_Time.m_Second, 2) << ".";
			_oPath.f_Decimal(_Time.m_Millisecond, 3) << ".";
			_oPath.f_Hex(_Random, 8) << _pExtension;
		}

		// Creates the directory and its missing parents, each 0700.
		bool fg_CreateDirectories(char *_pPath) noexcept
		{
			for (char *p = _pPath + 1;; ++p)
			{
				if (*p != '/' && *p)
					continue;
				char Saved = *p;
				*p = 0;
				int Result = mkdir(_pPath, 0700);
				int Error = errno;
				*p = Saved;
				if (Result != 0 && Error != EEXIST)
					return false;
				if (!Saved)
					break;
			}
			struct stat Status;
			return stat(_pPath, &Status) == 0 && S_ISDIR(Status.st_mode);
		}

		// A new file that nobody else can have prepared: never through a link, never an existing one.
		int fg_CreateNewFile(char const *_pPath) noexcept
		{
			return open(_pPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		}

		void fg_AppendRegister(CCrashText &_oText, char const *_pName, uint64_t _Value) noexcept
		{
			_oText << _pName << "=0x";
			_oText.f_Hex(_Value);
		}

		// The mapping that holds _Address, from the text of /proc/self/maps; false when none or not readable.
		bool fg_FindMapping(char const *_pMaps, size_t _Size, uint64_t _Address, uint64_t &_oStart, uint64_t &_oEnd) noexcept
		{
			for (char const *p = _pMaps, *pEnd = _pMaps + _Size; p < pEnd;)
			{
				CMapsLine Line;
				p = fg_ParseMapsLine(p, pEnd, Line);
				if (_Address >= Line.m_Start && _Address < Line.m_End)
				{
					_oStart = Line.m_Start;
					_oEnd = Line.m_End;
					return Line.m_bRead;
				}
			}
			return false;
		}

		// A thread whose bounds are unknown (started outside the library) and whose fault lies in the guard
		// below a stack: the guard's upper neighbour, when writable and joined to it, is the stack.
		void fg_FindOverflowedStack(char const *_pMaps, size_t _Size, CCrashFault &_oFault) noexcept
		{
			if (_oFault.m_Signal != SIGSEGV || _oFault.m_Info.si_code <= 0)
				return;
			uint64_t const Address = uint64_t(_oFault.m_Info.si_addr);
			uint64_t const Rsp = uint64_t(_oFault.m_Context.uc_mcontext.gregs[REG_RSP]);
			uint64_t GuardStart = 0, GuardEnd = 0;
			bool bGuard = false;
			for (char const *p = _pMaps, *pEnd = _pMaps + _Size; p < pEnd;)
			{
				CMapsLine Line;
				p = fg_ParseMapsLine(p, pEnd, Line);
				if (bGuard && Line.m_Start == GuardEnd && Line.m_bRead && Line.m_bWrite && Rsp >= GuardStart && Rsp < Line.m_Start + 65536)
				{
					_oFault.m_StackLow = Line.m_Start;
					_oFault.m_StackHigh = Line.m_End;
					return;
				}
				bGuard = Address >= Line.m_Start && Address < Line.m_End && !Line.m_bRead;
				GuardStart = Line.m_Start;
				GuardEnd = Line.m_End;
			}
		}

		size_t fg_ReadFile(char const *_pPath, char *_pBuffer, size_t _Capacity) noexcept
		{
			int File = open(_pPath, O_RDONLY | O_CLOEXEC);
			if (File < 0)
				return 0;
			size_t Size = 0;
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
					memcpy(&Length, pEntry + 16, 2);
					if (pEntry[19] != '.')
						++nEntries;
					Offset += Length;
				}
			}
			close(Directory);
			return nEntries;
		}

		// _bReturn: a return address, looked up less one so that the line is the call's.
		void fg_AppendSymbol(CCrashText &_oText, uint64_t _Address, bool _bSymbols, bool _bWithLine, bool _bReturn = false) noexcept
		{
			fg_NoteCrashWriterProgress();
			_oText << "0x";
			_oText.f_Hex(_Address);
			if (!_bSymbols || !_Address || !CSymbolResolver::fs_Lookup(_Address - _bReturn, g_Symbol))
				return;
			char const *pName = g_Symbol.m_pModule;
			if (!pName || !*pName)
				pName = g_ExecutablePath;
			_oText << (_bWithLine ? " " : " (") << pName << "!";
			if (g_Symbol.m_Function[0])
				_oText << g_Symbol.m_Function;
			else
				(_oText << "+0x").f_Hex(g_Symbol.m_ModuleOffset + _bReturn, 1);
			if (!_bWithLine)
				_oText << ")";
			else if (g_Symbol.m_File[0])
				(_oText << "\r\n"
						<< g_Symbol.m_File << ":")
					.f_Decimal(int64_t(g_Symbol.m_Line));
			else
				_oText << "\r\n?:0";
		}

		void fg_AppendResources(CCrashText &_oText, char const *_pMaps, size_t _MapsSize) noexcept
		{
			_oText << "\r\n\r\nDump of process resources\r\n\r\n";
			_oText.f_Column("Resource", 128).f_Column("In use", 18).f_Column("Limit", 18) << "\r\n";
			char Number[2][32];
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
			getrlimit(RLIMIT_NPROC, &Processes);
			fRow("Threads", fg_CountDirectory("/proc/self/task"), Processes.rlim_cur == RLIM_INFINITY ? -1 : int64_t(Processes.rlim_cur));
			int64_t nMappings = 0;
			for (size_t i = 0; i < _MapsSize; ++i)
				nMappings += _pMaps[i] == '\n';
			char MaxMapCount[32] = {};
			size_t Size = fg_ReadFile("/proc/sys/vm/max_map_count", MaxMapCount, sizeof(MaxMapCount) - 1);
			int64_t MaxMappings = Size ? 0 : -1;
			for (size_t i = 0; i < Size && MaxMapCount[i] >= '0' && MaxMapCount[i] <= '9'; ++i)
				MaxMappings = MaxMappings * 10 + (MaxMapCount[i] - '0');
			fRow("Mappings", nMappings, MaxMappings);
		}

		// Whether the file mapped from _Start is one the loader loaded there: the symbol reader maps views
		// of the same files, which are no modules.
		bool fg_IsLoadedModule(uint64_t _Start) noexcept
		{
			for (link_map const *pModule = _r_debug.r_map; pModule; pModule = pModule->l_next)
			{
				if (pModule->l_addr == _Start && pModule->l_addr)
					return true;
			}
			// The executable, when not position independent (its base is 0 to the loader): its program
			// headers lie in its first page.
			uint64_t const ProgramHeaders = getauxval(AT_PHDR);
			return _Start <= ProgramHeaders && ProgramHeaders < _Start + 4096;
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
			auto fFlush = [&] {
				if (!pModule || !fg_IsLoadedModule(ModuleStart))
					return;
				char Path[mc_CrashPathSize];
				size_t Length = ModuleLength < sizeof(Path) - 1 ? ModuleLength : sizeof(Path) - 1;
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
			fFlush();
			_oText << "\r\n";
		}

		// The system log's record, sent to its socket from a buffer of this frame: syslog() takes a lock the
		// faulting thread may hold and allocates for long texts. A log that is not listening, or whose
		// queue is full, misses the record; nothing waits.
		void fg_WriteSystemLog(char const *_pText, size_t _Size) noexcept
		{
			char Record[8192];
			CCrashText Text;
			Text.f_Init(Record, sizeof(Record));
			static constexpr char const *mc_apMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
			CCrashTime const Now = fg_LocalNow();
			(Text << "<").f_Decimal(LOG_USER | LOG_CRIT) << ">" << mc_apMonths[(Now.m_Month - 1) % 12] << " ";
			if (Now.m_Day < 10)
				Text << " ";
			Text.f_Decimal(Now.m_Day) << " ";
			Text.f_Decimal(Now.m_Hour, 2) << ":";
			Text.f_Decimal(Now.m_Minute, 2) << ":";
			Text.f_Decimal(Now.m_Second, 2) << " " << program_invocation_short_name << "[";
			Text.f_Decimal(getpid()) << "]: ";
			Text.f_Append(_pText, _Size);
			int Socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
			if (Socket < 0)
				return;
			sockaddr_un Address{};
			Address.sun_family = AF_UNIX;
			memcpy(Address.sun_path, "/dev/log", sizeof("/dev/log"));
			ssize_t Ignored = sendto(Socket, Text.f_GetData(), Text.f_GetSize(), MSG_DONTWAIT | MSG_NOSIGNAL,
				reinterpret_cast<sockaddr const *>(&Address), sizeof(Address));
			(void)Ignored;
			close(Socket);
		}

		// The text and a line end to standard error, when open. A closed pipe there must not end the report
		// (the faulting thread may write it, SIGPIPE not blocked): the signal is held back meanwhile, and one
		// that these writes raised is taken off again.
		void fg_WriteStdError(char const *_pText, size_t _Size) noexcept
		{
			if (fcntl(2, F_GETFD) == -1)
				return;
			sigset_t Pipe, Previous, Pending;
			sigemptyset(&Pipe);
			sigaddset(&Pipe, SIGPIPE);
			pthread_sigmask(SIG_BLOCK, &Pipe, &Previous);
			bool const bPending = sigpending(&Pending) == 0 && sigismember(&Pending, SIGPIPE);
			if (fg_WriteAll(2, _pText, _Size))
				fg_WriteAll(2, "\r\n", 2);
			if (!bPending && sigpending(&Pending) == 0 && sigismember(&Pending, SIGPIPE))
			{
				timespec const Now{};
				(void)sigtimedwait(&Pipe, nullptr, &Now);
			}
			pthread_sigmask(SIG_SETMASK, &Previous, nullptr);
		}

		void fg_WriteStdErrorAndLog(char const *_pText, size_t _Size) noexcept
		{
			fg_WriteStdError(_pText, _Size);
			fg_WriteSystemLog(_pText, _Size);
		}
	}

	void fg_PrepareCrashReportWriter() noexcept
	{
		time_t Now = time(nullptr);
		tm Local{};
		if (localtime_r(&Now, &Local))
			g_UtcOffsetSeconds = Local.tm_gmtoff;
		// A path that does not fit stays empty: a cut one would name some other folder.
		auto fKeepPath = [](char(&_oPath)[mc_CrashPathSize], NPlatform::CFileResult (*_fGet)(char *, size_t, size_t &) noexcept) {
			size_t Size = 0;
			if (!_fGet(_oPath, mc_CrashPathSize - 1, Size) || Size >= mc_CrashPathSize)
				Size = 0;
			_oPath[Size] = 0;
		};
		fKeepPath(g_UserDataDirectory, NPlatform::fg_GetUserDataDirectory);
		fKeepPath(g_ExecutablePath, NPlatform::fg_GetExecutablePath);
		fg_PrepareCrashDump();
		fg_KeepReserveDescriptors();
	}

	void fg_NormalizeCrashFolder(char const *_pPath, CCrashPath &_oPath) noexcept
	{
		_oPath.f_SetSize(0);
		(void)_oPath.f_Terminate();
		if (!_pPath || !*_pPath)
			return;
		CCrashPath Joined;
		if (*_pPath != '/')
		{
			if (!getcwd(Joined.m_Buffer, sizeof(Joined.m_Buffer)))
				return;
			Joined.f_Append(Joined.m_Buffer, strlen(Joined.m_Buffer)) << "/";
		}
		Joined << _pPath;
		if (!Joined.f_GetRoom())
			return;
		// Part by part: "." goes, ".." takes the part before it away (none above the root).
		char const *p = Joined.f_Terminate();
		while (*p)
		{
			while (*p == '/')
				++p;
			char const *pEnd = p;
			while (*pEnd && *pEnd != '/')
				++pEnd;
			size_t Length = size_t(pEnd - p);
			if (Length == 2 && p[0] == '.' && p[1] == '.')
			{
				char const *pData = _oPath.f_GetData();
				size_t Size = _oPath.f_GetSize();
				while (Size && pData[Size - 1] != '/')
					--Size;
				_oPath.f_SetSize(Size ? Size - 1 : 0);
			}
			else if (Length && !(Length == 1 && p[0] == '.'))
				_oPath.f_Append("/", 1).f_Append(p, Length);
			p = pEnd;
		}
		if (!_oPath.f_GetSize())
			_oPath << "/";
		(void)_oPath.f_Terminate();
	}

	void fg_ToCrLfText(CCrashText &_oText, char const *_pText, size_t _Size) noexcept
	{
		for (size_t i = 0; i < _Size; ++i)
		{
			if (_pText[i] == '\r')
			{
				_oText << "\r\n";
				if (i + 1 < _Size && _pText[i + 1] == '\n')
					++i;
			}
			else if (_pText[i] == '\n')
				_oText << "\r\n";
			else
				_oText.f_Append(&_pText[i], 1);
		}
	}

	void fg_AppendCrashTypeText(CCrashText &_oText, CCrashFault const &_Fault) noexcept
	{
		if (_Fault.m_pTypeText && *_Fault.m_pTypeText)
		{
			_oText << _Fault.m_pTypeText;
			return;
		}
		int Code = _Fault.m_Info.si_code;
		char const *pText = nullptr;
		// abort(): the process sends itself the signal.
		bool const bSent = Code == SI_USER || Code == SI_QUEUE || Code == SI_TKILL;
		if (_Fault.m_Signal == SIGABRT && bSent && _Fault.m_Info.si_pid == getpid())
		{
			_oText << "Abort: the program called abort()";
			return;
		}
		// Sent by a process (kill, sigqueue, tgkill): no fault, no address. A breakpoint the process raised
		// itself (the hang detector's) stays a breakpoint.
		if (bSent && !(_Fault.m_Signal == SIGTRAP && _Fault.m_Info.si_pid == getpid()))
		{
			char const *pName = sigabbrev_np(_Fault.m_Signal);
			(_oText << "Signal SIG" << (pName ? pName : "?") << " (").f_Decimal(_Fault.m_Signal) << ") sent by process ";
			_oText.f_Decimal(_Fault.m_Info.si_pid);
			return;
		}
		switch (_Fault.m_Signal)
		{
		case SIGSEGV:
		{
			// A fault just below the thread's stack, with the stack pointer at its end: the stack ran out.
			uint64_t const Address = uint64_t(_Fault.m_Info.si_addr);
			uint64_t const Rsp = uint64_t(_Fault.m_Context.uc_mcontext.gregs[REG_RSP]);
			if (Code > 0 && _Fault.m_StackHigh > _Fault.m_StackLow && Address < _Fault.m_StackLow + 4096
				&& Address + (uint64_t(1) << 20) >= _Fault.m_StackLow && Rsp < _Fault.m_StackLow + 65536)
			{
				_oText << "Stack overflow";
				return;
			}
			bool bWrite = _Fault.m_Context.uc_mcontext.gregs[REG_ERR] & 2;
			_oText << (bWrite ? "Access violation trying to write to address: 0x" : "Access violation trying to read to address: 0x");
			_oText.f_Hex(uint64_t(_Fault.m_Info.si_addr));
			return;
		}
		case SIGBUS:
			pText = Code == BUS_ADRALN ? "Datatype misalignment" : "In page error";
			break;
		case SIGTRAP:
			pText = Code == TRAP_TRACE ? "Single step" : "Breakpoint";
			break;
		case SIGILL:
			pText = Code == ILL_PRVOPC || Code == ILL_PRVREG ? "Priviledged instruction" : "Illegal instruction";
			break;
		case SIGFPE:
			switch (Code)
			{
			case FPE_INTDIV:
				pText = "Integer divide by zero";
				break;
			case FPE_INTOVF:
				pText = "Integer overflow";
				break;
			case FPE_FLTDIV:
				pText = "Float divide by zero";
				break;
			case FPE_FLTOVF:
				pText = "Float overflow";
				break;
			case FPE_FLTUND:
				pText = "Float underflow";
				break;
			case FPE_FLTRES:
				pText = "Float inexact result";
				break;
			case FPE_FLTINV:
				pText = "Float invalid operation";
				break;
			case FPE_FLTSUB:
				pText = "Array bounds exceeded";
				break;
			}
			break;
		}
		if (pText)
			_oText << pText;
		else
			(_oText << "Unknown (").f_Hex(uint32_t(_Fault.m_Signal), 8) << ")";
	}

	bool fg_TestAccessRights(char const *_pDirectory) noexcept
	{
		CCrashPath Directory;
		Directory << _pDirectory;
		if (!Directory.f_GetRoom() || !fg_CreateDirectories(const_cast<char *>(Directory.f_Terminate())))
			return false;
		CCrashPath Test;
		(Test << _pDirectory << "/TestAccessRights.").f_Decimal(fg_Random()) << ".";
		timespec Now;
		clock_gettime(CLOCK_REALTIME, &Now);
		Test.f_Decimal(Now.tv_sec) << ".";
		Test.f_Decimal(Now.tv_nsec, 9);
		if (mkdir(Test.f_Terminate(), 0700) != 0 || rmdir(Test.f_GetData()) != 0)
			return false;
		Test << ".file";
		int File = fg_CreateNewFile(Test.f_Terminate());
		if (File < 0)
			return false;
		uint32_t const One = 1;
		bool bWritten = fg_WriteAll(File, reinterpret_cast<char const *>(&One), sizeof(One));
		bool bClosed = close(File) == 0;
		return unlink(Test.f_GetData()) == 0 && bWritten && bClosed;
	}

	void fg_GetCrashFolderBases(char const *(&_oapBases)[mc_nCrashFolderCandidates]) noexcept
	{
		CRuntime &Runtime = CRuntime::fs_Get();
		_oapBases[0] = getenv("VyrCrashDumpDir");
		_oapBases[1] = Runtime.m_ProgramDirectoryNonTracked.f_GetStr();
		_oapBases[2] = Runtime.m_ExecutableDirectoryNonTracked.f_GetStr();
		_oapBases[3] = g_UserDataDirectory;
	}

	bool fg_FindCrashFolder(char const *const (&_apBases)[mc_nCrashFolderCandidates], CCrashPath &_oFolder, CCrashPath &_oTried) noexcept
	{
		_oTried.f_SetSize(0);
		(void)_oTried.f_Terminate();
		for (size_t i = 0; i < mc_nCrashFolderCandidates; ++i)
		{
			char const *pBase = _apBases[i];
			if (!pBase || !*pBase)
				continue;
			// The program directory is most often the executable's: one test says all.
			bool bTested = false;
			for (size_t j = 1; j < i && !bTested; ++j)
				bTested = _apBases[j] && strcmp(_apBases[j], pBase) == 0;
			if (bTested)
				continue;
			_oFolder.f_SetSize(0);
			_oFolder << pBase;
			if (i)
				_oFolder << (pBase[strlen(pBase) - 1] == '/' ? "CrashDumps" : "/CrashDumps");
			char const *pFolder = _oFolder.f_Terminate();
			if (_oTried.f_GetSize())
				_oTried << ", ";
			_oTried << pFolder;
			(void)_oTried.f_Terminate();
			if (fg_TestAccessRights(pFolder))
				return true;
		}
		_oFolder.f_SetSize(0);
		(void)_oFolder.f_Terminate();
		return false;
	}

	void fg_CreateCrashFiles(char const *_pFolder, CCrashTime const &_Time, uint32_t (*_fRandom)() noexcept, CCrashFiles &_oFiles) noexcept
	{
		char const *const apDumpKinds[2] = {"MiniDump", "FullDump"};
		_oFiles.m_LogFile = -1;
		_oFiles.m_aDumpFiles[0] = _oFiles.m_aDumpFiles[1] = -1;
		for (int iTry = 0; iTry < 16; ++iTry)
		{
			uint32_t const Random = _fRandom();
			_oFiles.m_LogPath.f_SetSize(0);
			fg_AppendName(_oFiles.m_LogPath, _pFolder, "CrashLog", _Time, Random, ".txt");
			_oFiles.m_LogFile = fg_CreateNewFile(_oFiles.m_LogPath.f_Terminate());
			bool bTaken = _oFiles.m_LogFile < 0 && errno == EEXIST;
			for (int i = 0; i < 2 && _oFiles.m_LogFile >= 0; ++i)
			{
				CCrashPath &Path = _oFiles.m_aDumpPaths[i];
				Path.f_SetSize(0);
				fg_AppendName(Path, _pFolder, apDumpKinds[i], _Time, Random, ".dmp");
				_oFiles.m_aDumpFiles[i] = fg_CreateNewFile(Path.f_Terminate());
				if (_oFiles.m_aDumpFiles[i] >= 0 || errno != EEXIST)
					continue;
				// Taken: what this try made goes, the next try takes a new value for all three.
				bTaken = true;
				for (int j = 0; j < i; ++j)
				{
					if (_oFiles.m_aDumpFiles[j] >= 0)
					{
						close(_oFiles.m_aDumpFiles[j]);
						unlink(_oFiles.m_aDumpPaths[j].f_GetData());
						_oFiles.m_aDumpFiles[j] = -1;
					}
				}
				close(_oFiles.m_LogFile);
				unlink(_oFiles.m_LogPath.f_GetData());
				_oFiles.m_LogFile = -1;
			}
			if (!bTaken)
				return;
		}
	}

	namespace
	{
		// The guarded call under way: its thread, where a fault in it goes back to, and the fault's signal.
		struct CFaultGuard
		{
			std::atomic<uint32_t> m_ThreadId{0};
			bool m_bZeroFileViews = false;
			int m_Signal = 0;
			sigjmp_buf m_Jump;
		};
		constinit CFaultGuard g_FaultGuard{};

		struct CCaptureRun
		{
			uint64_t *m_pAddresses;
			uint64_t *m_pFrames;
			size_t m_MaxAddresses;
			size_t m_nAddresses = 0;
		};

		void fg_CaptureRun(void *_pRun) noexcept
		{
			auto &Run = *static_cast<CCaptureRun *>(_pRun);
			Run.m_nAddresses = NPlatform::fg_CaptureStackBackTrace(Run.m_pAddresses, Run.m_MaxAddresses, 0, Run.m_pFrames);
		}
	}

	int fg_RunFaultGuarded(void (*_fRun)(void *), void *_pContext, bool _bZeroFileViews) noexcept
	{
		// Inside the crash handler its own signal is blocked: a fault there would end the process at once.
		sigset_t Faults, Previous;
		sigemptyset(&Faults);
		for (int Signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
			sigaddset(&Faults, Signal);
		g_FaultGuard.m_bZeroFileViews = _bZeroFileViews;
		g_FaultGuard.m_Signal = 0;
		// The mask is saved blocked: the way back restores it.
		if (sigsetjmp(g_FaultGuard.m_Jump, 1) == 0)
		{
			g_FaultGuard.m_ThreadId.store(uint32_t(syscall(SYS_gettid)), std::memory_order_release);
			pthread_sigmask(SIG_UNBLOCK, &Faults, &Previous);
			_fRun(_pContext);
			g_FaultGuard.m_ThreadId.store(0, std::memory_order_release);
			pthread_sigmask(SIG_SETMASK, &Previous, nullptr);
			return 0;
		}
		g_FaultGuard.m_ThreadId.store(0, std::memory_order_release);
		return g_FaultGuard.m_Signal;
	}

	bool fg_RecoverFromGuardedFault(int _Signal, siginfo_t const *_pInfo) noexcept
	{
		if (_pInfo->si_code <= 0 || g_FaultGuard.m_ThreadId.load(std::memory_order_acquire) != uint32_t(syscall(SYS_gettid)))
			return false;
		if (_Signal == SIGBUS && g_FaultGuard.m_bZeroFileViews)
		{
			// A view of the guarded call's own, past its file's end now: zeros read as no symbols. A loaded
			// module's pages are left as they are.
			dl_find_object Object{};
			uint64_t const Page = uint64_t(_pInfo->si_addr) & ~uint64_t(4095);
			if (_dl_find_object(_pInfo->si_addr, &Object) != 0
				&& mmap(reinterpret_cast<void *>(Page), 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
				return true;
		}
		g_FaultGuard.m_Signal = _Signal;
		siglongjmp(g_FaultGuard.m_Jump, 1);
	}

	void fg_CaptureCrashTrace(CCrashFault &_oFault) noexcept
	{
		// The handler's own frames and the signal frame come first: the walk is kept from the interrupted
		// instruction on. Room for them beyond the trace's own.
		constexpr size_t mc_Room = mc_MaxCrashTraceFrames + 64;
		static constinit uint64_t s_aAddresses[mc_Room];
		static constinit uint64_t s_aFrames[mc_Room];
		_oFault.m_nTrace = 0;
		_oFault.m_TraceCutSignal = 0;
		uint64_t const Rip = uint64_t(_oFault.m_Context.uc_mcontext.gregs[REG_RIP]);
		// A corrupt frame or a module whose file was cut short makes the unwinder fault: the frames it
		// reported before that are kept (each is written before it is counted, and none is 0).
		memset(s_aAddresses, 0, sizeof(s_aAddresses));
		CCaptureRun Run{s_aAddresses, s_aFrames, mc_Room};
		size_t n = 0;
		if (int Signal = fg_RunFaultGuarded(&fg_CaptureRun, &Run, false))
		{
			_oFault.m_TraceCutSignal = Signal;
			for (n = 0; n < mc_Room && s_aAddresses[n];)
				++n;
		}
		else
			n = Run.m_nAddresses;
		for (size_t i = 0; i < n && i < 64; ++i)
		{
			if (s_aAddresses[i] != Rip)
				continue;
			size_t nKept = n - i < mc_MaxCrashTraceFrames ? n - i : mc_MaxCrashTraceFrames;
			memcpy(_oFault.m_aTrace, s_aAddresses + i, nKept * sizeof(uint64_t));
			memcpy(_oFault.m_aTraceFrames, s_aFrames + i, nKept * sizeof(uint64_t));
			_oFault.m_nTrace = nKept;
			return;
		}
	}

	void fg_NoteCrashWriterProgress() noexcept
	{
		g_WriterProgress.fetch_add(1, std::memory_order_relaxed);
	}

	uint32_t fg_GetCrashWriterProgress() noexcept
	{
		return g_WriterProgress.load(std::memory_order_relaxed);
	}

	void fg_RemoveEmptyCrashFiles() noexcept
	{
		CCrashFiles const *pFiles = g_pFilesUnderWay;
		if (!pFiles)
			return;
		CCrashPath const *apPaths[] = {&pFiles->m_LogPath, &pFiles->m_aDumpPaths[0], &pFiles->m_aDumpPaths[1]};
		for (CCrashPath const *pPath : apPaths)
		{
			struct stat Status;
			if (pPath->f_GetSize() && lstat(pPath->f_GetData(), &Status) == 0 && S_ISREG(Status.st_mode) && Status.st_size == 0)
				unlink(pPath->f_GetData());
		}
	}

	namespace
	{
		// The mappings, whole: with thousands of threads they outgrow the arena's part, and then a mapping of
		// their size holds them.
		struct CMapsText
		{
			char *m_pText;
			size_t m_Size;
			char *m_pOwn = nullptr;
			size_t m_OwnSize = 0;
		};

		// Through this thread's entry: /proc/self is the main thread's, empty once main ended with
		// pthread_exit while the process goes on (so are its descriptors, auxiliary vector and page map).
		CMapsText fg_ReadMaps(char *_pArenaPart) noexcept
		{
			CMapsText Maps{_pArenaPart, fg_ReadFile("/proc/thread-self/maps", _pArenaPart, mc_MapsSize)};
			for (size_t Capacity = mc_MapsSize * 4; Maps.m_Size == (Maps.m_pOwn ? Maps.m_OwnSize : mc_MapsSize) && Capacity <= (size_t(1) << 32);
				 Capacity *= 4)
			{
				if (Maps.m_pOwn)
					munmap(Maps.m_pOwn, Maps.m_OwnSize);
				void *pMemory = mmap(nullptr, Capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
				Maps.m_pOwn = nullptr;
				if (pMemory == MAP_FAILED)
					break;
				Maps.m_pOwn = static_cast<char *>(pMemory);
				Maps.m_OwnSize = Capacity;
				Maps.m_pText = Maps.m_pOwn;
				Maps.m_Size = fg_ReadFile("/proc/thread-self/maps", Maps.m_pText, Maps.m_OwnSize);
			}
			return Maps;
		}

		// The log's start: the caller's message, why symbols are missing, a report thread given up.
		void fg_AppendLogStart(CCrashText &_oText, CCrashFault const &_Fault, bool _bSymbols) noexcept
		{
			if (_Fault.m_MessageSize)
			{
				_oText << "\r\n";
				_oText.f_Append(_Fault.m_pMessage, _Fault.m_MessageSize) << "\r\n\r\n";
			}
			// Before the files are made: a symbol reader that never comes back leaves no empty files.
			if (_bSymbols)
			{
				char Error[256];
				CCrashText ErrorText;
				ErrorText.f_Init(Error, sizeof(Error));
				if (!CSymbolResolver::fs_EnsureInitialized(ErrorText))
					_oText << "Could not initialize debug help context. The error was: " << ErrorText.f_Terminate() << "\r\n\r\n";
			}

			if (_Fault.m_bReportThreadGivenUp)
			{
				(_oText << "The report thread showed no progress for ").f_Decimal(mc_ReportStallSeconds)
					<< " s and was given up: the faulting thread wrote this report, without symbols.\r\n\r\n";
			}
		}

		// The dumps, while the other threads wait; a dump that failed is removed and said in the log.
		// Returns whether the threads were stopped for them.
		bool fg_WriteDumps(CCrashFiles &_Files, CCrashFault const &_Fault, CMapsText const &_Maps, char *_pDumpScratch, CCrashText &_oText,
			CCrashWritten &_oWritten) noexcept
		{
			int(&aDumpFiles)[2] = _Files.m_aDumpFiles;
			if (aDumpFiles[0] < 0 && aDumpFiles[1] < 0)
				return false;
			fg_StopThreadsForDump(_Fault.m_ThreadId);
			for (int i = 0; i < 2; ++i)
			{
				if (aDumpFiles[i] < 0)
					continue;
				CCrashPath const &Path = _Files.m_aDumpPaths[i];
				int Error = fg_WriteCrashDump(aDumpFiles[i], _Fault, i == 1, _Maps.m_pText, _Maps.m_Size, _pDumpScratch, mc_DumpScratchSize);
				if (close(aDumpFiles[i]) != 0 && !Error)
					Error = errno;
				aDumpFiles[i] = -1;
				if (!Error)
				{
					memcpy(i ? _oWritten.m_FullDumpPath : _oWritten.m_MiniDumpPath, Path.f_GetData(), Path.f_GetSize() + 1);
					continue;
				}
				unlink(Path.f_GetData());
				char ErrorText[256];
				_oText << (i ? "Could not write full dump. The error was: " : "Could not write mini dump. The error was: ")
					   << NPlatform::fg_ErrorText(Error, ErrorText, sizeof(ErrorText)) << "\r\n\r\n";
			}
			fg_ResumeThreadsAfterDump();
			fg_AppendThreadsNotStopped(_oText);
			return true;
		}

		void fg_AppendException(CCrashText &_oText, CCrashFault const &_Fault, bool _bSymbols) noexcept
		{
			_oText << "Unhandled exception\r\n\r\nException type: ";
			fg_AppendCrashTypeText(_oText, _Fault);
			_oText << "\r\n\r\n";
			_oText << "Exception address: ";
			fg_AppendSymbol(_oText, uint64_t(_Fault.m_Context.uc_mcontext.gregs[REG_RIP]), _bSymbols, false);
			_oText << "\r\n\r\n";
		}

		void fg_AppendRegisters(CCrashText &_oText, CCrashFault const &_Fault) noexcept
		{
			mcontext_t const &Registers = _Fault.m_Context.uc_mcontext;
			auto fGreg = [&](int _Index) { return uint64_t(Registers.gregs[_Index]); };
			struct CRegister
			{
				char const *m_pBefore;
				char const *m_pName;
				int m_Index;
			};
			static constexpr CRegister mc_aIntegerRegisters[] = {{"", "rdi", REG_RDI}, {" ", "rsi", REG_RSI}, {" ", "rax", REG_RAX},
				{"\r\n", "rbx", REG_RBX}, {" ", "rcx", REG_RCX}, {" ", "rdx", REG_RDX}, {"\r\n", "r8", REG_R8}, {"  ", "r9", REG_R9},
				{"  ", "r10", REG_R10}, {"\r\n", "r11", REG_R11}, {" ", "r12", REG_R12}, {" ", "r13", REG_R13}, {"\r\n", "r14", REG_R14},
				{" ", "r15", REG_R15}};
			static constexpr CRegister mc_aControlRegisters[] = {{"", "rip", REG_RIP}, {" ", "rbp", REG_RBP}, {" ", "rsp", REG_RSP}};
			_oText << "Integer registers:\r\n";
			for (CRegister const &Register : mc_aIntegerRegisters)
				fg_AppendRegister(_oText << Register.m_pBefore, Register.m_pName, fGreg(Register.m_Index));
			_oText << "\r\n\r\nControl registers:\r\n";
			for (CRegister const &Register : mc_aControlRegisters)
				fg_AppendRegister(_oText << Register.m_pBefore, Register.m_pName, fGreg(Register.m_Index));
			// gregs[REG_CSGSFS] holds cs, gs, fs and ss in 16-bit fields, in that order.
			uint64_t Segments = fGreg(REG_CSGSFS);
			(_oText << "\r\nSegCs=0x").f_Hex(Segments & 0xffff, 4);
			(_oText << " SegDs=0x").f_Hex(0, 4);
			(_oText << "\r\nSegEs=0x").f_Hex(0, 4);
			(_oText << " SegFs=0x").f_Hex((Segments >> 32) & 0xffff, 4);
			(_oText << "\r\nSegGs=0x").f_Hex((Segments >> 16) & 0xffff, 4);
			(_oText << " SegSs=0x").f_Hex((Segments >> 48) & 0xffff, 4);
			(_oText << "\r\nEFlags=0x").f_Hex(fGreg(REG_EFL) & 0xffffffff, 8) << "\r\n\r\n";
			(_oText << "Floating point registers:\r\nMXCSR=0x").f_Hex(_Fault.m_FloatState.mxcsr) << "\r\n";
			for (int i = 0; i < 16; i += 2)
			{
				for (int j = i; j < i + 2; ++j)
				{
					uint32_t const *pXmm = _Fault.m_FloatState._xmm[j].element;
					((_oText << (j == i ? "Xmm" : " Xmm")).f_Decimal(j) << "=0x").f_Hex(uint64_t(pXmm[3]) << 32 | pXmm[2]);
					_oText.f_Hex(uint64_t(pXmm[1]) << 32 | pXmm[0]);
				}
				_oText << "\r\n";
			}
			_oText << "\r\n";
		}

		// The stack: the thread's own bounds where known (a stack pointer that overflowed lies below them),
		// cut to the readable mapping that holds the stack's top; else the mapping that holds the stack
		// pointer. False when no readable mapping holds it.
		bool fg_FindStack(CCrashFault const &_Fault, CMapsText const &_Maps, uint64_t &_oLimit, uint64_t &_oBase) noexcept
		{
			uint64_t const Rsp = uint64_t(_Fault.m_Context.uc_mcontext.gregs[REG_RSP]);
			_oLimit = 0;
			_oBase = 0;
			if (_Fault.m_StackHigh > _Fault.m_StackLow && Rsp < _Fault.m_StackHigh && Rsp + (uint64_t(1) << 20) >= _Fault.m_StackLow)
			{
				bool const bStack = fg_FindMapping(_Maps.m_pText, _Maps.m_Size, _Fault.m_StackHigh - 1, _oLimit, _oBase);
				_oLimit = _oLimit > _Fault.m_StackLow ? _oLimit : _Fault.m_StackLow;
				_oBase = _oBase < _Fault.m_StackHigh ? _oBase : _Fault.m_StackHigh;
				return bStack;
			}
			return fg_FindMapping(_Maps.m_pText, _Maps.m_Size, Rsp, _oLimit, _oBase);
		}

		void fg_AppendStackTrace(CCrashText &_oText, CCrashFault const &_Fault, bool _bSymbols, bool _bStack, uint64_t _StackLimit,
			uint64_t _StackBase) noexcept
		{
			_oText << "StackTrace: \r\n";
			if (_Fault.m_nTrace)
			{
				// The unwinder's: the canonical frame address less 16 is where a frame pointer would point.
				for (size_t i = 0; i < _Fault.m_nTrace; ++i)
				{
					fg_AppendSymbol(_oText, _Fault.m_aTrace[i], _bSymbols, true, i != 0);
					(_oText << "\r\nStackFrame: 0x").f_Hex(_Fault.m_aTraceFrames[i] - 16) << "\r\n\r\n";
				}
				if (_Fault.m_TraceCutSignal)
					(_oText << "The stack trace is cut here: reading the next frame faulted (signal ").f_Decimal(_Fault.m_TraceCutSignal) << ").\r\n\r\n";
				return;
			}
			if (_Fault.m_TraceCutSignal)
			{
				(_oText << "The unwinder faulted (signal ").f_Decimal(_Fault.m_TraceCutSignal)
					<< ") before the interrupted instruction: this trace follows the frame pointers.\r\n";
			}
			uint64_t Frame = uint64_t(_Fault.m_Context.uc_mcontext.gregs[REG_RBP]);
			uint64_t Address = uint64_t(_Fault.m_Context.uc_mcontext.gregs[REG_RIP]);
			for (size_t i = 0; i < mc_MaxCrashTraceFrames; ++i)
			{
				fg_AppendSymbol(_oText, Address, _bSymbols, true, i != 0);
				_oText << "\r\n";
				if (!_bStack || Frame < _StackLimit || Frame + 16 < Frame || Frame + 16 > _StackBase)
					break;
				(_oText << "StackFrame: 0x").f_Hex(Frame) << "\r\n\r\n";
				uint64_t const *pFrame = reinterpret_cast<uint64_t const *>(Frame);
				Address = pFrame[1];
				// Each caller's frame lies above its callee's: anything else is no frame chain.
				if (pFrame[0] <= Frame)
					break;
				Frame = pFrame[0];
			}
		}

		// The raw stack from just below the stack pointer (the red zone) to the stack's top.
		void fg_AppendRawStack(CCrashText &_oText, CCrashFault const &_Fault, uint64_t _StackLimit, uint64_t _StackBase) noexcept
		{
			uint64_t const Rsp = uint64_t(_Fault.m_Context.uc_mcontext.gregs[REG_RSP]);
			_oText << "\r\n";
			uint64_t From = Rsp - 128 >= _StackLimit && Rsp - 128 < _StackBase ? (Rsp - 128) & ~uint64_t(31) : _StackLimit;
			if (From < _StackLimit)
				From = _StackLimit;
			// A deep stack is cut: the resources, the modules and the extra text still fit after it.
			size_t const Keep = (size_t(1) << 20) + 2 * _Fault.m_ExtraTextSize;
			for (uint64_t Line = From; Line < _StackBase && _oText.f_GetRoom() > Keep; Line += 32)
			{
				(_oText << "0x").f_Hex(Line) << ": ";
				for (uint64_t Group = Line; Group < Line + 32 && Group < _StackBase; Group += 8)
				{
					unsigned char const *pBytes = reinterpret_cast<unsigned char const *>(Group);
					uint64_t Value = 0;
					for (int b = 0; b < 8; ++b)
						Value = Value << 8 | pBytes[b];
					_oText.f_Hex(Value) << " ";
				}
				_oText << "\r\n";
			}
			(_oText << "0x").f_Hex(_StackBase) << ": ";
		}

		// The log, in one piece; a log that failed is removed and goes to standard error instead (without
		// the byte order mark, which ends at _TextStart). Returns whether the file holds it.
		bool fg_WriteLog(CCrashFiles const &_Files, CCrashText const &_Text, size_t _TextStart, CCrashWritten &_oWritten) noexcept
		{
			bool bLogWritten = false;
			if (_Files.m_LogFile >= 0)
			{
				bLogWritten = fg_WriteAll(_Files.m_LogFile, _Text.f_GetData(), _Text.f_GetSize());
				bLogWritten = close(_Files.m_LogFile) == 0 && bLogWritten;
				if (!bLogWritten)
					unlink(_Files.m_LogPath.f_GetData());
			}
			g_pFilesUnderWay = nullptr;
			if (bLogWritten)
				memcpy(_oWritten.m_LogPath, _Files.m_LogPath.f_GetData(), _Files.m_LogPath.f_GetSize() + 1);
			else
			{
				fg_WriteStdError(_Text.f_GetData() + _TextStart, _Text.f_GetSize() - _TextStart);
			}
			return bLogWritten;
		}

		// The message, naming only what was written; to standard error and the system log.
		void fg_WriteMessage(char *_pBuffer, CCrashFault const &_Fault, CCrashWritten const &_Written, bool _bLogWritten, bool _bFound,
			CCrashPath &_Folder, CCrashPath &_Tried) noexcept
		{
			CCrashText Message;
			Message.f_Init(_pBuffer, mc_MessageSize);
			char const *pLogName = _bLogWritten ? _Written.m_LogPath : "";
			char const *pMiniName = _Written.m_MiniDumpPath;
			char const *pFullName = _Written.m_FullDumpPath;
			bool const bAnyFile = _bLogWritten || *pMiniName || *pFullName;
			// Only the files written: the log and the mini dump to send, the full dump to keep (to send when
			// it is the only one).
			auto fAppendFiles = [&] {
				bool bListed = false;
				for (char const *pName : {pLogName, pMiniName})
				{
					if (!*pName)
						continue;
					if (bListed)
						Message << "\r\n";
					Message << pName;
					bListed = true;
				}
				if (bListed && *pFullName)
					Message << "\r\n\r\nAlso please save the following crash log file for future reference:\r\n\r\n";
				Message << pFullName;
			};
			if (_Fault.m_MessageSize)
			{
				Message.f_Append(_Fault.m_pMessage, _Fault.m_MessageSize) << "\r\n\r\n";
				if (bAnyFile)
					fAppendFiles();
			}
			else
			{
				CRuntime &Runtime = CRuntime::fs_Get();
				char const *pName = Runtime.m_ApplicationNameNonTracked.f_GetStr();
				char const *pSupport = Runtime.m_SupportAddressNonTracked.f_GetStr();
				(Message << (*pName ? pName : "The program") << " (").f_Decimal(getpid()) << ")";
				if (bAnyFile)
				{
					Message << " has encountered an unhandled exception. Please send the following crash log files to ";
					Message << (*pSupport ? pSupport : "the program's support")
							<< " along with a description of what you were doing when the program crashed.\r\n\r\n";
					fAppendFiles();
					Message << "\r\n";
				}
				else
					Message << " has encountered an unhandled exception.\r\n";
			}
			if (!_bFound)
				Message << "No crash folder was usable; tried: " << _Tried.f_Terminate();
			else if (!_bLogWritten)
				Message << "The crash log could not be written in " << _Folder.f_Terminate();
			fg_WriteStdErrorAndLog(Message.f_GetData(), Message.f_GetSize());
		}
	}

	ECrashVerdict fg_WriteCrashReport(CCrashFault &_Fault, CCrashArena const &_Arena, bool _bSymbols, CCrashWritten &_oWritten) noexcept
	{
		// What the process keeps in reserve is the report's now.
		fg_ReleaseReserveDescriptors();
		_oWritten.m_LogPath[0] = 0;
		_oWritten.m_MiniDumpPath[0] = 0;
		_oWritten.m_FullDumpPath[0] = 0;
		char *pMapsPart = _Arena.m_pMemory;
		char *pMessage = pMapsPart + mc_MapsSize;
		char *pDumpScratch = pMessage + mc_MessageSize;
		CCrashText Text;
		Text.f_Init(pDumpScratch + mc_DumpScratchSize, _Arena.m_Size - mc_MapsSize - mc_MessageSize - mc_DumpScratchSize);

		// 1. The folder: the first candidate that passes the access test.
		char const *apBases[mc_nCrashFolderCandidates];
		fg_GetCrashFolderBases(apBases);
		CCrashPath Variable;
		fg_NormalizeCrashFolder(apBases[0], Variable);
		apBases[0] = Variable.f_GetData();
		CCrashPath Folder;
		CCrashPath Tried;
		bool const bFound = fg_FindCrashFolder(apBases, Folder, Tried);
		CCrashTime const Time = fg_LocalNow();
		fg_NoteCrashWriterProgress();

		// 3. to 13. The log text.
		Text << "\xEF\xBB\xBF";
		size_t const TextStart = Text.f_GetSize();
		fg_AppendLogStart(Text, _Fault, _bSymbols);
		fg_NoteCrashWriterProgress();

		// 2. The names, one time and random value for the three.
		CCrashFiles Files;
		if (bFound)
		{
			fg_CreateCrashFiles(Folder.f_GetData(), Time, fg_Random, Files);
			g_pFilesUnderWay = &Files;
		}

		CMapsText const Maps = fg_ReadMaps(pMapsPart);
		if (_Fault.m_StackHigh <= _Fault.m_StackLow)
			fg_FindOverflowedStack(Maps.m_pText, Maps.m_Size, _Fault);

		// 5. The dumps.
		bool const bDumped = fg_WriteDumps(Files, _Fault, Maps, pDumpScratch, Text, _oWritten);
		fg_AppendException(Text, _Fault, _bSymbols);
		fg_AppendRegisters(Text, _Fault);

		// 11. and 12. The stack trace and the raw stack.
		uint64_t StackLimit = 0;
		uint64_t StackBase = 0;
		bool const bStack = fg_FindStack(_Fault, Maps, StackLimit, StackBase);
		fg_AppendStackTrace(Text, _Fault, _bSymbols, bStack, StackLimit, StackBase);
		if (bStack)
			fg_AppendRawStack(Text, _Fault, StackLimit, StackBase);

		// 13. The process's resources and modules.
		fg_AppendResources(Text, Maps.m_pText, Maps.m_Size);
		if (bDumped)
			fg_AppendThreadsNotInDumps(Text);
		fg_AppendModules(Text, Maps.m_pText, Maps.m_Size);
		if (Maps.m_pOwn)
			munmap(Maps.m_pOwn, Maps.m_OwnSize);
		// 14. The extra text.
		fg_ToCrLfText(Text, _Fault.m_pExtraText, _Fault.m_ExtraTextSize);

		// 15. The log; 16. the message.
		bool const bLogWritten = fg_WriteLog(Files, Text, TextStart, _oWritten);
		fg_WriteMessage(pMessage, _Fault, _oWritten, bLogWritten, bFound, Folder, Tried);

		// The process goes on: the reserve is kept again for the next report.
		fg_KeepReserveDescriptors();
		// A log that failed after the folder passed its test went to standard error: the report is made.
		if (!bFound)
			return ECrashVerdict_ContinueSearch;
		return _Fault.m_bRaised ? ECrashVerdict_Continue : ECrashVerdict_EndProcess;
	}
}

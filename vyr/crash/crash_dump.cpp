#include "vyr/crash/crash_dump.h"

#include "vyr/crash/process_maps.h"

#include "platform/crash_signal.h"
#include "platform/error_text.h"
#include "platform/futex.h"

#include <atomic>
#include <asm/prctl.h>
#include <cerrno>
#include <elf.h>
#include <fcntl.h>
#include <dlfcn.h>
#include <link.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/procfs.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

namespace NVyr::NRuntime
{
	namespace
	{
		constexpr uint64_t mc_PageSize = 4096;
		// The stop waits while threads keep arriving, and gives up on the rest after this long without one.
		constexpr int64_t mc_StopWaitNs = 2'000'000'000;
		constexpr int64_t mc_HoldNs = 120'000'000'000;

		struct CStoppedThread
		{
			std::atomic<uint32_t> m_bReady{0};
			uint32_t m_ThreadId = 0;
			uint64_t m_FsBase = 0;
			mcontext_t m_Registers{};
			struct _libc_fpstate m_FloatState
			{
			};
			uint64_t m_AltLow = 0; // the alternate signal stack the thread ran on, when it did
			uint64_t m_AltHigh = 0;
			uint64_t m_OwnLow = 0; // then its own stack, when known
			uint64_t m_OwnHigh = 0;
		};

		// A thread that blocks the stop signal: a helper process stops it through the tracing interface and
		// reads its registers. The records lie in memory shared with the helper.
		struct CTracedThread
		{
			uint32_t m_ThreadId = 0;
			int32_t volatile m_Error = 0; // 0: registers read; else why not
			char m_Name[16] = {};
			char m_State = '?';
			user_regs_struct m_Registers{};
			user_fpregs_struct m_FloatState{};
		};

		constinit int g_StopSignal = 0;
		constinit std::atomic<uint32_t> g_bHold{0};
		constinit std::atomic<uint32_t> g_nArrived{0};
		constinit uint32_t g_nSent = 0;
		constinit uint32_t g_WriterThreadId = 0;
		constinit uint32_t g_FaultingThreadId = 0;
		// Sized at each report from the process's threads; kept for the next (a late thread may still write
		// its slot). The stop handlers read the two together: the capacity is published last.
		constinit CStoppedThread *g_aStopped = nullptr;
		constinit std::atomic<uint32_t> g_StoppedCapacity{0};
		constinit CTracedThread *g_aTraced = nullptr;
		constinit uint32_t g_TracedCapacity = 0;
		constinit uint32_t g_nTraced = 0;
		// Threads the dumps do not hold: ended (zombies), or not stopped in time (held by a tracer, say).
		struct CMissingThread
		{
			uint32_t m_ThreadId;
			bool m_bEnded;
			CTracedThread m_Status; // name and state
		};
		constexpr uint32_t mc_MaxMissingThreads = 64;
		constinit CMissingThread g_aMissing[mc_MaxMissingThreads] = {};
		constinit uint32_t g_nMissing = 0; // past mc_MaxMissingThreads only counted
		// The helper holds the traced threads while it can read from this pipe.
		constinit int g_TraceHoldPipe = -1;
		constinit pid_t g_TraceHelper = 0;

		uint32_t fg_ThreadId() noexcept
		{
			return uint32_t(syscall(SYS_gettid));
		}

		uint64_t fg_FsBase() noexcept
		{
			unsigned long Base = 0;
			syscall(SYS_arch_prctl, ARCH_GET_FS, &Base);
			return Base;
		}

		void fg_OnStopSignal(int, siginfo_t *, void *_pContext) noexcept
		{
			int SavedErrno = errno;
			if (g_bHold.load(std::memory_order_acquire))
			{
				uint32_t Index = g_nArrived.fetch_add(1, std::memory_order_acq_rel);
				if (Index < g_StoppedCapacity.load(std::memory_order_acquire))
				{
					auto const &Context = *static_cast<ucontext_t const *>(_pContext);
					CStoppedThread &Slot = g_aStopped[Index];
					Slot.m_ThreadId = fg_ThreadId();
					Slot.m_FsBase = fg_FsBase();
					Slot.m_Registers = Context.uc_mcontext;
					if (Context.uc_mcontext.fpregs)
						Slot.m_FloatState = *Context.uc_mcontext.fpregs;
					// A thread in a handler of its own on its alternate stack: that stack is the one it is on.
					Slot.m_AltLow = Slot.m_AltHigh = 0;
					stack_t Alternate;
					uint64_t const Rsp = uint64_t(Context.uc_mcontext.gregs[REG_RSP]);
					if (sigaltstack(nullptr, &Alternate) == 0 && !(Alternate.ss_flags & SS_DISABLE) && Rsp >= uint64_t(Alternate.ss_sp)
						&& Rsp < uint64_t(Alternate.ss_sp) + Alternate.ss_size)
					{
						Slot.m_AltLow = uint64_t(Alternate.ss_sp);
						Slot.m_AltHigh = uint64_t(Alternate.ss_sp) + Alternate.ss_size;
						if (!NPlatform::fg_GetThreadStack(Slot.m_OwnLow, Slot.m_OwnHigh))
							Slot.m_OwnLow = Slot.m_OwnHigh = 0;
					}
					Slot.m_bReady.store(1, std::memory_order_release);
				}
				// Bounded: a writer that never comes back must not keep the process frozen for ever.
				int64_t Deadline = NPlatform::fg_DeadlineAfter(mc_HoldNs);
				while (g_bHold.load(std::memory_order_acquire) && NPlatform::fg_MonotonicNs() < Deadline)
					NPlatform::fg_FutexWait(&g_bHold, 1, Deadline);
			}
			errno = SavedErrno;
		}

		static_assert(sizeof(user_regs_struct) == sizeof(elf_gregset_t) && sizeof(user_fpregs_struct) == 512);

		// The registers in the kernel's core order (user_regs_struct).
		void fg_FillRegisters(user_regs_struct &_oRegisters, mcontext_t const &_Context, uint64_t _FsBase) noexcept
		{
			auto fG = [&](int _Index) { return static_cast<unsigned long long>(_Context.gregs[_Index]); };
			unsigned long long Segments = fG(REG_CSGSFS);
			unsigned long long SegSs = (Segments >> 48) & 0xffff;
			unsigned long long const aValues[ELF_NGREG] = {fG(REG_R15), fG(REG_R14), fG(REG_R13), fG(REG_R12), fG(REG_RBP), fG(REG_RBX),
				fG(REG_R11), fG(REG_R10), fG(REG_R9), fG(REG_R8), fG(REG_RAX), fG(REG_RCX), fG(REG_RDX), fG(REG_RSI), fG(REG_RDI),
				~0ull, fG(REG_RIP), Segments & 0xffff, fG(REG_EFL), fG(REG_RSP), SegSs ? SegSs : 0x2b, _FsBase, 0, 0, 0, 0, 0};
			memcpy(&_oRegisters, aValues, sizeof(aValues));
		}

		// Reads one line's value of /proc/<task>/status ("Name:\tvalue\n"); empty when not there.
		void fg_StatusValue(char const *_pStatus, char const *_pKey, char const *&_opValue, size_t &_oLength) noexcept
		{
			_opValue = "";
			_oLength = 0;
			size_t const KeyLength = strlen(_pKey);
			for (char const *p = _pStatus; *p;)
			{
				char const *pEnd = strchr(p, '\n');
				if (!pEnd)
					pEnd = p + strlen(p);
				if (size_t(pEnd - p) > KeyLength && memcmp(p, _pKey, KeyLength) == 0)
				{
					char const *pValue = p + KeyLength;
					while (pValue < pEnd && (*pValue == '\t' || *pValue == ' '))
						++pValue;
					_opValue = pValue;
					_oLength = size_t(pEnd - pValue);
					return;
				}
				p = *pEnd ? pEnd + 1 : pEnd;
			}
		}

		enum EThreadStop
		{
			EThreadStop_Signal, // it takes the stop signal
			EThreadStop_Trace, // it blocks it: read from outside
			EThreadStop_Ended, // a zombie (the main thread after pthread_exit): nothing to stop nor read
		};

		// How the thread is stopped, with its name and state for the log should it not be.
		EThreadStop fg_HowToStop(uint32_t _ThreadId, int _Signal, CTracedThread &_oThread) noexcept
		{
			_oThread = {};
			char Status[4096];
			if (!fg_ReadThreadFile(_ThreadId, "status", Status, sizeof(Status)))
				return EThreadStop_Signal;
			char const *pValue;
			size_t Length;
			_oThread.m_ThreadId = _ThreadId;
			fg_StatusValue(Status, "Name:", pValue, Length);
			memcpy(_oThread.m_Name, pValue, Length < sizeof(_oThread.m_Name) - 1 ? Length : sizeof(_oThread.m_Name) - 1);
			fg_StatusValue(Status, "State:", pValue, Length);
			if (Length)
				_oThread.m_State = pValue[0];
			if (_oThread.m_State == 'Z' || _oThread.m_State == 'X')
				return EThreadStop_Ended;
			fg_StatusValue(Status, "SigBlk:", pValue, Length);
			uint64_t Blocked = 0;
			for (size_t i = 0; i < Length; ++i)
				Blocked = Blocked << 4 | uint64_t(pValue[i] <= '9' ? pValue[i] - '0' : (pValue[i] | 0x20) - 'a' + 10);
			return Blocked >> (_Signal - 1) & 1 ? EThreadStop_Trace : EThreadStop_Signal;
		}

		void fg_NoteMissingThread(CTracedThread const &_Status, bool _bEnded) noexcept
		{
			if (g_nMissing < mc_MaxMissingThreads)
				g_aMissing[g_nMissing] = {_Status.m_ThreadId, _bEnded, _Status};
			++g_nMissing;
		}

		long fg_Trace(long _Request, uint32_t _ThreadId, void *_pData = nullptr) noexcept
		{
			return syscall(SYS_ptrace, _Request, pid_t(_ThreadId), nullptr, _pData);
		}

		// The helper process: stops each traced thread, reads its registers, says so on _Reply, holds the
		// threads until _Hold ends (the writer closed it, or ended), lets them go on and ends. Only system
		// calls: it is a copy of a process whose other threads may have held any lock.
		[[noreturn]] void fg_RunTracer(int _Reply, int _Hold) noexcept
		{
			for (uint32_t i = 0; i < g_nTraced; ++i)
			{
				CTracedThread &Thread = g_aTraced[i];
				if (fg_Trace(PTRACE_SEIZE, Thread.m_ThreadId) != 0)
				{
					Thread.m_Error = errno;
					continue;
				}
				int Status = 0;
				long Waited = -1;
				if (fg_Trace(PTRACE_INTERRUPT, Thread.m_ThreadId) == 0)
				{
					while ((Waited = syscall(SYS_wait4, pid_t(Thread.m_ThreadId), &Status, __WALL, nullptr)) < 0 && errno == EINTR)
					{
					}
				}
				if (Waited < 0 || fg_Trace(PTRACE_GETREGS, Thread.m_ThreadId, &Thread.m_Registers) != 0
					|| fg_Trace(PTRACE_GETFPREGS, Thread.m_ThreadId, &Thread.m_FloatState) != 0)
				{
					Thread.m_Error = errno ? errno : ESRCH;
					fg_Trace(PTRACE_DETACH, Thread.m_ThreadId);
					continue;
				}
				Thread.m_Error = 0;
			}
			while (write(_Reply, "r", 1) < 0 && errno == EINTR)
			{
			}
			char Byte;
			while (read(_Hold, &Byte, 1) < 0 && errno == EINTR)
			{
			}
			for (uint32_t i = 0; i < g_nTraced; ++i)
			{
				if (!g_aTraced[i].m_Error)
					fg_Trace(PTRACE_DETACH, g_aTraced[i].m_ThreadId);
			}
			syscall(SYS_exit_group, 0);
			__builtin_unreachable();
		}

		void fg_EndTracer() noexcept
		{
			if (g_TraceHoldPipe >= 0)
				close(g_TraceHoldPipe);
			g_TraceHoldPipe = -1;
			if (g_TraceHelper > 0)
			{
				while (syscall(SYS_wait4, g_TraceHelper, nullptr, __WALL, nullptr) < 0 && errno == EINTR)
				{
				}
			}
			g_TraceHelper = 0;
		}

		// Reads the threads that block the stop signal from outside, through a helper process: a process
		// may not trace its own threads. The helper is no child the program sees: it sends no signal when it
		// ends, and only a wait for clones finds it.
		void fg_TraceBlockedThreads() noexcept
		{
			int aReply[2] = {-1, -1};
			int aHold[2] = {-1, -1};
			auto fFail = [&](int _Error) {
				for (uint32_t i = 0; i < g_nTraced; ++i)
					g_aTraced[i].m_Error = _Error;
				for (int Descriptor : {aReply[0], aReply[1], aHold[0], aHold[1]})
				{
					if (Descriptor >= 0)
						close(Descriptor);
				}
			};
			for (uint32_t i = 0; i < g_nTraced; ++i)
				g_aTraced[i].m_Error = ETIMEDOUT;
			if (pipe2(aReply, O_CLOEXEC) != 0 || pipe2(aHold, O_CLOEXEC) != 0)
				return fFail(errno);
			long Helper = syscall(SYS_clone, 0ul, nullptr, nullptr, nullptr, 0ul);
			if (Helper < 0)
				return fFail(errno);
			if (Helper == 0)
			{
				close(aReply[0]);
				close(aHold[1]);
				fg_RunTracer(aReply[1], aHold[0]);
			}
			close(aReply[1]);
			close(aHold[0]);
			g_TraceHelper = pid_t(Helper);
			g_TraceHoldPipe = aHold[1];
			pollfd Reply{aReply[0], POLLIN, 0};
			int64_t const Deadline = NPlatform::fg_DeadlineAfter(mc_StopWaitNs);
			bool bAnswered = false;
			while (!bAnswered && NPlatform::fg_MonotonicNs() < Deadline)
			{
				int n = poll(&Reply, 1, 100);
				bAnswered = n > 0;
				if (n < 0 && errno != EINTR)
					break;
			}
			close(aReply[0]);
			if (!bAnswered)
			{
				// A thread that does not stop (uninterruptible in the kernel): the helper goes, and with it
				// its hold on the others; what it did not read is not read.
				kill(g_TraceHelper, SIGKILL);
				fg_EndTracer();
			}
		}

		struct CWriter
		{
			char *m_pScratch;
			size_t m_Size = 0;
			size_t m_Capacity;

			void *f_Take(size_t _Size) noexcept
			{
				_Size = (_Size + 7) & ~size_t(7);
				if (_Size > m_Capacity - m_Size)
					return nullptr;
				void *p = m_pScratch + m_Size;
				memset(p, 0, _Size);
				m_Size += _Size;
				return p;
			}
			bool f_Note(uint32_t _Type, void const *_pData, size_t _DataSize) noexcept
			{
				size_t DataSize = (_DataSize + 3) & ~size_t(3);
				if (sizeof(Elf64_Nhdr) + 8 + DataSize > m_Capacity - m_Size)
					return false;
				char *p = m_pScratch + m_Size;
				Elf64_Nhdr Header{5, uint32_t(_DataSize), _Type};
				memcpy(p, &Header, sizeof(Header));
				memcpy(p + sizeof(Header), "CORE\0\0\0", 8);
				memset(p + sizeof(Header) + 8, 0, DataSize);
				memcpy(p + sizeof(Header) + 8, _pData, _DataSize);
				m_Size += sizeof(Header) + 8 + DataSize;
				return true;
			}
		};

		bool fg_PageWrite(int _File, uint64_t _Address, uint64_t _Size, uint64_t _Offset) noexcept
		{
			while (_Size)
			{
				ssize_t n = pwrite(_File, reinterpret_cast<void const *>(_Address), _Size, off_t(_Offset));
				if (n < 0 && errno == EINTR)
					continue;
				if (n <= 0)
					return false;
				_Address += uint64_t(n);
				_Offset += uint64_t(n);
				_Size -= uint64_t(n);
			}
			return true;
		}

		// The pages ever touched, run by run; the rest stays a hole of the sparse file. A page the kernel
		// cannot read (a file mapping past its end) stays a hole too.
		int fg_WriteSegment(int _File, int _PageMap, uint64_t _Start, uint64_t _End, uint64_t _Offset, uint64_t *_pEntries,
			size_t _nEntries) noexcept
		{
			for (uint64_t Page = _Start; Page < _End;)
			{
				size_t n = size_t((_End - Page) / mc_PageSize);
				if (n > _nEntries)
					n = _nEntries;
				ssize_t Read = _PageMap < 0 ? -1 : pread(_PageMap, _pEntries, n * 8, off_t(Page / mc_PageSize * 8));
				for (size_t i = 0; i < n;)
				{
					bool bUsed = Read < 0 || size_t(Read) < (i + 1) * 8 || (_pEntries[i] >> 62) != 0;
					size_t j = i + 1;
					while (j < n && ((Read < 0 || size_t(Read) < (j + 1) * 8 || (_pEntries[j] >> 62) != 0) == bUsed))
						++j;
					uint64_t From = Page + i * mc_PageSize;
					uint64_t Size = (j - i) * mc_PageSize;
					if (bUsed && !fg_PageWrite(_File, From, Size, _Offset + (From - _Start)))
					{
						if (errno != EFAULT)
							return errno;
						for (uint64_t One = From; One < From + Size; One += mc_PageSize)
						{
							if (!fg_PageWrite(_File, One, mc_PageSize, _Offset + (One - _Start)) && errno != EFAULT)
								return errno;
						}
					}
					i = j;
				}
				Page += n * mc_PageSize;
			}
			return 0;
		}

		struct CThreadState
		{
			uint32_t m_ThreadId;
			user_regs_struct m_Registers;
			void const *m_pFloatState; // 512 bytes in the processor's save layout
			uint64_t m_AltLow; // the alternate signal stack the thread is on, when it is
			uint64_t m_AltHigh;
			uint64_t m_OwnLow; // then its own stack, when known: the frames the signal interrupted
			uint64_t m_OwnHigh;
		};

		// A mini dump keeps a thread's stack from _From up, in the mapping that holds _Key.
		struct CStackPart
		{
			uint64_t m_Key;
			uint64_t m_From;
		};

		struct CRange
		{
			uint64_t m_Start;
			uint64_t m_End;
		};

		struct CSegment
		{
			uint64_t m_Start;
			uint64_t m_End;
			uint32_t m_Flags;
			bool m_bVdso;
		};

		template <typename t_CItem, typename t_FLess>
		void fg_Sort(t_CItem *_pItems, size_t _nItems, t_FLess _fLess) noexcept
		{
			// Shell sort: no memory, no recursion, fast enough for a few ten thousand.
			for (size_t Gap = _nItems / 2; Gap; Gap = Gap == 2 ? 1 : Gap * 5 / 11)
			{
				for (size_t i = Gap; i < _nItems; ++i)
				{
					t_CItem Item = _pItems[i];
					size_t j = i;
					for (; j >= Gap && _fLess(Item, _pItems[j - Gap]); j -= Gap)
						_pItems[j] = _pItems[j - Gap];
					_pItems[j] = Item;
				}
			}
		}

		// What the debugger needs to find the modules in a mini dump: the loader's list (r_debug, each
		// entry and its file name), each module's dynamic section and headers, the executable's program
		// headers. Page ranges, sorted and joined; returns how many (at most _nMax).
		size_t fg_LoaderRanges(CRange *_opRanges, size_t _nFilled, size_t _nMax) noexcept
		{
			size_t n = _nFilled;
			auto fAdd = [&](uint64_t _Start, uint64_t _Size) {
				if (n < _nMax && _Start && _Size)
					_opRanges[n++] = {_Start & ~(mc_PageSize - 1), (_Start + _Size + mc_PageSize - 1) & ~(mc_PageSize - 1)};
			};
			fAdd(reinterpret_cast<uint64_t>(&_r_debug), sizeof(_r_debug));
			fAdd(getauxval(AT_PHDR), getauxval(AT_PHNUM) * sizeof(Elf64_Phdr));
			size_t nModules = 0;
			for (link_map const *pModule = _r_debug.r_map; pModule && nModules < 65536; pModule = pModule->l_next, ++nModules)
			{
				fAdd(reinterpret_cast<uint64_t>(pModule), 5 * sizeof(void *));
				if (pModule->l_name)
					fAdd(reinterpret_cast<uint64_t>(pModule->l_name), strlen(pModule->l_name) + 1);
				if (pModule->l_addr)
					fAdd(uint64_t(pModule->l_addr), sizeof(Elf64_Ehdr));
				if (ElfW(Dyn) const *pDynamic = pModule->l_ld)
				{
					// A module whose file was cut short faults here: its section is left out.
					struct CDynamic
					{
						ElfW(Dyn) const *m_pDynamic;
						size_t m_nEntries = 1;
					} Dynamic{pDynamic};
					auto fCount = [](void *_pDynamic) noexcept {
						auto &Dynamic = *static_cast<CDynamic *>(_pDynamic);
						while (Dynamic.m_pDynamic[Dynamic.m_nEntries - 1].d_tag != DT_NULL && Dynamic.m_nEntries < 4096)
							++Dynamic.m_nEntries;
					};
					if (!fg_RunFaultGuarded(fCount, &Dynamic, false))
						fAdd(reinterpret_cast<uint64_t>(pDynamic), Dynamic.m_nEntries * sizeof(ElfW(Dyn)));
				}
			}
			fg_Sort(_opRanges, n, [](CRange const &_Left, CRange const &_Right) { return _Left.m_Start < _Right.m_Start; });
			size_t nJoined = 0;
			for (size_t i = 0; i < n; ++i)
			{
				if (nJoined && _opRanges[i].m_Start <= _opRanges[nJoined - 1].m_End)
				{
					if (_opRanges[i].m_End > _opRanges[nJoined - 1].m_End)
						_opRanges[nJoined - 1].m_End = _opRanges[i].m_End;
				}
				else
					_opRanges[nJoined++] = _opRanges[i];
			}
			return nJoined;
		}

		size_t fg_CountModules() noexcept
		{
			size_t nModules = 0;
			for (link_map const *pModule = _r_debug.r_map; pModule && nModules < 65536; pModule = pModule->l_next)
				++nModules;
			return nModules;
		}
	}

	bool fg_ReadThreadFile(uint32_t _ThreadId, char const *_pFile, char *_pBuffer, size_t _Size) noexcept
	{
		char Path[64];
		CCrashText PathText;
		PathText.f_Init(Path, sizeof(Path));
		(PathText << "/proc/self/task/").f_Decimal(_ThreadId) << "/" << _pFile;
		int File = open(PathText.f_Terminate(), O_RDONLY | O_CLOEXEC);
		if (File < 0)
			return false;
		ssize_t Size = 0;
		for (ssize_t n; Size < ssize_t(_Size) - 1 && ((n = read(File, _pBuffer + Size, _Size - 1 - size_t(Size))) > 0 || (n < 0 && errno == EINTR));)
			Size += n > 0 ? n : 0;
		close(File);
		_pBuffer[Size] = 0;
		return Size > 0;
	}

	void fg_PrepareCrashDump() noexcept
	{
		if (g_StopSignal)
			return;
		g_StopSignal = SIGRTMAX - 2;
		struct sigaction Action
		{
		};
		Action.sa_sigaction = fg_OnStopSignal;
		Action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
		sigfillset(&Action.sa_mask);
		sigaction(g_StopSignal, &Action, nullptr);
	}

	void fg_StopThreadsForDump(uint32_t _FaultingThreadId) noexcept
	{
		g_WriterThreadId = fg_ThreadId();
		g_FaultingThreadId = _FaultingThreadId;
		g_nSent = 0;
		g_nTraced = 0;
		g_nMissing = 0;
		g_nArrived.store(0, std::memory_order_relaxed);
		if (!g_StopSignal)
			return;
		int Directory = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (Directory < 0)
			return;
		// Room for every thread there is now, and for some that start while the others stop.
		uint32_t nThreads = 0;
		fg_VisitThreadIds(Directory, [&](uint32_t) { return ++nThreads != 0; });
		uint32_t const Needed = nThreads + nThreads / 8 + 64;
		if (Needed > g_StoppedCapacity.load(std::memory_order_relaxed))
		{
			void *pSlots = mmap(nullptr, sizeof(CStoppedThread) * Needed, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
			if (pSlots != MAP_FAILED)
			{
				// The old slots stay mapped: a thread held back by the last report may still be writing one.
				g_StoppedCapacity.store(0, std::memory_order_release);
				g_aStopped = static_cast<CStoppedThread *>(pSlots);
				g_StoppedCapacity.store(Needed, std::memory_order_release);
			}
		}
		for (uint32_t i = 0, n = g_StoppedCapacity.load(std::memory_order_relaxed); i < n; ++i)
			g_aStopped[i].m_bReady.store(0, std::memory_order_relaxed);
		g_bHold.store(1, std::memory_order_release);
		pid_t Process = getpid();
		fg_VisitThreadIds(Directory, [&](uint32_t _ThreadId) {
			if (_ThreadId == g_WriterThreadId || _ThreadId == _FaultingThreadId)
				return true;
			// A thread that blocks the signal would never come: it is read from outside instead.
			CTracedThread Traced;
			EThreadStop const How = fg_HowToStop(_ThreadId, g_StopSignal, Traced);
			if (How == EThreadStop_Ended)
				return true;
			if (How == EThreadStop_Trace)
			{
				if (g_nTraced >= g_TracedCapacity)
				{
					uint32_t const Capacity = g_TracedCapacity ? 2 * g_TracedCapacity : 64;
					void *pMemory = mmap(nullptr, sizeof(CTracedThread) * Capacity, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
					if (pMemory == MAP_FAILED)
						return true;
					if (g_aTraced)
					{
						memcpy(pMemory, g_aTraced, sizeof(CTracedThread) * g_nTraced);
						munmap(g_aTraced, sizeof(CTracedThread) * g_TracedCapacity);
					}
					g_aTraced = static_cast<CTracedThread *>(pMemory);
					g_TracedCapacity = Capacity;
				}
				g_aTraced[g_nTraced++] = Traced;
				return true;
			}
			if (syscall(SYS_tgkill, Process, _ThreadId, g_StopSignal) == 0)
				++g_nSent;
			return true;
		});
		int64_t Deadline = NPlatform::fg_DeadlineAfter(mc_StopWaitNs);
		uint32_t Seen = 0;
		for (uint32_t Arrived; (Arrived = g_nArrived.load(std::memory_order_acquire)) < g_nSent && NPlatform::fg_MonotonicNs() < Deadline;)
		{
			if (Arrived != Seen)
			{
				Seen = Arrived;
				Deadline = NPlatform::fg_DeadlineAfter(mc_StopWaitNs);
				fg_NoteCrashWriterProgress();
			}
			NPlatform::fg_FutexWait(&g_nArrived, Arrived, NPlatform::fg_DeadlineAfter(10'000'000));
		}
		if (g_nTraced)
			fg_TraceBlockedThreads();
		// Each thread there is that is neither stopped nor read from outside, for the log.
		uint32_t const nArrived = g_nArrived.load(std::memory_order_acquire);
		uint32_t const nSlots = nArrived < g_StoppedCapacity.load(std::memory_order_acquire) ? nArrived : g_StoppedCapacity.load(std::memory_order_acquire);
		fg_VisitThreadIds(Directory, [&](uint32_t _ThreadId) {
			if (_ThreadId == g_WriterThreadId || _ThreadId == _FaultingThreadId)
				return true;
			for (uint32_t i = 0; i < g_nTraced; ++i)
			{
				if (g_aTraced[i].m_ThreadId == _ThreadId)
					return true;
			}
			for (uint32_t i = 0; i < nSlots; ++i)
			{
				if (g_aStopped[i].m_bReady.load(std::memory_order_acquire) && g_aStopped[i].m_ThreadId == _ThreadId)
					return true;
			}
			CTracedThread Status;
			bool const bEnded = fg_HowToStop(_ThreadId, g_StopSignal, Status) == EThreadStop_Ended;
			if (Status.m_ThreadId) // else gone meanwhile
				fg_NoteMissingThread(Status, bEnded);
			return true;
		});
		close(Directory);
	}

	void fg_ResumeThreadsAfterDump() noexcept
	{
		g_bHold.store(0, std::memory_order_release);
		NPlatform::fg_FutexWake(&g_bHold, INT32_MAX);
		fg_EndTracer();
	}

	int fg_GetCrashDumpStopSignal() noexcept
	{
		return g_StopSignal;
	}

	void fg_AppendThreadsNotStopped(CCrashText &_oText) noexcept
	{
		bool bAny = false;
		for (uint32_t i = 0; i < g_nTraced; ++i)
		{
			CTracedThread const &Thread = g_aTraced[i];
			if (!Thread.m_Error)
				continue;
			char Error[256];
			(_oText << "Thread ").f_Decimal(Thread.m_ThreadId) << " (" << Thread.m_Name << ", state ";
			_oText.f_Append(&Thread.m_State, 1) << ") blocks the signal that stops threads for the dumps and could not be read from outside: "
												<< NPlatform::fg_ErrorText(Thread.m_Error, Error, sizeof(Error)) << "; the dumps hold its id without registers\r\n";
			bAny = true;
		}
		if (bAny)
			_oText << "\r\n";
	}

	void fg_AppendThreadsNotInDumps(CCrashText &_oText) noexcept
	{
		if (g_nMissing)
			_oText << "\r\n";
		for (uint32_t i = 0; i < g_nMissing && i < mc_MaxMissingThreads; ++i)
		{
			CMissingThread const &Thread = g_aMissing[i];
			(_oText << "Thread ").f_Decimal(Thread.m_ThreadId) << " (" << Thread.m_Status.m_Name << ", state ";
			_oText.f_Append(&Thread.m_Status.m_State, 1)
				<< (Thread.m_bEnded ? ") has ended: the dumps do not hold it\r\n" : ") did not stop for the dumps in time: the dumps do not hold it\r\n");
		}
		if (g_nMissing > mc_MaxMissingThreads)
			(_oText << "and ").f_Decimal(g_nMissing - mc_MaxMissingThreads) << " more threads that the dumps do not hold\r\n";
	}

	namespace
	{
		// The room the dump needs, from the process as it is.
		struct CDumpRoom
		{
			uint32_t m_nStopped;
			uint32_t m_nTraced;
			size_t m_nMaxRanges;
			size_t m_nMaxSegments;
			size_t m_nEntries;
			size_t m_Needed;
		};

		CDumpRoom fg_DumpRoom(bool _bFull, char const *_pMaps, size_t _MapsSize) noexcept
		{
			CDumpRoom Room;
			uint32_t const nArrived = g_nArrived.load(std::memory_order_acquire);
			Room.m_nStopped = nArrived < g_StoppedCapacity.load(std::memory_order_acquire) ? nArrived : g_StoppedCapacity.load(std::memory_order_relaxed);
			Room.m_nTraced = g_nTraced;
			size_t nMappings = 0;
			for (size_t i = 0; i < _MapsSize; ++i)
				nMappings += _pMaps[i] == '\n';
			Room.m_nMaxRanges = _bFull ? 0 : 5 * fg_CountModules() + 2 + 2 * (Room.m_nStopped + Room.m_nTraced + 2);
			// A stack's mapping gives two segments in a mini dump: the window from its stack pointer up, its top.
			Room.m_nMaxSegments = nMappings + 1 + Room.m_nMaxRanges + (_bFull ? 0 : Room.m_nStopped + Room.m_nTraced + 2);
			Room.m_nEntries = 8192;
			Room.m_Needed = (sizeof(CThreadState) + sizeof(CStackPart) + 1024) * (Room.m_nStopped + Room.m_nTraced + 2)
				+ (sizeof(CMapsLine) + sizeof(CSegment) + sizeof(Elf64_Phdr)) * Room.m_nMaxSegments
				+ (2 * sizeof(CRange) + sizeof(CSegment) + sizeof(Elf64_Phdr)) * Room.m_nMaxRanges + 8 * Room.m_nEntries + 64 * 1024;
			return Room;
		}

		// The threads: the faulting one first (the debugger's current thread), then the writer, then the
		// stopped, then those read from outside. _WriterFloat holds the writer's float state for the dump.
		size_t fg_CollectThreads(CThreadState *_opThreads, CCrashFault const &_Fault, ucontext_t const &_WriterContext,
			struct _libc_fpstate &_WriterFloat, CDumpRoom const &_Room) noexcept
		{
			size_t nThreads = 0;
			auto fAddThread = [&](uint32_t _ThreadId, mcontext_t const &_Registers, void const *_pFloatState, uint64_t _FsBase, uint64_t _AltLow,
								  uint64_t _AltHigh, uint64_t _OwnLow, uint64_t _OwnHigh) {
				CThreadState &Thread = _opThreads[nThreads++];
				Thread = {_ThreadId, {}, _pFloatState, _AltLow, _AltHigh, _OwnLow, _OwnHigh};
				fg_FillRegisters(Thread.m_Registers, _Registers, _FsBase);
			};
			fAddThread(_Fault.m_ThreadId, _Fault.m_Context.uc_mcontext, &_Fault.m_FloatState, _Fault.m_ThreadId == fg_ThreadId() ? fg_FsBase() : 0,
				_Fault.m_bOnAltStack ? _Fault.m_StackLow : 0, _Fault.m_bOnAltStack ? _Fault.m_StackHigh : 0, _Fault.m_OwnStackLow, _Fault.m_OwnStackHigh);
			if (_Fault.m_ThreadId != fg_ThreadId())
			{
				if (_WriterContext.uc_mcontext.fpregs)
					_WriterFloat = *_WriterContext.uc_mcontext.fpregs;
				fAddThread(fg_ThreadId(), _WriterContext.uc_mcontext, &_WriterFloat, fg_FsBase(), 0, 0, 0, 0);
			}
			for (uint32_t i = 0; i < _Room.m_nStopped; ++i)
			{
				CStoppedThread const &Stopped = g_aStopped[i];
				if (Stopped.m_bReady.load(std::memory_order_acquire))
					fAddThread(Stopped.m_ThreadId, Stopped.m_Registers, &Stopped.m_FloatState, Stopped.m_FsBase, Stopped.m_AltLow, Stopped.m_AltHigh,
						Stopped.m_OwnLow, Stopped.m_OwnHigh);
			}
			// Read from outside; one that could not be read is listed all the same, by its id.
			static constinit user_fpregs_struct const s_NoFloatState{};
			for (uint32_t i = 0; i < _Room.m_nTraced; ++i)
			{
				CTracedThread const &Traced = g_aTraced[i];
				CThreadState &Thread = _opThreads[nThreads++];
				Thread = {Traced.m_ThreadId, {}, &s_NoFloatState, 0, 0, 0, 0};
				if (!Traced.m_Error)
				{
					Thread.m_Registers = Traced.m_Registers;
					Thread.m_pFloatState = &Traced.m_FloatState;
				}
			}
			return nThreads;
		}

		// A mini dump's parts: the live stacks from below the red zone (the faulting thread's from its
		// stack's bottom when its stack pointer ran below it), by address; what the debugger needs of the
		// loader. Of each stack a window from there up and one below its mapping's top: an overflowed stack
		// would be megabytes.
		struct CMiniDumpParts
		{
			CStackPart *m_pStacks = nullptr;
			size_t m_nStacks = 0;
			CRange *m_pRanges = nullptr;
			size_t m_nRanges = 0;
			CRange *m_pPieces = nullptr; // room for one mapping's stack windows and loader ranges
		};

		bool fg_CollectMiniDumpParts(CWriter &_Writer, CThreadState const *_pThreads, size_t _nThreads, CCrashFault const &_Fault, size_t _nMaxRanges,
			CMiniDumpParts &_oParts) noexcept
		{
			_oParts.m_pStacks = static_cast<CStackPart *>(_Writer.f_Take(sizeof(CStackPart) * _nThreads));
			_oParts.m_pRanges = static_cast<CRange *>(_Writer.f_Take(sizeof(CRange) * (_nMaxRanges + 1)));
			_oParts.m_pPieces = static_cast<CRange *>(_Writer.f_Take(sizeof(CRange) * (_nThreads + _nMaxRanges + 2)));
			if (!_oParts.m_pStacks || !_oParts.m_pRanges || !_oParts.m_pPieces)
				return false;
			CStackPart *pStacks = _oParts.m_pStacks;
			CRange *pRanges = _oParts.m_pRanges;
			size_t nStacks = 0;
			// A thread on an alternate stack keeps what it used of that stack, and no more: the stack may
			// lie in a larger mapping (the heap's); and its own stack, whose frames the signal interrupted.
			size_t nAltRanges = 0;
			for (size_t t = 0; t < _nThreads; ++t)
			{
				CThreadState const &Thread = _pThreads[t];
				uint64_t const Rsp = Thread.m_Registers.rsp;
				if (Thread.m_AltHigh > Thread.m_AltLow && Rsp >= Thread.m_AltLow && Rsp < Thread.m_AltHigh && nAltRanges < _nMaxRanges)
				{
					uint64_t const From = Rsp - 128 > Thread.m_AltLow ? Rsp - 128 : Thread.m_AltLow;
					pRanges[nAltRanges++] = {From & ~(mc_PageSize - 1), (Thread.m_AltHigh + mc_PageSize - 1) & ~(mc_PageSize - 1)};
					if (Thread.m_OwnHigh > Thread.m_OwnLow && nAltRanges < _nMaxRanges)
						pRanges[nAltRanges++] = {Thread.m_OwnLow & ~(mc_PageSize - 1), (Thread.m_OwnHigh + mc_PageSize - 1) & ~(mc_PageSize - 1)};
					continue;
				}
				if (t == 0 && _Fault.m_StackHigh > _Fault.m_StackLow && Rsp < _Fault.m_StackLow)
					pStacks[nStacks++] = {_Fault.m_StackHigh - 1, _Fault.m_StackLow};
				else if (Rsp)
					pStacks[nStacks++] = {Rsp, Rsp - 128};
			}
			fg_Sort(pStacks, nStacks, [](CStackPart const &_Left, CStackPart const &_Right) { return _Left.m_Key < _Right.m_Key; });
			_oParts.m_nStacks = nStacks;
			_oParts.m_nRanges = fg_LoaderRanges(pRanges, nAltRanges, _nMaxRanges);
			return true;
		}

		// The segments to dump, by address: every readable mapping of a full dump; of a mini dump the modules'
		// writable data, the stacks' parts and the loader's ranges. Not another file mapped writable: that is
		// the program's data, of any size.
		size_t fg_CollectSegments(CSegment *_opSegments, size_t _nMaxSegments, char const *_pMaps, size_t _MapsSize, bool _bFull,
			CMiniDumpParts const &_Parts) noexcept
		{
			CStackPart const *pStacks = _Parts.m_pStacks;
			CRange const *pRanges = _Parts.m_pRanges;
			size_t nSegments = 0;
			size_t iStack = 0;
			size_t iRange = 0;
			for (char const *p = _pMaps, *pEnd = _pMaps + _MapsSize; p < pEnd && nSegments < _nMaxSegments;)
			{
				CMapsLine Mapping;
				p = fg_ParseMapsLine(p, pEnd, Mapping);
				// [vvar] and [vsyscall]: reading them can fault. [vdso]: never in the page table, yet the
				// debugger needs its symbols.
				bool const bSkip = Mapping.f_IsLabel("[vvar]") || Mapping.f_IsLabel("[vsyscall]");
				bool const bVdso = Mapping.f_IsLabel("[vdso]");
				uint32_t const Flags = (Mapping.m_bRead ? PF_R : 0) | (Mapping.m_bWrite ? PF_W : 0) | (Mapping.m_bExecute ? PF_X : 0);
				if (!Mapping.m_bRead || bSkip || Mapping.m_End <= Mapping.m_Start)
					continue;
				auto fAdd = [&](uint64_t _Start, uint64_t _End) {
					_Start = _Start < Mapping.m_Start ? Mapping.m_Start : _Start;
					_End = _End > Mapping.m_End ? Mapping.m_End : _End;
					if (_Start >= _End || nSegments >= _nMaxSegments)
						return;
					if (nSegments && _opSegments[nSegments - 1].m_End >= _Start && _opSegments[nSegments - 1].m_Start >= Mapping.m_Start)
					{
						if (_End > _opSegments[nSegments - 1].m_End)
							_opSegments[nSegments - 1].m_End = _End;
						return;
					}
					_opSegments[nSegments++] = {_Start, _End, Flags, bVdso};
				};
				dl_find_object Module{};
				if (_bFull || (Mapping.m_pPath && Mapping.m_bWrite && _dl_find_object(reinterpret_cast<void *>(Mapping.m_Start), &Module) == 0) || bVdso)
				{
					fAdd(Mapping.m_Start, Mapping.m_End);
					continue;
				}
				// The windows of the stacks in the mapping, and the loader's ranges in it, in address order.
				CRange *pPieces = _Parts.m_pPieces;
				size_t nPieces = 0;
				for (; iStack < _Parts.m_nStacks && pStacks[iStack].m_Key < Mapping.m_End; ++iStack)
				{
					if (pStacks[iStack].m_Key < Mapping.m_Start)
						continue;
					uint64_t From = pStacks[iStack].m_From & ~(mc_PageSize - 1);
					From = From < Mapping.m_Start ? Mapping.m_Start : From;
					pPieces[nPieces++] = {From, From + mc_CrashStackWindow};
				}
				if (nPieces)
					pPieces[nPieces++] = {Mapping.m_End - Mapping.m_Start > mc_CrashStackWindow ? Mapping.m_End - mc_CrashStackWindow : Mapping.m_Start, Mapping.m_End};
				while (iRange < _Parts.m_nRanges && pRanges[iRange].m_End <= Mapping.m_Start)
					++iRange;
				for (size_t r = iRange; r < _Parts.m_nRanges && pRanges[r].m_Start < Mapping.m_End; ++r)
					pPieces[nPieces++] = pRanges[r];
				fg_Sort(pPieces, nPieces, [](CRange const &_Left, CRange const &_Right) { return _Left.m_Start < _Right.m_Start; });
				for (size_t i = 0; i < nPieces; ++i)
					fAdd(pPieces[i].m_Start, pPieces[i].m_End);
			}
			return nSegments;
		}

		// The notes: the process, the auxiliary vector (where the executable was loaded), each thread.
		bool fg_WriteNotes(CWriter &_Writer, CCrashFault const &_Fault, CThreadState const *_pThreads, size_t _nThreads) noexcept
		{
			elf_prpsinfo Process{};
			Process.pr_pid = getpid();
			Process.pr_ppid = getppid();
			Process.pr_sname = 'R';
			char Name[32] = {};
			int Comm = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
			if (Comm >= 0)
			{
				ssize_t n = read(Comm, Name, sizeof(Name) - 1);
				close(Comm);
				for (ssize_t i = 0; i < n && i < ssize_t(sizeof(Process.pr_fname)) - 1 && Name[i] != '\n'; ++i)
					Process.pr_fname[i] = Name[i];
			}
			memcpy(Process.pr_psargs, Process.pr_fname, sizeof(Process.pr_fname));
			char Auxiliary[4096];
			ssize_t AuxiliarySize = 0;
			int AuxiliaryFile = open("/proc/thread-self/auxv", O_RDONLY | O_CLOEXEC);
			if (AuxiliaryFile >= 0)
			{
				AuxiliarySize = read(AuxiliaryFile, Auxiliary, sizeof(Auxiliary));
				close(AuxiliaryFile);
			}
			bool bNotes = _Writer.f_Note(NT_PRPSINFO, &Process, sizeof(Process));
			if (AuxiliarySize > 0)
				bNotes = bNotes && _Writer.f_Note(NT_AUXV, Auxiliary, size_t(AuxiliarySize));
			pid_t const Parent = getppid();
			pid_t const Group = getpgrp();
			pid_t const Session = getsid(0);
			for (size_t t = 0; t < _nThreads && bNotes; ++t)
			{
				elf_prstatus Status{};
				Status.pr_pid = pid_t(_pThreads[t].m_ThreadId);
				Status.pr_ppid = Parent;
				Status.pr_pgrp = Group;
				Status.pr_sid = Session;
				if (t == 0)
				{
					Status.pr_info.si_signo = _Fault.m_Signal;
					Status.pr_info.si_code = _Fault.m_Info.si_code;
					Status.pr_cursig = short(_Fault.m_Signal);
				}
				memcpy(&Status.pr_reg, &_pThreads[t].m_Registers, sizeof(Status.pr_reg));
				Status.pr_fpvalid = 1;
				bNotes = _Writer.f_Note(NT_PRSTATUS, &Status, sizeof(Status)) && _Writer.f_Note(NT_FPREGSET, _pThreads[t].m_pFloatState, 512);
			}
			return bNotes;
		}

		// The file header and the program headers (the notes, then one per segment, laid out page by page
		// after the notes). More program headers than the header's count can hold: the count goes to
		// section 0's sh_info. Returns where the last segment ends.
		uint64_t fg_FillHeaders(char *_opHeaders, size_t _HeadersSize, size_t _NotesSize, CSegment const *_pSegments, size_t _nSegments) noexcept
		{
			size_t const nHeaders = _nSegments + 1;
			bool const bExtended = nHeaders >= PN_XNUM;
			Elf64_Ehdr Header{};
			memcpy(Header.e_ident, ELFMAG, SELFMAG);
			Header.e_ident[EI_CLASS] = ELFCLASS64;
			Header.e_ident[EI_DATA] = ELFDATA2LSB;
			Header.e_ident[EI_VERSION] = EV_CURRENT;
			Header.e_ident[EI_OSABI] = ELFOSABI_NONE;
			Header.e_type = ET_CORE;
			Header.e_machine = EM_X86_64;
			Header.e_version = EV_CURRENT;
			Header.e_phoff = sizeof(Elf64_Ehdr);
			Header.e_ehsize = sizeof(Elf64_Ehdr);
			Header.e_phentsize = sizeof(Elf64_Phdr);
			Header.e_phnum = uint16_t(bExtended ? PN_XNUM : nHeaders);
			if (bExtended)
			{
				Header.e_shoff = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) * nHeaders;
				Header.e_shentsize = sizeof(Elf64_Shdr);
				Header.e_shnum = 1;
				Elf64_Shdr Section{};
				Section.sh_size = 1;
				Section.sh_info = uint32_t(nHeaders);
				memcpy(_opHeaders + Header.e_shoff, &Section, sizeof(Section));
			}
			memcpy(_opHeaders, &Header, sizeof(Header));
			auto *pProgramHeaders = reinterpret_cast<Elf64_Phdr *>(_opHeaders + sizeof(Elf64_Ehdr));
			pProgramHeaders[0] = {PT_NOTE, 0, _HeadersSize, 0, 0, _NotesSize, 0, 4};
			uint64_t Offset = (_HeadersSize + _NotesSize + mc_PageSize - 1) & ~(mc_PageSize - 1);
			for (size_t i = 0; i < _nSegments; ++i)
			{
				uint64_t Size = _pSegments[i].m_End - _pSegments[i].m_Start;
				pProgramHeaders[i + 1] = {PT_LOAD, _pSegments[i].m_Flags, Offset, _pSegments[i].m_Start, 0, Size, Size, mc_PageSize};
				Offset += Size;
			}
			return Offset;
		}

		// The segments' contents at the offsets of their program headers; the file ends where the last
		// segment ends, holes included.
		int fg_WriteSegments(int _File, CWriter const &_Writer, CSegment const *_pSegments, size_t _nSegments, Elf64_Phdr const *_pProgramHeaders,
			uint64_t _FileEnd, size_t _nEntries) noexcept
		{
			size_t nPageEntries = (_Writer.m_Capacity - _Writer.m_Size) / 8;
			nPageEntries = nPageEntries > _nEntries ? _nEntries : nPageEntries;
			if (!nPageEntries)
				return ENOMEM;
			auto *pEntries = reinterpret_cast<uint64_t *>(_Writer.m_pScratch + _Writer.m_Size);
			int Error = 0;
			int PageMap = open("/proc/thread-self/pagemap", O_RDONLY | O_CLOEXEC);
			for (size_t i = 0; i < _nSegments && !Error; ++i)
			{
				Error = fg_WriteSegment(_File, _pSegments[i].m_bVdso ? -1 : PageMap, _pSegments[i].m_Start, _pSegments[i].m_End,
					_pProgramHeaders[i + 1].p_offset, pEntries, nPageEntries);
				fg_NoteCrashWriterProgress();
			}
			if (PageMap >= 0)
				close(PageMap);
			if (!Error && ftruncate(_File, off_t(_FileEnd)) != 0)
				Error = errno;
			return Error;
		}

		int fg_WriteDumpInScratch(int _File, CCrashFault const &_Fault, bool _bFull, char const *_pMaps, size_t _MapsSize, char *_pScratch,
			size_t _ScratchSize, ucontext_t const &_WriterContext, CDumpRoom const &_Room) noexcept
		{
			CWriter Writer{_pScratch, 0, _ScratchSize};
			auto *pThreads = static_cast<CThreadState *>(Writer.f_Take(sizeof(CThreadState) * (_Room.m_nStopped + _Room.m_nTraced + 2)));
			if (!pThreads)
				return ENOMEM;
			struct _libc_fpstate WriterFloat
			{
			};
			size_t const nThreads = fg_CollectThreads(pThreads, _Fault, _WriterContext, WriterFloat, _Room);

			CMiniDumpParts Parts;
			if (!_bFull && !fg_CollectMiniDumpParts(Writer, pThreads, nThreads, _Fault, _Room.m_nMaxRanges, Parts))
				return ENOMEM;
			auto *pSegments = static_cast<CSegment *>(Writer.f_Take(sizeof(CSegment) * _Room.m_nMaxSegments));
			if (!pSegments)
				return ENOMEM;
			size_t const nSegments = fg_CollectSegments(pSegments, _Room.m_nMaxSegments, _pMaps, _MapsSize, _bFull, Parts);

			size_t const nHeaders = nSegments + 1;
			size_t const HeadersSize = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) * nHeaders + (nHeaders >= PN_XNUM ? sizeof(Elf64_Shdr) : 0);
			auto *pHeaders = static_cast<char *>(Writer.f_Take(HeadersSize));
			if (!pHeaders)
				return ENOMEM;
			size_t const NotesStart = Writer.m_Size;
			if (!fg_WriteNotes(Writer, _Fault, pThreads, nThreads))
				return ENOMEM;
			size_t const NotesSize = Writer.m_Size - NotesStart;

			uint64_t const FileEnd = fg_FillHeaders(pHeaders, HeadersSize, NotesSize, pSegments, nSegments);
			if (!fg_PageWrite(_File, reinterpret_cast<uint64_t>(pHeaders), HeadersSize, 0)
				|| !fg_PageWrite(_File, reinterpret_cast<uint64_t>(_pScratch + NotesStart), NotesSize, HeadersSize))
				return errno ? errno : EIO;
			return fg_WriteSegments(_File, Writer, pSegments, nSegments, reinterpret_cast<Elf64_Phdr const *>(pHeaders + sizeof(Elf64_Ehdr)), FileEnd,
				_Room.m_nEntries);
		}

		[[gnu::noinline]] int fg_WriteDumpEnsuringScratch(int _File, CCrashFault const &_Fault, bool _bFull, char const *_pMaps, size_t _MapsSize, char *_pScratch,
			size_t _ScratchSize, ucontext_t *_pWriterContext) noexcept
		{
			// A scratch of its own when the one given is too small.
			CDumpRoom const Room = fg_DumpRoom(_bFull, _pMaps, _MapsSize);
			char *pOwnScratch = nullptr;
			if (Room.m_Needed > _ScratchSize)
			{
				void *pMemory = mmap(nullptr, Room.m_Needed, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
				if (pMemory == MAP_FAILED)
					return ENOMEM;
				pOwnScratch = static_cast<char *>(pMemory);
				_pScratch = pOwnScratch;
				_ScratchSize = Room.m_Needed;
			}
			int const Error = fg_WriteDumpInScratch(_File, _Fault, _bFull, _pMaps, _MapsSize, _pScratch, _ScratchSize, *_pWriterContext, Room);
			if (pOwnScratch)
				munmap(pOwnScratch, _ScratchSize);
			return Error;
		}
	}

	// The writer's registers are taken here, in the frame that stays live while the dump is written.
	int fg_WriteCrashDump(int _File, CCrashFault const &_Fault, bool _bFull, char const *_pMaps, size_t _MapsSize, char *_pScratch,
		size_t _ScratchSize) noexcept
	{
		ucontext_t WriterContext;
		getcontext(&WriterContext);
		return fg_WriteDumpEnsuringScratch(_File, _Fault, _bFull, _pMaps, _MapsSize, _pScratch, _ScratchSize, &WriterContext);
	}

}

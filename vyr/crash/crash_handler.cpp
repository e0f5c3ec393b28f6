#include "vyr/crash/crash_handler.h"

#include "platform/console.h"
#include "platform/crash_signal.h"
#include "platform/futex.h"
#include "platform/process_atom_table.h"
#include "vyr/crash/crash_dump.h"
#include "vyr/crash/crash_report_writer_details.h"
#include "vyr/exception/exception.h"
#include "vyr/lock/fork_locks.h"
#include "vyr/mem/heap_fault.h"
#include "vyr/runtime/deadlock_detector.h"
#include "vyr/runtime/runtime.h"

#include <atomic>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
// The C library declares basename already; libiberty.h would declare it again, differently.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>
#include <typeinfo>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace NVyr::NRuntime
{
	namespace
	{
		constexpr size_t mc_ArenaSize = 16 * 1024 * 1024;
		// The report thread is given up when it has shown no progress for this long: it waits for a lock
		// the faulting thread holds (the loader's, when the fault came inside it).
		constexpr int64_t mc_ReportStallNs = int64_t(mc_ReportStallSeconds) * 1'000'000'000;
		constexpr int64_t mc_PollNs = 5'000'000'000;
		constexpr char const *mc_pAssertAtom = "VyrAssertAtom";

		// Two arenas: the report thread's, and the faulting thread's should it give up waiting and write itself.
		constinit CCrashArena g_ThreadArena{};
		constinit CCrashArena g_InlineArena{};
		constinit std::atomic<uint32_t> g_bInstalled{0};
		constinit std::atomic<uint32_t> g_LockOwner{0}; // the thread id that reports, 0 when none
		constinit std::atomic<uint32_t> g_WriterThreadId{0}; // the thread that runs the writer now
		constinit std::atomic<uint32_t> g_ReportThreadId{0};
		constinit std::atomic<uint32_t> g_Request{0}; // counts requests; also the report thread's wake word
		constinit std::atomic<uint32_t> g_Done{0}; // the last request answered
		constinit std::atomic<uint32_t> g_bStop{0};
		constinit uint32_t g_RequestAtStart = 0;
		constinit std::atomic<int32_t> g_Verdict{0};
		constinit std::atomic<uint32_t> g_bThreadRunning{0};
		constinit std::atomic<uint32_t> g_bReportThreadReady{0};
		constinit std::atomic<uint64_t> g_nReinstalls{0};
		constinit std::atomic<uint32_t> g_nShortPolls{0}; // after a thread's end: look often whether we are alone
		constinit std::atomic<uint32_t> g_bLeftAlone{0};
		constinit std::atomic<uint32_t> g_bForkedChild{0};
		constinit std::atomic<uint32_t> g_bClosing{0}; // set under the report lock by the uninstallation
		constexpr int64_t mc_ShortPollNs = 10'000'000;
		constinit CCrashFault g_Fault{};
		constinit CCrashWritten g_Written{};
		pthread_t g_ReportThread{};
		constinit char g_TerminateText[1024] = {};
		void fg_HeapFaultText(char *_pText, size_t _Size) noexcept;
		[[noreturn]] void fg_SayHeapFault() noexcept;
		constinit std::terminate_handler g_fPreviousTerminate = nullptr;

		uint32_t fg_ThreadId() noexcept
		{
			return uint32_t(syscall(SYS_gettid));
		}

		[[noreturn]] void fg_ExitWithCrashCode() noexcept
		{
			syscall(SYS_exit_group, mc_CrashExitCode);
			__builtin_unreachable();
		}

		[[noreturn]] void fg_SecondFault(int _Signal) noexcept
		{
			char Line[96];
			CCrashText Text;
			Text.f_Init(Line, sizeof(Line));
			(Text << "Fault while writing a crash report (signal ").f_Decimal(_Signal) << "): the process ends\n";
			if (int const File = NPlatform::fg_GetKeptStdError(); File >= 0)
				NPlatform::fg_WriteAll(File, Text.f_GetData(), Text.f_GetSize());
			fg_RemoveEmptyCrashFiles();
			fg_ExitWithCrashCode();
		}

		// A report, however long, is no hang.
		void fg_Lock(uint32_t _ThreadId) noexcept
		{
			fg_SuspendDeadlockDetection();
			for (;;)
			{
				uint32_t Owner = 0;
				if (g_LockOwner.compare_exchange_strong(Owner, _ThreadId, std::memory_order_acquire))
					return;
				NPlatform::fg_FutexWait(&g_LockOwner, Owner, -1);
			}
		}

		void fg_Unlock() noexcept
		{
			fg_ResumeDeadlockDetection();
			g_LockOwner.store(0, std::memory_order_release);
			NPlatform::fg_FutexWake(&g_LockOwner, 1);
		}

		// On the faulting thread: its registers, and its stack's bounds for the raw stack. A thread that ran
		// a handler of its own on its alternate stack was on that stack, wherever it lies (in the heap, say).
		void fg_StoreContext(CCrashFault &_oFault, ucontext_t const &_Context) noexcept
		{
			NPlatform::fg_GetThreadStack(_oFault.m_StackLow, _oFault.m_StackHigh);
			_oFault.m_bOnAltStack = false;
			stack_t Alternate;
			uint64_t const Rsp = uint64_t(_Context.uc_mcontext.gregs[REG_RSP]);
			if (sigaltstack(nullptr, &Alternate) == 0 && !(Alternate.ss_flags & SS_DISABLE) && Rsp >= uint64_t(Alternate.ss_sp)
				&& Rsp < uint64_t(Alternate.ss_sp) + Alternate.ss_size)
			{
				_oFault.m_OwnStackLow = _oFault.m_StackLow;
				_oFault.m_OwnStackHigh = _oFault.m_StackHigh;
				_oFault.m_StackLow = uint64_t(Alternate.ss_sp);
				_oFault.m_StackHigh = uint64_t(Alternate.ss_sp) + Alternate.ss_size;
				_oFault.m_bOnAltStack = true;
			}
			_oFault.m_Context = _Context;
			if (_Context.uc_mcontext.fpregs)
				_oFault.m_FloatState = *_Context.uc_mcontext.fpregs;
			_oFault.m_Context.uc_mcontext.fpregs = &_oFault.m_FloatState;
		}

		// With the faulting thread's mask, which the report thread's does not share: a file size limit fails
		// the writes (a dump cut short is said in the log) instead of ending the process by SIGXFSZ.
		ECrashVerdict fg_WriteInline(bool _bReportThreadGivenUp = false, bool _bSymbols = false) noexcept
		{
			NPlatform::CSignalHeldBack FileSizeSignal(SIGXFSZ);
			g_Fault.m_bReportThreadGivenUp = _bReportThreadGivenUp;
			g_WriterThreadId.store(fg_ThreadId(), std::memory_order_release);
			ECrashVerdict Verdict = fg_WriteCrashReport(g_Fault, g_InlineArena, _bSymbols, g_Written);
			g_WriterThreadId.store(0, std::memory_order_release);
			FileSizeSignal.f_TakeBack();
			return Verdict;
		}

		// The C library's walk over the loaded modules, found at installation: a fault inside it (in its
		// callback) holds the loader's lock, which the symbol reader of the report thread would wait for.
		constinit uint64_t g_LoaderWalkStart = 0;
		constinit uint64_t g_LoaderWalkEnd = 0;

		bool fg_IsInLoaderWalk(CCrashFault const &_Fault) noexcept
		{
			for (size_t i = 0; i < _Fault.m_nTrace; ++i)
			{
				if (_Fault.m_aTrace[i] >= g_LoaderWalkStart && _Fault.m_aTrace[i] < g_LoaderWalkEnd)
					return true;
			}
			return false;
		}

		// Under the report lock, with g_Fault filled in.
		ECrashVerdict fg_Dispatch() noexcept
		{
			if (fg_GetStartupState() < EStartupState_Complete || fg_IsInLoaderWalk(g_Fault))
				return fg_WriteInline();
			// A forked child has no report thread: it writes at once, with symbols (its loader's lock starts
			// free in the child).
			if (!g_bThreadRunning.load(std::memory_order_acquire))
				return fg_WriteInline(false, g_bForkedChild.load(std::memory_order_acquire));
			uint32_t Request = g_Request.fetch_add(1, std::memory_order_acq_rel) + 1;
			NPlatform::fg_FutexWake(&g_Request, 1);
			uint32_t Progress = fg_GetCrashWriterProgress();
			int64_t Deadline = NPlatform::fg_DeadlineAfter(mc_ReportStallNs);
			for (uint32_t Done; (Done = g_Done.load(std::memory_order_acquire)) != Request;)
			{
				(void)NPlatform::fg_FutexWait(&g_Done, Done, NPlatform::fg_DeadlineAfter(100'000'000));
				if (uint32_t Now = fg_GetCrashWriterProgress(); Now != Progress)
				{
					Progress = Now;
					Deadline = NPlatform::fg_DeadlineAfter(mc_ReportStallNs);
				}
				else if (NPlatform::fg_MonotonicNs() >= Deadline && g_Done.load(std::memory_order_acquire) != Request)
				{
					// The report thread is stuck (a lock the faulting thread holds): report without it, and
					// without the files it left empty.
					fg_RemoveEmptyCrashFiles();
					return fg_WriteInline(true);
				}
			}
			return ECrashVerdict(g_Verdict.load(std::memory_order_acquire));
		}

		// Calls _fVisit(ThreadId) for each thread of the process but _Self, until it returns false. False when
		// the threads could not be listed.
		template <typename t_FVisit>
		bool fg_VisitOtherThreads(uint32_t _Self, t_FVisit &&_fVisit) noexcept
		{
			int Directory = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
			if (Directory < 0)
				return false;
			fg_VisitThreadIds(Directory, [&](uint32_t _ThreadId) { return _ThreadId == _Self || _fVisit(_ThreadId); });
			close(Directory);
			return true;
		}

		// Whether every other thread of the process has ended (the main thread stays listed as a zombie).
		bool fg_IsAlone(uint32_t _Self) noexcept
		{
			bool bAlone = true;
			bool const bListed = fg_VisitOtherThreads(_Self, [&](uint32_t _ThreadId) {
				char Stat[512];
				if (!fg_ReadThreadFile(_ThreadId, "stat", Stat, sizeof(Stat)))
					return true; // gone meanwhile
				char const *pState = strrchr(Stat, ')');
				bAlone = pState && (pState[2] == 'Z' || pState[2] == 'X');
				return bAlone;
			});
			return bListed && bAlone;
		}

		// A live thread other than _Self that does not block _Signal, 0 when there is none. The main thread may
		// have ended (pthread_exit) while the process goes on: a signal queued to it would never be taken.
		uint32_t fg_FindThreadTaking(int _Signal, uint32_t _Self) noexcept
		{
			uint32_t Found = 0;
			fg_VisitOtherThreads(_Self, [&](uint32_t _ThreadId) {
				char Status[4096];
				if (!fg_ReadThreadFile(_ThreadId, "status", Status, sizeof(Status)))
					return true;
				char const *pState = strstr(Status, "\nState:\t");
				if (!pState || pState[8] == 'Z' || pState[8] == 'X' || fg_IsSignalBlocked(Status, _Signal))
					return true;
				Found = _ThreadId;
				return false;
			});
			return Found;
		}

		void fg_OnCrashSignal(int _Signal, siginfo_t *_pInfo, void *_pContext) noexcept
		{
			int SavedErrno = errno;
			// A fault inside the report's own guarded reading (the unwinder, the symbol reader) goes back to it.
			if (fg_RecoverFromGuardedFault(_Signal, _pInfo))
			{
				errno = SavedErrno;
				return;
			}
			uint32_t ThreadId = fg_ThreadId();
			// A signal sent to the process may land on the idle report thread, which waits for requests: a
			// live thread that does not block it takes it, sender and all, else this thread writes the report
			// itself. The kernel lets no thread hand a signal on as kill() or tgkill() sent it, so those go on
			// as sigqueue()'s, which reads as sent too.
			bool bSentToIdleReportThread = false;
			if (ThreadId == g_ReportThreadId.load(std::memory_order_acquire) && _pInfo->si_code <= 0
				&& !g_LockOwner.load(std::memory_order_acquire))
			{
				siginfo_t Info = *_pInfo;
				if (Info.si_code == SI_USER || Info.si_code == SI_TKILL)
					Info.si_code = SI_QUEUE;
				uint32_t const Taker = fg_FindThreadTaking(_Signal, ThreadId);
				if (Taker && syscall(SYS_rt_tgsigqueueinfo, getpid(), Taker, _Signal, &Info) == 0)
				{
					errno = SavedErrno;
					return;
				}
				// No other thread takes it: this one writes the report itself.
				bSentToIdleReportThread = true;
			}
			if (!bSentToIdleReportThread
				&& (ThreadId == g_ReportThreadId.load(std::memory_order_acquire) || ThreadId == g_WriterThreadId.load(std::memory_order_acquire)
					|| ThreadId == g_LockOwner.load(std::memory_order_acquire)))
			{
				fg_SecondFault(_Signal);
			}
			fg_Lock(ThreadId);
			// Once the handler is being removed (the process exits) no report begins: the exit would cut it
			// short and leave empty files behind.
			if (!g_bClosing.load(std::memory_order_acquire))
			{
				g_Fault = {};
				g_Fault.m_Signal = _Signal;
				g_Fault.m_Info = *_pInfo;
				fg_StoreContext(g_Fault, *static_cast<ucontext_t const *>(_pContext));
				g_Fault.m_ThreadId = ThreadId;
				if (_Signal == SIGABRT && !g_TerminateText[0])
					fg_HeapFaultText(g_TerminateText, sizeof(g_TerminateText));
				if (_Signal == SIGABRT && g_TerminateText[0])
					g_Fault.m_pTypeText = g_TerminateText;
				fg_CaptureCrashTrace(g_Fault);
				ECrashVerdict Verdict = bSentToIdleReportThread ? fg_WriteInline(false, true) : fg_Dispatch();
				if (Verdict == ECrashVerdict_EndProcess)
					fg_ExitWithCrashCode();
			}
			else if (_Signal == SIGABRT && NMem::g_HeapFault.m_Kind.load(std::memory_order_acquire) != NMem::EHeapFault_None)
				fg_SayHeapFault();
			fg_Unlock();
			// Nothing written: the previous action takes the signal. A fault repeats by itself when the
			// handler returns; a sent signal is sent again.
			NPlatform::fg_RestorePreviousCrashAction(_Signal);
			if (_pInfo->si_code <= 0 || _Signal == SIGABRT || _Signal == SIGTRAP)
				syscall(SYS_tgkill, getpid(), ThreadId, _Signal);
			errno = SavedErrno;
		}

		// What the report thread blocks: the program's signals, none meant for it. Not the crash signals, and
		// not the signal that stops the threads for a dump: the faulting thread may write the report itself
		// (before start-up completes, inside the loader, when this thread is stuck), and this thread is one
		// of those it stops.
		void fg_ReportThreadMask(sigset_t &_oMask) noexcept
		{
			sigfillset(&_oMask);
			for (int Signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT})
				sigdelset(&_oMask, Signal);
			if (int Stop = fg_GetCrashDumpStopSignal())
				sigdelset(&_oMask, Stop);
		}

		// Not noexcept: its pthread_exit unwinds through it.
		void *fg_ReportThread(void *)
		{
			g_ReportThreadId.store(fg_ThreadId(), std::memory_order_release);
			sigset_t All;
			fg_ReportThreadMask(All);
			// Exactly these: the installing thread may have blocked more than the program's signals.
			pthread_sigmask(SIG_SETMASK, &All, nullptr);
			NPlatform::fg_EnsureAlternateSignalStack();
			// Ready: what a thread's start may allocate is behind it.
			g_bReportThreadReady.store(1, std::memory_order_release);
			NPlatform::fg_FutexWake(&g_bReportThreadReady, 1);
			// From installation on: a fault may ask before this thread first looks.
			uint32_t Seen = g_RequestAtStart;
			while (!g_bStop.load(std::memory_order_acquire))
			{
				uint32_t nShortPolls = g_nShortPolls.load(std::memory_order_acquire);
				if (nShortPolls)
					g_nShortPolls.compare_exchange_strong(nShortPolls, nShortPolls - 1, std::memory_order_acq_rel);
				NPlatform::fg_FutexWait(&g_Request, Seen, NPlatform::fg_DeadlineAfter(nShortPolls ? mc_ShortPollNs : mc_PollNs));
				uint32_t Request = g_Request.load(std::memory_order_acquire);
				if (Request == Seen)
				{
					// The process ends when its last thread ends: this one must not keep it alive. Its end
					// runs the exit handlers here, so the uninstall must not wait for it.
					if (nShortPolls && fg_IsAlone(g_ReportThreadId.load(std::memory_order_relaxed)))
					{
						g_bLeftAlone.store(1, std::memory_order_release);
						g_bThreadRunning.store(0, std::memory_order_release);
						pthread_detach(pthread_self());
						NPlatform::fg_ReleaseAlternateSignalStack();
						pthread_exit(nullptr);
					}
					// No load notification exists here: a module that replaced our handler is found by looking.
					g_nReinstalls.fetch_add(uint64_t(NPlatform::fg_ReinstallReplacedCrashHandlers()), std::memory_order_relaxed);
					continue;
				}
				Seen = Request;
				if (g_bStop.load(std::memory_order_acquire))
					break;
				g_WriterThreadId.store(0, std::memory_order_relaxed);
				g_Verdict.store(fg_WriteCrashReport(g_Fault, g_ThreadArena, true, g_Written), std::memory_order_release);
				g_Done.store(Request, std::memory_order_release);
				NPlatform::fg_FutexWake(&g_Done, 1);
			}
			NPlatform::fg_ReleaseAlternateSignalStack();
			return nullptr;
		}

		void fg_CaptureRaised(CCrashFault &_oFault) noexcept
		{
			ucontext_t Context;
			getcontext(&Context);
			fg_StoreContext(_oFault, Context);
			_oFault.m_Signal = SIGSEGV;
			_oFault.m_Info.si_signo = SIGSEGV;
			_oFault.m_Info.si_code = SEGV_MAPERR;
			_oFault.m_Info.si_addr = nullptr;
			_oFault.m_Context.uc_mcontext.gregs[REG_ERR] = 2 | 4; // a user-mode write
		}

		void fg_AppendDemangled(char const *_pPart, size_t _Size, void *_pText) noexcept
		{
			static_cast<CCrashText *>(_pText)->f_Append(_pPart, _Size);
		}

		// The heap stopped the process at a block it was handed back (it aborts): what it found is the type text,
		// left empty when it found nothing.
		void fg_HeapFaultText(char *_pText, size_t _Size) noexcept
		{
			_pText[0] = 0;
			NMem::CHeapFault const &Fault = NMem::g_HeapFault;
			uint32_t const Kind = Fault.m_Kind.load(std::memory_order_acquire);
			if (Kind == NMem::EHeapFault_None)
				return;
			CCrashText Text;
			Text.f_Init(_pText, _Size);
			if (Kind == NMem::EHeapFault_NotABlock)
				Text << "Heap: 0x";
			else
				Text << "Heap: block 0x";
			Text.f_Hex(Fault.m_Address);
			if (Kind == NMem::EHeapFault_FreedTwice)
				Text << " freed twice";
			else if (Kind == NMem::EHeapFault_NotABlock)
				Text << " freed, but no block of the heap starts there";
			else if (Kind == NMem::EHeapFault_DamagedFree)
				Text << " written over while free (by a write past the end of the block before it, or into it after its free?)";
			else if (Kind == NMem::EHeapFault_WrittenAfterFree)
				Text << " written to after it was freed (the heap's link to the next block kept for reuse)";
			else
				Text << " freed with its header written over (by a write past the end of the block before it?)";
			if (Fault.m_Block)
			{
				Text << " (size class ";
				Text.f_Decimal(int64_t(Fault.m_Block)) << " bytes)";
			}
			else if (Kind == NMem::EHeapFault_FreedTwice || Kind == NMem::EHeapFault_DamagedHeader)
				Text << " (size class unknown)";
			(void)Text.f_Terminate();
		}

		// A heap fault with no handler to report it (at a thread's end or at exit, once it was removed): its line
		// on standard error and in the system log, and the crash's exit code, never a bare abort.
		[[noreturn]] void fg_SayHeapFault() noexcept
		{
			char Line[1024];
			fg_HeapFaultText(Line, sizeof(Line));
			fg_WriteStdErrorAndLog(Line, strlen(Line));
			fg_ExitWithCrashCode();
		}

		// The heap's end once it noted a fault (NMem::g_fHeapFaultEnd): while the handler is in place the heap's
		// abort reaches it and it writes the full report.
		void fg_EndOnHeapFault() noexcept
		{
			if (g_bInstalled.load(std::memory_order_acquire) && !g_bClosing.load(std::memory_order_acquire))
				return;
			fg_SayHeapFault();
		}

		// The demangler of the symbol reader: it builds on the stack, not on the heap.
		void fg_AppendTypeName(CCrashText &_oText, char const *_pMangled) noexcept
		{
			_oText << "Uncaught exception ";
			size_t const Start = _oText.f_GetSize();
			if (!*_pMangled || !cplus_demangle_v3_callback(_pMangled, DMGL_PARAMS | DMGL_ANSI | DMGL_TYPES, &fg_AppendDemangled, &_oText))
			{
				_oText.f_SetSize(Start);
				_oText << (*_pMangled ? _pMangled : "of unknown type");
			}
		}

		// An exception escaped: a library exception's class, function, place and message are the type text;
		// another's type and, for a standard exception, its what().
		[[noreturn]] void fg_OnTerminate() noexcept
		{
			CCrashText Text;
			Text.f_Init(g_TerminateText, sizeof(g_TerminateText));
			if (std::exception_ptr pException = std::current_exception())
			{
				try
				{
					std::rethrow_exception(pException);
				}
				catch (::NVyr::NException::CExceptionBase const &_Exception)
				{
					Text << (_Exception.f_GetClassName() ? _Exception.f_GetClassName() : "") << " in "
						 << (_Exception.f_GetFunction() ? _Exception.f_GetFunction() : "") << "\r\n"
						 << (_Exception.f_GetFile() ? _Exception.f_GetFile() : "") << "(";
					Text.f_Decimal(_Exception.f_GetLine()) << "): " << _Exception.f_GetMessageText();
				}
				catch (std::exception const &_Exception)
				{
					fg_AppendTypeName(Text, typeid(_Exception).name());
					Text << ": " << _Exception.what();
				}
				catch (...)
				{
					std::type_info const *pType = abi::__cxa_current_exception_type();
					fg_AppendTypeName(Text, pType ? pType->name() : "");
				}
			}
			(void)Text.f_Terminate();
			abort();
		}

		// The report thread did not cross the fork, nor did a report under way in another thread.
		void fg_ResetReporterInChild() noexcept
		{
			if (!g_bThreadRunning.exchange(0, std::memory_order_acq_rel))
				return;
			g_bForkedChild.store(1, std::memory_order_release);
			g_ReportThreadId.store(0, std::memory_order_release);
			g_WriterThreadId.store(0, std::memory_order_release);
			g_LockOwner.store(0, std::memory_order_release);
			g_nShortPolls.store(0, std::memory_order_release);
		}

		// The executable publishes its callback; a shared object takes the executable's when there is one.
		void fg_ShareAssertInfoCallback() noexcept
		{
			NPlatform::CProcessAtomTable &Table = NPlatform::CProcessAtomTable::fs_Get();
			void *pCallback = fg_IsLibrary() ? Table.f_Find(mc_pAssertAtom)
											 : Table.f_Publish(mc_pAssertAtom, reinterpret_cast<void *>(&fg_AssertInfoCallback));
			CRuntime::fs_Get().m_fAssertInfoCallback = reinterpret_cast<decltype(CRuntime::m_fAssertInfoCallback)>(pCallback);
		}
	}

	void fg_AssertInfoCallback(int32_t _Which, char const *_pText) noexcept
	{
		CRuntime::fs_Get().f_SetAssertInfoText(_Which, _pText);
	}

	void fg_InstallCrashHandler() noexcept
	{
		fg_ShareAssertInfoCallback();
		// Shared before any handler can count a report in it.
		fg_ShareDeadlockDetectionCounter();
		// Only the executable reports: a shared object's own copy of the library would take the signals over
		// from it (and from each other), without the program's identity.
		if (fg_IsLibrary())
			return;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
		return;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
		return;
#endif
#endif
		if (g_bInstalled.exchange(1, std::memory_order_acq_rel))
			return;
		static bool const s_bForkHandler = (fg_AtFork(nullptr, nullptr, &fg_ResetReporterInChild), true);
		(void)s_bForkHandler;
		void *pArena = mmap(nullptr, 2 * mc_ArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (pArena == MAP_FAILED)
		{
			g_bInstalled.store(0, std::memory_order_release);
			return;
		}
		g_ThreadArena = {static_cast<char *>(pArena), mc_ArenaSize};
		g_InlineArena = {static_cast<char *>(pArena) + mc_ArenaSize, mc_ArenaSize};
		fg_PrepareCrashReportWriter();
		g_bStop.store(0, std::memory_order_relaxed);
		g_bClosing.store(0, std::memory_order_relaxed);
		g_RequestAtStart = g_Request.load(std::memory_order_relaxed);
		pthread_attr_t Attributes;
		pthread_attr_init(&Attributes);
		pthread_attr_setstacksize(&Attributes, 1024 * 1024);
		// Born with the process's signals blocked, so none meant for the program lands here first.
		sigset_t All, Previous;
		fg_ReportThreadMask(All);
		pthread_sigmask(SIG_BLOCK, &All, &Previous);
		if (pthread_create(&g_ReportThread, &Attributes, fg_ReportThread, nullptr) == 0)
		{
			pthread_setname_np(g_ReportThread, "DumpExc~sThread");
			g_bThreadRunning.store(1, std::memory_order_release);
			// A fault right after installation (with the heap's lock held, say) finds it waiting, past the
			// allocations of its start.
			int64_t Deadline = NPlatform::fg_DeadlineAfter(1'000'000'000);
			while (!g_bReportThreadReady.load(std::memory_order_acquire) && NPlatform::fg_MonotonicNs() < Deadline)
				NPlatform::fg_FutexWait(&g_bReportThreadReady, 0, Deadline);
		}
		pthread_sigmask(SIG_SETMASK, &Previous, nullptr);
		pthread_attr_destroy(&Attributes);
		Dl_info Walk{};
		ElfW(Sym) *pWalk = nullptr;
		if (dladdr1(reinterpret_cast<void *>(&dl_iterate_phdr), &Walk, reinterpret_cast<void **>(&pWalk), RTLD_DL_SYMENT) && pWalk && Walk.dli_saddr)
		{
			g_LoaderWalkStart = reinterpret_cast<uint64_t>(Walk.dli_saddr);
			g_LoaderWalkEnd = g_LoaderWalkStart + pWalk->st_size;
		}
		g_fPreviousTerminate = std::set_terminate(fg_OnTerminate);
		NPlatform::fg_InstallCrashSignalHandler(fg_OnCrashSignal);
		NMem::g_fHeapFaultEnd.store(&fg_EndOnHeapFault, std::memory_order_release);
	}

	void fg_UninstallCrashHandler() noexcept
	{
		if (!g_bInstalled.load(std::memory_order_acquire))
			return;
		// A late fault must not reach a writer whose paths are being released.
		NPlatform::fg_UninstallCrashSignalHandler();
		std::set_terminate(g_fPreviousTerminate);
		// A report under way ends the process when it is done (or, raised, lets it go on); none begins after
		// this one.
		fg_Lock(fg_ThreadId());
		g_bClosing.store(1, std::memory_order_release);
		fg_Unlock();
		if (g_bThreadRunning.exchange(0, std::memory_order_acq_rel) && !g_bLeftAlone.load(std::memory_order_acquire))
		{
			g_bStop.store(1, std::memory_order_release);
			g_Request.fetch_add(1, std::memory_order_acq_rel);
			NPlatform::fg_FutexWake(&g_Request, 1);
			pthread_join(g_ReportThread, nullptr);
		}
		g_bInstalled.store(0, std::memory_order_release);
	}

	void fg_OnThreadEnding() noexcept
	{
		if (!g_bThreadRunning.load(std::memory_order_acquire))
			return;
		g_nShortPolls.store(100, std::memory_order_release);
		NPlatform::fg_FutexWake(&g_Request, 1);
	}

	bool fg_IsCrashHandlerInstalled() noexcept
	{
		return g_bInstalled.load(std::memory_order_acquire);
	}

	void fg_ReportRaisedCrash(char const *_pMessage, size_t _MessageSize, char const *_pExtraText, size_t _ExtraTextSize,
		CCrashWritten &_oWritten) noexcept
	{
		_oWritten.m_LogPath[0] = 0;
		if (!g_bInstalled.load(std::memory_order_acquire))
			return;
		uint32_t ThreadId = fg_ThreadId();
		if (ThreadId == g_LockOwner.load(std::memory_order_acquire))
			return; // raised from inside a report: the report under way says it all
		fg_Lock(ThreadId);
		if (g_bClosing.load(std::memory_order_acquire))
		{
			fg_Unlock();
			return;
		}
		g_Fault = {};
		fg_CaptureRaised(g_Fault);
		g_Fault.m_ThreadId = ThreadId;
		g_Fault.m_pMessage = _pMessage;
		g_Fault.m_MessageSize = _MessageSize;
		g_Fault.m_pExtraText = _pExtraText;
		g_Fault.m_ExtraTextSize = _ExtraTextSize;
		g_Fault.m_bRaised = true;
		(void)fg_Dispatch();
		_oWritten = g_Written;
		fg_Unlock();
	}
}

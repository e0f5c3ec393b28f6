// Stopping the other threads for the dumps and reading their registers: a real-time signal whose handler
// stores them and waits, or, for a thread that blocks it, a helper process that traces it.
#include "vyr/crash/crash_dump_threads.h"

#include "platform/crash_signal.h"
#include "platform/error_text.h"
#include "platform/futex.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

namespace NVyr::NRuntime
{
	namespace
	{
		// The stop waits while threads keep arriving, and gives up on the rest after this long without one.
		constexpr int64_t mc_StopWaitNs = 2'000'000'000;
		constexpr int64_t mc_HoldNs = 120'000'000'000;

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
			return fg_IsSignalBlocked(Status, _Signal) ? EThreadStop_Trace : EThreadStop_Signal;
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

	bool fg_IsSignalBlocked(char const *_pStatus, int _Signal) noexcept
	{
		char const *pValue;
		size_t Length;
		fg_StatusValue(_pStatus, "SigBlk:", pValue, Length);
		uint64_t Blocked = 0;
		fg_ParseCrashNumber(pValue, pValue + Length, 16, Blocked);
		return Blocked >> (_Signal - 1) & 1;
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

	CStoppedThread const *fg_GetStoppedThreads(uint32_t &_onThreads) noexcept
	{
		uint32_t const nArrived = g_nArrived.load(std::memory_order_acquire);
		uint32_t const Capacity = g_StoppedCapacity.load(std::memory_order_acquire);
		_onThreads = nArrived < Capacity ? nArrived : Capacity;
		return g_aStopped;
	}

	CTracedThread const *fg_GetTracedThreads(uint32_t &_onThreads) noexcept
	{
		_onThreads = g_nTraced;
		return g_aTraced;
	}
}

#include "platform/crash_signal.h"

#include "platform/thread.h"

#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

namespace NVyr::NPlatform
{
	namespace
	{
		constexpr int mc_Signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
		constexpr int mc_nSignals = sizeof(mc_Signals) / sizeof(mc_Signals[0]);
		// Room for the handler's own frames; the report itself is written by a thread of its own.
		constexpr size_t mc_AltStackSize = 256 * 1024;
		// Alternate stacks come from blocks of many, one mapping each: with thousands of threads a mapping
		// per stack (and a guard per stack) would use up the process's mappings. A page nobody may touch
		// ends each block below, and the thread's own stack bounds (not the mappings) bound a crash log's
		// raw stack, so joining with a neighbouring mapping does no harm.
		constexpr size_t mc_AltStacksPerBlock = 64;
		constexpr size_t mc_BlockGuardSize = 4096;

		// A stack given back holds the link to the next one. Stacks of the newest block that were never handed
		// out are counted instead of linked: a link in each would commit a page of every thread's alternate
		// stack, which most threads never run on.
		struct CFreeAltStack
		{
			CFreeAltStack *m_pNext;
		};
		constinit std::atomic_flag g_AltStackLock{};
		constinit CFreeAltStack *g_pFreeAltStacks = nullptr;
		constinit char *g_pFreshAltStacks = nullptr;
		constinit size_t g_nFreshAltStacks = 0;

		void fg_LockAltStacks() noexcept
		{
			while (g_AltStackLock.test_and_set(std::memory_order_acquire))
				sched_yield();
		}

		void fg_UnlockAltStacks() noexcept
		{
			g_AltStackLock.clear(std::memory_order_release);
		}

		// Under the lock: the lowest address of a free alternate stack, or null.
		void *fg_TakeAltStackLocked() noexcept
		{
			if (CFreeAltStack *pFree = g_pFreeAltStacks)
			{
				g_pFreeAltStacks = pFree->m_pNext;
				return pFree;
			}
			if (g_nFreshAltStacks == 0)
			{
				// Untouched pages cost nothing: no reservation of memory for them.
				size_t Size = mc_BlockGuardSize + mc_AltStacksPerBlock * mc_AltStackSize;
				void *pBlock = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
				if (pBlock == MAP_FAILED)
					return nullptr;
				if (mprotect(pBlock, mc_BlockGuardSize, PROT_NONE) != 0)
				{
					munmap(pBlock, Size);
					return nullptr;
				}
				g_pFreshAltStacks = static_cast<char *>(pBlock) + mc_BlockGuardSize;
				g_nFreshAltStacks = mc_AltStacksPerBlock;
			}
			void *pStack = g_pFreshAltStacks;
			g_pFreshAltStacks += mc_AltStackSize;
			--g_nFreshAltStacks;
			return pStack;
		}

		void *fg_TakeAltStack() noexcept
		{
			fg_LockAltStacks();
			void *pStack = fg_TakeAltStackLocked();
			fg_UnlockAltStacks();
			return pStack;
		}

		void fg_GiveBackAltStack(void *_pStack) noexcept
		{
			auto *pStack = static_cast<CFreeAltStack *>(_pStack);
			fg_LockAltStacks();
			pStack->m_pNext = g_pFreeAltStacks;
			g_pFreeAltStacks = pStack;
			fg_UnlockAltStacks();
		}

		// A fork while another thread held the list: the child's copy of the lock is its own.
		void fg_AltStacksAfterFork() noexcept
		{
			g_AltStackLock.clear(std::memory_order_relaxed);
		}
		[[maybe_unused]] bool const g_bAltStackForkHandler = (pthread_atfork(nullptr, nullptr, &fg_AltStacksAfterFork), true);

		struct sigaction g_Previous[mc_nSignals];
		constinit std::atomic<FCrashSignalHandler> g_fHandler{nullptr};
		thread_local void *t_pAltStack = nullptr;
		// Asked for here, outside any handler: the system's answer allocates.
		thread_local uint64_t t_StackLow = 0;
		thread_local uint64_t t_StackHigh = 0;

		void fg_KeepThreadStack() noexcept
		{
			uintptr_t Low = 0;
			uintptr_t High = 0;
			if (fg_Thread_ReadStackBounds(Low, High))
			{
				t_StackLow = uint64_t(Low);
				t_StackHigh = uint64_t(High);
			}
		}

		void fg_Install(int _iSignal) noexcept
		{
			struct sigaction Action = {};
			Action.sa_sigaction = g_fHandler.load(std::memory_order_acquire);
			Action.sa_flags = SA_SIGINFO | SA_ONSTACK;
			sigemptyset(&Action.sa_mask);
			sigaction(mc_Signals[_iSignal], &Action, &g_Previous[_iSignal]);
		}
	}

	void fg_InstallCrashSignalHandler(FCrashSignalHandler _fHandler) noexcept
	{
		fg_EnsureAlternateSignalStack();
		g_fHandler.store(_fHandler, std::memory_order_release);
		for (int i = 0; i < mc_nSignals; ++i)
			fg_Install(i);
	}

	void fg_UninstallCrashSignalHandler() noexcept
	{
		if (!g_fHandler.exchange(nullptr, std::memory_order_acq_rel))
			return;
		for (int i = 0; i < mc_nSignals; ++i)
			sigaction(mc_Signals[i], &g_Previous[i], nullptr);
	}

	int fg_ReinstallReplacedCrashHandlers() noexcept
	{
		FCrashSignalHandler fHandler = g_fHandler.load(std::memory_order_acquire);
		if (!fHandler)
			return 0;
		int nReplaced = 0;
		for (int i = 0; i < mc_nSignals; ++i)
		{
			struct sigaction Current;
			if (sigaction(mc_Signals[i], nullptr, &Current) != 0)
				continue;
			if ((Current.sa_flags & SA_SIGINFO) && Current.sa_sigaction == fHandler)
				continue;
			fg_Install(i);
			++nReplaced;
		}
		return nReplaced;
	}

	void fg_RestorePreviousCrashAction(int _Signal) noexcept
	{
		for (int i = 0; i < mc_nSignals; ++i)
		{
			if (mc_Signals[i] != _Signal)
				continue;
			struct sigaction Previous = g_Previous[i];
			// Ours again (a replacement that chained back to us): the default ends the process instead.
			if ((Previous.sa_flags & SA_SIGINFO) && Previous.sa_sigaction == g_fHandler.load(std::memory_order_acquire))
			{
				Previous = {};
				Previous.sa_handler = SIG_DFL;
			}
			sigaction(_Signal, &Previous, nullptr);
		}
	}

	bool fg_EnsureAlternateSignalStack(bool _bKeepStackBounds) noexcept
	{
		if (t_pAltStack)
			return true;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
		// The sanitizers give each thread an alternate stack of their own and release it at the thread's end.
		return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
		return false;
#endif
#endif
		if (_bKeepStackBounds)
			fg_KeepThreadStack();
		void *pStack = fg_TakeAltStack();
		if (!pStack)
			return false;
		stack_t Stack = {};
		Stack.ss_sp = pStack;
		Stack.ss_size = mc_AltStackSize;
		if (sigaltstack(&Stack, nullptr) != 0)
		{
			fg_GiveBackAltStack(pStack);
			return false;
		}
		t_pAltStack = pStack;
		return true;
	}

	bool fg_GetThreadStack(uint64_t &_oLow, uint64_t &_oHigh) noexcept
	{
		_oLow = t_StackLow;
		_oHigh = t_StackHigh;
		return _oHigh > _oLow;
	}

	void fg_ReleaseAlternateSignalStack() noexcept
	{
		if (!t_pAltStack)
			return;
		stack_t Stack = {};
		Stack.ss_flags = SS_DISABLE;
		sigaltstack(&Stack, nullptr);
		fg_GiveBackAltStack(t_pAltStack);
		t_pAltStack = nullptr;
	}
}

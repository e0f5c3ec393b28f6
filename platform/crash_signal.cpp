#include "platform/crash_signal.h"

#include <atomic>
#include <pthread.h>
#include <sys/mman.h>

namespace NVyr::NPlatform
{
	namespace
	{
		constexpr int mc_Signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
		constexpr int mc_nSignals = sizeof(mc_Signals) / sizeof(mc_Signals[0]);
		// Room for the handler's own frames; the report itself is written by a thread of its own.
		constexpr size_t mc_AltStackSize = 256 * 1024;
		// Below it, a page nobody may touch: it ends an overflow of the handler's frames, and it keeps the
		// kernel from joining the alternate stack with a thread's stack mapped just below (the crash log's
		// raw stack would run on through it).
		constexpr size_t mc_AltStackGuardSize = 4096;
		constexpr size_t mc_AltStackMapSize = mc_AltStackSize + mc_AltStackGuardSize;

		struct sigaction g_Previous[mc_nSignals];
		constinit std::atomic<FCrashSignalHandler> g_fHandler{nullptr};
		thread_local void *tg_pAltStack = nullptr;
		// Asked for here, outside any handler: the system's answer allocates.
		thread_local uint64_t tg_StackLow = 0;
		thread_local uint64_t tg_StackHigh = 0;

		void fsp_KeepThreadStack() noexcept
		{
			pthread_attr_t Attributes;
			if (pthread_getattr_np(pthread_self(), &Attributes) != 0)
				return;
			void *pStack = nullptr;
			size_t Size = 0;
			if (pthread_attr_getstack(&Attributes, &pStack, &Size) == 0)
			{
				tg_StackLow = uint64_t(pStack);
				tg_StackHigh = uint64_t(pStack) + Size;
			}
			pthread_attr_destroy(&Attributes);
		}

		void fsp_Install(int _iSignal) noexcept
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
			fsp_Install(i);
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
			fsp_Install(i);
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

	bool fg_EnsureAlternateSignalStack() noexcept
	{
		if (tg_pAltStack)
			return true;
		fsp_KeepThreadStack();
		void *pStack = mmap(nullptr, mc_AltStackMapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
		if (pStack == MAP_FAILED)
			return false;
		stack_t Stack = {};
		Stack.ss_sp = static_cast<char *>(pStack) + mc_AltStackGuardSize;
		Stack.ss_size = mc_AltStackSize;
		if (mprotect(pStack, mc_AltStackGuardSize, PROT_NONE) != 0 || sigaltstack(&Stack, nullptr) != 0)
		{
			munmap(pStack, mc_AltStackMapSize);
			return false;
		}
		tg_pAltStack = pStack;
		return true;
	}

	bool fg_GetThreadStack(uint64_t &o_Low, uint64_t &o_High) noexcept
	{
		o_Low = tg_StackLow;
		o_High = tg_StackHigh;
		return o_High > o_Low;
	}

	void fg_ReleaseAlternateSignalStack() noexcept
	{
		if (!tg_pAltStack)
			return;
		stack_t Stack = {};
		Stack.ss_flags = SS_DISABLE;
		sigaltstack(&Stack, nullptr);
		munmap(tg_pAltStack, mc_AltStackMapSize);
		tg_pAltStack = nullptr;
	}
}

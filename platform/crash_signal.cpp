#include "platform/crash_signal.h"

#include <atomic>
#include <sys/mman.h>

namespace NVyr::NPlatform
{
	namespace
	{
		constexpr int mc_Signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
		constexpr int mc_nSignals = sizeof(mc_Signals) / sizeof(mc_Signals[0]);
		// Room for the handler's own frames; the report itself is written by a thread of its own.
		constexpr size_t mc_AltStackSize = 256 * 1024;

		struct sigaction g_Previous[mc_nSignals];
		constinit std::atomic<FCrashSignalHandler> g_fHandler{nullptr};
		thread_local void *tg_pAltStack = nullptr;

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
		void *pStack = mmap(nullptr, mc_AltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
		if (pStack == MAP_FAILED)
			return false;
		stack_t Stack = {};
		Stack.ss_sp = pStack;
		Stack.ss_size = mc_AltStackSize;
		if (sigaltstack(&Stack, nullptr) != 0)
		{
			munmap(pStack, mc_AltStackSize);
			return false;
		}
		tg_pAltStack = pStack;
		return true;
	}

	void fg_ReleaseAlternateSignalStack() noexcept
	{
		if (!tg_pAltStack)
			return;
		stack_t Stack = {};
		Stack.ss_flags = SS_DISABLE;
		sigaltstack(&Stack, nullptr);
		munmap(tg_pAltStack, mc_AltStackSize);
		tg_pAltStack = nullptr;
	}
}

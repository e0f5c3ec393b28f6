// Calls that may fault without ending the process: the unwinder's walk and the symbol reader's reads.
#include "vyr/crash/crash_report_writer.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace NVyr::NRuntime
{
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
}

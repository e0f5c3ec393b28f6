// The entry of an executable built on the library (linked through vyr_link_entry): start-up from
// .preinit_array, before the initialisers of the C runtime and of every shared object, and the exit hooks.
// The link wraps main, _exit, _Exit, quick_exit, kill and pthread_exit: the executable's own calls reach
// the __wrap_ functions below, and __real_ names the C library's. pthread_create is defined here outright, so
// that the threads the shared objects start (std::thread's among them) pass through it too.

#include "platform/crash_signal.h"
#include "vyr/startup/exit_hooks.h"
#include "vyr/startup/startup.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

extern "C"
{
	int __real_main(int _nArguments, char **_ppArguments, char **_ppEnvironment);
	[[noreturn]] void __real__exit(int _Code);
	[[noreturn]] void __real__Exit(int _Code);
	[[noreturn]] void __real_quick_exit(int _Code);
	int __real_kill(pid_t _Process, int _Signal);
	[[noreturn]] void __real_pthread_exit(void *_pResult);
}

namespace
{
	void fg_PreInit(int, char **, char **_ppEnvironment)
	{
		// The C library sets environ only in its own initialiser, after this one: start-up reads variables.
		if (!environ)
			environ = _ppEnvironment;
		NVyr::NRuntime::fg_SetSavedExitCall(&__real__exit);
		NVyr::NRuntime::fg_Startup(false);
	}

	__attribute__((section(".preinit_array"), used)) void (*const g_fPreInit)(int, char **, char **) = &fg_PreInit;

	using FThreadRoutine = void *(*)(void *);
	using FCreateThread = int (*)(pthread_t *, pthread_attr_t const *, FThreadRoutine, void *);

	FCreateThread fg_RealCreateThread() noexcept
	{
		static constinit std::atomic<FCreateThread> s_fReal{nullptr};
		FCreateThread fReal = s_fReal.load(std::memory_order_acquire);
		if (!fReal)
		{
			fReal = reinterpret_cast<FCreateThread>(dlsym(RTLD_NEXT, "pthread_create"));
			s_fReal.store(fReal, std::memory_order_release);
		}
		return fReal;
	}

	struct CThreadStart
	{
		FThreadRoutine m_fRoutine;
		void *m_pArgument;
	};

	// At the thread's end only: a thread that starts while another holds the heap's lock and faults (the
	// report thread, started early) must not wait for that lock on its way in.
	void fg_EndThread(void *_pStart) noexcept
	{
		NVyr::NPlatform::fg_ReleaseAlternateSignalStack();
		free(_pStart);
	}

	// Every thread gets an alternate signal stack before its own code runs: a stack overflow on it can then
	// still be reported.
	void *fg_ThreadStart(void *_pStart)
	{
		auto const *pStart = static_cast<CThreadStart const *>(_pStart);
		// Without the stack's bounds, which cost an allocation: the crash writer finds them in the mappings.
		NVyr::NPlatform::fg_EnsureAlternateSignalStack(false);
		void *pResult;
		pthread_cleanup_push(&fg_EndThread, _pStart);
		pResult = pStart->m_fRoutine(pStart->m_pArgument);
		pthread_cleanup_pop(1);
		return pResult;
	}
}

extern "C"
{
	int __wrap_main(int _nArguments, char **_ppArguments, char **_ppEnvironment)
	{
		int Result = __real_main(_nArguments, _ppArguments, _ppEnvironment);
		NVyr::NRuntime::fg_AllowExitProcess();
		NVyr::NRuntime::fg_AllowDestruction();
		return Result;
	}

	[[noreturn]] void __wrap__exit(int _Code)
	{
		NVyr::NRuntime::fg_ExitProcessHook("_exit", _Code, &__real__exit);
	}

	[[noreturn]] void __wrap__Exit(int _Code)
	{
		NVyr::NRuntime::fg_ExitProcessHook("_Exit", _Code, &__real__Exit);
	}

	[[noreturn]] void __wrap_quick_exit(int _Code)
	{
		NVyr::NRuntime::fg_ExitProcessHook("quick_exit", _Code, &__real_quick_exit);
	}

	int __wrap_kill(pid_t _Process, int _Signal)
	{
		return NVyr::NRuntime::fg_TerminateProcessHook(_Process, _Signal, &__real_kill);
	}

	int pthread_create(pthread_t *__restrict _pThread, pthread_attr_t const *__restrict _pAttributes, FThreadRoutine _fRoutine,
		void *__restrict _pArgument) noexcept
	{
		FCreateThread fReal = fg_RealCreateThread();
		if (!fReal)
			return EAGAIN;
		auto *pStart = static_cast<CThreadStart *>(malloc(sizeof(CThreadStart)));
		if (!pStart)
			return EAGAIN;
		*pStart = {_fRoutine, _pArgument};
		int Error = fReal(_pThread, _pAttributes, &fg_ThreadStart, pStart);
		if (Error)
			free(pStart);
		return Error;
	}

	// The main thread ending this way ends main: the process ends in order when its last thread ends.
	[[noreturn]] void __wrap_pthread_exit(void *_pResult)
	{
		if (gettid() == getpid())
		{
			NVyr::NRuntime::fg_AllowExitProcess();
			NVyr::NRuntime::fg_AllowDestruction();
		}
		__real_pthread_exit(_pResult);
	}
}

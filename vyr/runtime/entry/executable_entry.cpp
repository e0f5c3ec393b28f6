// The entry of an executable built on the library (linked through vyr_link_entry): start-up from
// .preinit_array, before the initialisers of the C runtime and of every shared object, and the exit hooks.
// The link wraps main, _exit, _Exit, quick_exit, kill and pthread_exit: the executable's own calls reach
// the __wrap_ functions below, and __real_ names the C library's.

#include "vyr/runtime/exit_hooks.h"
#include "vyr/runtime/startup.h"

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
	void fsp_PreInit(int, char **, char **_ppEnvironment)
	{
		// The C library sets environ only in its own initialiser, after this one: start-up reads variables.
		if (!environ)
			environ = _ppEnvironment;
		NVyr::NRuntime::fg_SetSavedExitCall(&__real__exit);
		NVyr::NRuntime::fg_Startup(false);
	}

	__attribute__((section(".preinit_array"), used)) void (*const g_fPreInit)(int, char **, char **) = &fsp_PreInit;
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

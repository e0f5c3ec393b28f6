#pragma once
// The crash signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT) taken by one handler on an alternate
// stack. The actions found at installation are kept: removal puts them back, and a handler that gives up
// (nothing could be written) hands the signal on to them.

#include <csignal>
#include <cstdint>

namespace NVyr::NPlatform
{
	using FCrashSignalHandler = void (*)(int _Signal, siginfo_t *_pInfo, void *_pContext);

	// Installs _fHandler with SA_SIGINFO | SA_ONSTACK and gives the calling thread an alternate stack.
	void fg_InstallCrashSignalHandler(FCrashSignalHandler _fHandler) noexcept;
	// Puts the saved actions back; from then on no signal reaches the handler.
	void fg_UninstallCrashSignalHandler() noexcept;
	// Installs the handler again for every signal whose action another module replaced, keeping the
	// replacement as the action handed on to. Returns how many were replaced.
	int fg_ReinstallReplacedCrashHandlers() noexcept;
	// The action the signal had before ours (or the replacement found later) becomes the signal's action.
	void fg_RestorePreviousCrashAction(int _Signal) noexcept;

	// An alternate signal stack for the calling thread, once; a stack overflow can then still be reported.
	// The thread's own stack bounds are kept at the same time unless _bKeepStackBounds is false: the system
	// answers with an allocation, which a thread that starts outside the library need not make.
	bool fg_EnsureAlternateSignalStack(bool _bKeepStackBounds = true) noexcept;
	// The calling thread's stack as kept by fg_EnsureAlternateSignalStack; false when unknown. Safe in a
	// handler. /proc/self/maps cannot tell: the kernel joins a stack with an adjacent mapping of its kind.
	bool fg_GetThreadStack(uint64_t &_oLow, uint64_t &_oHigh) noexcept;
	// Releases the calling thread's alternate stack (thread end).
	void fg_ReleaseAlternateSignalStack() noexcept;
}

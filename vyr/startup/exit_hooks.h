#pragma once
// Exit hooks and destruction. A process built on the library ends in one way only: main returns, the static
// objects are destroyed in reverse order of construction, then the library's pre-destruction (exit-list
// entries of priority 128 and more) and the final destruction (runtime shutdown, the other entries, the
// runtime object's release) run, last of the exit handlers. Any other end is a fault with a crash report:
// _exit, _Exit or quick_exit while main runs (the exit code is kept), kill of the own process with SIGKILL
// at any time, and exit() while main runs, whose destruction finds itself out of order (exit code 541,
// which the system cuts to 29).
//
// The executable's calls reach the hooks through link-time wrapping (vyr/startup/entry); calls that the
// C library makes itself are not wrapped. The main thread ending with pthread_exit counts as main's return,
// so that the last thread ending ends the process in order. A child of fork may end as it likes.

#include <cstdint>
#include <sys/types.h>

namespace NVyr::NRuntime
{
	using FExit = void (*)(int _Code);
	using FKill = int (*)(pid_t _Process, int _Signal);

	inline constexpr int mc_InvalidDestructionExitCode = 541;

	// The exit call that ends the process after a crash report (the wrapped _exit), set by the executable's
	// entry before start-up; without it the process ends through the exit_group system call.
	void fg_SetSavedExitCall(FExit _fExit) noexcept;

	// The stand-in for ExitProcess: _fAllowed when exit is allowed; otherwise a crash report
	// "<call> was called with exit code <code>" and the end of the process with the same code.
	[[noreturn]] void fg_ExitProcessHook(char const *_pCall, int _Code, FExit _fAllowed) noexcept;
	// The stand-in for TerminateProcess: SIGKILL for the own process first raises a crash report; then _fKill.
	int fg_TerminateProcessHook(pid_t _Process, int _Signal, FKill _fKill) noexcept;

	// Main returned: exit and destruction are allowed, in this order.
	void fg_AllowExitProcess() noexcept;
	void fg_AllowDestruction() noexcept;
	[[nodiscard]] bool fg_IsExitAllowed() noexcept;

	// The exit sequence, registered by start-up before any static object: the pre-destruction, then the
	// final destruction.
	void fg_PreDestroy() noexcept;
	void fg_Destroy() noexcept;

	// Ends the process at once with the code.
	[[noreturn]] void fg_EndProcess(int _Code) noexcept;

	// The load count behind the VyrLoadLibraryExternal and VyrFreeLibraryExternal exports: -1 at first; each
	// returns the count before its change, and the free that brings it to 0 runs the runtime shutdown.
	int64_t fg_LoadLibraryExternal() noexcept;
	int64_t fg_FreeLibraryExternal() noexcept;
}

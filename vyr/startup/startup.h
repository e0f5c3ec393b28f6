#pragma once
// Start-up: the library starts itself before the C runtime's initialisers, from a .preinit_array entry of
// the executable or a constructor(101) of a shared object (vyr/startup/entry). Its heaps, its thread
// registry and its process state are in place before the first static constructor and long before main.
//
// One atomic start-up state orders it (EStartupState, kept with the runtime object so that the layers below
// can read it). Thread attaches that arrive while it is starting wait, 1 ms at a time, unless they come from
// the starting thread.

#include "vyr/runtime/runtime.h"

#include <cstdint>

namespace NVyr::NRuntime
{
	// Runs the start-up once per process; later calls return at once. _bLibrary: the caller is the entry of a
	// shared object (the library flag), not the executable's.
	void fg_Startup(bool _bLibrary) noexcept;
	// The start-up after the processor check.
	void fg_Initialize(bool _bLibrary);
	// Once: the user's locale for error texts, the library's storage index, the runtime object with its paths
	// and the system object's second stage, the exit sequence.
	void fg_EarlyInitialize();
	void fg_EnsureEarlyInitialized();
	// Enters the threads that already run into the thread-storage context, with the caller as their creator.
	void fg_RegisterRunningThreads();

	[[nodiscard]] bool fg_IsEarlyInitialized() noexcept;
	// Set by the final destruction; from then on thread starts and ends are ignored.
	[[nodiscard]] bool fg_IsShutdownDone() noexcept;
	void fg_SetShutdownDone() noexcept;

	// The thread-attach gate: waits while the start-up registers threads; false once the shutdown is done,
	// when the thread is not to be attached at all.
	bool fg_WaitForThreadAttach() noexcept;
}

#pragma once
// Threads over pthreads. A new thread first stops at a start gate, the stand-in for starting a thread
// suspended: its creator learns its id, sets it up (storage, priority, affinity) and then opens the gate.
// A thread handle is shared between the owner of the thread and its waiters; the last close of a
// thread that was never joined detaches it. In a forked child the handles of threads started before the
// fork name threads that stayed in the parent: joining one returns at once, closing one only frees it.

#include "platform/thread_id.h"

#include <cstddef>
#include <cstdint>

namespace NVyr::NPlatform
{
	class CThreadHandle;
	using FThreadEntry = void *(*)(void *_pArgument);

	// Starts a thread that waits at its gate. Returns null and sets _Error (an errno value) on failure.
	// The thread's storage block is registered before this returns, so its slots can be written.
	[[nodiscard]] CThreadHandle *fg_Thread_CreateGated(FThreadEntry _fEntry, void *_pArgument, size_t _StackSize, int64_t &_ThreadId,
		int &_Error) noexcept;
	// Lets a gated thread run its entry.
	void fg_Thread_OpenGate(CThreadHandle *_pHandle) noexcept;
	// A second reference to the same thread (the wait handle).
	[[nodiscard]] CThreadHandle *fg_Thread_DuplicateHandle(CThreadHandle *_pHandle) noexcept;
	void fg_Thread_CloseHandle(CThreadHandle *_pHandle) noexcept;
	// Waits for the thread's end and reaps it. Only the first join waits; later ones return at once.
	void fg_Thread_JoinHandle(CThreadHandle *_pHandle) noexcept;
	// True in a forked child for a thread started before the fork: it runs in the parent only.
	[[nodiscard]] bool fg_Thread_IsLeftInParent(CThreadHandle const *_pHandle) noexcept;
	// How many forks deep this process is: it changes in a child before any code of the child runs.
	[[nodiscard]] uint32_t fg_Thread_ForkGeneration() noexcept;

	// Scheduling: a Windows-style priority level (-15, -2, -1, 0, 1, 2, 15) as a nice value relative
	// to the process's base, the main thread's value when the process loaded. Returns 0 or an errno value;
	// EACCES or EPERM when a raise needs a privilege.
	[[nodiscard]] int fg_Thread_NiceForLevel(int _Level) noexcept;
	[[nodiscard]] int fg_Thread_SetPriorityLevel(int64_t _ThreadId, int _Level) noexcept;
	// Affinity to the processors of the mask's set bits; the result is ignored by callers.
	int fg_Thread_SetAffinity(CThreadHandle *_pHandle, uint64_t _Mask) noexcept;

	// The kernel keeps 15 bytes of a name: longer names become their first 7 bytes, "~" and their last 7,
	// cut at character boundaries, so names that differ at either end stay apart.
	inline constexpr size_t mc_ThreadNameKernelLength = 15;
	void fg_Thread_ShortenName(char const *_pName, char (&_oShort)[mc_ThreadNameKernelLength + 1]) noexcept;
	// Names a thread of this process as shown in /proc/self/task/<id>/comm. Returns 0 or an errno value.
	int fg_Thread_SetKernelName(int64_t _ThreadId, char const *_pName) noexcept;

	void fg_SleepMs(uint32_t _Milliseconds) noexcept;
	// The calling thread's stack, [_oLow, _oHigh); false when the system does not tell. Allocates: not for
	// signal handlers, nor for a path that must not allocate.
	[[nodiscard]] bool fg_Thread_ReadStackBounds(uintptr_t &_oLow, uintptr_t &_oHigh) noexcept;
	// Gives back the pages of the calling thread's stack below the caller's frame (room for this call kept): a
	// thread that once went deep and now idles for long keeps resident only what it uses. The pages read
	// as zero when touched again, which is all a stack below its pointer may hold. For threads other than
	// the process's first.
	void fg_Thread_ReleaseUnusedStack() noexcept;
}

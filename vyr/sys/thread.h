#pragma once
// The system thread calls under CThread: creation behind a start gate with the creator's id handed to
// the new thread's storage before it runs, names, the 0..65535 priority scale, a wait handle that
// outlives the thread, a join that is safe inside the loader lock, and waits with time-outs.

#include "platform/futex_event.h"
#include "platform/futex_semaphore.h"
#include "platform/thread.h"

#include <cstddef>
#include <cstdint>

namespace NVyr::NSys
{
	using CThreadHandle = NPlatform::CThreadHandle;
	using FThreadMain = uintptr_t (*)(void *_pObject);

	// Starts _fMain(_pObject) on a new thread named _pName (null: no name). Raises
	// CExceptionSystemImplementation when the thread cannot be created or set up; then nothing runs.
	[[nodiscard]] CThreadHandle *fg_Thread_Create(FThreadMain _fMain, void *_pObject, uint32_t _Priority, size_t _StackSize, char const *_pName,
		uint64_t _AffinityMask, int64_t &_oThreadId);
	void fg_Thread_SetPriority(int64_t _ThreadId, uint32_t _Priority);
	// The Windows-style level of a priority on the 0..65535 scale (0x8000 normal); 65536 and above
	// (a negative argument included) is time critical.
	[[nodiscard]] int fg_Thread_PriorityLevel(int64_t _Priority) noexcept;
	// The wait handle: a second reference that stays valid after the thread ended, until joined and closed.
	[[nodiscard]] CThreadHandle *fg_Thread_BeginDestroy(CThreadHandle *_pThread) noexcept;
	// Waits for the thread's end; inside the loader lock it only sleeps 10 ms.
	void fg_Thread_Join(CThreadHandle *_pWait) noexcept;
	void fg_Thread_CloseHandle(CThreadHandle *_pHandle) noexcept;
	// Names the thread where debuggers and the kernel show it.
	void fg_Thread_SetDebuggerName(int64_t _ThreadId, char const *_pName) noexcept;

	// The time-out of _Seconds in whole milliseconds: the ceiling of |seconds| x 1000 over the clock's time
	// scale (1.0 unless switched on), at most 9.2e15. A NaN time-out is no wait at all: 0.
	[[nodiscard]] int64_t fg_WaitTimeoutMs(double _Seconds) noexcept;
	// The same in nanoseconds, at most INT64_MAX (longer than any process runs).
	[[nodiscard]] int64_t fg_WaitTimeoutNs(double _Seconds) noexcept;
	// True when the wait ended without the handle being signalled (time-out). A negative time-out waits
	// |seconds| as well: Linux has no alertable waits to ask for.
	bool fg_WaitForHandle(NPlatform::CFutexSemaphore &_Semaphore, double _Seconds) noexcept;
	bool fg_WaitForHandle(NPlatform::CFutexEvent &_Event, double _Seconds) noexcept;
}

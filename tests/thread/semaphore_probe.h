#pragma once
// Looking at a semaphore of maximum count 1 from a test, without waiting.

#include "platform/futex_semaphore.h"

#include <cstdint>
#include <ctime>

namespace NVyrTest
{
	// Takes the count when it is there.
	inline bool fg_TryTake(NVyr::NPlatform::CFutexSemaphore &_Semaphore)
	{
		return _Semaphore.f_WaitUntil(timespec{});
	}

	// The count (0 or 1), leaving it as it was.
	inline uint32_t fg_SignalCount(NVyr::NPlatform::CFutexSemaphore &_Semaphore)
	{
		if (!fg_TryTake(_Semaphore))
			return 0;
		_Semaphore.f_Release();
		return 1;
	}
}

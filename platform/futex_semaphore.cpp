#include "platform/futex_semaphore.h"

#include "platform/futex.h"

#include <cstdint>

namespace NVyr::NPlatform
{
	void CFutexSemaphore::f_Wait() noexcept { fp_Wait(-1); }

	bool CFutexSemaphore::f_WaitUntil(timespec const &_Deadline) noexcept
	{
		constexpr int64_t c_MaxSeconds = INT64_MAX / 1000000000 - 1;
		if (_Deadline.tv_sec < 0)
			return fp_Wait(0);
		if (_Deadline.tv_sec > c_MaxSeconds)
			return fp_Wait(INT64_MAX);
		return fp_Wait(int64_t(_Deadline.tv_sec) * 1000000000 + _Deadline.tv_nsec);
	}

	bool CFutexSemaphore::fp_TryTake(uint32_t &_Word) noexcept
	{
		while (_Word & mc_Count)
		{
			if (m_Word.compare_exchange_weak(_Word, _Word - mc_Count, std::memory_order_acquire, std::memory_order_relaxed))
				return true;
		}
		return false;
	}

	bool CFutexSemaphore::fp_Wait(int64_t _DeadlineNs) noexcept
	{
		uint32_t Word = m_Word.load(std::memory_order_relaxed);
		if (fp_TryTake(Word))
			return true;
		if (_DeadlineNs >= 0 && fg_MonotonicNs() >= _DeadlineNs)
			return false; // a poll, or a deadline already gone: the kernel would only say so
		// No spin and no yield before sleeping: thousands of threads woken together by the timer would each
		// pay for them at every step, while a release seldom comes within a spin's time.
		for (;;)
		{
			if (fp_TryTake(Word))
				return true;
			if (!m_Word.compare_exchange_weak(Word, Word + mc_Sleeper, std::memory_order_relaxed, std::memory_order_relaxed))
				continue;
			bool bTimedOut = !fg_FutexWait(&m_Word, Word + mc_Sleeper, _DeadlineNs);
			Word = m_Word.fetch_sub(mc_Sleeper, std::memory_order_relaxed) - mc_Sleeper;
			if (bTimedOut && !(Word & mc_Count))
				return false;
		}
	}

	bool CFutexSemaphore::f_Release() noexcept
	{
		uint32_t Previous = m_Word.fetch_or(mc_Count, std::memory_order_release);
		if (Previous & mc_Count)
			return false;
		if (Previous >= mc_Sleeper)
			fg_FutexWake(&m_Word, 1);
		return true;
	}
}

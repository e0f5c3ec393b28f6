#include "platform/futex_semaphore.h"

#include <cerrno>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace NVyr::NPlatform
{
	namespace
	{
		// FUTEX_WAIT_BITSET takes an absolute time-out on CLOCK_MONOTONIC (no FUTEX_CLOCK_REALTIME).
		long fg_FutexWait(std::atomic<uint32_t> &_Word, uint32_t _Expected, timespec const *_pDeadline) noexcept
		{
			return syscall(SYS_futex, reinterpret_cast<uint32_t *>(&_Word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, _Expected, _pDeadline,
						   nullptr, FUTEX_BITSET_MATCH_ANY);
		}

		void fg_FutexWakeOne(std::atomic<uint32_t> &_Word) noexcept
		{
			syscall(SYS_futex, reinterpret_cast<uint32_t *>(&_Word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
		}

		static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
	}

	void CFutexSemaphore::f_Wait() noexcept { fp_Wait(nullptr); }

	bool CFutexSemaphore::f_WaitUntil(timespec const &_Deadline) noexcept { return fp_Wait(&_Deadline); }

	bool CFutexSemaphore::fp_Wait(timespec const *_pDeadline) noexcept
	{
		uint32_t Word = m_Word.load(std::memory_order_relaxed);
		for (;;)
		{
			if (Word & mc_Count)
			{
				if (m_Word.compare_exchange_weak(Word, Word - mc_Count, std::memory_order_acquire, std::memory_order_relaxed))
					return true;
				continue;
			}
			if (!m_Word.compare_exchange_weak(Word, Word + mc_Sleeper, std::memory_order_relaxed, std::memory_order_relaxed))
				continue;
			long Result = fg_FutexWait(m_Word, Word + mc_Sleeper, _pDeadline);
			bool bTimedOut = Result != 0 && errno == ETIMEDOUT;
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
			fg_FutexWakeOne(m_Word);
		return true;
	}
}

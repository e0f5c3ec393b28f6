#pragma once
// A counting semaphore with a maximum count, on one futex word: the thread pool's workers sleep on it.
// A release at the maximum is dropped, as that many workers are already on their way to the work queue.

#include "platform/futex.h"

#include <atomic>
#include <cstdint>

namespace NVyr::NConcurrency
{
	class CWorkSemaphore
	{
	public:
		explicit CWorkSemaphore(uint32_t _MaxCount) noexcept
			: m_MaxCount(_MaxCount)
		{
		}
		CWorkSemaphore(CWorkSemaphore const &) = delete;
		CWorkSemaphore &operator=(CWorkSemaphore const &) = delete;

		void f_Release() noexcept
		{
			uint32_t Count = m_Count.load(std::memory_order_relaxed);
			do
			{
				if (Count >= m_MaxCount)
					return;
			} while (!m_Count.compare_exchange_weak(Count, Count + 1, std::memory_order_seq_cst));
			if (m_nSleepers.load(std::memory_order_seq_cst) != 0)
				NPlatform::fg_FutexWake(&m_Count, 1);
		}

		void f_Wait() noexcept
		{
			for (;;)
			{
				if (f_TryTake())
					return;
				// Counted as a sleeper before the wait: a release after this sees it, and a release before
				// it changed the word, so the wait returns at once.
				m_nSleepers.fetch_add(1, std::memory_order_seq_cst);
				NPlatform::fg_FutexWait(&m_Count, 0, -1);
				m_nSleepers.fetch_sub(1, std::memory_order_relaxed);
			}
		}

		[[nodiscard]] bool f_TryTake() noexcept
		{
			uint32_t Count = m_Count.load(std::memory_order_relaxed);
			while (Count != 0)
			{
				if (m_Count.compare_exchange_weak(Count, Count - 1, std::memory_order_seq_cst))
					return true;
			}
			return false;
		}

		[[nodiscard]] uint32_t f_GetCount() const noexcept { return m_Count.load(std::memory_order_relaxed); }

	private:
		std::atomic<uint32_t> m_Count{0};
		std::atomic<uint32_t> m_nSleepers{0};
		uint32_t const m_MaxCount;
	};
}

#include "platform/futex_semaphore.h"

#include "platform/futex.h"

namespace NVyr::NPlatform
{
	void CFutexSemaphore::f_Init(uint32_t _InitialCount, uint32_t _MaximumCount) noexcept
	{
		m_Maximum = _MaximumCount;
		m_Waiters.store(0, std::memory_order_relaxed);
		m_Count.store(_InitialCount, std::memory_order_release);
	}

	bool CFutexSemaphore::f_Release(uint32_t _Count) noexcept
	{
		uint32_t Count = m_Count.load(std::memory_order_relaxed);
		do
		{
			if (_Count > m_Maximum || Count > m_Maximum - _Count)
				return false;
		}
		while (!m_Count.compare_exchange_weak(Count, Count + _Count, std::memory_order_seq_cst, std::memory_order_relaxed));
		// Both sides are seq_cst: either we see the waiter's registration, or it sees the new count.
		if (m_Waiters.load(std::memory_order_seq_cst) != 0)
			fg_FutexWake(&m_Count, _Count);
		return true;
	}

	bool CFutexSemaphore::f_TryWait() noexcept
	{
		uint32_t Count = m_Count.load(std::memory_order_relaxed);
		while (Count != 0)
		{
			if (m_Count.compare_exchange_weak(Count, Count - 1, std::memory_order_acquire, std::memory_order_relaxed))
				return true;
		}
		return false;
	}

	bool CFutexSemaphore::f_Wait(int64_t _TimeoutNs) noexcept
	{
		if (f_TryWait())
			return true;
		if (_TimeoutNs == 0)
			return false;
		int64_t Deadline = fg_DeadlineAfter(_TimeoutNs);
		m_Waiters.fetch_add(1, std::memory_order_seq_cst);
		bool bTaken;
		for (;;)
		{
			if (m_Count.load(std::memory_order_seq_cst) != 0 && f_TryWait())
			{
				bTaken = true;
				break;
			}
			if (!fg_FutexWait(&m_Count, 0, Deadline))
			{
				bTaken = f_TryWait();
				break;
			}
		}
		m_Waiters.fetch_sub(1, std::memory_order_relaxed);
		return bTaken;
	}
}

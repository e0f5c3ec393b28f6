#pragma once
// The lock of the message queues and their node pools: held for a few pointer moves only, so a waiter spins
// (yielding after a while) instead of sleeping in the kernel, which the recursive lock would do at once.

#include <atomic>
#include <cstdint>
#include <sched.h>

namespace NVyr::NConcurrency
{
	class CQueueLock
	{
	public:
		void lock() noexcept
		{
			for (uint32_t nSpins = 0;; ++nSpins)
			{
				if (!m_bLocked.load(std::memory_order_relaxed) && !m_bLocked.exchange(true, std::memory_order_acquire))
					return;
				if (nSpins < 64)
					__builtin_ia32_pause();
				else
					sched_yield();
			}
		}
		void unlock() noexcept { m_bLocked.store(false, std::memory_order_release); }

	private:
		std::atomic<bool> m_bLocked{false};
	};
}

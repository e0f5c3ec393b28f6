#pragma once
// A manual-reset event on one futex word: set wakes every waiter and stays set until reset.
// All-zero memory is a reset event.

#include <atomic>
#include <cstdint>

namespace NVyr::NPlatform
{
	class CFutexEvent
	{
	public:
		void f_Set() noexcept;
		void f_Reset() noexcept { m_State.store(0, std::memory_order_relaxed); }
		// _TimeoutNs < 0 waits without end; returns false when the time-out passed first.
		bool f_Wait(int64_t _TimeoutNs = -1) noexcept;
		[[nodiscard]] bool f_IsSet() const noexcept { return m_State.load(std::memory_order_acquire) != 0; }

	private:
		std::atomic<uint32_t> m_State;
	};
}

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
		void f_Reset() noexcept { m_State.fetch_and(~mc_Set, std::memory_order_relaxed); }
		// _TimeoutNs < 0 waits without end; returns false when the time-out passed first.
		bool f_Wait(int64_t _TimeoutNs = -1) noexcept;
		[[nodiscard]] bool f_IsSet() const noexcept { return m_State.load(std::memory_order_acquire) & mc_Set; }

	private:
		// Bit 0: set. Bit 1: a thread sleeps (or is about to) in the kernel, so f_Set must wake; with the bit
		// clear, setting makes no system call.
		static constexpr uint32_t mc_Set = 1;
		static constexpr uint32_t mc_Sleepers = 2;

		std::atomic<uint32_t> m_State;
	};
}

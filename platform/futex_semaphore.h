#pragma once
// A counting semaphore on one futex word, with a maximum count. The library's auto-reset events and
// locks wait on it; waiting never allocates. All-zero memory is a semaphore of count 0 and maximum 0,
// so owners that build it in place call f_Init first.

#include <atomic>
#include <cstdint>

namespace NVyr::NPlatform
{
	class CFutexSemaphore
	{
	public:
		static constexpr int64_t mc_Infinite = -1;

		void f_Init(uint32_t _InitialCount, uint32_t _MaximumCount) noexcept;
		// Adds _Count; refused (false, nothing changed) when the count would pass the maximum.
		bool f_Release(uint32_t _Count = 1) noexcept;
		// Waits until a unit can be taken and takes it. _TimeoutNs < 0 waits without end.
		// Returns false when the time-out passed first.
		bool f_Wait(int64_t _TimeoutNs = mc_Infinite) noexcept;
		// Takes a unit when one is there, without waiting.
		bool f_TryWait() noexcept;
		[[nodiscard]] uint32_t f_GetCount() const noexcept { return m_Count.load(std::memory_order_relaxed); }

	private:
		std::atomic<uint32_t> m_Count;
		std::atomic<uint32_t> m_Waiters;
		uint32_t m_Maximum;
	};
}

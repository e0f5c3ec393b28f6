#pragma once
// The futex word calls that the semaphores, events and locks of the platform layer wait on.

#include <atomic>
#include <cstdint>

namespace NVyr::NPlatform
{
	// Now on CLOCK_MONOTONIC in nanoseconds; the clock every deadline of the platform layer uses.
	[[nodiscard]] int64_t fg_MonotonicNs() noexcept;
	// The absolute deadline _TimeoutNs from now, or -1 (no deadline) for a negative time-out.
	[[nodiscard]] int64_t fg_DeadlineAfter(int64_t _TimeoutNs) noexcept;

	// Sleeps while *_pWord == _Expected, until woken or the absolute deadline (-1: none) passes.
	// Returns false only when the deadline passed.
	bool fg_FutexWait(std::atomic<uint32_t> *_pWord, uint32_t _Expected, int64_t _DeadlineNs) noexcept;
	void fg_FutexWake(std::atomic<uint32_t> *_pWord, uint32_t _Count) noexcept;
}

#pragma once
// A semaphore of maximum count 1 in one 32-bit futex word, for waiters that must not allocate (the
// library's events wait on it). All-zero memory is a semaphore of count 0, usable without a constructor.
// A wait sleeps at once unless the calling thread's last waits were answered quickly; then it watches the
// word briefly first.

#include <atomic>
#include <cstdint>
#include <ctime>

namespace NVyr::NPlatform
{
	class CFutexSemaphore
	{
	public:
		constexpr CFutexSemaphore() noexcept = default;
		CFutexSemaphore(CFutexSemaphore const &) = delete;
		CFutexSemaphore &operator=(CFutexSemaphore const &) = delete;

		// Waits until the count is 1 and takes it.
		void f_Wait() noexcept;
		// As f_Wait, but gives up at the CLOCK_MONOTONIC time _Deadline; false when it gave up.
		[[nodiscard]] bool f_WaitUntil(timespec const &_Deadline) noexcept;
		// Sets the count to 1 and wakes one waiter; false (and no change) when the count already was 1.
		bool f_Release() noexcept;

	private:
		// Bit 0 is the count; the bits above count the threads asleep in the kernel, so that a release
		// with nobody asleep makes no system call.
		static constexpr uint32_t mc_Count = 1;
		static constexpr uint32_t mc_Sleeper = 2;

		bool fp_Wait(int64_t _DeadlineNs) noexcept; // -1 = no deadline
		// Takes the count when _Word (refreshed on a lost race) shows it.
		bool fp_TryTake(uint32_t &_Word) noexcept;
		// Watches the word for a release for a short while; true when it took the count.
		bool fp_Spin(uint32_t &_Word) noexcept;

		std::atomic<uint32_t> m_Word{0};
	};

	static_assert(sizeof(CFutexSemaphore) == 4 && std::atomic<uint32_t>::is_always_lock_free);
}

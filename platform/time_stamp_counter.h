#pragma once
// The processor's time-stamp counter as the clock's counter: whether this machine's can be trusted, its
// reading, and its rate measured against the monotonic clock.

#include <cstdint>
#include <string_view>

namespace NVyr::NPlatform
{
	// Whether the counter runs at one rate on every core and through sleep states, and the kernel holds it stable:
	// it keeps its own time by it, or keeps it by kvm-clock with the counter still offered as a clock source.
	// _Flags is a processor's "flags" line of /proc/cpuinfo, _ClockSource the name of the current clock source,
	// _Available the list of the clock sources offered.
	[[nodiscard]] bool fg_TimeStampCounterIsTrustedBy(std::string_view _Flags, std::string_view _ClockSource, std::string_view _Available) noexcept;
	// The same for this machine, read from /proc/cpuinfo and /sys; false when the flags or the current clock source
	// cannot be read, an unreadable list as an empty one.
	[[nodiscard]] bool fg_TimeStampCounterIsTrusted() noexcept;

	// The counter as the processor reads it, possibly ahead of the loads before it: rises from one reading to
	// the next on one thread, but may be older than a value just loaded that another thread stored after its
	// own reading.
	[[nodiscard, gnu::always_inline]] inline int64_t fg_ReadTimeStampCounter() noexcept
	{
		uint32_t Low;
		uint32_t High;
		asm volatile("rdtsc"
					 : "=a"(Low), "=d"(High));
		return int64_t((uint64_t(High) << 32) | Low);
	}
	// Waits for the loads before it: a reading taken after a value was loaded is no older than that value.
	[[nodiscard, gnu::always_inline]] inline int64_t fg_ReadTimeStampCounterOrdered() noexcept
	{
		uint32_t Low;
		uint32_t High;
		asm volatile("rdtscp"
					 : "=a"(Low), "=d"(High)::"rcx");
		return int64_t((uint64_t(High) << 32) | Low);
	}

	// The counter's ticks per second, measured against CLOCK_MONOTONIC over the span since f_Start: each
	// f_Measure measures the whole span again, so the figure sharpens as the process runs.
	class CTimeStampCounterRate
	{
	public:
		// Takes the first pair of readings and measures over about a millisecond; false when the counter did not
		// move forward with the monotonic clock.
		[[nodiscard]] bool f_Start() noexcept;
		// Ticks per second over the span since f_Start; the last good figure when the readings go wrong.
		[[nodiscard]] int64_t f_Measure() noexcept;

	private:
		struct CPair
		{
			int64_t m_Ticks = 0;
			int64_t m_Nanoseconds = 0;
		};
		// The monotonic time and the counter at one moment: the tightest of a few brackets of two counter readings.
		[[nodiscard]] static CPair fsp_ReadPair() noexcept;

		CPair m_Start;
		int64_t m_Frequency = 0;
	};
}

#pragma once
// The counters and wall-clock readings the library's clock and time values stand on.

#include <cstdint>
#include <ctime>

namespace NVyr::NPlatform
{
	// Monotonic counter in nanoseconds (CLOCK_MONOTONIC); never steps with the wall clock. Inline: the clock's
	// every reading goes through it.
	[[nodiscard]] inline int64_t fg_ReadMonotonicCounter() noexcept
	{
		timespec Now;
		clock_gettime(CLOCK_MONOTONIC, &Now);
		return int64_t(Now.tv_sec) * 1000000000 + Now.tv_nsec;
	}
	// Ticks of fg_ReadMonotonicCounter per second.
	[[nodiscard]] constexpr int64_t fg_MonotonicCounterFrequency() noexcept { return 1000000000; }
	// Milliseconds of the monotonic clock, kept to 32 bits so the count wraps like the classic millisecond timer.
	[[nodiscard]] uint32_t fg_ReadMillisecondCounter() noexcept;

	// 100-nanosecond units since 1601-01-01 00:00:00 UTC (CLOCK_REALTIME); 0 for a wall clock set before 1601.
	[[nodiscard]] uint64_t fg_ReadSystemTimeUnits() noexcept;
	// Seconds between 1601-01-01 and 1970-01-01.
	constexpr int64_t mc_SecondsFrom1601To1970 = 11644473600;

	// The local zone's offset from UTC in seconds at the given Unix time, daylight time included (local = UTC + offset).
	[[nodiscard]] int64_t fg_ZoneOffsetAt(int64_t _UnixSeconds) noexcept;
	// The same for the current moment.
	[[nodiscard]] int64_t fg_CurrentZoneOffset() noexcept;

	// The processor's time-stamp counter, read between two serialising cpuid instructions so that no
	// neighbouring instruction overlaps the read.
	[[nodiscard]] uint64_t fg_ReadCycleCounterSerialised() noexcept;
}

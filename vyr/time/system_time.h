#pragma once
// Readings of the operating system's wall clock and time zone as time values.

#include "vyr/time/time.h"

#include <cstdint>

namespace NVyr::NTime
{
	// A time value from a count of 100-nanosecond units since 1601-01-01 00:00:00 UTC.
	[[nodiscard]] CTime fg_TimeFromFileTime(uint64_t _Units) noexcept;

	// The system's current UTC time.
	[[nodiscard]] CTime fg_GetSystemTime() noexcept;

	// The local zone's current offset from UTC, daylight time included (local = UTC + offset).
	// Returns it in minutes and stores it as a span of seconds in _Offset.
	int64_t fg_GetTimeZoneOffset(CTime &_Offset) noexcept;
}

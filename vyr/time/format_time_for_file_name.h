#pragma once
// A time value as text that can stand in a file name: "2014-03-07_09.05.02.041.500".
// It allocates nothing from the default heap (its text lives on the non-tracked one); the crash reporter,
// which may use no heap at all, stamps its files itself (crash/crash_time.cpp).

#include "vyr/str/str.h"
#include "vyr/time/time.h"

namespace NVyr::NMisc
{
	// Year-month-day_hours.minutes.seconds.milliseconds, the milliseconds with three digits before and three
	// after the point, so that names of one day sort by time. An unset time gives the zero date.
	[[nodiscard]] NStr::CStrNonTracked fg_FormatTimeForFileName(NTime::CTime const &_Time);
}

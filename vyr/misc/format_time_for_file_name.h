#pragma once
// A time value as text that can stand in a file name: "2014-03-07_09.05.02.41.500".
// It allocates nothing from the default heap, so the crash paths may use it.
//
// Interim: returns a fixed buffer until the non-tracked strings and the format engine are in place; the
// rendering sits in fg_RenderFileNameTime, the one place to move onto the format engine.

#include "vyr/time/format_time.h"
#include "vyr/time/time.h"

namespace NVyr::NMisc
{
	// Year-month-day_hours.minutes.seconds.milliseconds, the milliseconds with three decimals (not rounded to
	// whole milliseconds). An unset time gives the zero date.
	[[nodiscard]] NTime::CTimeText fg_FormatTimeForFileName(NTime::CTime const &_Time) noexcept;

	// "{}-{sj2,sf0}-{sj2,sf0}_{sj2,sf0}.{sj2,sf0}.{sj2,sf0}.{sj3,sf0,fe3}" of the given fields.
	[[nodiscard]] NTime::CTimeText fg_RenderFileNameTime(int64_t _Year, int64_t _Month, int64_t _Day, int64_t _Hour,
		int64_t _Minute, int64_t _Second, double _Milliseconds) noexcept;
}

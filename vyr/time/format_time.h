#pragma once
// The text form of a time value used for log time stamps: "2014-03-07 09:05:02.041".

#include "vyr/str/str.h"
#include "vyr/time/time.h"

namespace NVyr::NTime
{
	// Year-month-day hours:minutes:seconds.milliseconds; milliseconds rounded half away from zero and capped at
	// 999. An unset time, or one before year 0, prints the zero date 0-01-01 00:00:00.000.
	[[nodiscard]] NStr::CStr fg_FormatTime(CTime const &_Time);
}

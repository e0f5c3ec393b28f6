#pragma once
// One line of the stress tester's log: the time of day (UTC) with milliseconds, optionally the date before
// it, the text and CR LF.

#include "vyr/str/str.h"
#include "vyr/time/time.h"

namespace NVyr::NStressTester
{
	// "hh:mm:ss.mmm: text\r\n", with the date "yyyy-mm-dd " before it when asked for. An unset time gives
	// year 0, month 1, day 1, 00:00:00.000.
	[[nodiscard]] NStr::CStr fg_FormatLogLine(NTime::CTime const &_Time, NStr::CStr const &_Text, bool _bWithDate);
}

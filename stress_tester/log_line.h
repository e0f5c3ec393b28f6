#pragma once
// One line of the stress tester's log: the time of day (UTC) with milliseconds, optionally the date before
// it, the text and CR LF.

#include "vyr/time/format_time.h"
#include "vyr/time/time.h"

#include <string_view>

namespace NVyr::NStressTester
{
	// The room a line takes besides its text.
	inline constexpr size_t mc_LogLineFrame = NTime::mc_LineStampMaxLength + 4;

	// Writes "hh:mm:ss.mmm: " _Text _More "\r\n" to _pOut, which has room for mc_LogLineFrame and both texts;
	// the date "yyyy-mm-dd " comes first when asked for. An unset time gives year 0, month 1, day 1,
	// 00:00:00.000. Returns the line's length.
	size_t fg_WriteLogLine(NTime::CTime const &_Time, std::string_view _Text, std::string_view _More, bool _bWithDate, char *_pOut) noexcept;
}

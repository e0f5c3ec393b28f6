#pragma once
// The text form of a time value used for log time stamps: "2014-03-07 09:05:02.041".
//
// Interim: the text comes back in a fixed buffer until the string and format classes are in place; the
// rendering sits in fg_RenderTimeStamp, the one place to move onto the format engine.

#include "vyr/time/time.h"

#include <cstdint>

namespace NVyr::NTime
{
	// A short formatted text held by value.
	struct CTimeText
	{
		static constexpr int mc_Capacity = 64;
		char m_Text[mc_Capacity] = {};

		[[nodiscard]] char const *f_GetStr() const noexcept { return m_Text; }
	};

	// Year-month-day hours:minutes:seconds.milliseconds; milliseconds rounded half away from zero and capped at
	// 999. An unset time, or one before year 0, prints the zero date 0-01-01 00:00:00.000.
	[[nodiscard]] CTimeText fg_FormatTime(CTime const &_Time) noexcept;

	// "{}-{sj2,sf0}-{sj2,sf0} {sj2,sf0}:{sj2,sf0}:{sj2,sf0}.{sj3,sf0}" of the given fields.
	[[nodiscard]] CTimeText fg_RenderTimeStamp(int64_t _Year, int64_t _Month, int64_t _Day, int64_t _Hour,
		int64_t _Minute, int64_t _Second, int64_t _Milliseconds) noexcept;
}

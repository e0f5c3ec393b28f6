#pragma once
// Calendar fields of a point in time, and the conversion from seconds since 0000-01-01.
// The calendar is the Gregorian one extended backwards, with year 0 a common year.

#include <cstdint>

namespace NVyr::NTime
{
	struct CCalendar
	{
		int64_t m_Year = 0;
		int64_t m_Month = 1; // 1 to 12
		int64_t m_DayOfYear = 0; // 0 = 1 January
		int64_t m_DayOfMonth = 1; // 1 to 31
		int64_t m_DayOfWeek = 0; // 0 = Monday ... 6 = Sunday
		int64_t m_Hour = 0;
		int64_t m_Minute = 0;
		int64_t m_Second = 0;
		double m_FractionOfSecond = 0.0; // [0, 1)
		bool m_bLeapYear = false;
	};

	// Calendar fields of _Seconds (>= 0) after 0000-01-01 00:00:00 with a fraction of a second in CTime units.
	[[nodiscard]] CCalendar fg_ToCalendar(int64_t _Seconds, uint64_t _Fraction) noexcept;

	// Gregorian leap rule, with year 0 counted as a common year.
	[[nodiscard]] constexpr bool fg_IsLeapYear(int64_t _Year) noexcept
	{
		return _Year != 0 && _Year % 4 == 0 && (_Year % 100 != 0 || _Year % 400 == 0);
	}
}

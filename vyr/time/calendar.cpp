#include "vyr/time/calendar.h"
#include "vyr/time/time.h"

#include <cmath>

namespace NVyr::NTime
{
	namespace
	{
		constexpr int64_t mc_SecondsPerDay = 86400;
		constexpr int64_t mc_CommonYearSeconds = 365 * mc_SecondsPerDay;
		constexpr int64_t mc_LeapYearSeconds = 366 * mc_SecondsPerDay;
		// The mean Gregorian year of 365.2425 days.
		constexpr int64_t mc_MeanYearSeconds = 31556952;

		// Leap days in years 1 to _Year; year 0 contributes none.
		constexpr int64_t fg_LeapDaysThrough(int64_t _Year) noexcept
		{
			if (_Year < 0)
				return 0;
			return _Year / 4 - _Year / 100 + _Year / 400;
		}

		constexpr int64_t fg_YearSeconds(int64_t _Year) noexcept
		{
			return fg_IsLeapYear(_Year) ? mc_LeapYearSeconds : mc_CommonYearSeconds;
		}

		constexpr int64_t mc_MonthStarts[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
	}

	CCalendar fg_ToCalendar(int64_t _Seconds, uint64_t _Fraction) noexcept
	{
		CCalendar Calendar;
		if (_Seconds < 0)
			return Calendar;

		int64_t Year = _Seconds / mc_MeanYearSeconds;
		int64_t Remainder = _Seconds - mc_CommonYearSeconds * Year - mc_SecondsPerDay * fg_LeapDaysThrough(Year - 1);

		// The mean-year estimate is off by at most a day or two either way, so one step in either direction settles it.
		if (Remainder < 0)
		{
			--Year;
			Remainder += fg_YearSeconds(Year);
		}
		else if (Remainder >= fg_YearSeconds(Year))
		{
			Remainder -= fg_YearSeconds(Year);
			++Year;
		}

		bool bLeap = fg_IsLeapYear(Year);
		int64_t DayOfYear = Remainder / mc_SecondsPerDay;
		int64_t SecondOfDay = Remainder % mc_SecondsPerDay;

		int64_t PreviousYear = Year - 1;
		int64_t DayOfWeek =
			(DayOfYear + PreviousYear / 4 + PreviousYear / 400 + 365 * Year - PreviousYear / 100 - 1) % 7;
		if (DayOfWeek < 0)
			DayOfWeek += 7;

		int64_t Month;
		int64_t DayOfMonth;
		if (bLeap && DayOfYear == 59)
		{
			Month = 2;
			DayOfMonth = 29;
		}
		else
		{
			int64_t Day = (bLeap && DayOfYear > 58) ? DayOfYear - 1 : DayOfYear;
			int64_t MonthIndex = 11;
			while (mc_MonthStarts[MonthIndex] > Day)
				--MonthIndex;
			Month = MonthIndex + 1;
			DayOfMonth = Day - mc_MonthStarts[MonthIndex] + 1;
		}

		Calendar.m_Year = Year;
		Calendar.m_Month = Month;
		Calendar.m_DayOfYear = DayOfYear;
		Calendar.m_DayOfMonth = DayOfMonth;
		Calendar.m_DayOfWeek = DayOfWeek;
		Calendar.m_Hour = SecondOfDay / 3600;
		Calendar.m_Minute = SecondOfDay / 60 % 60;
		Calendar.m_Second = SecondOfDay % 60;
		// Fractions within 2^10 of the unit round to 1.0 in double; keep the field below one second.
		double Fraction = double(_Fraction) / double(CTime::mc_FractionUnit);
		Calendar.m_FractionOfSecond = Fraction < 1.0 ? Fraction : std::nextafter(1.0, 0.0);
		Calendar.m_bLeapYear = bLeap;
		return Calendar;
	}

	CCalendar CTime::f_GetCalendar() const noexcept
	{
		if (!f_IsSet() || m_Seconds < mc_CalendarOrigin)
			return CCalendar();
		return fg_ToCalendar(m_Seconds - mc_CalendarOrigin, m_Fraction);
	}
}

#pragma once
// The text form of a time value used for log time stamps: "2014-03-07 09:05:02.041".

#include "vyr/str/str.h"
#include "vyr/time/calendar.h"
#include "vyr/time/time.h"

namespace NVyr::NTime
{
	// Year-month-day hours:minutes:seconds.milliseconds; milliseconds rounded half away from zero and capped at
	// 999. An unset time, or one before year 0, prints the zero date 0-01-01 00:00:00.000.
	[[nodiscard]] NStr::CStr fg_FormatTime(CTime const &_Time);

	// Adds year, month, day of the month, hour, minute and second, in that order, to a format object; the
	// arguments are borrowed, so the calendar must outlive the rendering.
	template <typename t_CFormat>
	t_CFormat &fg_AddDateTimeArgs(t_CFormat &_Format, CCalendar const &_Calendar)
	{
		return _Format.f_AddArg(_Calendar.m_Year)
			.f_AddArg(_Calendar.m_Month)
			.f_AddArg(_Calendar.m_DayOfMonth)
			.f_AddArg(_Calendar.m_Hour)
			.f_AddArg(_Calendar.m_Minute)
			.f_AddArg(_Calendar.m_Second);
	}
}

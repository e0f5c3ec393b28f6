#pragma once
// Times as text, each form with its one millisecond rule:
//	fg_FormatTime           "2014-03-07 09:05:02.041"  rounded (the system log's file names, "_" for separators)
//	fg_FormatLineStamp      "2014-03-07 09:05:02.041"  cut    (log lines; "09:05:02.041" without the date)
//	fg_FormatFileNameStamp  "2014-03-07_09.05.02.041"  cut    (the log file thread's file names)
// Log lines and the log file thread's file names cut alike: their stamps never read later than their time.
// fg_FormatTime rounds, so a system log's file name may read up to half a millisecond late.
// Elsewhere: the system log's lines
// carry whole seconds (fg_AddDateTimeArgs in their own format), and NMisc::fg_FormatTimeForFileName
// (format_time_for_file_name.h) gives three more decimals. The crash reporter stamps its file names and its
// system log records itself, without the heap (crash/crash_time.cpp, crash/crash_system_log.cpp); its folder
// test names its probe files by a random value and the clock's seconds and nanoseconds (crash_folder.cpp).

#include "vyr/str/str.h"
#include "vyr/time/calendar.h"
#include "vyr/time/time.h"

namespace NVyr::NTime
{
	// Year-month-day hours:minutes:seconds.milliseconds; milliseconds rounded half away from zero and capped at
	// 999. An unset time, or one before year 0, prints the zero date 0-01-01 00:00:00.000.
	[[nodiscard]] NStr::CStr fg_FormatTime(CTime const &_Time);

	// Year-month-day hours:minutes:seconds.milliseconds, or only the time of day; the whole milliseconds that
	// have passed in the second (12:00:00.9996 is 12:00:00.999). An unset time gives the zero date.
	[[nodiscard]] NStr::CStr fg_FormatLineStamp(CTime const &_Time, bool _bWithDate);

	// The longest text fg_WriteLineStamp writes: a signed 64-bit year and "-mm-dd hh:mm:ss.mmm".
	inline constexpr size_t mc_LineStampMaxLength = 20 + 19;
	// fg_FormatLineStamp's text, written to _pOut without the heap (a log line's hot path); returns its length.
	size_t fg_WriteLineStamp(CTime const &_Time, bool _bWithDate, char *_pOut) noexcept;

	// Year-month-day_hours.minutes.seconds.milliseconds, milliseconds cut as in fg_FormatLineStamp.
	[[nodiscard]] NStr::CStr fg_FormatFileNameStamp(CTime const &_Time);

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

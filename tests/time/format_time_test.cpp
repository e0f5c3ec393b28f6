#include "vyr/time/format_time.h"
#include "vyr/time/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace NVyr::NTime;

namespace
{
	// 2014-03-07 09:05:02 as seconds after the epoch.
	constexpr int64_t mc_Sample = CTime::mc_CalendarOrigin + (735663ll * 86400 + 9 * 3600 + 5 * 60 + 2);

	uint64_t fg_FractionOf(double _Seconds)
	{
		return uint64_t(_Seconds * double(CTime::mc_FractionUnit));
	}

	// A calendar date and time of day as a time value; year 0 is a common year here.
	CTime fg_Time(int _Year, unsigned _Month, unsigned _Day, int64_t _SecondOfDay, double _Fraction)
	{
		using namespace std::chrono;
		int64_t Days = (sys_days{year{_Year} / month{_Month} / day{_Day}} - sys_days{year{0} / January / 1}).count();
		if (_Year > 0 || _Month > 2)
			--Days;
		return CTime(CTime::mc_CalendarOrigin + Days * 86400 + _SecondOfDay, fg_FractionOf(_Fraction));
	}

	std::string fg_Replace(std::string _Text, char _From, char _To)
	{
		for (char &Unit : _Text)
			Unit = Unit == _From ? _To : Unit;
		return _Text;
	}
}

TEST(FormatTime, Stamps)
{
	struct CCase
	{
		CTime m_Time;
		char const *m_pExpected;
	};
	CCase const Cases[] = {
		{CTime(mc_Sample, fg_FractionOf(0.041)), "2014-03-07 09:05:02.041"},
		{CTime(mc_Sample, fg_FractionOf(0.0416)), "2014-03-07 09:05:02.042"},
		{CTime(mc_Sample, fg_FractionOf(0.0414)), "2014-03-07 09:05:02.041"},
		{CTime(mc_Sample, 0), "2014-03-07 09:05:02.000"},
		// Rounding never reaches the next second.
		{CTime(mc_Sample, fg_FractionOf(0.9996)), "2014-03-07 09:05:02.999"},
		{CTime(mc_Sample, CTime::mc_FractionUnit - 1), "2014-03-07 09:05:02.999"},
		{CTime(CTime::mc_CalendarOrigin, 0), "0-01-01 00:00:00.000"},
		{CTime(CTime::mc_CalendarOrigin - 1, 0), "0-01-01 00:00:00.000"},
		{CTime::fs_Unset(), "0-01-01 00:00:00.000"},
		{CTime(CTime::mc_FileTimeOrigin, 0), "1601-01-01 00:00:00.000"},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(std::string(fg_FormatTime(Case.m_Time).f_GetStr()), Case.m_pExpected);
}

TEST(FormatTime, SampleIsTheIntendedDate)
{
	CCalendar Calendar = CTime(mc_Sample, 0).f_GetCalendar();
	EXPECT_EQ(Calendar.m_Year, 2014);
	EXPECT_EQ(Calendar.m_Month, 3);
	EXPECT_EQ(Calendar.m_DayOfMonth, 7);
}

// Each form's millisecond rule at the edges of a second: fg_FormatTime rounds and stops at 999, the stamps
// of log lines and log file names cut, alike, and none of them reaches the next second, minute, day or year.
TEST(FormatTime, StampsAtTheEdgesOfASecond)
{
	constexpr int64_t LastSecondOfDay = 86399;
	struct CCase
	{
		CTime m_Time;
		char const *m_pRounded;
		char const *m_pCut;
	};
	CCase const Cases[] = {
		{fg_Time(2014, 3, 7, 32702, 0.0), "2014-03-07 09:05:02.000", "2014-03-07 09:05:02.000"},
		{fg_Time(2014, 3, 7, 32702, 0.0006), "2014-03-07 09:05:02.001", "2014-03-07 09:05:02.000"},
		{fg_Time(2014, 3, 7, 32702, 0.0416), "2014-03-07 09:05:02.042", "2014-03-07 09:05:02.041"},
		{fg_Time(2014, 3, 7, 32702, 0.9986), "2014-03-07 09:05:02.999", "2014-03-07 09:05:02.998"},
		{fg_Time(2014, 3, 7, 32702, 0.9995), "2014-03-07 09:05:02.999", "2014-03-07 09:05:02.999"},
		{fg_Time(2014, 3, 7, 32759, 0.9996), "2014-03-07 09:05:59.999", "2014-03-07 09:05:59.999"},
		{fg_Time(2014, 3, 7, LastSecondOfDay, 0.99999), "2014-03-07 23:59:59.999", "2014-03-07 23:59:59.999"},
		{CTime(fg_Time(2013, 12, 31, LastSecondOfDay, 0.0).m_Seconds, CTime::mc_FractionUnit - 1), "2013-12-31 23:59:59.999",
			"2013-12-31 23:59:59.999"},
		{fg_Time(2014, 1, 1, 0, 0.0), "2014-01-01 00:00:00.000", "2014-01-01 00:00:00.000"},
		// Leap days, of a year divisible by 4 and of one divisible by 400, and the day after one.
		{fg_Time(2016, 2, 29, LastSecondOfDay, 0.9996), "2016-02-29 23:59:59.999", "2016-02-29 23:59:59.999"},
		{fg_Time(2000, 2, 29, 43200, 0.5006), "2000-02-29 12:00:00.501", "2000-02-29 12:00:00.500"},
		{fg_Time(2016, 3, 1, 0, 0.0), "2016-03-01 00:00:00.000", "2016-03-01 00:00:00.000"},
		{fg_Time(1900, 2, 28, LastSecondOfDay, 0.9996), "1900-02-28 23:59:59.999", "1900-02-28 23:59:59.999"},
		{fg_Time(1900, 3, 1, 0, 0.0), "1900-03-01 00:00:00.000", "1900-03-01 00:00:00.000"},
		{fg_Time(0, 12, 31, LastSecondOfDay, 0.9996), "0-12-31 23:59:59.999", "0-12-31 23:59:59.999"},
		{CTime::fs_Unset(), "0-01-01 00:00:00.000", "0-01-01 00:00:00.000"},
		{CTime(CTime::mc_CalendarOrigin - 1, CTime::mc_FractionUnit - 1), "0-01-01 00:00:00.000", "0-01-01 00:00:00.000"},
	};
	for (CCase const &Case : Cases)
	{
		std::string const Cut = Case.m_pCut;
		EXPECT_EQ(std::string(fg_FormatTime(Case.m_Time).f_GetStr()), Case.m_pRounded);
		EXPECT_EQ(std::string(fg_FormatLineStamp(Case.m_Time, true).f_GetStr()), Cut);
		EXPECT_EQ(std::string(fg_FormatLineStamp(Case.m_Time, false).f_GetStr()), Cut.substr(Cut.find(' ') + 1)) << Cut;
		// The file name carries the line's stamp, with separators a file name can hold.
		EXPECT_EQ(std::string(fg_FormatFileNameStamp(Case.m_Time).f_GetStr()), fg_Replace(fg_Replace(Cut, ' ', '_'), ':', '.'));
	}
}

#include "vyr/time/format_time.h"
#include "vyr/time/time.h"

#include <gtest/gtest.h>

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

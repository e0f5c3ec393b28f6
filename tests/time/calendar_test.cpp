/*
 * Checks the conversion of second counts to calendar dates, using the C library's UTC functions as
 * the reference. Dates become Unix seconds through timegm, are shifted to the calendar's own
 * origin and converted, and the fields are compared either with gmtime_r or with literal values.
 * The sweep over the years collects its mismatches and reports them once at the end, while the
 * smaller tests pin single dates, the origins, values that have no date, the largest time and the
 * fraction of a second. The tests share no mutable state, so their order does not matter.
 */
#include "vyr/time/calendar.h"
#include "vyr/time/time.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

using namespace NVyr::NTime;

namespace
{
	// Seconds from the calendar's origin, the start of year 0, to 1970-01-01: first the distance
	// from that origin to 1601, then from 1601 to 1970. Adding it to a Unix time gives the count
	// fg_ToCalendar takes.
	constexpr int64_t mc_UnixEpochInCalendar = CTime::mc_FileTimeOrigin - CTime::mc_CalendarOrigin + NVyr::NPlatform::mc_SecondsFrom1601To1970;

	// Month and day count from 1 here, while tm counts months from 0 and years from 1900. timegm
	// reads the fields as UTC, so the machine's time zone cannot shift the results.
	int64_t fg_UnixOf(int _Year, int _Month, int _Day, int _Hour = 0, int _Minute = 0, int _Second = 0)
	{
		tm Fields{};
		Fields.tm_year = _Year - 1900;
		Fields.tm_mon = _Month - 1;
		Fields.tm_mday = _Day;
		Fields.tm_hour = _Hour;
		Fields.tm_min = _Minute;
		Fields.tm_sec = _Second;
		return int64_t(timegm(&Fields));
	}

	CCalendar fg_CalendarOfUnix(int64_t _Unix)
	{
		return fg_ToCalendar(_Unix + mc_UnixEpochInCalendar, 0);
	}

	// Empty when the calendar agrees with the C library on _Unix, else a description of the difference.
	std::string fg_Compare(int64_t _Unix, bool _bLeapExpected)
	{
		time_t At = time_t(_Unix);
		tm Expected;
		gmtime_r(&At, &Expected);
		CCalendar Got = fg_CalendarOfUnix(_Unix);
		// The calendar counts weekdays from Monday as 0 and tm from Sunday as 0, hence (wday + 6)
		// % 7: Sunday 0 becomes 6, Saturday 6 becomes 5. The day of the year counts from 0 in
		// both. tm has no leap year field, so the caller supplies that expectation.
		if (Got.m_Year == Expected.tm_year + 1900 && Got.m_Month == Expected.tm_mon + 1 && Got.m_DayOfMonth == Expected.tm_mday
			&& Got.m_DayOfYear == Expected.tm_yday && Got.m_DayOfWeek == (Expected.tm_wday + 6) % 7
			&& Got.m_Hour == Expected.tm_hour && Got.m_Minute == Expected.tm_min && Got.m_Second == Expected.tm_sec
			&& Got.m_bLeapYear == _bLeapExpected)
			return {};
		char Text[256];
		std::snprintf(Text, sizeof(Text),
			"unix %lld: expected %04d-%02d-%02d %02d:%02d:%02d yday %d wday %d leap %d, got %lld-%02lld-%02lld %02lld:%02lld:%02lld yday %lld wday %lld leap %d",
			(long long)_Unix, Expected.tm_year + 1900, Expected.tm_mon + 1, Expected.tm_mday, Expected.tm_hour, Expected.tm_min,
			Expected.tm_sec, Expected.tm_yday, (Expected.tm_wday + 6) % 7, int(_bLeapExpected), (long long)Got.m_Year,
			(long long)Got.m_Month, (long long)Got.m_DayOfMonth, (long long)Got.m_Hour, (long long)Got.m_Minute,
			(long long)Got.m_Second, (long long)Got.m_DayOfYear, (long long)Got.m_DayOfWeek, int(Got.m_bLeapYear));
		return Text;
	}
}

// Every year from 1601 to 9999 at its ends, around February's end and at points spread through it, checked
// against the C library's UTC calendar.
TEST(Calendar, AgreesWithGmtimeFrom1601To9999)
{
	constexpr int FirstYear = 1601;
	constexpr int LastYear = 9999;
	std::vector<int64_t> YearStarts;
	// Goes one year past the last, so that 9999 also has an end to subtract from.
	for (int Year = FirstYear; Year <= LastYear + 1; ++Year)
		YearStarts.push_back(fg_UnixOf(Year, 1, 1));

	int64_t Checked = 0;
	int64_t Mismatches = 0;
	std::string First;
	auto fCheck = [&](int64_t _Unix, bool _bLeap) {
		++Checked;
		std::string Difference = fg_Compare(_Unix, _bLeap);
		// Counts each mismatch but keeps only the first text; the increment runs only when there
		// is a difference.
		if (!Difference.empty() && Mismatches++ == 0)
			First = Difference;
	};

	for (int Year = FirstYear; Year <= LastYear; ++Year)
	{
		int64_t Start = YearStarts[Year - FirstYear];
		int64_t End = YearStarts[Year - FirstYear + 1];
		// The leap flag comes from the year's length according to timegm, not from the code under
		// test.
		bool bLeap = End - Start == 366 * 86400;
		for (int64_t Offset : {0ll, 1ll, 3599ll, 86399ll, 86400ll})
			fCheck(Start + Offset, bLeap);
		// The last day, densely enough to cross the region where the year estimate runs ahead.
		for (int64_t Back = 1; Back <= 86400; Back += 1201)
			fCheck(End - Back, bLeap);
		fCheck(End - 1, bLeap);
		// The offsets meet both ends of February's last day: in a leap year 28 February 23:59:59,
		// 29 February 00:00:00 and 23:59:59, then 1 March 00:00:00.
		int64_t March1 = fg_UnixOf(Year, 3, 1);
		for (int64_t Offset : {-86401ll, -86400ll, -1ll, 0ll})
			fCheck(March1 + Offset, bLeap);
	}

	// A stride that drifts through every time of day and day of the week.
	for (int64_t Unix = YearStarts.front(); Unix < YearStarts.back(); Unix += 1000003)
	{
		time_t At = time_t(Unix);
		tm Fields;
		gmtime_r(&At, &Fields);
		int Year = Fields.tm_year + 1900;
		// The loop stops before the start of year 10000, so the index of the following year stays
		// inside YearStarts.
		fCheck(Unix, YearStarts[Year - FirstYear + 1] - YearStarts[Year - FirstYear] == 366 * 86400);
	}

	// Guards against loops that check next to nothing; the sweep makes about 950,000 checks.
	EXPECT_GT(Checked, 100000);
	EXPECT_EQ(Mismatches, 0) << "first: " << First;
}

// 2037 mean years of 365.2425 days end 743998.9725 days after the origin, but 2037 really starts
// at day 743999. The gap of 0.0275 day is 39 min 36 s, so the estimate is a year ahead from
// 23:20:24, the first time tested.
TEST(Calendar, EndOfYearWhereTheEstimateRunsAhead)
{
	// The mean-year estimate already names 2037 here; the date must stay on 2036-12-31.
	for (int64_t Unix : {fg_UnixOf(2036, 12, 31, 23, 20, 24), fg_UnixOf(2036, 12, 31, 23, 59, 59)})
	{
		CCalendar Calendar = fg_CalendarOfUnix(Unix);
		EXPECT_EQ(Calendar.m_Year, 2036);
		EXPECT_EQ(Calendar.m_Month, 12);
		EXPECT_EQ(Calendar.m_DayOfMonth, 31);
		EXPECT_EQ(Calendar.m_DayOfYear, 365);
		EXPECT_GE(Calendar.m_Hour, 0);
		EXPECT_GE(Calendar.m_Minute, 0);
		EXPECT_GE(Calendar.m_Second, 0);
	}
	// The correction must also stop in time: the very next second belongs to 2037.
	EXPECT_EQ(fg_CalendarOfUnix(fg_UnixOf(2037, 1, 1)).m_Year, 2037);
}

TEST(Calendar, KnownDates)
{
	struct CCase
	{
		int64_t m_Unix;
		int64_t m_Year, m_Month, m_Day, m_DayOfYear, m_DayOfWeek;
		bool m_bLeap;
	};
	// 1900 and 2000 show the century rule: 1 March is day 59 in 1900, which has no 29 February,
	// and day 60 in 2000.
	CCase const Cases[] = {
		{fg_UnixOf(1601, 1, 1), 1601, 1, 1, 0, 0, false},
		{fg_UnixOf(2000, 1, 1), 2000, 1, 1, 0, 5, true},
		{fg_UnixOf(1999, 12, 31, 23, 59, 59), 1999, 12, 31, 364, 4, false},
		{fg_UnixOf(2000, 2, 29), 2000, 2, 29, 59, 1, true},
		{fg_UnixOf(2000, 3, 1), 2000, 3, 1, 60, 2, true},
		{fg_UnixOf(1900, 2, 28) + 86400, 1900, 3, 1, 59, 3, false},
		{fg_UnixOf(2024, 1, 1), 2024, 1, 1, 0, 0, true},
	};
	for (CCase const &Case : Cases)
	{
		CCalendar Calendar = fg_CalendarOfUnix(Case.m_Unix);
		EXPECT_EQ(Calendar.m_Year, Case.m_Year) << Case.m_Unix;
		EXPECT_EQ(Calendar.m_Month, Case.m_Month) << Case.m_Unix;
		EXPECT_EQ(Calendar.m_DayOfMonth, Case.m_Day) << Case.m_Unix;
		EXPECT_EQ(Calendar.m_DayOfYear, Case.m_DayOfYear) << Case.m_Unix;
		EXPECT_EQ(Calendar.m_DayOfWeek, Case.m_DayOfWeek) << Case.m_Unix;
		EXPECT_EQ(Calendar.m_bLeapYear, Case.m_bLeap) << Case.m_Unix;
	}
}

TEST(Calendar, OriginsAndValuesWithoutDate)
{
	CCalendar Origin = CTime(CTime::mc_CalendarOrigin, 0).f_GetCalendar();
	EXPECT_EQ(Origin.m_Year, 0);
	EXPECT_EQ(Origin.m_Month, 1);
	EXPECT_EQ(Origin.m_DayOfMonth, 1);
	// The Gregorian rule extended backwards would make year 0 a leap year, as it divides by 400;
	// this calendar does not.
	EXPECT_FALSE(Origin.m_bLeapYear);

	// Year 0 is a common year: year 1 starts 365 days later.
	EXPECT_EQ(CTime(CTime::mc_CalendarOrigin + 365 * 86400, 0).f_GetCalendar().m_Year, 1);
	EXPECT_EQ(CTime(CTime::mc_CalendarOrigin + 365 * 86400 - 1, 0).f_GetCalendar().m_DayOfYear, 364);

	CCalendar FileTimeOrigin = CTime(CTime::mc_FileTimeOrigin, 0).f_GetCalendar();
	EXPECT_EQ(FileTimeOrigin.m_Year, 1601);
	EXPECT_EQ(FileTimeOrigin.m_DayOfWeek, 0);

	// An unset time, the second before the origin and a raw zero must all read as midnight on 1
	// January of year 0, not as negative fields.
	for (CTime Time : {CTime::fs_Unset(), CTime(CTime::mc_CalendarOrigin - 1, 0), CTime(0, 0)})
	{
		CCalendar Calendar = Time.f_GetCalendar();
		EXPECT_EQ(Calendar.m_Year, 0);
		EXPECT_EQ(Calendar.m_Month, 1);
		EXPECT_EQ(Calendar.m_DayOfMonth, 1);
		EXPECT_EQ(Calendar.m_DayOfYear, 0);
		EXPECT_EQ(Calendar.m_Hour, 0);
		EXPECT_EQ(Calendar.m_FractionOfSecond, 0.0);
	}
}

TEST(Calendar, LargestTimeHasADate)
{
	CCalendar Calendar = CTime(INT64_MAX, CTime::mc_FractionUnit - 1).f_GetCalendar();
	// INT64_MAX seconds are about 292 billion years; the lower bound leaves room for the origin's
	// offset yet fails if the year is cut to 32 bits.
	EXPECT_GT(Calendar.m_Year, 200000000000ll);
	EXPECT_GE(Calendar.m_Month, 1);
	EXPECT_LE(Calendar.m_Month, 12);
	EXPECT_GE(Calendar.m_DayOfWeek, 0);
	EXPECT_LE(Calendar.m_DayOfWeek, 6);
	EXPECT_GE(Calendar.m_Second, 0);
}

TEST(Calendar, FractionOfSecondStaysBelowOne)
{
	// The largest fraction must not round up to 1.0 when it becomes a double, as that would name
	// the next second.
	CCalendar Calendar = fg_ToCalendar(0, CTime::mc_FractionUnit - 1);
	EXPECT_LT(Calendar.m_FractionOfSecond, 1.0);
	EXPECT_GT(Calendar.m_FractionOfSecond, 0.999999);
	EXPECT_DOUBLE_EQ(fg_ToCalendar(0, CTime::mc_FractionUnit / 4).m_FractionOfSecond, 0.25);
}

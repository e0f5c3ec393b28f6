#include "stress_tester/log_line.h"
#include "stress_tester/random_deadline.h"
#include "stress_tester/settings.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>

using namespace NVyr;
using namespace NVyr::NStressTester;

TEST(StressTesterSettings, SettingsNameFromArguments)
{
	struct CCase
	{
		std::initializer_list<char const *> m_Arguments;
		char const *m_pName;
	};
	CCase const Cases[] = {
		{{"/opt/tester/QVZStressTester", "-Service", "Load1"}, "Load1"},
		{{"/opt/tester/QVZStressTester", "-RunAsProgram"}, "QVZStressTestSettings"},
		{{"/opt/tester/QVZStressTester"}, "QVZStressTestSettings"},
		{{"/opt/tester/QVZStressTester", "First", "-RunAsProgram", "Second", "-KeepRunning"}, "Second"},
		{{"/opt/tester/QVZStressTester", "-RunAsProgram", ""}, ""},
		// The program's own path never names the settings.
		{{"Program"}, "QVZStressTestSettings"},
	};
	for (CCase const &Case : Cases)
	{
		NContainer::TCVector<NStr::CMStr> Arguments;
		for (char const *pArgument : Case.m_Arguments)
			Arguments.f_InsertLast(NStr::CMStr(pArgument, nullptr));
		EXPECT_STREQ(fg_SettingsNameFromArguments(Arguments, NStr::CStr(gc_DefaultSettingsName)).f_GetStr(), Case.m_pName);
	}
}

TEST(StressTesterSettings, LogLine)
{
	// 2026-12-14 21:07:05 and 0.25 s.
	NTime::CTime Time(NTime::CTime::mc_CalendarOrigin, 0);
	int64_t const Days = 740328; // 0000-01-01 to 2026-12-14, year 0 a common year
	Time.m_Seconds += Days * 86400 + 21 * 3600 + 7 * 60 + 5;
	Time.m_Fraction = NTime::CTime::mc_FractionUnit / 4;
	NTime::CCalendar Calendar = Time.f_GetCalendar();
	ASSERT_EQ(Calendar.m_Year, 2026);
	ASSERT_EQ(Calendar.m_Month, 12);
	ASSERT_EQ(Calendar.m_DayOfMonth, 14);

	NStr::CStr Text("Client SDK_TestUser_0007 connected");
	EXPECT_STREQ(fg_FormatLogLine(Time, Text, false).f_GetStr(), "21:07:05.250: Client SDK_TestUser_0007 connected\r\n");
	EXPECT_STREQ(fg_FormatLogLine(Time, Text, true).f_GetStr(), "2026-12-14 21:07:05.250: Client SDK_TestUser_0007 connected\r\n");
	EXPECT_STREQ(fg_FormatLogLine(NTime::CTime::fs_Unset(), NStr::CStr("x"), true).f_GetStr(), "0-01-01 00:00:00.000: x\r\n");
}

TEST(StressTesterSettings, RandomSecondsStayInTheirBounds)
{
	NMisc::CAutoRandom Random(1, 2, 3);
	struct CCase
	{
		int32_t m_Min;
		int32_t m_Max;
		uint32_t m_Low;
		uint32_t m_High; // inclusive
	};
	CCase const Cases[] = {
		{5, 5, 5, 5},
		{10, 60, 10, 59},
		{0, 1, 0, 0},
		// A minimum of -1 taken as unsigned is not below the maximum: no draw.
		{-1, 60, 4294967295u, 4294967295u},
		{60, 10, 60, 60},
	};
	for (CCase const &Case : Cases)
	{
		std::set<uint32_t> Seen;
		for (int iDraw = 0; iDraw < 2000; ++iDraw)
		{
			uint32_t Seconds = fg_RandomSeconds(Random, Case.m_Min, Case.m_Max);
			EXPECT_GE(Seconds, Case.m_Low);
			EXPECT_LE(Seconds, Case.m_High);
			Seen.insert(Seconds);
		}
		// Every whole second of the range comes up.
		EXPECT_EQ(Seen.size(), size_t(Case.m_High - Case.m_Low + 1)) << Case.m_Min << " " << Case.m_Max;
	}
}

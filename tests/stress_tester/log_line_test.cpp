// The stress tester's log lines: their text, and their stamp against the name of the log file they go to.

#include "stress_tester/log_line.h"
#include "tests/common/fake_clock.h"
#include "tests/common/temp_folder.h"
#include "vyr/log/log_file_thread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace NVyr;
using namespace NVyr::NStressTester;

namespace
{
	std::string fg_Line(NTime::CTime const &_Time, std::string_view _Text, bool _bWithDate, std::string_view _More = {})
	{
		std::string Line(mc_LogLineFrame + _Text.size() + _More.size(), '\0');
		Line.resize(fg_WriteLogLine(_Time, _Text, _More, _bWithDate, Line.data()));
		return Line;
	}
}

TEST(StressTesterLogLine, Texts)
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

	EXPECT_EQ(fg_Line(Time, "Client SDK_TestUser_0007 connected", false), "21:07:05.250: Client SDK_TestUser_0007 connected\r\n");
	EXPECT_EQ(fg_Line(Time, "Client SDK_TestUser_0007", true, " connected"), "2026-12-14 21:07:05.250: Client SDK_TestUser_0007 connected\r\n");
	EXPECT_EQ(fg_Line(Time, "", false), "21:07:05.250: \r\n");
	EXPECT_EQ(fg_Line(NTime::CTime::fs_Unset(), "x", true), "0-01-01 00:00:00.000: x\r\n");

	// Milliseconds are cut, never rounded up into a stamp earlier than the line before.
	struct CCase
	{
		double m_Fraction;
		char const *m_pLine;
	};
	CCase const Cases[] = {
		{0.0, "21:07:05.000: x\r\n"},
		{0.0004, "21:07:05.000: x\r\n"},
		{0.0015, "21:07:05.001: x\r\n"},
		{0.9994, "21:07:05.999: x\r\n"},
		{0.9995, "21:07:05.999: x\r\n"},
		{0.99999999, "21:07:05.999: x\r\n"},
	};
	for (CCase const &Case : Cases)
	{
		Time.m_Fraction = uint64_t(Case.m_Fraction * double(NTime::CTime::mc_FractionUnit));
		EXPECT_EQ(fg_Line(Time, "x", false), Case.m_pLine) << Case.m_Fraction;
	}
	Time.m_Fraction = NTime::CTime::mc_FractionUnit - 1;
	EXPECT_EQ(fg_Line(Time, "x", true), "2026-12-14 21:07:05.999: x\r\n");
}

// From one time the tester's line and the log file's name carry the same stamp, also where rounding and cutting
// the milliseconds would differ.
TEST(StressTesterLogLine, TheLineAndTheLogFileNameCarryOneStamp)
{
	// 2014-03-07 09:05:02 and the last second of 2013, 2016-02-29 23:59:59.
	constexpr int64_t Sample = NTime::CTime::mc_CalendarOrigin + (735663ll * 86400 + 9 * 3600 + 5 * 60 + 2);
	constexpr int64_t YearEnd = NTime::CTime::mc_CalendarOrigin + (735597ll * 86400 + 86399);
	constexpr int64_t LeapDayEnd = NTime::CTime::mc_CalendarOrigin + (736387ll * 86400 + 86399);
	auto fFraction = [](double _Seconds) { return uint64_t(_Seconds * double(NTime::CTime::mc_FractionUnit)); };
	struct CCase
	{
		NTime::CTime m_Time;
		char const *m_pStamp;
	};
	CCase const Cases[] = {
		{NTime::CTime(Sample, 0), "2014-03-07 09:05:02.000"},
		{NTime::CTime(Sample, fFraction(0.0416)), "2014-03-07 09:05:02.041"},
		{NTime::CTime(Sample, fFraction(0.9986)), "2014-03-07 09:05:02.998"},
		{NTime::CTime(YearEnd, NTime::CTime::mc_FractionUnit - 1), "2013-12-31 23:59:59.999"},
		{NTime::CTime(LeapDayEnd, fFraction(0.9996)), "2016-02-29 23:59:59.999"},
	};
	for (CCase const &Case : Cases)
	{
		NVyrTest::CFakeClock Clock;
		Clock.m_Base = Case.m_Time;
		Clock.m_LocalOffsetSeconds = 0; // names carry local time, lines UTC: one time for both here
		NVyrTest::CTempFolder Folder;
		{
			TCTimerContext<NVyrTest::CFakeClock> Timers{Clock};
			NLog::TCLogFileThread<NVyrTest::CFakeClock> Log(Clock, Timers);
			Log.f_Open(NStr::CStr(Folder.f_Path().c_str(), NStr::EStrEncoding_Utf), NTime::CTime(604800, 0), NStr::CStr());
			Log.f_Write("x\r\n", 3); // a file with no line goes at the close
		}
		std::vector<std::string> Names;
		for (auto const &Entry : std::filesystem::directory_iterator(Folder.f_Path()))
			Names.push_back(Entry.path().filename().string());

		std::string Name = Case.m_pStamp;
		for (char &Unit : Name)
			Unit = Unit == ' ' ? '_' : Unit == ':' ? '.'
												   : Unit;
		EXPECT_EQ(Names, std::vector<std::string>{Name + ".log"});
		EXPECT_EQ(fg_Line(Case.m_Time, "x", true), std::string(Case.m_pStamp) + ": x\r\n");
	}
}


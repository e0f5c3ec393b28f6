#include "tests/common/child_process.h"
#include "tests/common/fake_clock_source.h"
#include "vyr/time/clock.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

using namespace NVyr::NTime;
using NVyrTest::CFakeReadings;
using NVyrTest::CFakeSource;

namespace
{
	using CTestClock = TCClock<CFakeSource>;

	double fg_SecondsBetween(CTime _From, CTime _To)
	{
		return double(_To.m_Seconds - _From.m_Seconds)
			+ (double(_To.m_Fraction) - double(_From.m_Fraction)) / double(CTime::mc_FractionUnit);
	}

	CTime fg_Now(CTestClock &_Clock)
	{
		CTime Time;
		_Clock.f_GetTime(Time);
		return Time;
	}

	// A clock over scripted readings at 10 MHz, initialised at the readings' start.
	class ClockTest : public ::testing::Test
	{
	protected:
		static constexpr int64_t mc_Frequency = 10000000;

		ClockTest()
			: m_Clock(&m_Readings)
		{
			m_Readings.m_CounterStepPerRead = 0;
			m_Start = m_Readings.f_SystemTime();
			m_Clock.f_Init();
		}

		// Puts the clock into millisecond mode by letting the counter step back.
		void fp_FallBack()
		{
			m_Readings.m_Counter -= mc_Frequency;
			(void)fg_Now(m_Clock);
			ASSERT_EQ(m_Clock.f_GetFrequency(), 1000);
		}

		CFakeReadings m_Readings{mc_Frequency};
		CTestClock m_Clock;
		CTime m_Start;
	};
}

TEST_F(ClockTest, FollowsTheCounterFromTheSystemTimeAtInit)
{
	EXPECT_TRUE(m_Clock.f_IsInitialised());
	EXPECT_EQ(m_Clock.f_GetFrequency(), mc_Frequency);
	EXPECT_EQ(m_Clock.f_GetLocalOffset(), CTime(3600, 0));
	EXPECT_EQ(fg_Now(m_Clock), m_Start);
	m_Readings.m_Counter += mc_Frequency / 4;
	EXPECT_NEAR(fg_SecondsBetween(m_Start, fg_Now(m_Clock)), 0.25, 1e-9);
}

namespace
{
	// A clock over readings that move only when the test moves them, initialised at their start.
	struct CStillClock
	{
		explicit CStillClock(int64_t _Frequency)
			: m_Readings(_Frequency)
			, m_Clock(&m_Readings)
		{
			m_Readings.m_CounterStepPerRead = 0;
			m_Clock.f_Init();
			m_BaseCounter = m_Readings.m_Counter.load();
			m_Start = m_Readings.f_SystemTime();
		}
		// The time _Delta ticks after the base, read without a drift check.
		CTime f_TimeAfter(int64_t _Delta)
		{
			m_Readings.m_Counter = m_BaseCounter + _Delta;
			CTime Time;
			m_Clock.f_GetTime(Time, true);
			return Time;
		}

		CFakeReadings m_Readings;
		CTestClock m_Clock;
		int64_t m_BaseCounter = 0;
		CTime m_Start;
	};
}

TEST(ClockNanoseconds, CounterTicksBecomeTheExactFractionToOneUnit)
{
	// The platform counter's nanoseconds after the base, within its first second and across whole seconds: the
	// fraction is ticks * unit / 10^9 rounded down, or one unit below it.
	constexpr int64_t c_Frequency = 1000000000;
	CStillClock Clock(c_Frequency);
	int64_t const Deltas[] = {0, 1, 3, 999999999, 1000000000, 1000000001, 123456789, 2 * c_Frequency + 987654321, 3600 * c_Frequency + 999999999};
	for (int64_t Delta : Deltas)
	{
		CTime Time = Clock.f_TimeAfter(Delta);
		int64_t Seconds = Delta / c_Frequency;
		int64_t Ticks = Delta % c_Frequency;
		uint64_t Exact = uint64_t(((unsigned __int128)uint64_t(Ticks) * CTime::mc_FractionUnit) / uint64_t(c_Frequency));
		CTime Expected = Clock.m_Start;
		Expected += CTime(Seconds, Exact);
		EXPECT_EQ(Time.m_Seconds, Expected.m_Seconds) << Delta;
		EXPECT_LE(Time.m_Fraction, Expected.m_Fraction) << Delta;
		EXPECT_GE(Time.m_Fraction + 1, Expected.m_Fraction) << Delta;
	}
}

// A time-stamp-like counter of some 2.6 GHz: within a second of the base and across many seconds, the time is
// the exact one rounded down, or below it by at most two units plus one per whole second.
TEST(ClockFastCounter, CounterTicksBecomeTheFractionWithinAUnitPerSecond)
{
	constexpr int64_t c_Frequency = 2599999937;
	CStillClock Clock(c_Frequency);
	ASSERT_EQ(Clock.m_Clock.f_GetFrequency(), c_Frequency);
	CTime const Start = Clock.m_Start;
	int64_t const Deltas[] = {0, 1, 3, 1000, 123456789, c_Frequency / 2, c_Frequency - 1, c_Frequency, c_Frequency + 1, 2 * c_Frequency + 987654321,
		3600 * c_Frequency + c_Frequency - 1};
	for (int64_t Delta : Deltas)
	{
		CTime Time = Clock.f_TimeAfter(Delta);
		__int128 const Units = __int128(Time.m_Seconds - Start.m_Seconds) * CTime::mc_FractionUnit + __int128(Time.m_Fraction) - __int128(Start.m_Fraction);
		int64_t const Below = int64_t(__int128(Delta) * CTime::mc_FractionUnit / c_Frequency - Units);
		EXPECT_GE(Below, 0) << Delta;
		EXPECT_LE(Below, 2 + Delta / c_Frequency) << Delta;
	}
}

// A measured counter's rate found different at a drift check: the time goes on from where it was, at the
// new rate, while the frequency the timers count by stays (a change would start their periods again).
TEST(ClockFastCounter, ANewlyMeasuredRateChangesThePaceNotTheTime)
{
	constexpr int64_t c_Frequency = 2600000000;
	for (int64_t NewFrequency : {c_Frequency + c_Frequency / 1000, c_Frequency - c_Frequency / 1000, c_Frequency + 1})
	{
		CFakeReadings Readings(c_Frequency);
		CTestClock Clock(&Readings);
		Readings.m_CounterStepPerRead = 0;
		CTime const Start = Readings.f_SystemTime();
		EXPECT_EQ(fg_Now(Clock), Start);

		Readings.m_Counter += c_Frequency;
		Readings.f_SetSystemTime(Start + CTime(1, 0));
		Readings.m_Frequency = NewFrequency;
		CTime const AtCheck = fg_Now(Clock);
		EXPECT_NEAR(fg_SecondsBetween(Start, AtCheck), 1.0, 1e-9) << NewFrequency;
		EXPECT_GE(fg_Now(Clock), AtCheck) << NewFrequency;
		// The counter's frequency as the timers know it stays.
		EXPECT_EQ(Clock.f_GetFrequency(), c_Frequency);

		Readings.m_Counter += NewFrequency / 2;
		Readings.f_SetSystemTime(Start + CFakeReadings::fg_Span(1.5));
		EXPECT_NEAR(fg_SecondsBetween(Start, fg_Now(Clock)), 1.5, 1e-9) << NewFrequency;
		// Whole seconds later, at the drift checks of the new rate.
		for (int i = 2; i <= 4; ++i)
		{
			Readings.m_Counter += NewFrequency;
			Readings.f_SetSystemTime(Start + CFakeReadings::fg_Span(i + 0.5));
			EXPECT_NEAR(fg_SecondsBetween(Start, fg_Now(Clock)), i + 0.5, 1e-9) << NewFrequency;
		}
	}
}

// The system time runs away from the clock by _Ahead seconds during one second; the drift check at that second
// sets a slew rate, which shows as extra time gained over the next half second.
TEST_F(ClockTest, SlewsTowardsTheSystemTime)
{
	struct CCase
	{
		double m_Ahead;
		double m_ExtraAfterHalfSecond; // = -0.5 s x rate
	};
	CCase const Cases[] = {
		{30.0, 0.25}, // rate -0.5 (30 / 10 = 3, clamped)
		{0.5, 0.025}, // rate -0.05
		{0.05, 0.0}, // within 0.1 s: no correction
		{-30.0, -0.25}, // clock ahead: rate +0.5
		{-0.5, -0.025},
		{59.0, 0.25}, // still a slew, not a jump
	};
	for (CCase const &Case : Cases)
	{
		CFakeReadings Readings(mc_Frequency);
		CTestClock Clock(&Readings);
		Readings.m_CounterStepPerRead = 0;
		CTime Start = Readings.f_SystemTime();
		EXPECT_EQ(fg_Now(Clock), Start);

		Readings.f_Advance(1.0);
		Readings.f_SetSystemTime(Readings.f_SystemTime() + CFakeReadings::fg_Span(Case.m_Ahead));
		// The check itself returns the clock's own time.
		EXPECT_NEAR(fg_SecondsBetween(Start, fg_Now(Clock)), 1.0, 1e-6) << Case.m_Ahead;

		Readings.m_Counter += mc_Frequency / 2;
		// The slew shows in the first reading after the check, and a second reading at once keeps it.
		EXPECT_NEAR(fg_SecondsBetween(Start, fg_Now(Clock)), 1.5 + Case.m_ExtraAfterHalfSecond, 1e-6) << Case.m_Ahead;
		EXPECT_NEAR(fg_SecondsBetween(Start, fg_Now(Clock)), 1.5 + Case.m_ExtraAfterHalfSecond, 1e-6) << Case.m_Ahead;
	}
}

TEST_F(ClockTest, SlewIsRecomputedFromTheRemainingGap)
{
	m_Readings.f_Advance(1.0);
	m_Readings.f_SetSystemTime(m_Readings.f_SystemTime() + CFakeReadings::fg_Span(0.5));
	(void)fg_Now(m_Clock);
	// Over the next second, read often, the clock gains 5 % of it (rate -0.05).
	for (int i = 0; i < 10; ++i)
	{
		m_Readings.f_Advance(0.1);
		(void)fg_Now(m_Clock);
	}
	// Ten slewed steps up to and including the check at 2 s closed 0.05 s of the gap.
	CTime Time = fg_Now(m_Clock);
	EXPECT_NEAR(fg_SecondsBetween(Time, m_Readings.f_SystemTime()), 0.45, 1e-6);
	// That check found 0.45 s left: the rate falls to -0.045.
	m_Readings.f_Advance(0.5);
	(void)fg_Now(m_Clock);
	EXPECT_NEAR(fg_SecondsBetween(fg_Now(m_Clock), m_Readings.f_SystemTime()), 0.45 - 0.5 * 0.045, 1e-6);
}

// Slowing down towards a system time 5 s behind: a quiet spell must not show in full and then be taken back.
TEST_F(ClockTest, NeverRunsBackwardsWhileSlewing)
{
	m_Readings.f_Advance(1.0);
	m_Readings.f_SetSystemTime(m_Readings.f_SystemTime() + CTime(-5, 0));
	CTime Previous = fg_Now(m_Clock); // the check: rate +0.5
	for (double Quiet : {0.9, 0.001, 0.001, 0.3, 0.0, 0.05})
	{
		m_Readings.m_Counter += std::llround(Quiet * double(mc_Frequency));
		CTime Time = fg_Now(m_Clock);
		EXPECT_GE(fg_SecondsBetween(Previous, Time), 0.0) << Quiet;
		EXPECT_NEAR(fg_SecondsBetween(Previous, Time), Quiet * 0.5, 1e-6) << Quiet;
		Previous = Time;
	}
}

// Several readers over one slewing clock: each one's readings rise, whoever applies the slew steps.
TEST(ClockConcurrency, SlewedReadingsNeverFallBack)
{
	constexpr int64_t Frequency = 1000000;
	CFakeReadings Readings(Frequency);
	TCClock<CFakeSource> Clock(&Readings);
	Readings.m_CounterStepPerRead = 0;
	(void)fg_Now(Clock);
	Readings.f_Advance(1.0);
	Readings.f_SetSystemTime(Readings.f_SystemTime() + CTime(-30, 0));
	(void)fg_Now(Clock);
	Readings.m_CounterStepPerRead = 400; // every read moves the counter, past a drift check every 2,500 reads

	std::atomic<int64_t> Backwards{0};
	std::vector<std::thread> Readers;
	for (int i = 0; i < 4; ++i)
	{
		Readers.emplace_back([&] {
			CTime Previous = fg_Now(Clock);
			for (int j = 0; j < 20000; ++j)
			{
				CTime Time = fg_Now(Clock);
				if (Time < Previous)
					++Backwards;
				Previous = Time;
			}
		});
	}
	for (std::thread &Reader : Readers)
		Reader.join();
	EXPECT_EQ(Backwards, 0);
}

TEST_F(ClockTest, JumpsToTheSystemTimeBeyondSixtySeconds)
{
	for (double Jump : {120.0, -120.0})
	{
		m_Readings.f_Advance(1.0);
		m_Readings.f_SetSystemTime(m_Readings.f_SystemTime() + CFakeReadings::fg_Span(Jump));
		EXPECT_EQ(fg_Now(m_Clock), m_Readings.f_SystemTime()) << Jump;
		m_Readings.f_Advance(0.5);
		EXPECT_EQ(fg_Now(m_Clock), m_Readings.f_SystemTime()) << Jump;
		EXPECT_EQ(m_Clock.f_GetFrequency(), mc_Frequency);
	}
}

// Setting the system time back to before the clock's base must not look like a counter running backwards.
TEST_F(ClockTest, SystemTimeSetBackBeforeTheBaseKeepsTheCounter)
{
	m_Readings.f_Advance(10.0);
	m_Readings.f_SetSystemTime(m_Start + CTime(-130, 0));
	EXPECT_EQ(fg_Now(m_Clock), m_Start + CTime(-130, 0));

	for (int i = 1; i <= 3; ++i)
	{
		m_Readings.f_Advance(1.0);
		EXPECT_EQ(fg_Now(m_Clock), m_Start + CTime(-130 + i, 0));
	}
	EXPECT_EQ(m_Clock.f_GetFrequency(), mc_Frequency);
	EXPECT_EQ(m_Readings.m_ResolutionRequests, 0);
}

TEST_F(ClockTest, CounterRunningBackwardsFallsBackToMilliseconds)
{
	m_Readings.f_Advance(5.0);
	(void)fg_Now(m_Clock);
	m_Readings.m_Milliseconds = 7000;
	m_Readings.m_Counter -= 6 * mc_Frequency;
	m_Readings.f_SetSystemTime(m_Start + CTime(6, 0));

	// Re-based on the system time.
	EXPECT_EQ(fg_Now(m_Clock), m_Start + CTime(6, 0));
	EXPECT_EQ(m_Clock.f_GetFrequency(), 1000);
	EXPECT_EQ(m_Clock.f_GetCounter(), 0);

	m_Readings.m_Milliseconds = 7250;
	EXPECT_EQ(m_Clock.f_GetCounter(), 250);
	EXPECT_NEAR(fg_SecondsBetween(m_Start, fg_Now(m_Clock)), 6.25, 1e-9);

	// For good: the platform counter is no longer read.
	m_Readings.m_Counter += 100 * mc_Frequency;
	EXPECT_NEAR(fg_SecondsBetween(m_Start, fg_Now(m_Clock)), 6.25, 1e-9);
	EXPECT_EQ(m_Readings.m_ResolutionRequests, 1);
}

// A counter whose readings on one processor may trail those another thread took on another by a bound the source
// states: a reading behind the base within that bound waits for the counter to pass it; beyond, it ran backwards.
TEST(ClockTrailingCounter, IsWaitedForWithinItsBoundAndFallsBackBeyond)
{
	struct CCase
	{
		int64_t m_Trail;
		int64_t m_Back;
		bool m_bFallsBack;
	};
	// Each reading moves the counter on by one: the first reading behind the base is m_Back behind, the second one
	// less.
	CCase const Cases[] = {{100, 1, false}, {100, 50, false}, {100, 101, false}, {100, 102, true}, {0, 2, true}, {100, 5000000, true}};
	// And a counter that stands still behind the base, within the trail, is not waited for without end.
	{
		CFakeReadings Readings(10000000);
		CTestClock Clock(&Readings);
		Readings.m_CounterStepPerRead = 0;
		Readings.m_CounterTrail = 100;
		Clock.f_Init();
		Readings.m_Counter -= 10;
		(void)fg_Now(Clock);
		EXPECT_EQ(Clock.f_GetFrequency(), 1000);
	}
	for (CCase const &Case : Cases)
	{
		CFakeReadings Readings(10000000);
		CTestClock Clock(&Readings);
		Readings.m_CounterStepPerRead = 0;
		Readings.m_CounterTrail = Case.m_Trail;
		CTime const Start = Readings.f_SystemTime();
		Clock.f_Init();
		Readings.m_Counter -= Case.m_Back;
		Readings.m_CounterStepPerRead = 1;
		CTime const Time = fg_Now(Clock);
		EXPECT_EQ(Clock.f_GetFrequency(), Case.m_bFallsBack ? 1000 : 10000000) << Case.m_Trail << " / " << Case.m_Back;
		EXPECT_GE(Time, Start) << Case.m_Trail << " / " << Case.m_Back;
		if (!Case.m_bFallsBack)
		{
			EXPECT_GE(Readings.m_Counter.load(), 1000000 + 1) << "read again until past the base";
		}
	}
}

TEST_F(ClockTest, MillisecondCountRisesAcrossItsWrap)
{
	m_Readings.m_Milliseconds = 0xFFFFFFF0u;
	fp_FallBack();
	int64_t Before = m_Clock.f_GetCounter();
	CTime TimeBefore = fg_Now(m_Clock);
	m_Readings.m_Milliseconds = 0x10u;
	EXPECT_EQ(m_Clock.f_GetCounter(), Before + 32);
	EXPECT_NEAR(fg_SecondsBetween(TimeBefore, fg_Now(m_Clock)), 0.032, 1e-9);
}

TEST_F(ClockTest, RefreshesTheZoneOffsetAfterAMinute)
{
	m_Readings.m_ZoneSeconds = 7200;
	for (int i = 0; i < 59; ++i)
	{
		m_Readings.f_Advance(1.0);
		(void)fg_Now(m_Clock);
	}
	EXPECT_EQ(m_Clock.f_GetLocalOffset(), CTime(3600, 0));
	m_Readings.f_Advance(1.5);
	(void)fg_Now(m_Clock);
	EXPECT_EQ(m_Clock.f_GetLocalOffset(), CTime(7200, 0));
}

TEST_F(ClockTest, ReadsTheSystemTimeAtMostOncePerSecond)
{
	int Reads = m_Readings.m_SystemTimeReads;
	for (int i = 0; i < 100; ++i)
	{
		m_Readings.f_Advance(0.05);
		(void)fg_Now(m_Clock);
	}
	EXPECT_LE(m_Readings.m_SystemTimeReads - Reads, 5);
}

namespace
{
	class CScaledClock : public CTestClock
	{
	public:
		using CTestClock::CTestClock;
		using CTestClock::fp_SetTimeScale;
	};
}

TEST(ClockTimeScale, ScalesTheCounter)
{
	CFakeReadings Readings(1000);
	CScaledClock Clock(&Readings);
	Readings.m_CounterStepPerRead = 0;
	EXPECT_EQ(Clock.f_GetTimeScale(), 1.0);
	Clock.fp_SetTimeScale(2.5);
	int64_t Start = Clock.f_GetCounter();
	EXPECT_EQ(Start, Readings.m_Counter.load());
	Readings.m_Counter += 3;
	EXPECT_EQ(Clock.f_GetCounter(), Start + 7); // 7.5, the half kept as carry
	Readings.m_Counter += 1;
	EXPECT_EQ(Clock.f_GetCounter(), Start + 10);
}

// Readers racing with re-bases: every time read must belong to one whole base, never to parts of two. The
// writer moves the counter, flips the system time between two values 1000 s apart and synchronizes; the
// readers only read.
TEST(ClockConcurrency, ReadersNeverSeeATornBase)
{
	constexpr int64_t Frequency = 1024;
	constexpr int64_t World = 1000;
	CFakeReadings Readings(Frequency);
	TCClock<CFakeSource> Clock(&Readings);
	Readings.m_CounterStepPerRead = 0;
	int64_t const StartCounter = Readings.m_Counter;
	CTime const Start = Readings.f_SystemTime();
	(void)fg_Now(Clock);

	std::atomic<bool> bDone{false};
	std::atomic<int64_t> Bad{0};
	std::atomic<int64_t> Reads{0};
	std::vector<std::thread> Readers;
	for (int i = 0; i < 3; ++i)
	{
		Readers.emplace_back([&] {
			while (!bDone)
			{
				int64_t Before = Readings.m_Counter;
				CTime Time;
				Clock.f_GetTime(Time, true);
				int64_t After = Readings.m_Counter;
				double Offset = fg_SecondsBetween(Start, Time);
				bool bFits = false;
				for (int64_t Candidate : {int64_t(0), World})
				{
					double Low = double(Candidate) + double(Before - StartCounter) / Frequency - 0.002;
					double High = double(Candidate) + double(After - StartCounter) / Frequency + 0.002;
					bFits = bFits || (Offset >= Low && Offset <= High);
				}
				if (!bFits)
					++Bad;
				++Reads;
			}
		});
	}
	int64_t WorldOffset = 0;
	for (int Step = 1; Step <= 30000; ++Step)
	{
		int64_t Ticks = ++Readings.m_Counter - StartCounter;
		if (Step % 1500 == 0)
			WorldOffset = WorldOffset == 0 ? World : 0;
		Readings.f_SetSystemTime(Start + CTime(WorldOffset + Ticks / Frequency, uint64_t(double(Ticks % Frequency) / double(Frequency) * double(CTime::mc_FractionUnit))));
		(void)fg_Now(Clock);
	}
	bDone = true;
	for (std::thread &Reader : Readers)
		Reader.join();
	EXPECT_EQ(Bad, 0) << "of " << Reads.load();
	EXPECT_EQ(Clock.f_GetFrequency(), Frequency);
}

TEST(SystemClock, CurrentTimeAndCounter)
{
	CClock &Clock = fg_GetSystemClock();
	CTime Time = fg_GetTime();
	CTime System = fg_GetSystemTime();
	EXPECT_LT(std::fabs(fg_SecondsBetween(Time, System)), 1.0);
	if (Clock.f_GetSource().f_UsesTimeStampCounter())
		EXPECT_TRUE(NVyr::NPlatform::fg_TimeStampCounterIsTrusted());
	else
		EXPECT_EQ(Clock.f_GetFrequency(), NVyr::NPlatform::fg_MonotonicCounterFrequency());
	EXPECT_GT(Clock.f_GetCycleRate(), 0.0);

	int64_t Previous = Clock.f_GetCounter();
	for (int i = 0; i < 1000; ++i)
	{
		int64_t Counter = Clock.f_GetCounter();
		EXPECT_GE(Counter, Previous);
		Previous = Counter;
	}

	CTime Local = fg_GetLocalTime();
	EXPECT_LT(std::fabs(fg_SecondsBetween(Time + Clock.f_GetLocalOffset(), Local)), 1.0);
}

namespace
{
	// A clock over each of the platform's counters: the time-stamp counter where this machine's can be trusted,
	// and the monotonic clock it falls back to.
	class SystemClockCounter : public ::testing::TestWithParam<EClockCounter>
	{
	protected:
		void SetUp() override
		{
			if (GetParam() == EClockCounter_Automatic && !NVyr::NPlatform::fg_TimeStampCounterIsTrusted())
				GTEST_SKIP() << "the time-stamp counter is not trusted here";
			if (GetParam() == EClockCounter_Anchored && !NVyr::NPlatform::fg_TimeStampCounterAnchors())
				GTEST_SKIP() << "the time-stamp counter cannot serve on anchors here";
		}
	};

	// The clock's time read between two readings of the system time, as seconds from _Origin.
	struct CBracket
	{
		double m_Before;
		double m_Time;
		double m_After;
	};
	CBracket fg_Bracket(CClock &_Clock, CTime _Origin)
	{
		CBracket Bracket;
		Bracket.m_Before = fg_SecondsBetween(_Origin, fg_GetSystemTime());
		CTime Time;
		_Clock.f_GetTime(Time);
		Bracket.m_Time = fg_SecondsBetween(_Origin, Time);
		Bracket.m_After = fg_SecondsBetween(_Origin, fg_GetSystemTime());
		return Bracket;
	}
}

// Over a second and more of readings, across a drift check: every reading lies between the system times read
// around it (the clock's start a little off, and its rate off by at most 0.1 %), and none goes back.
TEST_P(SystemClockCounter, FollowsTheSystemTimeAcrossADriftCheck)
{
	CClock Clock(GetParam());
	EXPECT_EQ(Clock.f_GetSource().f_UsesTimeStampCounter(), GetParam() == EClockCounter_Automatic);
	EXPECT_EQ(Clock.f_GetSource().f_UsesAnchoredCounter(), GetParam() == EClockCounter_Anchored);
	CTime const Origin = fg_GetTime();
	CBracket const First = fg_Bracket(Clock, Origin);
	if (GetParam() != EClockCounter_Automatic)
		EXPECT_EQ(Clock.f_GetFrequency(), NVyr::NPlatform::fg_MonotonicCounterFrequency());
	else
		EXPECT_GT(Clock.f_GetFrequency(), 0);
	double Previous = First.m_Time;
	for (;;)
	{
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		CBracket Bracket = fg_Bracket(Clock, Origin);
		double const Slack = 0.001 + 0.001 * (Bracket.m_After - First.m_Before);
		EXPECT_GE(Bracket.m_Time - First.m_Time, Bracket.m_Before - First.m_After - Slack);
		EXPECT_LE(Bracket.m_Time - First.m_Time, Bracket.m_After - First.m_Before + Slack);
		EXPECT_GE(Bracket.m_Time, Previous);
		Previous = Bracket.m_Time;
		if (Bracket.m_Before - First.m_After > 1.3 || HasFailure())
			break;
	}
}

// Readings on several threads at once rise on each thread, the counter's as the time's.
TEST_P(SystemClockCounter, ReadingsRiseOnEveryThread)
{
	CClock Clock(GetParam());
	std::atomic<int64_t> Backwards{0};
	std::vector<std::thread> Readers;
	for (int i = 0; i < 4; ++i)
	{
		Readers.emplace_back([&] {
			CTime Previous;
			Clock.f_GetTime(Previous);
			int64_t PreviousCounter = Clock.f_GetCounter();
			for (int j = 0; j < 200000; ++j)
			{
				CTime Time;
				Clock.f_GetTime(Time);
				int64_t Counter = Clock.f_GetCounter();
				if (Time < Previous || Counter < PreviousCounter)
					++Backwards;
				Previous = Time;
				PreviousCounter = Counter;
			}
		});
	}
	for (std::thread &Reader : Readers)
		Reader.join();
	EXPECT_EQ(Backwards, 0);
	EXPECT_NE(Clock.f_GetFrequency(), 1000) << "fell back to the millisecond counter";
}

// A forked child goes on with the parent's clock: its readings follow the parent's and the system time.
TEST_P(SystemClockCounter, AForkedChildGoesOnFromTheParentsReadings)
{
	CClock Clock(GetParam());
	CTime Parent;
	Clock.f_GetTime(Parent);
	NVyrTest::CChildResult Result = NVyrTest::fg_RunInChild(10, [&]() -> int {
		for (int i = 0; i < 1000; ++i)
		{
			CTime Time;
			Clock.f_GetTime(Time);
			if (Time < Parent)
				return 1;
			if (std::fabs(fg_SecondsBetween(Time, fg_GetSystemTime())) > 0.5)
				return 2;
			Parent = Time;
		}
		return Clock.f_GetFrequency() == 1000 ? 3 : 0;
	});
	EXPECT_TRUE(Result.f_Passed()) << Result.f_Text();
}

// With no descriptor free to read what the machine offers, a clock takes the monotonic counter and works.
TEST(SystemClock, AFullDescriptorTableLeavesTheMonotonicCounter)
{
	NVyrTest::CChildResult Result = NVyrTest::fg_RunInChild(10, []() -> int {
		rlimit Limit{3, 3};
		if (setrlimit(RLIMIT_NOFILE, &Limit) != 0)
			return 1;
		CClock Clock;
		if (Clock.f_GetSource().f_UsesTimeStampCounter() || Clock.f_GetFrequency() != 0)
			return 2;
		CTime Previous;
		Clock.f_GetTime(Previous);
		for (int i = 0; i < 1000; ++i)
		{
			CTime Time;
			Clock.f_GetTime(Time);
			if (Time < Previous || std::fabs(fg_SecondsBetween(Time, fg_GetSystemTime())) > 0.5)
				return 3;
			Previous = Time;
		}
		return Clock.f_GetFrequency() == NVyr::NPlatform::fg_MonotonicCounterFrequency() ? 0 : 4;
	});
	EXPECT_TRUE(Result.f_Passed()) << Result.f_Text();
}

INSTANTIATE_TEST_SUITE_P(Counters, SystemClockCounter, ::testing::Values(EClockCounter_Automatic, EClockCounter_Monotonic, EClockCounter_Anchored),
	[](::testing::TestParamInfo<EClockCounter> const &_Info) {
		return _Info.param == EClockCounter_Automatic ? "TimeStamp" : _Info.param == EClockCounter_Monotonic ? "Monotonic"
																											 : "Anchored";
	});

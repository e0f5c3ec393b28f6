#include "platform/clock.h"
#include "platform/time_stamp_counter.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

using namespace NVyr::NPlatform;

// The counter serves as the clock's only with all three processor flags as whole words and the kernel holding it
// stable: its own clock source, or kvm-clock with the counter still offered. On per-processor anchors it serves
// with the flags alone.
TEST(TimeStampCounterTrust, NeedsTheInvariantFlagsAndTheKernelsTrust)
{
	struct CCase
	{
		std::string_view m_Flags;
		std::string_view m_Source;
		std::string_view m_Available;
		bool m_bTrusted;
		bool m_bAnchors;
	};
	std::string_view const c_Invariant = " fpu tsc rdtscp constant_tsc nonstop_tsc";
	CCase const Cases[] = {
		{" fpu tsc rdtscp constant_tsc nonstop_tsc tsc_known_freq", "tsc\n", "tsc kvm-clock \n", true, true},
		{"\tconstant_tsc\tnonstop_tsc\trdtscp", "tsc", "tsc", true, true},
		{c_Invariant, "kvm-clock\n", "tsc kvm-clock \n", true, true}, // kvm-clock chosen by hand
		{c_Invariant, "kvm-clock\n", "kvm-clock tsc\n", true, true},
		{c_Invariant, "kvm-clock\n", "kvm-clock acpi_pm \n", false, true}, // the kernel found it unstable
		// A cloud guest whose kernel dropped the counter although the host calls it reliable.
		{" fpu tsc rdtscp constant_tsc nonstop_tsc tsc_reliable tsc_known_freq", "kvm-clock\n", "kvm-clock \n", false, true},
		{c_Invariant, "kvm-clock\n", "kvm-clock tsc-early tsc_x\n", false, true},
		{c_Invariant, "kvm-clock\n", "", false, true},
		{" fpu tsc rdtscp nonstop_tsc", "kvm-clock\n", "tsc kvm-clock\n", false, false},
		{c_Invariant, "hpet\n", "tsc hpet\n", false, true},
		{c_Invariant, "tsc-early\n", "tsc-early\n", false, true},
		{c_Invariant, "", "tsc\n", false, true},
		{" fpu tsc rdtscp nonstop_tsc", "tsc\n", "tsc\n", false, false}, // its rate follows the core's
		{" fpu tsc rdtscp constant_tsc", "tsc\n", "tsc\n", false, false}, // stops in deep sleep states
		{" fpu tsc constant_tsc nonstop_tsc", "tsc\n", "tsc\n", false, true}, // no rdtscp: anchored, processor from the kernel's area
		// A guest that lacks rdtscp and whose kernel was told the counter is unstable.
		{" fpu tsc constant_tsc nonstop_tsc tsc_reliable tsc_known_freq", "kvm-clock\n", "kvm-clock \n", false, true},
		{" fpu tsc rdtscp_x constant_tsc_x nonstop_tsc_x", "tsc\n", "tsc\n", false, false}, // only prefixes of the words
		{" fpu tsc rdtscp xconstant_tsc nonstop_tsc", "tsc\n", "tsc\n", false, false},
		{"", "tsc\n", "tsc\n", false, false},
	};
	for (CCase const &Case : Cases)
	{
		EXPECT_EQ(fg_TimeStampCounterIsTrustedBy(Case.m_Flags, Case.m_Source, Case.m_Available), Case.m_bTrusted)
			<< Case.m_Flags << " / " << Case.m_Source << " / " << Case.m_Available;
		EXPECT_EQ(fg_TimeStampCounterAnchorsBy(Case.m_Flags), Case.m_bAnchors) << Case.m_Flags;
	}
}

// Where the counter is trusted, its measured rate matches the ticks counted over a span of the monotonic clock,
// and the counter rises on one thread.
TEST(TimeStampCounterRate, MatchesTheTicksOverAMonotonicSpan)
{
	if (!fg_TimeStampCounterIsTrusted())
		GTEST_SKIP() << "the time-stamp counter is not trusted here";
	CTimeStampCounterRate Rate;
	ASSERT_TRUE(Rate.f_Start());
	// Each end is a counter read between two monotonic reads close together, so a preemption at an end cannot
	// pass for a wrong rate: the true rate lies between the span's shortest and longest reading.
	struct CEnd
	{
		int64_t m_Ticks;
		int64_t m_Before;
		int64_t m_After;
	};
	auto fl_End = [] {
		for (;;)
		{
			CEnd End;
			End.m_Before = fg_ReadMonotonicCounter();
			End.m_Ticks = fg_ReadTimeStampCounterOrdered();
			End.m_After = fg_ReadMonotonicCounter();
			if (End.m_After - End.m_Before < 5000)
				return End;
		}
	};
	int64_t Previous = fg_ReadTimeStampCounter();
	CEnd const Start = fl_End();
	while (fg_ReadMonotonicCounter() - Start.m_After < 20000000)
	{
		int64_t Counter = fg_ReadTimeStampCounter();
		ASSERT_GE(Counter, Previous);
		Previous = Counter;
	}
	CEnd const Stop = fl_End();
	double const Ticks = double(Stop.m_Ticks - Start.m_Ticks);
	double const Lowest = Ticks / (double(Stop.m_After - Start.m_Before) / 1e9);
	double const Highest = Ticks / (double(Stop.m_Before - Start.m_After) / 1e9);
	double const Measured = double(Rate.f_Measure());
	EXPECT_GE(Measured, Lowest * 0.999);
	EXPECT_LE(Measured, Highest * 1.001);
}

namespace
{
	// Scripted readings for the anchored counter: a true time in nanoseconds that every reading moves on, each
	// processor's counter at 3 ticks per nanosecond from its own offset, and a monotonic clock at a rate the test
	// sets (the kernel adjusting it).
	struct CScriptedReadings
	{
		static constexpr int64_t mc_TicksPerSecond = 3000000000;
		static constexpr uint32_t mc_Processors = 4;

		int64_t f_ReadTicks(uint32_t &_Processor)
		{
			m_Time += m_Step;
			_Processor = m_Processor;
			return m_Time * 3 + m_Offsets[m_Processor % mc_Processors];
		}
		int64_t f_ReadTicksOrdered(uint32_t &_Processor)
		{
			++m_nOrdered;
			return f_ReadTicks(_Processor);
		}
		int64_t f_ReadMonotonic()
		{
			++m_nMonotonic;
			m_Time += m_Step + m_MonotonicCost;
			m_Monotonic += double(m_Time - m_MonotonicAt) * m_MonotonicRate;
			m_MonotonicAt = m_Time;
			return int64_t(m_Monotonic);
		}
		void f_Yield() {}
		int64_t &f_ThreadLatest() { return m_Latest; }

		int64_t m_Time = 5000000000;
		int64_t m_Step = 7;
		uint32_t m_Processor = 0;
		int64_t m_Offsets[mc_Processors] = {1000000, -700000000000, 1000000000000, 3};
		double m_Monotonic = 1000000000;
		int64_t m_MonotonicAt = 5000000000;
		double m_MonotonicRate = 1.0;
		int64_t m_Latest = INT64_MIN;
		int64_t m_nOrdered = 0;
		int64_t m_nMonotonic = 0;
		int64_t m_MonotonicCost = 0; // nanoseconds a monotonic read takes beyond the step
	};
	using CScriptedCounter = NVyr::NPlatform::TCAnchoredCounter<CScriptedReadings>;
}

// Whatever the counters of the processors do, a thread's readings never go back, and they stay within a bound of
// the monotonic clock: never ahead of it while the counters behave, at most a window ahead after a jump.
TEST(AnchoredCounter, ReadingsRiseAndStayNearTheMonotonicClockThroughCounterFaults)
{
	using CCounter = CScriptedCounter;
	constexpr int64_t c_Window = CCounter::mc_WindowNanoseconds;
	struct CCase
	{
		char const *m_pName;
		void (*m_fFault)(CScriptedReadings &_Readings, int _Step);
		int64_t m_Ahead; // how far a reading may run ahead of the monotonic clock
		int64_t m_Behind; // and behind it
	};
	// Behind by the pair and the slow rate over a window; by a tenth of a window more while the clock runs a
	// tenth fast; anything within the trail after a fault.
	constexpr int64_t c_Behind = c_Window / 1000 + 200;
	constexpr int64_t c_Trail = CCounter::mc_TrailNanoseconds;
	CCase const Cases[] = {
		{"steady", [](CScriptedReadings &, int) {}, 0, c_Behind},
		{"hopping between processors whose counters lie far apart",
			[](CScriptedReadings &_Readings, int _Step) { _Readings.m_Processor = uint32_t(_Step / 3) % CScriptedReadings::mc_Processors; }, 0,
			c_Behind},
		{"a processor beyond the ones counted",
			[](CScriptedReadings &_Readings, int _Step) { _Readings.m_Processor = _Step % 50 == 0 ? 9 : 1; }, 0, c_Behind},
		{"the counter stepping back by a little",
			[](CScriptedReadings &_Readings, int _Step) {
				if (_Step % 1000 == 0)
					_Readings.m_Offsets[0] -= 3000;
			},
			c_Window, c_Trail},
		{"the counter stepping back by seconds",
			[](CScriptedReadings &_Readings, int _Step) {
				if (_Step % 5000 == 0)
					_Readings.m_Offsets[0] -= 9000000000;
			},
			c_Window, c_Trail},
		{"the counter jumping ahead within a window",
			[](CScriptedReadings &_Readings, int _Step) {
				if (_Step % 1000 == 0)
					_Readings.m_Offsets[0] += 60000;
			},
			c_Window, c_Trail},
		{"the counter jumping ahead by hours",
			[](CScriptedReadings &_Readings, int _Step) {
				if (_Step % 5000 == 0)
					_Readings.m_Offsets[0] += 30000000000000;
			},
			c_Window, c_Trail},
		{"the monotonic clock slowed within the kernel's limit",
			[](CScriptedReadings &_Readings, int) { _Readings.m_MonotonicRate = 0.9995; }, 0, c_Behind},
		{"the monotonic clock sped up by a tenth",
			[](CScriptedReadings &_Readings, int) { _Readings.m_MonotonicRate = 1.1; }, 0, c_Window / 8 + c_Behind},
		{"the monotonic clock slowed by a tenth", [](CScriptedReadings &_Readings, int) { _Readings.m_MonotonicRate = 0.9; }, c_Window, c_Trail},
	};
	for (CCase const &Case : Cases)
	{
		CCounter Counter;
		ASSERT_TRUE(Counter.f_Start(CScriptedReadings::mc_Processors, CScriptedReadings::mc_TicksPerSecond)) << Case.m_pName;
		CScriptedReadings &Readings = Counter.f_GetReadings();
		int64_t Previous = INT64_MIN;
		for (int Step = 1; Step <= 40000 && !testing::Test::HasFailure(); ++Step)
		{
			Case.m_fFault(Readings, Step);
			if (Step % 7 == 0)
				Readings.m_Step = 3000; // now and then a pause, so that windows end between readings too
			int64_t const Before = Readings.f_ReadMonotonic();
			Readings.m_Step = 7;
			int64_t const Reading = Step % 2 ? Counter.f_Read() : Counter.f_ReadOrdered();
			int64_t const After = Readings.f_ReadMonotonic();
			EXPECT_GE(Reading, Previous) << Case.m_pName << ", step " << Step;
			EXPECT_LE(Reading, After + Case.m_Ahead) << Case.m_pName << ", step " << Step;
			EXPECT_GE(Reading, Before - Case.m_Behind) << Case.m_pName << ", step " << Step;
			Previous = Reading;
		}
	}
}

// An anchor costs the monotonic clock's read and two ordered counter reads: a processor read less often than once
// a window gets the monotonic clock's read alone, one read more often an anchor that serves the next readings. Where
// the monotonic read became too slow for a pair, readings go on off the monotonic clock.
TEST(AnchoredCounter, OnlyAProcessorReadMoreOftenThanItsWindowIsAnchored)
{
	constexpr int64_t c_Window = CScriptedCounter::mc_WindowNanoseconds;
	struct CCase
	{
		char const *m_pName;
		int64_t m_Gap; // nanoseconds between readings
		int64_t m_MonotonicCost;
		int64_t m_MostOrdered; // ordered counter reads in 1,000 readings
		int64_t m_MostMonotonic; // and monotonic ones
	};
	CCase const Cases[] = {
		{"twice a window apart", 2 * c_Window, 0, 0, 1000},
		{"just past a window apart", c_Window + 1, 0, 0, 1000},
		{"a hundred in a window", c_Window / 100, 0, 4 * 11, 2 * 11},
		{"a hundred in a window, no pair fitting", c_Window / 100, 1000, 9 * 1000, 5 * 1000},
	};
	for (CCase const &Case : Cases)
	{
		CScriptedCounter Counter;
		ASSERT_TRUE(Counter.f_Start(CScriptedReadings::mc_Processors, CScriptedReadings::mc_TicksPerSecond));
		CScriptedReadings &Readings = Counter.f_GetReadings();
		Readings.m_MonotonicCost = Case.m_MonotonicCost;
		Readings.m_nOrdered = 0;
		Readings.m_nMonotonic = 0;
		int64_t Previous = INT64_MIN;
		for (int i = 0; i < 1000; ++i)
		{
			Readings.m_Time += Case.m_Gap;
			int64_t const Reading = Counter.f_Read();
			EXPECT_GE(Reading, Previous) << Case.m_pName;
			Previous = Reading;
		}
		EXPECT_LE(Readings.m_nOrdered, Case.m_MostOrdered) << Case.m_pName;
		EXPECT_LE(Readings.m_nMonotonic, Case.m_MostMonotonic) << Case.m_pName;
	}
}

// On this machine: threads moved from processor to processor read the counter between two readings of the
// monotonic clock; each reading lies between them, less the trail, and none goes back on its thread.
TEST(AnchoredCounter, ThreadsMovedAcrossProcessorsFollowTheMonotonicClock)
{
	using CCounter = NVyr::NPlatform::TCAnchoredCounter<NVyr::NPlatform::CAnchoredCounterReadings_System>;
	if (!fg_TimeStampCounterAnchors())
		GTEST_SKIP() << "the time-stamp counter cannot serve on anchors here";
	cpu_set_t Allowed;
	ASSERT_EQ(sched_getaffinity(0, sizeof(Allowed), &Allowed), 0);
	std::vector<int> Processors;
	for (int i = 0; i < CPU_SETSIZE; ++i)
		if (CPU_ISSET(i, &Allowed))
			Processors.push_back(i);
	CTimeStampCounterRate Rate;
	ASSERT_TRUE(Rate.f_Start());
	CCounter Counter;
	ASSERT_TRUE(Counter.f_Start(Counter.f_GetReadings().f_Prepare(), Rate.f_Measure()));

	std::atomic<int64_t> Faults{0};
	std::atomic<int64_t> MostBehind{0};
	std::vector<std::thread> Threads;
	for (int Thread = 0; Thread < 4; ++Thread)
	{
		Threads.emplace_back([&, Thread] {
			int64_t Previous = INT64_MIN;
			int64_t Behind = 0;
			for (int Hop = 0; Hop < 400; ++Hop)
			{
				cpu_set_t One;
				CPU_ZERO(&One);
				CPU_SET(Processors[size_t(Hop + Thread) % Processors.size()], &One);
				if (sched_setaffinity(0, sizeof(One), &One) != 0)
					++Faults;
				for (int i = 0; i < 200; ++i)
				{
					int64_t const Before = fg_ReadMonotonicCounter();
					int64_t const Reading = i % 2 ? Counter.f_Read() : Counter.f_ReadOrdered();
					int64_t const After = fg_ReadMonotonicCounter();
					if (Reading < Previous || Reading > After || Reading < Before - CCounter::mc_TrailNanoseconds)
						++Faults;
					Behind = std::max(Behind, Before - Reading);
					Previous = Reading;
				}
			}
			int64_t Seen = MostBehind.load();
			while (Behind > Seen && !MostBehind.compare_exchange_weak(Seen, Behind))
				;
		});
	}
	for (std::thread &Thread : Threads)
		Thread.join();
	EXPECT_EQ(Faults, 0);
	std::printf("most behind the monotonic clock: %lld ns\n", (long long)MostBehind.load());
}

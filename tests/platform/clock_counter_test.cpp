#include "platform/clock.h"
#include "platform/time_stamp_counter.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace NVyr::NPlatform;

// The counter serves as the clock's only with all three processor flags as whole words and the kernel holding it
// stable: its own clock source, or kvm-clock with the counter still offered.
TEST(TimeStampCounterTrust, NeedsTheInvariantFlagsAndTheKernelsTrust)
{
	struct CCase
	{
		std::string_view m_Flags;
		std::string_view m_Source;
		std::string_view m_Available;
		bool m_bTrusted;
	};
	std::string_view const c_Invariant = " fpu tsc rdtscp constant_tsc nonstop_tsc";
	CCase const Cases[] = {
		{" fpu tsc rdtscp constant_tsc nonstop_tsc tsc_known_freq", "tsc\n", "tsc kvm-clock \n", true},
		{"\tconstant_tsc\tnonstop_tsc\trdtscp", "tsc", "tsc", true},
		{c_Invariant, "kvm-clock\n", "tsc kvm-clock \n", true}, // kvm-clock chosen by hand
		{c_Invariant, "kvm-clock\n", "kvm-clock tsc\n", true},
		{c_Invariant, "kvm-clock\n", "kvm-clock acpi_pm \n", false}, // the kernel found it unstable
		{c_Invariant, "kvm-clock\n", "kvm-clock tsc-early tsc_x\n", false},
		{c_Invariant, "kvm-clock\n", "", false},
		{" fpu tsc rdtscp nonstop_tsc", "kvm-clock\n", "tsc kvm-clock\n", false},
		{c_Invariant, "hpet\n", "tsc hpet\n", false},
		{c_Invariant, "tsc-early\n", "tsc-early\n", false},
		{c_Invariant, "", "tsc\n", false},
		{" fpu tsc rdtscp nonstop_tsc", "tsc\n", "tsc\n", false}, // its rate follows the core's
		{" fpu tsc rdtscp constant_tsc", "tsc\n", "tsc\n", false}, // stops in deep sleep states
		{" fpu tsc constant_tsc nonstop_tsc", "tsc\n", "tsc\n", false}, // no ordered read
		{" fpu tsc rdtscp_x constant_tsc_x nonstop_tsc_x", "tsc\n", "tsc\n", false}, // only prefixes of the words
		{" fpu tsc rdtscp xconstant_tsc nonstop_tsc", "tsc\n", "tsc\n", false},
		{"", "tsc\n", "tsc\n", false},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_TimeStampCounterIsTrustedBy(Case.m_Flags, Case.m_Source, Case.m_Available), Case.m_bTrusted)
			<< Case.m_Flags << " / " << Case.m_Source << " / " << Case.m_Available;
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

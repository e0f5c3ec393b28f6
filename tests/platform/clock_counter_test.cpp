#include "platform/clock.h"
#include "platform/time_stamp_counter.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace NVyr::NPlatform;

// The counter serves as the clock's only with all three processor flags as whole words and the kernel's own
// clock source on it.
TEST(TimeStampCounterTrust, NeedsTheInvariantFlagsAndTheKernelsClockSource)
{
	struct CCase
	{
		std::string_view m_Flags;
		std::string_view m_Source;
		bool m_bTrusted;
	};
	CCase const Cases[] = {
		{" fpu tsc rdtscp constant_tsc nonstop_tsc tsc_known_freq", "tsc\n", true},
		{"\tconstant_tsc\tnonstop_tsc\trdtscp", "tsc", true},
		{" fpu tsc rdtscp constant_tsc nonstop_tsc", "kvm-clock\n", false}, // the kernel does not trust it
		{" fpu tsc rdtscp constant_tsc nonstop_tsc", "hpet\n", false},
		{" fpu tsc rdtscp constant_tsc nonstop_tsc", "tsc-early\n", false},
		{" fpu tsc rdtscp constant_tsc nonstop_tsc", "", false},
		{" fpu tsc rdtscp nonstop_tsc", "tsc\n", false}, // its rate follows the core's
		{" fpu tsc rdtscp constant_tsc", "tsc\n", false}, // stops in deep sleep states
		{" fpu tsc constant_tsc nonstop_tsc", "tsc\n", false}, // no ordered read
		{" fpu tsc rdtscp_x constant_tsc_x nonstop_tsc_x", "tsc\n", false}, // only prefixes of the words
		{" fpu tsc rdtscp xconstant_tsc nonstop_tsc", "tsc\n", false},
		{"", "tsc\n", false},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_TimeStampCounterIsTrustedBy(Case.m_Flags, Case.m_Source), Case.m_bTrusted) << Case.m_Flags << " / " << Case.m_Source;
}

// Where the counter is trusted, its measured rate matches the ticks counted over a span of the monotonic clock,
// and the counter rises on one thread.
TEST(TimeStampCounterRate, MatchesTheTicksOverAMonotonicSpan)
{
	if (!fg_TimeStampCounterIsTrusted())
		GTEST_SKIP() << "the time-stamp counter is not trusted here";
	CTimeStampCounterRate Rate;
	ASSERT_TRUE(Rate.f_Start());
	int64_t Previous = fg_ReadTimeStampCounter();
	int64_t const StartNanoseconds = fg_ReadMonotonicCounter();
	int64_t const StartTicks = fg_ReadTimeStampCounterOrdered();
	int64_t Nanoseconds = 0;
	int64_t Ticks = 0;
	do
	{
		int64_t Counter = fg_ReadTimeStampCounter();
		ASSERT_GE(Counter, Previous);
		Previous = Counter;
		Ticks = fg_ReadTimeStampCounterOrdered() - StartTicks;
		Nanoseconds = fg_ReadMonotonicCounter() - StartNanoseconds;
	} while (Nanoseconds < 20000000);
	double const Counted = double(Ticks) / (double(Nanoseconds) / 1e9);
	EXPECT_NEAR(double(Rate.f_Measure()) / Counted, 1.0, 0.001);
}

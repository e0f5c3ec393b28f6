/*
 * Pins down the arithmetic of CTime, a count of whole seconds plus a fraction that stays below
 * mc_FractionUnit. The tests cover the carry in sums, ordering, whole-second differences, the
 * unset value and conversion from and to floating-point seconds. Negative times keep a
 * non-negative fraction on top of negative seconds.
 */
#include "vyr/time/time.h"

#include <gtest/gtest.h>

using NVyr::NTime::CTime;

TEST(Time, AdditionCarriesWholeSeconds)
{
	constexpr uint64_t Unit = CTime::mc_FractionUnit;
	struct CCase
	{
		CTime m_Left, m_Right, m_Sum;
	};
	// The first row carries: the fractions add up to 2 * Unit - 2, which leaves Unit - 2 and makes
	// 10 + 5 + 1 = 16 seconds. In the second they add up to exactly Unit, which must become a full
	// second and fraction 0.
	CCase const Cases[] = {
		{{10, Unit - 1}, {5, Unit - 1}, {16, Unit - 2}},
		{{10, Unit / 2}, {0, Unit - Unit / 2}, {11, 0}},
		{{10, 1}, {-3, 2}, {7, 3}},
	};
	for (CCase const &Case : Cases)
	{
		EXPECT_EQ(Case.m_Left + Case.m_Right, Case.m_Sum);
		CTime Sum = Case.m_Left;
		Sum += Case.m_Right;
		EXPECT_EQ(Sum, Case.m_Sum);
		EXPECT_LT(Sum.m_Fraction, Unit);
	}
}

TEST(Time, OrderAndWholeSecondDifference)
{
	EXPECT_LT(CTime(5, 100), CTime(5, 101));
	EXPECT_LT(CTime(4, CTime::mc_FractionUnit - 1), CTime(5, 0));
	EXPECT_LT(CTime(-1, 0), CTime(0, 0));

	EXPECT_EQ(CTime(10, 5).f_WholeSecondsSince(CTime(7, 5)), 3);
	// The fraction is one unit short of three full seconds, so the result drops to 2.
	EXPECT_EQ(CTime(10, 4).f_WholeSecondsSince(CTime(7, 5)), 2);
	EXPECT_EQ(CTime(10, 6).f_WholeSecondsSince(CTime(7, 5)), 3);

	CTime Time(100, 7);
	Time.f_AddSeconds(-40);
	EXPECT_EQ(Time, CTime(60, 7));

	EXPECT_FALSE(CTime().f_IsSet());
	// Unset is marked by -1 seconds, which leaves time zero a valid, set value.
	EXPECT_EQ(CTime::fs_Unset().m_Seconds, -1);
	EXPECT_TRUE(CTime(0, 0).f_IsSet());
}

// Spans in seconds and back: a deadline made from a wait lies that far ahead, to well under a nanosecond,
// and a fraction just short of a second never becomes a whole one.
TEST(Time, SpansInSeconds)
{
	constexpr uint64_t c_Unit = CTime::mc_FractionUnit;
	struct CCase
	{
		double m_Seconds;
		int64_t m_Whole;
	};
	CCase const Cases[] = {{0.0, 0}, {0.001, 0}, {0.5, 0}, {1.0, 1}, {30.0, 30}, {86400.25, 86400}, {0.9999999999999999, 0}};
	// Three units below a full second, so adding a half or a quarter second has to carry.
	CTime const Base(1000, c_Unit - 3);
	for (CCase const &Case : Cases)
	{
		CTime const Span = CTime::fs_FromSeconds(Case.m_Seconds);
		EXPECT_EQ(Span.m_Seconds, Case.m_Whole) << Case.m_Seconds;
		EXPECT_LT(Span.m_Fraction, c_Unit) << Case.m_Seconds;
		CTime const Deadline = Base + Span;
		EXPECT_NEAR(Deadline.f_SecondsSince(Base), Case.m_Seconds, 1e-9) << Case.m_Seconds;
		EXPECT_NEAR(Base.f_SecondsSince(Deadline), -Case.m_Seconds, 1e-9) << Case.m_Seconds;
	}
}

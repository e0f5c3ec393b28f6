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
	EXPECT_EQ(CTime(10, 4).f_WholeSecondsSince(CTime(7, 5)), 2);
	EXPECT_EQ(CTime(10, 6).f_WholeSecondsSince(CTime(7, 5)), 3);

	CTime Time(100, 7);
	Time.f_AddSeconds(-40);
	EXPECT_EQ(Time, CTime(60, 7));

	EXPECT_FALSE(CTime().f_IsSet());
	EXPECT_EQ(CTime::fs_Unset().m_Seconds, -1);
	EXPECT_TRUE(CTime(0, 0).f_IsSet());
}

/*
 * Checks NVyr::fg_DoubleLess against a table of pairs that demands a total order by sign and bits,
 * where the built-in < would call -0.0 and 0.0 equal and leave NaNs unordered.
 */
#include "vyr/functional/double_less.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

TEST(DoubleLess, OrdersByBitPattern)
{
	constexpr double Inf = std::numeric_limits<double>::infinity();
	// The two NaNs differ only in the sign bit, which puts this one above +infinity and the other
	// below -infinity.
	double const PositiveNaN = std::bit_cast<double>(0x7FF8000000000001ull);
	double const NegativeNaN = std::bit_cast<double>(0xFFF8000000000001ull);
	double const Denormal = std::numeric_limits<double>::denorm_min();
	double const SmallestNormal = std::numeric_limits<double>::min();

	struct CCase
	{
		double m_Left, m_Right;
		bool m_bLess;
	};
	CCase const Cases[] = {
		{-0.0, 0.0, true},
		{0.0, -0.0, false},
		{1.0, 1.0, false},
		{1.0, 2.0, true},
		{2.0, 1.0, false},
		{-2.0, -1.0, true},
		{-1.0, -2.0, false},
		{-1.0, 1.0, true},
		{Inf, PositiveNaN, true},
		{PositiveNaN, Inf, false},
		{NegativeNaN, -Inf, true},
		{PositiveNaN, PositiveNaN, false},
		{Denormal, SmallestNormal, true},
		{0.0, Denormal, true},
		{-Denormal, -0.0, true},
		{0.5, -0.5, false},
		{-0.5, 0.5, true},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(NVyr::fg_DoubleLess(Case.m_Left, Case.m_Right), Case.m_bLess) << Case.m_Left << " < " << Case.m_Right;
}

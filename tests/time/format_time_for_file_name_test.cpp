/*
 * Checks the text a time gives for use in a file name: exact strings first, with rounding and the
 * unset time among them, then that later times give texts that compare greater.
 */
#include "vyr/time/format_time_for_file_name.h"

#include <gtest/gtest.h>

#include <string>

using NVyr::NTime::CTime;

TEST(FormatTimeForFileName, Texts)
{
	// 2014-03-07 09:05:02 as seconds after the epoch.
	constexpr int64_t Sample = CTime::mc_CalendarOrigin + (735663ll * 86400 + 9 * 3600 + 5 * 60 + 2);
	// Takes a part of a second below 1; the cast cuts the product to whole units.
	auto fFraction = [](double _Seconds) { return uint64_t(_Seconds * double(CTime::mc_FractionUnit)); };
	struct CCase
	{
		CTime m_Time;
		char const *m_pExpected;
	};
	CCase const Cases[] = {
		{CTime(Sample, fFraction(0.0415)), "2014-03-07_09.05.02.041.500"},
		{CTime(Sample, fFraction(0.5)), "2014-03-07_09.05.02.500.000"},
		{CTime(Sample, fFraction(0.1)), "2014-03-07_09.05.02.100.000"},
		{CTime(Sample, 0), "2014-03-07_09.05.02.000.000"},
		// Three decimals, rounded; never up to the next second.
		{CTime(Sample, fFraction(0.0123456)), "2014-03-07_09.05.02.012.346"},
		{CTime(Sample, fFraction(0.9999999)), "2014-03-07_09.05.02.999.999"},
		{CTime::fs_Unset(), "0-01-01_00.00.00.000.000"},
	};
	for (CCase const &Case : Cases)
	{
		std::string Text = NVyr::NMisc::fg_FormatTimeForFileName(Case.m_Time).f_GetStr();
		EXPECT_EQ(Text, Case.m_pExpected);
		EXPECT_EQ(Text.find_first_of("/\\:*?\"<> "), std::string::npos);
	}
}

// Names of one day order as their times do, across the widths of the milliseconds.
TEST(FormatTimeForFileName, SortsByTime)
{
	constexpr int64_t Sample = CTime::mc_CalendarOrigin + 735663ll * 86400;
	// Empty sorts before every non-empty text, so the first comparison holds.
	std::string Previous;
	// Must rise by enough to change the text, as equal texts fail: 0.9999 gives .999.900,
	// 0.9999999 stops at .999.999, and 1.0 moves to the next second.
	for (double Seconds : {0.0, 0.0005, 0.009, 0.0415, 0.1, 0.9999, 0.9999999, 1.0, 1.04})
	{
		// 1.04 splits into 1 whole second and a fraction of about 0.04.
		double Whole = double(int64_t(Seconds));
		std::string Text =
			NVyr::NMisc::fg_FormatTimeForFileName(CTime(Sample + int64_t(Whole), uint64_t((Seconds - Whole) * double(CTime::mc_FractionUnit)))).f_GetStr();
		EXPECT_LT(Previous, Text) << Seconds;
		Previous = Text;
	}
}

/*
 * Checks the text a time gets for use in file names: a table pairs times with the exact text
 * expected, and each text must also be free of characters that paths or shells treat specially.
 */
#include "vyr/misc/format_time_for_file_name.h"

#include <gtest/gtest.h>

#include <string>

using NVyr::NTime::CTime;

TEST(FormatTimeForFileName, Texts)
{
	// 2014-03-07 09:05:02 as seconds after the epoch.
	constexpr int64_t Sample = CTime::mc_CalendarOrigin + (735663ll * 86400 + 9 * 3600 + 5 * 60 + 2);
	auto fFraction = [](double _Seconds) { return uint64_t(_Seconds * double(CTime::mc_FractionUnit)); };
	struct CCase
	{
		CTime m_Time;
		char const *m_pExpected;
	};
	// The last part is milliseconds without leading zeros, then three decimals: 0.0415 s is 41.5
	// ms, so 41.500.
	CCase const Cases[] = {
		{CTime(Sample, fFraction(0.0415)), "2014-03-07_09.05.02.41.500"},
		{CTime(Sample, fFraction(0.5)), "2014-03-07_09.05.02.500.000"},
		{CTime(Sample, 0), "2014-03-07_09.05.02.0.000"},
		// Three decimals, rounded; a carry may widen the field.
		{CTime(Sample, fFraction(0.0123456)), "2014-03-07_09.05.02.12.346"},
		{CTime(Sample, fFraction(0.9999999)), "2014-03-07_09.05.02.1000.000"},
		{CTime::fs_Unset(), "0-01-01_00.00.00.0.000"},
	};
	for (CCase const &Case : Cases)
	{
		std::string Text = NVyr::NMisc::fg_FormatTimeForFileName(Case.m_Time).f_GetStr();
		EXPECT_EQ(Text, Case.m_pExpected);
		EXPECT_EQ(Text.find_first_of("/\\:*?\"<> "), std::string::npos);
	}
}

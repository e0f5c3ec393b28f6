/*
 * Checks both directions between floating-point values and text. The first tests render doubles
 * through format strings, by way of fCheckTable and fRender, and compare the output; others ask an
 * argument's holder for its integer, float and double value and evaluate "xpr" expressions in
 * double arithmetic. The FloatReader tests then run fg_StrToDouble and fg_StrToFloat on their own,
 * first over a table of grammar cases with the cursor's end position, and finally against the C
 * library's strtod, bit for bit, on edge cases and pseudo-random texts.
 */
#include "tests/format/render_text.h"
#include "vyr/format/format.h"
#include "vyr/format/str_to_number.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

using namespace NVyr::NStr;
using NVyrTest::fg_RenderText;

namespace
{
	constexpr double mc_Inf = std::numeric_limits<double>::infinity();
	// Built from bits to fix the kind of NaN: an exponent of all ones with the top mantissa bit
	// set is quiet. The signalling one has that bit clear and another mantissa bit set, since an
	// all-zero mantissa would be an infinity.
	double const mc_QuietNaN = std::bit_cast<double>(0x7FF8000000000000ull);
	double const mc_SignalingNaN = std::bit_cast<double>(0x7FF0000000000001ull);
	// The smallest positive double, 2^-1074 or about 4.94E-324; in fixed layout 323 zeros stand
	// between the point and its first digit.
	constexpr double mc_Denormal = std::numeric_limits<double>::denorm_min();

	std::string fRender(char const *_pFormat, double _Value, double _Second = 10.0)
	{
		// The second argument serves the rows that refer to argument 1: a "*1" count such as
		// "FD*1" reads 10 from it, and so does "$1" in an expression.
		return fg_RenderText<CStrTraits_CStr>(_pFormat, _Value, _Second);
	}

	struct CCase
	{
		char const *m_pFormat;
		double m_Value;
		// A std::string and not a pointer, because some rows assemble long runs of zeros.
		std::string m_Expected;
	};

	void fCheckTable(std::initializer_list<CCase> _Cases)
	{
		for (auto const &Case : _Cases)
			EXPECT_EQ(fRender(Case.m_pFormat, Case.m_Value), Case.m_Expected) << Case.m_pFormat << " of " << Case.m_Value;
	}
}

// Without a count, 15 significant digits are written, which turns 0.1 + 0.2 into "0.3". FE gives a
// fixed number of decimals and pads with zeros, while FN only limits them: 1234.5 is "1234.50"
// with FE2 and "1234.5" with FN2. FD counts significant digits instead: FD3 makes 123456 into
// "123000". FDB raises the digits to 19, enough to show that the double nearest to 0.1 lies
// slightly above it.
TEST(FloatFormat, FixedLayout)
{
	// Halves round away from zero, judged by the double's exact value: 0.125 is exact, so FE2
	// gives "0.13", but 2.675 is stored as 2.67499... and gives "2.67". A carry may add an integer
	// digit, as in 9.96 with FE1, which gives "10.0".
	fCheckTable({
		{"{}", 2.5, "2.5"},
		{"{}", 1.5, "1.5"},
		{"{}", 3, "3.0"},
		{"{}", 100, "100.0"},
		{"{}", 0, "0.0"},
		{"{}", -0.0, "-0.0"},
		{"{}", 0.1, "0.1"},
		{"{}", 1234000, "1234000.0"},
		{"{}", 1e20, "1" + std::string(20, '0') + ".0"},
		{"{}", 1e-20, "0." + std::string(19, '0') + "1"},
		{"{}", 123456789012345678.0, "123456789012346000.0"},
		{"{}", 0.1 + 0.2, "0.3"},
		{"{}", 1.0 / 3, "0.333333333333333"},
		{"{}", -2.0 / 3, "-0.666666666666667"},
		{"{,N+}", 2.5, "+2.5"},
		{"{,n+}", -2.5, "-2.5"},
		{"{,FE3}", 2.5, "2.500"},
		{"{,FE3}", 0.5, "0.500"},
		{"{,FE0}", 2.5, "3"},
		{"{,FE0}", 100, "100"},
		{"{,FE1}", 0.05, "0.1"},
		{"{,FE1}", 9.96, "10.0"},
		{"{,FE1}", 0.001, "0.0"},
		{"{,FE3}", 1e-9, "0.000"},
		{"{,FE3,FA0}", 1e-9, "0.000"},
		{"{,FE2}", 1234.5, "1234.50"},
		{"{,FE2}", 0.125, "0.13"},
		{"{,FE5}", 0.00012, "0.00012"},
		{"{,FE8}", 0.00012, "0.00012000"},
		{"{,FE2}", 1e20, "1" + std::string(20, '0') + ".00"},
		{"{,FN2}", 1234.5678, "1234.57"},
		{"{,FN2}", 1234.5, "1234.5"},
		{"{,FN2}", 1e20, "1" + std::string(20, '0') + ".0"},
		{"{,FM3}", 123456, "123000.0"},
		{"{,FD3}", 123456, "123000"},
		{"{,FD8}", 123456, "123456.00"},
		{"{,FD4}", 1.5, "1.500"},
		{"{,FD4}", 0.0015, "0.001500"},
		{"{,FD0}", 100, "100"},
		{"{,FD2}", 0.999, "1.0"},
		{"{,FA0}", 1.5, "1.50000000000000"},
		{"{,FA}", 1.5, "1.50000000000000"},
		{"{,FA1}", 1.5, "1.5"},
		{"{,FDB}", 0.1, "0.1000000000000000056"},
		{"{,FDB}", 0.5, "0.5"},
		{"{,FDB}", 1.0 / 3, "0.3333333333333333148"},
		{"{,FDb,FDS}", 1.0 / 3, "0.333333333333333"},
		{"{,FDB}", 0x1p64, "18446744073709551620.0"},
		{"{,FDB,FFE}", 0x1p64, "1.844674407370955162E19"},
		{"{,FDB}", 2.675, "2.674999999999999822"},
		{"{,FE2}", 2.675, "2.67"},
		{"{,FD*1}", 1.0 / 3, "0.3333333333"},
	});
}

TEST(FloatFormat, ScientificAndShortestLayouts)
{
	fCheckTable({
		{"{,FFE}", 12345.678, "1.2345678E4"},
		{"{,FFE}", 1234.5, "1.2345E3"},
		{"{,FFE}", -12345, "-1.2345E+4"},
		{"{,FFE,N+}", 12345.678, "+1.2345678E+4"},
		{"{,FFE}", -0.00012, "-1.2E-4"},
		{"{,FFE}", 0, "0E0"},
		{"{,FFe}", 12345.678, "1.2345678e4"},
		{"{,FFe,N+}", 1234.5, "+1.2345e+3"},
		{"{,FFE,FE3}", 2.5, "2.5E0"},
		{"{,FFE,FE3,FA0}", 2.5, "2.500E0"},
		{"{,FFE,FN2}", 1.23456, "1.23E0"},
		{"{,FFE,FN2}", 1234.5678, "1.23E3"},
		{"{,FFE,FE1}", 9.96, "1E1"},
		{"{,FFE}", 1e300, "1E300"},
		{"{,FFE}", 1.7976931348623157e308, "1.79769313486232E308"},
		{"{,FFE}", 2.2250738585072014e-308, "2.2250738585072E-308"},
		{"{,FFE}", 1e-300, "1E-300"},
		{"{,FFS}", 1e20, "1E20"},
		{"{,FFS}", 0.05, "5E-2"},
		{"{,FFs}", 0.05, "5e-2"},
		{"{,FFS}", 0.001, "1E-3"},
		{"{,FFS}", 0.1, "0.1"},
		{"{,FFS}", 100, "100.0"},
		{"{,FFS}", 10000, "1E4"},
		{"{,FFS}", 1234000, "1234000.0"},
		{"{,FFS}", 12340000, "1.234E7"},
		{"{,FFS,FE3,FD9}", 2.5, "2.5"},
		{"{,FFS,FN1}", 2.25, "2.3"},
		{"{,FFE,FFF}", 2.5, "2.5"},
		{"{,FFf}", 2.5, "2.5"},
	});
}

// FH hides and FS shows a kind of special value, and the later one wins: "FHI,FSI" prints "Inf"
// again. A hidden infinity or NaN is written as zero and keeps its sign. The "#denorm" mark
// appears only on request through FSD. FR1 leaves just the decimals, without sign or point, so 3
// with no decimals gives an empty text; an infinity is not affected by it.
TEST(FloatFormat, SpecialValuesAndFractionOnly)
{
	fCheckTable({
		{"{}", mc_Inf, "Inf"},
		{"{}", -mc_Inf, "-Inf"},
		{"{,N+}", mc_Inf, "+Inf"},
		{"{}", mc_QuietNaN, "QNaN"},
		{"{}", -mc_QuietNaN, "-QNaN"},
		{"{}", mc_SignalingNaN, "SNaN"},
		{"{,FHI}", mc_Inf, "0.0"},
		{"{,fhi}", -mc_Inf, "-0.0"},
		{"{,FHN}", mc_QuietNaN, "0.0"},
		{"{,FHN,FSN}", mc_QuietNaN, "QNaN"},
		{"{,FHI,FSI}", mc_Inf, "Inf"},
		{"{,FFE}", mc_Inf, "Inf"},
		{"{,FR1}", mc_Inf, "Inf"},
		{"{,FSD}", mc_Denormal, "0." + std::string(323, '0') + "494065645841247#denorm"},
		{"{,FSD,FFE}", mc_Denormal, "4.94065645841247E-324#denorm"},
		{"{,FSD,FHD}", mc_Denormal, "0." + std::string(323, '0') + "494065645841247"},
		{"{,FSD}", 2.5, "2.5"},
		{"{,FSD}", 0, "0.0"},
		{"{,FR1}", 3.14159, "14159"},
		{"{,FR1}", -3.25, "25"},
		{"{,FR1,FE3}", 1.5, "500"},
		{"{,FE0,FR1}", 3, ""},
		{"{,FR1,FR0}", 3.5, "3.5"},
		{"{,FR}", 3.5, "3.5"},
	});
}

// Values near the ends of the range must not lose digits or gain wrong ones while being scaled.
// The largest double has 309 integer digits: 15 are written from the value and 294 are zeros.
// Subnormals are multiples of 2^-1074, so 4e-320 cannot be stored exactly and prints as its
// nearest neighbour, 3.99995546873073E-320.
TEST(FloatFormat, TinyAndHugeValuesKeepTheirDigits)
{
	fCheckTable({
		{"{}", 1e-300, "0." + std::string(299, '0') + "1"},
		{"{}", 1.5e-300, "0." + std::string(299, '0') + "15"},
		{"{}", 1e-295, "0." + std::string(294, '0') + "1"},
		{"{}", 2.2250738585072014e-308, "0." + std::string(307, '0') + "22250738585072"},
		{"{}", 1e300, "1" + std::string(300, '0') + ".0"},
		{"{}", 1.7976931348623157e308, "179769313486232" + std::string(294, '0') + ".0"},
		{"{,FD1}", 1.7976931348623157e308, "2" + std::string(308, '0')},
		{"{,FE2}", 1e-300, "0.00"},
		{"{,FE0}", 1e-300, "0"},
		{"{,FDB,FFE}", mc_Denormal, "4.940656458412465442E-324"},
		{"{,FFE}", 4e-320, "3.99995546873073E-320"},
	});
}

TEST(FloatFormat, CountsAreClampedAndLongTextsFit)
{
	// Counts from the text or from "*" arguments are held to 1000 units of padding.
	std::string Padded = fRender("{0,FE999999999999}", 1.5);
	// 1000 decimals are the 5 and 999 zeros.
	EXPECT_EQ(Padded, "1.5" + std::string(999, '0'));
	EXPECT_EQ(fRender("{0,FE*1}", 1.5, 1e18), Padded);
	// 1000 digits and the point.
	EXPECT_EQ(fRender("{0,FD99999999999999999999}", 1.5).size(), 1001u);
	// A negative count leaves the value as if no FE had been given, and so does a "*7" that names
	// an argument that was not passed.
	EXPECT_EQ(fRender("{0,FE*1}", 1.5, -5), "1.5");
	EXPECT_EQ(fRender("{0,FE*7}", 1.5), "1.5");
	// The longest texts: a subnormal padded to the most decimals and digits.
	std::string Subnormal = fRender("{0,FE1000,FSD}", mc_Denormal);
	// "0." takes 2 units, the decimals 1000 and "#denorm" 7.
	EXPECT_EQ(Subnormal.size(), 2u + 1000u + 7u);
	std::string Digits = fRender("{0,FD1000,FA0,FSD}", -mc_Denormal);
	// FD counts from the first non-zero digit, so the 323 zeros after "-0." come on top of the
	// 1000 digits.
	EXPECT_EQ(Digits.size(), 3u + 323u + 1000u + 7u);
	// In scientific layout the count does not pad beyond the 15 digits, even with FA0.
	EXPECT_EQ(fRender("{0,FFE,FE1000,FA0}", 1.0 / 3), "3.33333333333333E-1");
}

TEST(FloatFormat, PlacementAndOutputs)
{
	// With sj3 only the last three units of the FE3 text remain, so 0.5 shows "500", and 0.9996,
	// which rounds to 1.000, shows "000". An unknown specifier is named in the output and the
	// value still follows in its normal layout; for a bad third letter, only the first two are
	// named.
	fCheckTable({
		{"[{,sj8}]", 2.5, "[     2.5]"},
		{"[{,l6,sf*}]", 2.5, "[***2.5]"},
		{"[{,sj3,sf0,fe3}]", 0.5, "[500]"},
		{"[{,sj3,sf0,fe3}]", 0.9996, "[000]"},
		{"[{,sj3,sf0,fe3}]", 0.25, "[250]"},
		{"[{,a+2,l8}]", -2.5, "[  -2.5  ]"},
		{"[{,a-2,l8}]", -2.5, "[ -2.5   ]"},
		{"[{,QQ}]", 2.5, "[| format specifier unknown (QQ) |2.5]"},
		{"[{,FFX}]", 2.5, "[| format specifier unknown (FF) |2.5]"},
		{"[{,FSX}]", 2.5, "[| format specifier unknown (FS) |2.5]"},
		{"[{,FHQ}]", 2.5, "[| format specifier unknown (FH) |2.5]"},
	});

	double Value = -1234.5;
	EXPECT_EQ(fg_RenderText<CStrTraits_CWStr>(u"{0,FFE} {0,FE3}", Value), u"-1.2345E+3 -1234.500");
	// The two texts and the space would need more room; 17 units keep 16 and the terminator, which
	// cuts the second number's zeros.
	EXPECT_EQ(fg_RenderText<CStrFixed17>("{0} {0,FE20}", Value), "-1234.5 -1234.50");
	double Small = 0.00025;
	EXPECT_EQ(fg_RenderText<CStrTraits_CStrNonTracked>("{0,FFs}", Small), "2.5e-4");
}

TEST(FloatFormat, HolderValues)
{
	struct CValueCase
	{
		double m_Value;
		int64_t m_Int;
		float m_Float;
	};
	// The integer result for everything outside the int64_t range, whatever its sign, and for
	// infinities and NaN.
	constexpr int64_t c_Min = std::numeric_limits<int64_t>::min();
	constexpr float c_FloatInf = std::numeric_limits<float>::infinity();
	// The rows sit on both sides of each limit. 2^63 is just too large, and 2^63 - 1024 is the
	// largest double below it; it fits int64_t but rounds up to 2^63 as a float. The last row is
	// slightly above the largest float, by less than half a step between floats, so it rounds back
	// to that float instead of becoming an infinity.
	CValueCase const Cases[] = {
		{2.75, 2, 2.75f},
		{-2.75, -2, -2.75f},
		{0x1p63, c_Min, 0x1p63f},
		{0x1p63 - 1024, 0x7FFFFFFFFFFFFC00, 0x1p63f},
		{-0x1p63, c_Min, -0x1p63f},
		{-0x1p63 - 2048, c_Min, -0x1p63f},
		{mc_Inf, c_Min, c_FloatInf},
		{-mc_Inf, c_Min, -c_FloatInf},
		{1e300, c_Min, c_FloatInf},
		{-1e300, c_Min, -c_FloatInf},
		{3.4028235e38 * (1 + 0x1p-26), c_Min, std::numeric_limits<float>::max()},
	};
	for (auto const &Case : Cases)
	{
		// A new format for each case, so that the value added is argument 0.
		TCFormat<CStrTraits_CStr> Format("{*0}");
		Format.f_AddArg(Case.m_Value);
		auto *pHolder = Format.f_GetHolder(0);
		// ASSERT ends the test here, since the lines below go through the pointer.
		ASSERT_NE(pHolder, nullptr);
		EXPECT_EQ(pHolder->f_GetInt(), Case.m_Int) << Case.m_Value;
		float Float = 0;
		// Reads through the returned pointer, not the local variable, which is handed in as room
		// for the value.
		EXPECT_EQ(*pHolder->f_GetFloat(&Float), Case.m_Float) << Case.m_Value;
		double Double = 0;
		EXPECT_EQ(*pHolder->f_GetDouble(&Double), Case.m_Value);
	}
	TCFormat<CStrTraits_CStr> Format("{*0}");
	Format.f_AddArg(mc_QuietNaN);
	EXPECT_EQ(Format.f_GetHolder(0)->f_GetInt(), c_Min);
	float Float = 0;
	// A NaN is unequal even to itself, so EXPECT_EQ could not confirm it.
	EXPECT_TRUE(std::isnan(*Format.f_GetHolder(0)->f_GetFloat(&Float)));
	// A text's value beyond a float's range narrows to an infinity as well.
	TCFormat<CStrTraits_CStr> TextFormat("{}");
	CStr Text("-1e300");
	TextFormat.f_AddArg(Text);
	EXPECT_EQ(*TextFormat.f_GetHolder(0)->f_GetFloat(&Float), -std::numeric_limits<float>::infinity());
}

// Bitwise operators have no effect on doubles: "5|3" stays 5 and "~$" stays 2.5. Comparisons do
// not follow IEEE: -0 is less than 0, and two NaNs compare equal. Comparison and division share
// one level and run from left to right, so "0/0==0/0" is ((0/0)==0)/0 = 0/0, a NaN, where the
// parenthesised form gives 1. A sign after the exponent letter belongs to the number: "2e+2-1" is
// 200-1 = 199.
TEST(FloatFormat, Expressions)
{
	// Argument 0 holds 2.5, argument 1 holds 10.
	fCheckTable({
		{"{0,xpr($*2)}", 2.5, "5.0"},
		{"{0,xpr($*2),FE2}", 2.5, "5.00"},
		{"{0,xpr(7/2)}", 2.5, "3.5"},
		{"{0,xpr(1/0)}", 2.5, "Inf"},
		{"{0,xpr(-1/0)}", 2.5, "-Inf"},
		{"{0,xpr(0/0)}", 2.5, "-QNaN"},
		{"{0,xpr(1%0)}", 2.5, "-QNaN"},
		{"{0,xpr(5|3)}", 2.5, "5.0"},
		{"{0,xpr(5&3^1)}", 2.5, "5.0"},
		{"{0,xpr(!0)}", 2.5, "1.0"},
		{"{0,xpr(!2)}", 2.5, "0.0"},
		{"{0,xpr(!-0)}", 2.5, "1.0"},
		{"{0,xpr(~$)}", 2.5, "2.5"},
		{"{0,xpr(-0)}", 2.5, "-0.0"},
		{"{0,xpr(--$)}", 2.5, "2.5"},
		{"{0,xpr(1&&1)}", 2.5, "1.0"},
		{"{0,xpr(0||0)}", 2.5, "0.0"},
		{"{0,xpr((1<2)&&(2<3))}", 2.5, "1.0"},
		{"{0,xpr(7%2)}", 2.5, "1.0"},
		{"{0,xpr(-7%2)}", 2.5, "-1.0"},
		{"{0,xpr(2.5e2)}", 2.5, "250.0"},
		{"{0,xpr(1.5e2*2)}", 2.5, "300.0"},
		{"{0,xpr(1e-1)}", 2.5, "0.1"},
		{"{0,xpr(2.5e+2)}", 2.5, "250.0"},
		{"{0,xpr(1*7e+4)}", 2.5, "70000.0"},
		{"{0,xpr(2e+2-1)}", 2.5, "199.0"},
		{"{0,xpr(1e-1+1)}", 2.5, "1.1"},
		{"{0,xpr(-1E-1*-1e+1)}", 2.5, "1.0"},
		{"{0,xpr($1/4)}", 2.5, "2.5"},
		{"{0,xpr(1+2*3==7)}", 2.5, "1.0"},
		{"{0,xpr(-0<0)}", 2.5, "1.0"},
		{"{0,xpr(0==-0)}", 2.5, "0.0"},
		{"{0,xpr(0>-0)}", 2.5, "0.0"},
		{"{0,xpr(0/0<=1)}", 2.5, "1.0"},
		{"{0,xpr(0/0>=1)}", 2.5, "1.0"},
		{"{0,xpr(0/0>1)}", 2.5, "0.0"},
		{"{0,xpr(0/0==0/0)}", 2.5, "-QNaN"},
		{"{0,xpr((0/0)==(0/0))}", 2.5, "1.0"},
		{"{0,xpr(0/0||0)}", 2.5, "1.0"},
		{"{0,xpr(2x)}", 2.5, "| Value without operator |0.0"},
		{"{0,xpr(5e)}", 2.5, "0.0"},
		{"{0,xpr(.5)}", 2.5, "| Unrecognized operator . |0.0"},
		{"{0,xpr()}", 2.5, "| Empty expression |0.0"},
	});
	// Text arguments are read by the floating-point reader.
	for (auto [pText, pExpected] : {std::pair{"2.5e2", "250.0"}, {"-.5", "-0.5"}, {"e3", "1000.0"}, {"5 apples", "5.0"}, {"5x", "0.0"}, {"5e", "0.0"}})
	{
		// Argument 0 only selects double arithmetic; the number comes from the text in argument 1.
		// A space ends the number, so "5 apples" is 5, but a letter directly after the digits
		// makes the text invalid and gives 0.
		double Value = 0;
		CStr Text(pText);
		EXPECT_EQ(fg_RenderText<CStrTraits_CStr>("{0,xpr($1)}", Value, Text), pExpected) << pText;
	}
	// An integer placeholder reads a double argument truncated toward zero.
	int32_t Value = 0;
	// Cut to -2 before the multiplication, which gives -4; multiplying first would give -5.5 and
	// then -5.
	double Second = -2.75;
	EXPECT_EQ(fg_RenderText<CStrTraits_CStr>("{0,xpr($1*2)}", Value, Second), "-4");
}

TEST(FloatReader, StateMachine)
{
	struct CReadCase
	{
		char const *m_pText;
		// Null means the text itself must end the number; otherwise the units of the set may end
		// it too, as the ")" does in "2.5e2)".
		char const *m_pStopSet;
		double m_Expected;
		// How many units the reader has passed. It does not tell success from failure: "5x" leaves
		// it at 0, but "5e" is refused with the cursor at 2.
		int m_CursorAfter;
	};
	// No row has -99 as its proper value, so this result means that the text was refused.
	constexpr double c_Default = -99;
	// A bare exponent counts as 1 times the power, so "e3" is 1000, while "e" alone has no value.
	// Too large an exponent gives an infinity and too small a one zero, without falling back to
	// the default. With the expression stop set a leading sign is not accepted, because there the
	// signs are operators; hence "-2" is refused at position 0.
	CReadCase const Cases[] = {
		{"2.5", nullptr, 2.5, 3},
		{"-2.5", nullptr, -2.5, 4},
		{".5", nullptr, 0.5, 2},
		{"1e3", nullptr, 1000, 3},
		{"1E-3", nullptr, 0.001, 4},
		{"1e+3", nullptr, 1000, 4},
		{"e3", nullptr, 1000, 2},
		{"e", nullptr, c_Default, 1},
		{"5e", nullptr, c_Default, 2},
		{"5.e", nullptr, 5, 3},
		{"5.", nullptr, 5, 2},
		{".", nullptr, c_Default, 1},
		{"5x", nullptr, c_Default, 0},
		{"5.5x", nullptr, c_Default, 0},
		{"5e3x", nullptr, c_Default, 0},
		{" 5", nullptr, c_Default, 0},
		{"5 ", nullptr, 5, 1},
		{"5\t", nullptr, 5, 1},
		{"+-5", nullptr, -5, 3},
		{"", nullptr, c_Default, 0},
		{"x", nullptr, c_Default, 0},
		{"1.23", nullptr, 1.23, 4},
		{"0.1", nullptr, 0.1, 3},
		{"123456789.123456789", nullptr, 123456789.123456789, 19},
		{"12345678901234567890123", nullptr, 12345678901234567890123.0, 23},
		{"1e400", nullptr, mc_Inf, 5},
		{"1e-400", nullptr, 0, 6},
		{"0e999999999999", nullptr, 0, 14},
		{"4.9406564584124654e-324", nullptr, mc_Denormal, 23},
		{"1.7976931348623157e308", nullptr, 1.7976931348623157e308, 22},
		{"2.5e2)", mc_ExprStopSet, 250, 5},
		// Inside an expression a sign right after the exponent letter of digits is the exponent's.
		{"2.5e-2", mc_ExprStopSet, 0.025, 6},
		{"1e+3+1", mc_ExprStopSet, 1000, 4},
		{"1e3-1", mc_ExprStopSet, 1000, 3},
		{"1.e-1", mc_ExprStopSet, 0.1, 5},
		{"e-5", mc_ExprStopSet, c_Default, 1},
		{"1e5e-1", nullptr, c_Default, 0},
		{"-2", mc_ExprStopSet, c_Default, 0},
	};
	for (auto const &Case : Cases)
	{
		// The reader moves the pointer it is given, so it works on a copy and the start stays
		// available for the distance.
		char const *pCursor = Case.m_pText;
		double Result = 0;
		EXPECT_EQ(fg_StrToDouble(&Result, pCursor, c_Default, Case.m_pStopSet), &Result);
		EXPECT_EQ(Result, Case.m_Expected) << Case.m_pText;
		EXPECT_EQ(pCursor - Case.m_pText, Case.m_CursorAfter) << Case.m_pText;
	}

	char16_t const *pWide = u"-1.5e1";
	double Wide = 0;
	EXPECT_EQ(*fg_StrToDouble(&Wide, pWide, 0.0), -15.0);
	float Float = 0;
	char const *pNarrow = "1e39";
	// 1e39 fits a double but exceeds the largest float, about 3.4e38.
	EXPECT_EQ(*fg_StrToFloat(&Float, pNarrow, 0.0f), std::numeric_limits<float>::infinity());
	char16_t const *pFloat = u"0.1";
	EXPECT_EQ(*fg_StrToFloat(&Float, pFloat, 0.0f), 0.1f);
}

namespace
{
	// The reader's value of a whole text, which must be read to its end.
	double fg_Read(std::string const &_Text)
	{
		char const *pCursor = _Text.c_str();
		double Result = -99;
		fg_StrToDouble(&Result, pCursor, -99.0);
		EXPECT_EQ(pCursor, _Text.c_str() + _Text.size()) << _Text;
		return Result;
	}

	void fg_ExpectAsStrtod(std::string const &_Text)
	{
		double const Expected = std::strtod(_Text.c_str(), nullptr);
		// Comparing bits also tells -0 from 0, which == would treat as equal.
		EXPECT_EQ(std::bit_cast<uint64_t>(fg_Read(_Text)), std::bit_cast<uint64_t>(Expected)) << _Text;
	}
}

// Correct rounding, checked against the C library's reader on edges and on random well-formed texts.
TEST(FloatReader, RoundsAsStrtod)
{
	// Exactly midway between 1 and the next double, so the tie goes to the even neighbour, 1. Any
	// non-zero digit after it, however far away, must tip the result upwards; the longer variants
	// check that such a digit is not lost.
	std::string const Halfway = "1.00000000000000011102230246251565404236316680908203125"; // 1 + 2^-53
	// 9007199254740993 is 2^53 + 1, midway between two doubles, and goes to the even one,
	// 9007199254740992; the value ending in 995 goes up to 996. Long runs of zeros or nines with
	// an opposite exponent cancel out: 400 zeros before 17e400 make 0.17, so neither part may be
	// judged out of range alone.
	for (std::string const &Text : std::initializer_list<std::string>{
			 "5e-304", "0.1", "9007199254740993", "9007199254740995", "-9007199254740993e-5",
			 Halfway, Halfway + "0000000000000000001", Halfway + std::string(1000, '0') + "1", "1" + std::string(790, '0') + Halfway,
			 "4.9406564584124654e-324", "2.4703282292062327e-324", "2.4703282292062328e-324", "1e-324", "3e-324",
			 "2.2250738585072011e-308", "2.2250738585072014e-308", "2.225073858507201136057409796709131975934819546351645648e-308",
			 "1e-308", "1e308", "1.7976931348623157e308", "1.7976931348623158e308", "1.797693134862315807937e308",
			 "1.7976931348623159e308", "0.0000000000000000000000000000001e340", "123456789012345678901234567890e-330",
			 "0." + std::string(400, '0') + "17e400", std::string(400, '9') + "e-400"})
		fg_ExpectAsStrtod(Text);

	// A fixed seed repeats the same texts on each run of a build, so a failure can be reproduced.
	std::mt19937_64 Random(15);
	auto fDigits = [&](int _MaxCount) {
		// Gives 0 to _MaxCount digits; leading zeros and an empty result are both possible.
		std::string Digits(size_t(Random() % uint64_t(_MaxCount + 1)), '0');
		for (char &Digit : Digits)
			Digit = char('0' + Random() % 10);
		return Digits;
	};
	for (int i = 0; i < 200000; ++i)
	{
		// Short texts over the whole range, and some long ones whose digits go beyond what is kept.
		bool const bLong = i % 100 == 0;
		std::string Text = Random() % 2 ? "-" : "";
		std::string Integer = fDigits(bLong ? 900 : 20);
		std::string Fraction = fDigits(bLong ? 900 : 20);
		// Without any digit the text could become "-" or a lone ".", which strtod does not read as
		// a number.
		if (Integer.empty() && Fraction.empty())
			Integer = "7";
		Text += Integer;
		// An empty fraction still gets its point one time in four, which covers forms such as
		// "5."; an empty integer part gives ".5".
		if (!Fraction.empty() || Random() % 4 == 0)
			Text += "." + Fraction;
		if (Random() % 4 != 0)
		{
			// From -350 to 350, which passes both ends of the double range, so overflow to
			// infinity and underflow to zero occur as well.
			int64_t Exponent = int64_t(Random() % 701) - 350;
			Text += (Random() % 2 ? "e" : "E") + std::string(Exponent >= 0 && Random() % 2 ? "+" : "") + std::to_string(Exponent);
		}
		fg_ExpectAsStrtod(Text);
		// Stops after the first mismatch, including one from the fixed texts above, instead of
		// reporting thousands of them.
		if (HasFailure())
			break;
	}
}

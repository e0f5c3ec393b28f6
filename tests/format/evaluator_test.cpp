/*
 * Renders format strings whose placeholders contain "xpr" expressions and compares the whole
 * output with the expected text. Most rows pass from fCheckTable to fRender, which supplies two
 * arguments of one type; the type of the placeholder's argument decides the arithmetic, so the
 * same expression can give different results for different types. Errors are written into the
 * output as text followed by a value, which is why error rows are checked in the same way as
 * results. Further tests cover wrapping, division, deep nesting, outputs of fixed size and 16-bit
 * text.
 */
#include "tests/format/render_text.h"
#include "vyr/format/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <typeinfo>

using namespace NVyr::NStr;
using NVyrTest::fg_RenderText;

namespace
{
	// Renders _pFormat with the arguments (_Value, _Second) into a CStr.
	template <typename t_CValue>
	std::string fRender(char const *_pFormat, t_CValue _Value, t_CValue _Second = t_CValue(10))
	{
		// The second argument is always passed, so $1 is valid in every row rendered here, while
		// $2 is already out of range.
		return fg_RenderText<CStrTraits_CStr>(_pFormat, _Value, _Second);
	}

	struct CCase
	{
		char const *m_pFormat;
		char const *m_pExpected;
	};

	template <typename t_CValue>
	void fCheckTable(std::initializer_list<CCase> _Cases, t_CValue _Value, t_CValue _Second = t_CValue(10))
	{
		for (auto const &Case : _Cases)
			EXPECT_EQ(fRender(Case.m_pFormat, _Value, _Second), Case.m_pExpected) << Case.m_pFormat;
	}
}

// Comparisons bind tighter than + and -, unlike in C++: "1<2+1" is (1<2)+1 = 2, and "1+2*3==7" is
// 1+(6==7) = 1. Operators of one level run from left to right, so "10-$-1" is (10-5)-1 = 4. A
// later "xpr" sees the result of the earlier one as $: in "{0,XPR(2),xpr($*3)}" it is 2, not 5,
// which gives 6.
TEST(Evaluator, PrecedenceAndOperatorsOnInt32)
{
	// Argument 0 holds 5, argument 1 holds 10.
	fCheckTable<int32_t>(
		{
			{"{0,xpr($*2+1)}", "11"},
			{"{0,xpr(1+2*3)}", "7"},
			{"{0,xpr(2*3+1)}", "7"},
			{"{0,xpr(2*3+4*5)}", "26"},
			{"{0,xpr((1+2)*3)}", "9"},
			{"{0,xpr(1-2-3)}", "-4"},
			{"{0,xpr(10-$-1)}", "4"},
			{"{0,xpr(1<2+1)}", "2"},
			{"{0,xpr(1+2<3)}", "2"},
			{"{0,xpr(1+2*3==7)}", "1"},
			{"{0,xpr(2==2+1)}", "2"},
			{"{0,xpr(8/2/2)}", "2"},
			{"{0,xpr(2*3%4)}", "2"},
			{"{0,xpr(-7/2)}", "-3"},
			{"{0,xpr(-7%2)}", "-1"},
			{"{0,xpr(2*-3)}", "-6"},
			{"{0,xpr(--5)}", "5"},
			{"{0,xpr(-+-5)}", "5"},
			{"{0,xpr(!0)}", "1"},
			{"{0,xpr(!$)}", "0"},
			{"{0,xpr(~0)}", "-1"},
			{"{0,xpr(-(2+3)*2)}", "-10"},
			{"{0,xpr($1*$)}", "50"},
			{"{0,xpr(0x10+0b11+0o17)}", "34"},
			{"{0,xpr(0x1F+0b11+0o7)}", "41"},
			{"{0,xpr(0XfF)}", "255"},
			{"{0,xpr(5&1)}", "1"},
			{"{0,xpr(5 & 1)}", "1"},
			{"{0,xpr(6|1)}", "7"},
			{"{0,xpr(6^3)}", "5"},
			{"{0,xpr(7&&0)}", "0"},
			{"{0,xpr(7&&2)}", "1"},
			{"{0,xpr(0||3)}", "1"},
			{"{0,xpr(0||0)}", "0"},
			{"{0,xpr(3<=3)}", "1"},
			{"{0,xpr(3>=4)}", "0"},
			{"{0,xpr(4>3)}", "1"},
			{"{0,xpr(-1<0)}", "1"},
			{"{0,xpr( ( 1 + 2 ) * 3 ),sj4}", "   9"},
			{"{0,xpr\t (1)}", "1"},
			{"{0,XPR(2),xpr($*3)}", "6"},
			{"[{0,xpr($+1),sj3,sf0}]", "[006]"},
		},
		5, 10);
}

// There is no != operator: in "1!=1" the "!" is taken as a unary operator standing where a binary
// one is due, hence "Value without operator". With a missing ")" the placeholder's own "}" is read
// as part of the expression, so "{0,xpr(3}" reports "}" itself as unrecognised.
TEST(Evaluator, ErrorTextsThenValueZero)
{
	fCheckTable<int32_t>(
		{
			{"{0,xpr 5}", "| xpr must be within () |0"},
			{"{0,xpr}", "| xpr must be within () |0"},
			{"{0,xpr(5))}", "| Missing ( or extra characters |0"},
			{"{0,xpr(1)x}", "| Missing ( or extra characters |0"},
			{"{0,xpr()}", "| Empty expression |0"},
			{"{0,xpr(  )}", "| Empty expression |0"},
			{"{0,xpr(1+())}", "| Empty expression |0"},
			{"{0,xpr(1+)}", "| Binary operator without second argument |0"},
			{"{0,xpr(1+2+)}", "| Binary operator without second argument |0"},
			{"{0,xpr(2*)}", "| Binary operator without second argument |0"},
			{"{0,xpr(*2)}", "| Binary operator without first argument |0"},
			{"{0,xpr(1+*2)}", "| Binary operator without first argument |0"},
			{"{0,xpr(2 3)}", "| Value without operator |0"},
			{"{0,xpr(2(3))}", "| Value without operator |0"},
			{"{0,xpr($$)}", "| Value without operator |0"},
			{"{0,xpr(1!=1)}", "| Value without operator |0"},
			{"{0,xpr(-)}", "| Unmatched unary operator |0"},
			{"{0,xpr(1+!)}", "| Unmatched unary operator |0"},
			{"{0,xpr(1=1)}", "| Unrecognized operator = |0"},
			{"{0,xpr(5a)}", "| Unrecognized operator a |0"},
			{"{0,xpr(0xg)}", "| Unrecognized operator g |0"},
			{"{0,xpr(3}", "| Unrecognized operator } |0"},
			{"{0,xpr($7)}", "| Argument out of range |0"},
			{"{0,xpr($2)}", "| Argument out of range |0"},
			{"{0,xpr(1", "| No end parenthesis |0"},
			{"{0,xpr((1)", "| No end parenthesis |0"},
			// The text comes before the placeholder's own layout of 0, outside its width.
			{"{0,xpr(),sj3,sf0}", "| Empty expression |000"},
			// One error text per evaluation; the next "xpr" of the placeholder starts afresh from 0.
			{"{0,xpr(*),xpr($+1)}", "| Binary operator without first argument |1"},
		},
		5, 10);
}

namespace
{
	// Runs rows whose results every instance shares over every value type; a double prints "N.0".
	void fCheckEveryInstance(std::initializer_list<CCase> _Cases)
	{
		// The parameter only carries the type, since a lambda's template argument is deduced from
		// its call; its value is never read.
		auto fRun = [&]<typename t_CValue>(t_CValue) {
			for (auto const &Case : _Cases)
			{
				std::string Expected = Case.m_pExpected;
				// Appending at the end also suits the error rows, because the value comes last in
				// them: "| Empty expression |0" becomes "| Empty expression |0.0".
				if constexpr (std::is_floating_point_v<t_CValue>)
					Expected += ".0";
				EXPECT_EQ(fRender<t_CValue>(Case.m_pFormat, t_CValue(5), t_CValue(10)), Expected) << Case.m_pFormat << " " << typeid(t_CValue).name();
			}
		};
		fRun(uint8_t());
		fRun(int8_t());
		fRun(uint16_t());
		fRun(int16_t());
		fRun(uint32_t());
		fRun(int32_t());
		fRun(uint64_t());
		fRun(int64_t());
		fRun(double());
	}
}

// The results are non-negative and at most 50, so they fit every type down to int8_t. Steps in
// between may wrap: for uint8_t, "--5" goes through 251 and comes back to 5.
TEST(Evaluator, EveryInstanceSharesTheGrammar)
{
	fCheckEveryInstance({
		{"{0,xpr($*2+1)}", "11"},
		{"{0,xpr(2+3*4)}", "14"},
		{"{0,xpr(2*3+4*5)}", "26"},
		{"{0,xpr((1+2)*3)}", "9"},
		{"{0,xpr(1<2+1)}", "2"},
		{"{0,xpr(1+2*3==7)}", "1"},
		{"{0,xpr(2==2+1)}", "2"},
		{"{0,xpr(10-$-1)}", "4"},
		{"{0,xpr(--5)}", "5"},
		{"{0,xpr(!0+!$)}", "1"},
		{"{0,xpr($1*$)}", "50"},
		{"{0,xpr(3>=3&&2<=3)}", "1"},
		{"{0,xpr(0||$<1)}", "0"},
		{"{0,xpr( ( 1 + 2 ) * 3 )}", "9"},
		{"{0,xpr($9)}", "| Argument out of range |0"},
		{"{0,xpr 3}", "| xpr must be within () |0"},
		{"{0,xpr()}", "| Empty expression |0"},
		{"{0,xpr(-)}", "| Unmatched unary operator |0"},
		{"{0,xpr(*2)}", "| Binary operator without first argument |0"},
		{"{0,xpr(1+2+)}", "| Binary operator without second argument |0"},
		{"{0,xpr(2 3)}", "| Value without operator |0"},
		{"{0,xpr(1)x}", "| Missing ( or extra characters |0"},
		{"{0,xpr(1+#)}", "| Unrecognized operator # |0"},
		{"{0,xpr((1)", "| No end parenthesis |0"},
	});
}

TEST(Evaluator, ArgumentIndexBeyond64BitsTakesTheNextArgument)
{
	// The placeholder took argument 0; the next sequential argument is 1 (10).
	EXPECT_EQ(fRender<int32_t>("{xpr($99999999999999999999+1)}", 5, 10), "11");
	// Another argument's value is read through its holder, whatever its type.
	uint8_t Small = 200;
	int64_t Large = -1;
	double Double = 2.75;
	// The first argument's uint8_t governs the sum: -1 counts as 255, 2.75 is cut to 2, and 257
	// wraps to 1. The 200 itself is not used.
	EXPECT_EQ(fg_RenderText<CStrTraits_CStr>("{0,xpr($1+$2)}", Small, Large, Double), "1");
}

TEST(Evaluator, WrapsAtEveryWidth)
{
	// Results are taken modulo 256: 16*16 is 256 and gives 0, 0-255 gives 1, and the literal 300
	// leaves 44.
	fCheckTable<uint8_t>({{"{0,xpr($+1)}", "0"}, {"{0,xpr(-1)}", "255"}, {"{0,xpr(16*16)}", "0"}, {"{0,xpr(0-$)}", "1"},
							 {"{0,xpr(~0)}", "255"}, {"{0,xpr(256)}", "0"}, {"{0,xpr(300)}", "44"}, {"{0,xpr($>1)}", "1"}},
		255);
	// 127*2 is 254, which reads as -2 in 8 signed bits; -127-2 is -129 and comes round to 127.
	fCheckTable<int8_t>({{"{0,xpr($+1)}", "-128"}, {"{0,xpr($*2)}", "-2"}, {"{0,xpr(-$-2)}", "127"}, {"{0,xpr(~0)}", "-1"}}, 127);
	fCheckTable<uint16_t>({{"{0,xpr($+1)}", "0"}, {"{0,xpr(-1)}", "65535"}, {"{0,xpr(256*256)}", "0"}, {"{0,xpr(255*257)}", "65535"}},
		65535);
	// 181*181 = 32761 is the largest square that fits; 182*182 = 33124 becomes 33124-65536 =
	// -32412.
	fCheckTable<int16_t>({{"{0,xpr($+1)}", "-32768"}, {"{0,xpr(181*181)}", "32761"}, {"{0,xpr(182*182)}", "-32412"}}, 32767);
	// The minus wraps before the division: -7 is 4294967289, and half of that is 2147483644. The
	// last two rows differ only in grouping: (0-1)>1 compares 4294967295 with 1, while 0-1>1 is
	// 0-(1>1) = 0.
	fCheckTable<uint32_t>({{"{0,xpr($+1)}", "0"}, {"{0,xpr(0-1)}", "4294967295"}, {"{0,xpr(-7/2)}", "2147483644"},
							  {"{0,xpr(65536*65536)}", "0"}, {"{0,xpr((0-1)>1)}", "1"}, {"{0,xpr(0-1>1)}", "0"}},
		4294967295u);
	fCheckTable<int32_t>({{"{0,xpr($+1)}", "-2147483648"}, {"{0,xpr(65536*65536)}", "0"}, {"{0,xpr(-$-2)}", "2147483647"},
							 {"{0,xpr(4294967297)}", "1"}},
		2147483647);
	// The literal 18446744073709551616 is 2^64, one more than the type holds, and reads as 0.
	fCheckTable<uint64_t>({{"{0,xpr($+1)}", "0"}, {"{0,xpr(-1)}", "18446744073709551615"}, {"{0,xpr(0x100000000*0x100000000)}", "0"},
							  {"{0,xpr(18446744073709551616)}", "0"}, {"{0,xpr(-1>1)}", "1"}},
		std::numeric_limits<uint64_t>::max());
	fCheckTable<int64_t>({{"{0,xpr($+1)}", "-9223372036854775808"}, {"{0,xpr(-$-2)}", "9223372036854775807"},
							 {"{0,xpr(0x100000000*0x100000000)}", "0"}, {"{0,xpr(-1<1)}", "1"}},
		std::numeric_limits<int64_t>::max());
}

namespace
{
	// Division and remainder by zero and the most negative value over -1 give a value and go on.
	template <typename t_CValue>
	void fCheckDivision()
	{
		// With $ = 2 a division or remainder by zero yields 0 and the rest is still evaluated:
		// 1+$/(3-3)+1 is 1+0+1 = 2.
		fCheckTable<t_CValue>({{"{0,xpr($/0)}", "0"}, {"{0,xpr($%0)}", "0"}, {"{0,xpr(1+$/(3-3)+1)}", "2"}, {"{0,xpr($%0*7)}", "0"},
								  {"{0,xpr(9/$)}", "4"}, {"{0,xpr(9%$)}", "1"}},
			t_CValue(2));
		// Only signed types have a value whose negation does not fit, such as -128 in int8_t.
		if constexpr (std::is_signed_v<t_CValue>)
		{
			t_CValue Min = std::numeric_limits<t_CValue>::min();
			std::string MinText = std::to_string(int64_t(Min));
			// The true quotient is one above the type's maximum, so it wraps back to the minimum.
			// The next row reaches -1 by subtraction rather than by a sign, so a check for a
			// literal -1 would not be enough.
			EXPECT_EQ(fRender<t_CValue>("{0,xpr($/-1)}", Min), MinText);
			EXPECT_EQ(fRender<t_CValue>("{0,xpr($/(0-1))}", Min), MinText);
			EXPECT_EQ(fRender<t_CValue>("{0,xpr($%-1)}", Min), "0");
			EXPECT_EQ(fRender<t_CValue>("{0,xpr(-7/2)}", Min), "-3");
			EXPECT_EQ(fRender<t_CValue>("{0,xpr(-7%2)}", Min), "-1");
			EXPECT_EQ(fRender<t_CValue>("{0,xpr(7%-2)}", Min), "1");
		}
	}
}

// Only integer types are listed; a double divided by zero gives an infinity or a NaN instead of 0.
TEST(Evaluator, DivisionNeverTraps)
{
	fCheckDivision<uint8_t>();
	fCheckDivision<int8_t>();
	fCheckDivision<uint16_t>();
	fCheckDivision<int16_t>();
	fCheckDivision<uint32_t>();
	fCheckDivision<int32_t>();
	fCheckDivision<uint64_t>();
	fCheckDivision<int64_t>();
}

TEST(Evaluator, NestingIsCapped)
{
	// Nesting that fits evaluates.
	std::string Nested = "{0,xpr(" + std::string(60, '(') + "1" + std::string(60, ')') + "+" + std::string(61, '-') + "3)}";
	// The 60 parentheses leave 1, and 61 minus signs, an odd number, make the 3 negative: 1+(-3) =
	// -2.
	EXPECT_EQ(fRender<int32_t>(Nested.c_str(), 5), "-2");
	// Hostile nesting (the user-name pattern comes from the settings file) stops with a text and the value 0.
	for (char Unit : {'(', '!', '~', '-', '+'})
	{
		std::string Hostile = "{0,xpr(" + std::string(100000, Unit) + "1" + "),sj2,sf0}";
		// The value is "00" because the sj2 and sf0 after the expression still apply. That holds
		// for "(" too, where a single ")" follows 100001 open parentheses.
		EXPECT_EQ(fRender<int32_t>(Hostile.c_str(), 5), "| Expression nested too deeply |00") << Unit;
	}
	// Alternates signs and parentheses, so neither kind forms a run of its own, and closes none of
	// them.
	std::string Hostile = "{0,xpr(";
	for (int i = 0; i < 50000; ++i)
		Hostile += "-(";
	EXPECT_EQ(fRender<int64_t>((Hostile + "}").c_str(), 5), "| Expression nested too deeply |0");
}

TEST(Evaluator, FixedOutputCutsTheErrorText)
{
	// 60 units already stand in a 64-unit output: 3 more fit before the terminator, the value no more.
	std::string Text = std::string(60, 'x') + "{0,xpr()}";
	uint64_t Value = 5;
	EXPECT_EQ(fg_RenderText<CStrFixed64>(Text.c_str(), Value), std::string(60, 'x') + "| E");

	// The non-tracked output grows for the text as the dynamic one does.
	uint16_t Short = 7;
	EXPECT_EQ(fg_RenderText<CStrTraits_CStrNonTracked>("{0,xpr(2==2+1)} {0,xpr(1+2+)}", Short),
		"2 | Binary operator without second argument |0");

	// 17 units hold 16: the error text is cut, the rest dropped.
	int64_t Signed = 5;
	EXPECT_EQ(fg_RenderText<CStrFixed17>("{0,xpr(1+)}", Signed), "| Binary operato");
}

TEST(Evaluator, SixteenBitText)
{
	// Fixes the output to 16-bit text and the arithmetic to uint32_t, which is why 0-1 gives
	// 4294967295.
	auto fRenderWide = [](char16_t const *_pFormat, uint32_t _Value) { return fg_RenderText<CStrTraits_CWStr>(_pFormat, _Value); };
	EXPECT_EQ(fRenderWide(u"{0,xpr($*2+0x10)}", 5), u"26");
	EXPECT_EQ(fRenderWide(u"{0,xpr(0-1)}", 5), u"4294967295");
	// The unrecognised unit is written as it stands, not cut to a byte.
	EXPECT_EQ(fRenderWide(u"{0,xpr(1\u20AC2)}", 5), u"| Unrecognized operator \u20AC |0");
	// The low byte of U+0128 is 0x28, the code of "(", so a reader that cut units to bytes would
	// open a parenthesis here instead of reporting the unit.
	EXPECT_EQ(fRenderWide(u"{0,xpr(\u0128)}", 5), u"| Unrecognized operator \u0128 |0");

	uint64_t Value = 5;
	// Sixteen units hold 15 and the terminator, so the text is cut one unit earlier than in the
	// 17-unit narrow output.
	EXPECT_EQ(fg_RenderText<CWStrFixed16>(u"{0,xpr(1+)}", Value), u"| Binary operat");
}

// The integer reader: signs, prefixes, endings, strict and lenient mode, wrapping at the result's width in
// any unit width, and the checked reading that refuses what does not fit instead.

#include "vyr/str/parse_int.h"

#include <gtest/gtest.h>

#include <string>

using namespace NVyr::NStr;

namespace
{
	// The set contains the sign characters too. When it is passed as terminators a leading '-'
	// ends the number before it starts, so "-5" yields the default with the cursor still at 0.
	char const *const mc_Operators = "()+-*/%$<>=^~&|";
}

TEST(ParseInt, TableOfTexts)
{
	// m_CursorAt matters as much as the value: the cursor moves past signs, prefix and digits even
	// when the default, 99, is returned.
	struct CCase
	{
		char const *m_pText;
		char const *m_pTerminators;
		bool m_bLenient;
		int32_t m_Expected;
		size_t m_CursorAt;
	};
	// Signs may repeat and one minus is enough: "--7" is -7, not 7. A leading zero alone does not
	// mean octal, so "017" is 17. In "0o8" the prefix is consumed but no octal digit follows,
	// giving the default at cursor 2. 4294967297 is 2^32 + 1 and wraps to 1. Strict mode accepts
	// an end, a blank or a terminator after the digits, so "12a" is refused there.
	CCase const Cases[] = {
		{"42", nullptr, true, 42, 2},
		{"-12", nullptr, true, -12, 3},
		{"+-7", nullptr, true, -7, 3},
		{"--7", nullptr, true, -7, 3},
		{"0x1F", nullptr, true, 31, 4},
		{"0XfF", nullptr, true, 255, 4},
		{"0B101", nullptr, true, 5, 5},
		{"0b102", nullptr, true, 2, 4},
		{"0o17", nullptr, true, 15, 4},
		{"0o8", nullptr, true, 99, 2},
		{"017", nullptr, true, 17, 3},
		{"0", nullptr, true, 0, 1},
		{"12 34", nullptr, true, 12, 2},
		{"12\t", nullptr, false, 12, 2},
		{"12abc", nullptr, true, 12, 2},
		{"abc", nullptr, true, 99, 0},
		{"", nullptr, true, 99, 0},
		{" 5", nullptr, true, 99, 0},
		{"0x", nullptr, true, 99, 2},
		{"-", nullptr, true, 99, 1},
		{"4294967295", nullptr, true, -1, 10},
		{"4294967297", nullptr, true, 1, 10},
		{"-2147483648", nullptr, true, INT32_MIN, 11},
		{"12+3", mc_Operators, false, 12, 2},
		{"12a", mc_Operators, false, 99, 2},
		{"(5", mc_Operators, false, 99, 0},
		{"-5", mc_Operators, false, 99, 0},
		{"7)", mc_Operators, false, 7, 1},
		{"0x1g", mc_Operators, false, 99, 3},
	};
	for (auto const &Case : Cases)
	{
		char const *pCursor = Case.m_pText;
		EXPECT_EQ(fg_ParseInt(pCursor, 99, Case.m_pTerminators, Case.m_bLenient), Case.m_Expected) << '"' << Case.m_pText << '"';
		EXPECT_EQ(size_t(pCursor - Case.m_pText), Case.m_CursorAt) << '"' << Case.m_pText << '"';
	}
}

TEST(ParseInt, SixtyFourBitsAndOtherUnitWidths)
{
	struct CReadCase
	{
		char const *m_pText;
		char const *m_pStopSet;
		bool m_bLenient;
		int64_t m_Expected;
		int m_CursorAfter;
	};
	// The type of the default is also the result type, so this constant makes the reads 64 bits
	// wide.
	constexpr int64_t c_Default = -99;
	// "12x" shows the two modes: both stop at 2, but only the lenient one returns 12. The twenty
	// nines equal 10^20 - 1, and taking away 5 * 2^64 leaves 7766279631452241919.
	CReadCase const Cases[] = {
		{"123", nullptr, false, 123, 3},
		{"-123", nullptr, false, -123, 4},
		{"+-+-7", nullptr, false, -7, 5},
		{"0x1F", nullptr, false, 31, 4},
		{"0B101", nullptr, false, 5, 5},
		{"0o17", nullptr, false, 15, 4},
		{"012", nullptr, false, 12, 3},
		{"12 3", nullptr, false, 12, 2},
		{"12x", nullptr, false, c_Default, 2},
		{"12x", nullptr, true, 12, 2},
		{"0x", nullptr, false, c_Default, 2},
		{"0xZ", nullptr, false, c_Default, 2},
		{"x", nullptr, false, c_Default, 0},
		{" 5", nullptr, false, c_Default, 0},
		{"", nullptr, false, c_Default, 0},
		{"-", nullptr, false, c_Default, 1},
		{"12+3", mc_Operators, false, 12, 2},
		{"-3", mc_Operators, false, c_Default, 0},
		{"0x)", mc_Operators, false, c_Default, 2},
		{"99999999999999999999", nullptr, false, int64_t(7766279631452241919ull), 20},
	};
	for (auto const &Case : Cases)
	{
		char const *pCursor = Case.m_pText;
		EXPECT_EQ(fg_ParseInt(pCursor, c_Default, Case.m_pStopSet, Case.m_bLenient), Case.m_Expected) << Case.m_pText;
		EXPECT_EQ(pCursor - Case.m_pText, Case.m_CursorAfter) << Case.m_pText;
	}
	// Narrow results wrap at their own width.
	char const *pCursor = "300";
	// 300 - 256 = 44: the uint8_t default sets the width at which the value wraps.
	EXPECT_EQ(fg_ParseInt(pCursor, uint8_t(0), nullptr, false), 44);
	char16_t const *pWide = u"-0x10)";
	// The sign comes before the prefix, and the terminator is left for the caller to read.
	EXPECT_EQ(fg_ParseInt(pWide, int32_t(0), ")", false), -16);
	EXPECT_EQ(*pWide, u')');
}

// What refuses a value reads it without the wrap: a number that does not fit its range, however many digits
// it has, is told from one that does and from text without a number.
TEST(ParseInt, CheckedReadingRefusesWhatDoesNotFit)
{
	constexpr EParseInt c_Value = EParseInt::mc_Value, c_None = EParseInt::mc_NoNumber, c_Out = EParseInt::mc_OutOfRange;
	struct CCase
	{
		char const *m_pText;
		int64_t m_Min;
		int64_t m_Max;
		bool m_bLenient;
		EParseInt m_Reading;
		int64_t m_Value; // for c_Value
		size_t m_CursorAt;
	};
	// The limits apply to the number as written, not to its wrapped form: 2^64 + 5 wraps to 5,
	// which would pass as 0 to 10, yet it is out of range. 2^63 is accepted only with a minus. In
	// strict mode a bad ending counts before the size, so twenty nines followed by "abc" are no
	// number. The cursor passes all digits even after an overflow.
	CCase const Cases[] = {
		{"42", INT64_MIN, INT64_MAX, true, c_Value, 42, 2},
		{"-1", INT64_MIN, INT64_MAX, true, c_Value, -1, 2},
		{"4294967295", INT64_MIN, INT64_MAX, true, c_Value, 4294967295, 10},
		{"4294967305", INT64_MIN, INT64_MAX, true, c_Value, 4294967305, 10},
		{"-4294967295", INT64_MIN, INT64_MAX, true, c_Value, -4294967295, 11},
		{"0x100000000", INT64_MIN, INT64_MAX, true, c_Value, 0x100000000, 11},
		{"9223372036854775807", INT64_MIN, INT64_MAX, true, c_Value, INT64_MAX, 19},
		{"-9223372036854775808", INT64_MIN, INT64_MAX, true, c_Value, INT64_MIN, 20},
		{"9223372036854775808", INT64_MIN, INT64_MAX, true, c_Out, 0, 19},
		{"-9223372036854775809", INT64_MIN, INT64_MAX, true, c_Out, 0, 20},
		{"18446744073709551615", INT64_MIN, INT64_MAX, true, c_Out, 0, 20},
		// Past 64 bits: 2^64 wraps to 0, 2^64 + 5 to 5.
		{"18446744073709551616", INT64_MIN, INT64_MAX, true, c_Out, 0, 20},
		{"18446744073709551621", 0, 10, true, c_Out, 0, 20},
		{"0x10000000000000005", 0, 10, true, c_Out, 0, 19},
		{"99999999999999999999999", INT64_MIN, INT64_MAX, true, c_Out, 0, 23},
		{"-99999999999999999999999", INT64_MIN, INT64_MAX, true, c_Out, 0, 24},
		// The range's ends.
		{"0", 0, 65535, false, c_Value, 0, 1},
		{"65535", 0, 65535, false, c_Value, 65535, 5},
		{"65536", 0, 65535, false, c_Out, 0, 5},
		{"-1", 0, 65535, false, c_Out, 0, 2},
		{"-0", 0, 65535, false, c_Value, 0, 2},
		{"4294967296", 0, 65535, false, c_Out, 0, 10},
		// Endings as the wrapping reading has them.
		{"12abc", INT64_MIN, INT64_MAX, true, c_Value, 12, 2},
		{"12abc", INT64_MIN, INT64_MAX, false, c_None, 0, 2},
		{"99999999999999999999abc", INT64_MIN, INT64_MAX, false, c_None, 0, 20},
		{"12 ", INT64_MIN, INT64_MAX, false, c_Value, 12, 2},
		{"abc", INT64_MIN, INT64_MAX, true, c_None, 0, 0},
		{"", INT64_MIN, INT64_MAX, true, c_None, 0, 0},
		{"0x", INT64_MIN, INT64_MAX, true, c_None, 0, 2},
	};
	for (auto const &Case : Cases)
	{
		char const *pCursor = Case.m_pText;
		// 77 is a marker: Value may be written only when the reading succeeds, and the check below
		// expects it unchanged otherwise.
		int64_t Value = 77;
		EParseInt Reading = fg_ParseIntChecked(pCursor, Case.m_Min, Case.m_Max, Value, nullptr, Case.m_bLenient);
		EXPECT_EQ(Reading, Case.m_Reading) << '"' << Case.m_pText << '"';
		EXPECT_EQ(Value, Case.m_Reading == c_Value ? Case.m_Value : 77) << '"' << Case.m_pText << '"';
		EXPECT_EQ(size_t(pCursor - Case.m_pText), Case.m_CursorAt) << '"' << Case.m_pText << '"';
		// The wrapping reading of the same text keeps the low 32 bits of what fits.
		pCursor = Case.m_pText;
		// The other readings have no value to compare: the wrapping form returns its default or a
		// wrapped number for them.
		if (Case.m_Reading == c_Value)
		{
			// The unsigned casts keep the low 32 bits: 4294967305 is 2^32 + 9, so the wrapping
			// form must return 9.
			EXPECT_EQ(fg_ParseInt(pCursor, 99, nullptr, Case.m_bLenient), int32_t(uint32_t(uint64_t(Case.m_Value)))) << '"' << Case.m_pText << '"';
		}
	}
	// Sixteen-bit text reads alike.
	char16_t const *pWide = u"-9223372036854775809";
	int64_t Value = 0;
	// One below INT64_MIN, so the limit is checked for 16-bit units as well.
	EXPECT_EQ(fg_ParseIntChecked(pWide, INT64_MIN, INT64_MAX, Value, nullptr, false), c_Out);
}

TEST(ParseInt, WholeTextIsOneNumber)
{
	constexpr EParseInt c_Value = EParseInt::mc_Value, c_None = EParseInt::mc_NoNumber, c_Out = EParseInt::mc_OutOfRange;
	struct CCase
	{
		char const *m_pText;
		EParseInt m_Reading;
		int64_t m_Value;
	};
	// Nothing may follow the digits, not even the blank that strict mode accepts as an ending.
	// This is settled before the range, so the twenty nines with a trailing blank are no number
	// and not out of range. Both limits, 0 and 1000, belong to the range.
	CCase const Cases[] = {
		{"5", c_Value, 5},
		{"0x10", c_Value, 16},
		{"+7", c_Value, 7},
		{"1000", c_Value, 1000},
		{"1001", c_Out, 0},
		{"-1", c_Out, 0},
		{"99999999999999999999", c_Out, 0},
		{"5 ", c_None, 0},
		{" 5", c_None, 0},
		{"5\b", c_None, 0},
		{"5x", c_None, 0},
		{"99999999999999999999 ", c_None, 0},
		{"", c_None, 0},
		{"-", c_None, 0},
	};
	for (CCase const &Case : Cases)
	{
		int64_t Value = 77;
		EXPECT_EQ(fg_ParseIntWhole(Case.m_pText, 0, 1000, Value), Case.m_Reading) << '"' << Case.m_pText << '"';
		EXPECT_EQ(Value, Case.m_Reading == c_Value ? Case.m_Value : 77) << '"' << Case.m_pText << '"';
	}
}

// Decimal digits alone, as the format engine reads indexes and widths: the cursor stops at the first unit
// that is not a digit, the plain form wraps at its width and the bounded one says when the value passed.
TEST(ParseInt, DigitsAlone)
{
	struct CCase
	{
		char const *m_pText;
		uint64_t m_Wrapped64;
		uint32_t m_Wrapped32;
		size_t m_Read;
		bool m_bWithinInt64;
	};
	// Signs and prefixes mean nothing here: "-1" reads no digits and "0x10" reads only the 0. No
	// digits at all gives 0 and counts as within the limit. 2^63 - 1 keeps 32 set low bits at 32
	// bits, and 2^64 wraps to 0 at both widths.
	CCase const Cases[] = {
		{"", 0, 0, 0, true},
		{"x1", 0, 0, 0, true},
		{"-1", 0, 0, 0, true},
		{"0x10", 0, 0, 1, true},
		{"42}", 42, 42, 2, true},
		{"007 ", 7, 7, 3, true},
		{"4294967296", 4294967296u, 0, 10, true},
		{"9223372036854775807", 9223372036854775807u, 4294967295u, 19, true},
		{"9223372036854775808", 9223372036854775808u, 0, 19, false},
		{"18446744073709551616", 0, 0, 20, false},
	};
	for (CCase const &Case : Cases)
	{
		char const *pCursor = Case.m_pText;
		EXPECT_EQ(fg_ParseDigits<uint64_t>(pCursor), Case.m_Wrapped64) << Case.m_pText;
		EXPECT_EQ(size_t(pCursor - Case.m_pText), Case.m_Read) << Case.m_pText;
		pCursor = Case.m_pText;
		EXPECT_EQ(fg_ParseDigits<uint32_t>(pCursor), Case.m_Wrapped32) << Case.m_pText;
		pCursor = Case.m_pText;
		// Starts at 1 so that the 0 expected for text without digits proves that the call wrote
		// it.
		uint64_t Value = 1;
		EXPECT_EQ(fg_ParseDigitsAtMost(pCursor, uint64_t(INT64_MAX), Value), Case.m_bWithinInt64) << Case.m_pText;
		// The bounded form also moves past every digit after the limit is exceeded, so the caller
		// continues at the same place either way.
		EXPECT_EQ(size_t(pCursor - Case.m_pText), Case.m_Read) << Case.m_pText;
		// Past the limit only the false result counts; the value is left unchecked.
		if (Case.m_bWithinInt64)
		{
			EXPECT_EQ(Value, Case.m_Wrapped64) << Case.m_pText;
		}
	}
	char32_t const *pWide = U"65536,";
	EXPECT_EQ(fg_ParseDigits<uint32_t>(pWide), 65536u);
	EXPECT_EQ(*pWide, U',');

	// Another base: a capability mask of /proc/self/status, upper and lower case, wrapping past the width.
	struct CBaseCase
	{
		char const *m_pText;
		uint64_t m_Value;
		size_t m_Read;
	};
	// The 17 digits of the third row hold 68 bits. The leading 1 is shifted out and the sixteen f
	// remain, though the cursor has passed all 17.
	CBaseCase const BaseCases[] = {
		{"000001ffffffffff\n", 0x1ffffffffffu, 16},
		{"DeadBeefg", 0xdeadbeefu, 8},
		{"1ffffffffffffffff", 0xffffffffffffffffu, 17},
		{"x", 0, 0},
	};
	for (CBaseCase const &Case : BaseCases)
	{
		char const *pCursor = Case.m_pText;
		// The extra parentheses keep the comma between the template arguments from splitting the
		// macro's arguments.
		EXPECT_EQ((fg_ParseDigits<uint64_t, 16>(pCursor)), Case.m_Value) << Case.m_pText;
		EXPECT_EQ(size_t(pCursor - Case.m_pText), Case.m_Read) << Case.m_pText;
	}
}

// fg_ParseInt: signs, prefixes, endings, strict and lenient mode, wrapping.

#include "vyr/str/parse_int.h"

#include <gtest/gtest.h>

#include <string>

using namespace NVyr::NStr;

TEST(ParseInt, TableOfTexts)
{
	struct CCase
	{
		char const *m_pText;
		char const *m_pTerminators;
		bool m_bLenient;
		int32_t m_Expected;
		size_t m_CursorAt;
	};
	char const *const pOperators = "()+-*/%$<>=^~";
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
		{"12+3", pOperators, false, 12, 2},
		{"12a", pOperators, false, 99, 2},
		{"(5", pOperators, false, 99, 0},
		{"-5", pOperators, false, 99, 0},
		{"7)", pOperators, false, 7, 1},
		{"0x1g", pOperators, false, 99, 3},
	};
	for (auto const &Case : Cases)
	{
		char const *pCursor = Case.m_pText;
		EXPECT_EQ(fg_ParseInt(pCursor, 99, Case.m_pTerminators, Case.m_bLenient), Case.m_Expected) << '"' << Case.m_pText << '"';
		EXPECT_EQ(size_t(pCursor - Case.m_pText), Case.m_CursorAt) << '"' << Case.m_pText << '"';
	}
}

TEST(ParseInt, WideReadingDoesNotWrap)
{
	// Settings are checked against their ranges with this reading: what wraps at 32 bits must show.
	struct CCase
	{
		char const *m_pText;
		int64_t m_Expected;
		size_t m_CursorAt;
	};
	CCase const Cases[] = {
		{"42", 42, 2},
		{"-1", -1, 2},
		{"4294967295", 4294967295, 10},
		{"4294967305", 4294967305, 10},
		{"-4294967295", -4294967295, 11},
		{"0x100000000", 0x100000000, 11},
		{"9223372036854775807", INT64_MAX, 19},
		{"9223372036854775808", INT64_MAX, 19},
		{"99999999999999999999999", INT64_MAX, 23},
		{"-99999999999999999999999", INT64_MIN, 24},
		{"12abc", 12, 2},
		{"abc", 99, 0},
		{"", 99, 0},
	};
	for (auto const &Case : Cases)
	{
		char const *pCursor = Case.m_pText;
		EXPECT_EQ(fg_ParseIntWide(pCursor, 99, nullptr, true), Case.m_Expected) << '"' << Case.m_pText << '"';
		EXPECT_EQ(size_t(pCursor - Case.m_pText), Case.m_CursorAt) << '"' << Case.m_pText << '"';
		// The wrapping reading keeps its low 32 bits.
		pCursor = Case.m_pText;
		if (Case.m_Expected > INT64_MIN && Case.m_Expected < INT64_MAX)
		{
			EXPECT_EQ(fg_ParseInt(pCursor, 99, nullptr, true), int32_t(uint32_t(uint64_t(Case.m_Expected)))) << '"' << Case.m_pText << '"';
		}
	}
}

// Comparison with the library's case fold, searches, equality and order of strings.

#include "vyr/str/str_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

using namespace NVyr;
using namespace NVyr::NStr;

namespace
{
	int fg_Sign(mint _Value) { return _Value < 0 ? -1 : _Value > 0 ? 1
																   : 0; }
}

TEST(StrCompare, CaseFoldTouchesOnlyLatinCapitalsAndTheUpperBlock)
{
	for (uint32_t Unit = 0; Unit < 0x10000; ++Unit)
	{
		uint32_t Expected = Unit;
		if ((Unit >= 0x41 && Unit <= 0x5A) || (Unit >= 0xC0 && Unit <= 0xDF))
			Expected = Unit + 0x20;
		ASSERT_EQ(fg_FoldCase(char16_t(Unit)), Expected) << Unit;
		if (Unit < 0x100)
		{
			ASSERT_EQ(fg_FoldCase(char(Unit)), Expected) << Unit; // bytes fold unsigned
		}
	}
	EXPECT_EQ(fg_FoldCase(char32_t(0x1C4)), 0x1C4u);
	EXPECT_EQ(fg_FoldCase(char32_t(0x100C0)), 0x100C0u); // only the unit's own value counts
}

TEST(StrCompare, ThreeWayNoCaseTable)
{
	struct CCase
	{
		char const *m_pLeft;
		char const *m_pRight;
		int m_Sign;
	};
	CCase const Cases[] = {
		{"FILE", "file", 0},
		{"\xC0\x42", "\xE0\x62", 0},
		{"\xE0\x62", "\xC0\x42", 0},
		{"\xD7", "\xF7", 0},
		{"\xDF", "\xFF", 0},
		{"\xFF", "\xDE", 1}, // 0xDE folds to 0xFE
		{"Abc", "Ab", 1},
		{"Ab", "Abc", -1},
		{"", "a", -1},
		{"a", "", 1},
		{"", "", 0},
		{"a", "\x80", -1}, // bytes are unsigned
		{"[", "a", -1}, // '[' (0x5B) is not folded; 'A' would be
		{nullptr, "", 0},
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(fg_Sign(fg_CompareNoCase(Case.m_pLeft, Case.m_pRight)), Case.m_Sign) << (Case.m_pLeft ? Case.m_pLeft : "null") << " / " << Case.m_pRight;
	EXPECT_EQ(fg_CompareNoCase(u"\u00C4X", u"\u00E4x"), 0);
	EXPECT_EQ(fg_Sign(fg_CompareNoCase(u"\u0100", u"\u00FF")), 1);
}

TEST(StrCompare, CountedForms)
{
	EXPECT_EQ(fg_CompareNoCaseN("//?/unc/x", "//?/UNC/", 8), 0);
	EXPECT_EQ(fg_CompareNoCaseN("ab", "Ax", 0), 0); // a count of 0 compares the first pair only
	EXPECT_EQ(fg_CompareNoCaseN("ab", "Ax", -3), 0);
	EXPECT_EQ(fg_Sign(fg_CompareNoCaseN("xb", "Ab", 0)), 1);
	EXPECT_EQ(fg_Sign(fg_CompareNoCaseN("ab", "abc", 5)), -1);
	// 32-bit against 8-bit: each folded in its own width
	EXPECT_EQ(fg_CompareNoCaseN(U"\u00C4bc", "\xE4"
											 "BX",
				  2),
		0);
	EXPECT_EQ(fg_Sign(fg_CompareNoCaseN(U"\u01C4", "\xC4", 1)), 1);
	// exact 16-bit against 8-bit
	EXPECT_EQ(fg_CompareN(u"//?/UNC/srv", "//?/UNC/", 8), 0);
	EXPECT_EQ(fg_Sign(fg_CompareN(u"//?/unc/srv", "//?/UNC/", 8)), 1);
	EXPECT_EQ(fg_CompareN(u"\u00E9", "\xE9", 1), 0);
}

TEST(StrSearch, FindNoCaseAndFindLast)
{
	struct CCase
	{
		char const *m_pText;
		char const *m_pPattern;
		mint m_NoCase;
		mint m_Last;
	};
	CCase const Cases[] = {
		{"image.PNG", ".png", 5, -1},
		{"image.png", ".png", 5, 5},
		{"image.png", "", -1, -1},
		{"", "a", -1, -1},
		{"ab", "abc", -1, -1},
		{"bc", "abc", -1, -1},
		{"a/b/c", "/", 1, 3},
		{"aaa", "aa", 0, 1},
		{"xAbab", "AB", 1, -1},
		{"xAbab", "ab", 1, 3},
	};
	for (auto const &Case : Cases)
	{
		EXPECT_EQ(fg_StrFindNoCase(Case.m_pText, Case.m_pPattern), Case.m_NoCase) << Case.m_pText << " / " << Case.m_pPattern;
		EXPECT_EQ(fg_StrFindLast(Case.m_pText, Case.m_pPattern), Case.m_Last) << Case.m_pText << " / " << Case.m_pPattern;
	}
	EXPECT_EQ(fg_StrFindNoCase(u"C:/Pictures/\u00C4.JPEG", ".jpeg"), 13);
	EXPECT_EQ(fg_StrFindNoCase(U"\u00E4bc", "\xC4"
											"B"),
		0);
	EXPECT_EQ(fg_StrFindNoCase(u"\u0141", "A"), -1); // no unit outside the two ranges folds
	EXPECT_EQ(fg_StrFindNoCase(static_cast<char const *>(nullptr), "a"), -1);
}

TEST(StrCompare, EqualityAndOrderOfStrings)
{
	EXPECT_TRUE(CStr("abc") == CStr("abc"));
	EXPECT_FALSE(CStr("abc") == CStr("ab"));
	EXPECT_TRUE(CStr() == CStr(""));
	EXPECT_TRUE(CStr("a", EStrEncoding_Utf) == CStr("a")); // tags play no part
	EXPECT_TRUE(CWStr(u"\u00E9t\u00E9") == "\xE9t\xE9");
	EXPECT_FALSE(CWStr(u"\u0100") == "\x01");
	EXPECT_TRUE(CWStrNonTracked() == "");
	EXPECT_TRUE(CStrNonTracked("x") == "x");

	EXPECT_TRUE("ab" < CStr("abc"));
	EXPECT_FALSE("abc" < CStr("ab"));
	EXPECT_FALSE("" < CStr());
	EXPECT_TRUE("" < CStr("a"));
	EXPECT_TRUE("a" < CStr("\xE9")); // unsigned bytes

	EXPECT_TRUE(fg_StrLess(CStr(), CStr("a")));
	EXPECT_TRUE(fg_StrLess(CStr("ab"), CStr("abc")));
	EXPECT_FALSE(fg_StrLess(CStr("abc"), CStr("abc")));
	EXPECT_TRUE(fg_StrLess(CStr("z"), CStr("\x80")));

	// Counted: embedded zero units take part, wide units compare unsigned.
	EXPECT_LT(fg_CompareCounted("a\0b", 3, "a\0c", 3), 0);
	EXPECT_GT(fg_CompareCounted("a\0", 2, "a", 1), 0);
	EXPECT_GT(fg_CompareCounted(u"\xFFFF", 1, u"\x0001", 1), 0);
	EXPECT_EQ(fg_CompareCounted(u"ab", 2, u"ab", 2), 0);
	EXPECT_LT(fg_CompareStr(CWStr(), CWStr(u"a")), 0);
}

// The counted comparison reads words of eight bytes: a difference at every position of texts of every length
// around the word sizes, in both widths, with units whose top bit is set (the order is unsigned).
template <typename t_CUnit>
class CStrCompareCounted : public ::testing::Test
{
};
using CStrCompareUnits = ::testing::Types<char, char16_t>;
TYPED_TEST_SUITE(CStrCompareCounted, CStrCompareUnits);

TYPED_TEST(CStrCompareCounted, MatchesUnsignedLexicographicOrder)
{
	using CUnit = TypeParam;
	using CValue = std::make_unsigned_t<CUnit>;
	CUnit const Units[] = {CUnit(0), CUnit(1), CUnit('a'), CUnit('b'), CUnit(CValue(0x80)), CUnit(~CValue(0))};
	uint32_t Seed = 7;
	auto fNext = [&] { return (Seed = Seed * 1103515245 + 12345) >> 16; };
	for (size_t Length = 0; Length <= 20; ++Length)
	{
		std::basic_string<CUnit> Base;
		for (size_t i = 0; i < Length; ++i)
			Base.push_back(Units[fNext() % std::size(Units)]);
		for (size_t iChange = 0; iChange <= Length; ++iChange)
		{
			for (CUnit Unit : Units)
			{
				// Changed at iChange, and cut or lengthened there too; the copies sit exactly at their
				// allocations' ends so a read past them would show under the sanitizers.
				std::basic_string<CUnit> Others[] = {Base, Base.substr(0, iChange), Base.substr(0, iChange) + Unit + Base.substr(iChange)};
				if (iChange < Length)
					Others[0][iChange] = Unit;
				for (auto const &Other : Others)
				{
					std::vector<CUnit> Left(Base.begin(), Base.end()), Right(Other.begin(), Other.end());
					int const Expected = std::lexicographical_compare(Base.begin(), Base.end(), Other.begin(), Other.end(),
											 [](CUnit _A, CUnit _B) { return CValue(_A) < CValue(_B); })
						? -1
						: Base == Other ? 0
										: 1;
					ASSERT_EQ(fg_Sign(fg_CompareCounted(Left.data(), mint(Left.size()), Right.data(), mint(Right.size()))), Expected)
						<< "length " << Length << " change at " << iChange;
					ASSERT_EQ(fg_Sign(fg_CompareCounted(Right.data(), mint(Right.size()), Left.data(), mint(Left.size()))), -Expected);
				}
			}
		}
	}
}

// Substrings, buffers, counted appends, cuts, trims, replace-all and the first-separator split.

#include "vyr/str/fixed_str.h"
#include "vyr/str/str_ops.h"

#include "tests/str/test_heap.h"

#include <gtest/gtest.h>

#include <string>

using namespace NVyr;
using namespace NVyr::NStr;
using namespace NVyrTest;

namespace
{
	// Ties each test to the block count of CTestAlloc: the count taken in SetUp must come back by
	// TearDown. Strings local to a test body are destroyed in between, so a string kept in a
	// static or in the fixture would count as a leak.
	class StrOps : public ::testing::Test
	{
	protected:
		void SetUp() override { m_nLiveBefore = CTestAlloc::ms_nLive; }
		void TearDown() override { EXPECT_EQ(CTestAlloc::ms_nLive, m_nLiveBefore) << "a block leaked or was freed twice"; }

		// A baseline and not zero, so blocks that were alive before the test do not matter.
		int64_t m_nLiveBefore = 0;
	};

	// Copies by length and not up to the first zero, so a wrong length shows up as a text
	// mismatch.
	std::string fg_Text(CTestStr const &_Str) { return std::string(_Str.f_GetStr(), size_t(_Str.f_GetLength())); }
}

TEST_F(StrOps, SubstringsClampTheirArguments)
{
	CTestStr const Source("abcdefgh"); // L = 8
	// How the block of a result relates to that of the source: a different one, the same one, or
	// none.
	enum EShare
	{
		Copy,
		Share,
		Null
	};
	struct CCase
	{
		char const *m_pCall;
		// The lambdas of the table capture nothing, so they convert to a plain function pointer.
		CTestStr (*m_fCall)(CTestStr const &);
		char const *m_pExpected;
		EShare m_Share;
	};
	// A negative count for Left and a negative start for Mid give the whole text; Mid(-5,3)
	// ignores its count and does not give "abc". Counts past the end are clamped: Mid(6,10) has 8
	// - 6 = 2 units left, "gh". Mid(0,-1) copies although Mid(0) and Mid(0,L) share.
	CCase const Cases[] = {
		{"Left(0)", [](CTestStr const &s) { return s.f_Left(0); }, "", Null},
		{"Left(3)", [](CTestStr const &s) { return s.f_Left(3); }, "abc", Copy},
		{"Left(-1)", [](CTestStr const &s) { return s.f_Left(-1); }, "abcdefgh", Share},
		{"Left(L)", [](CTestStr const &s) { return s.f_Left(8); }, "abcdefgh", Share},
		{"Left(L+5)", [](CTestStr const &s) { return s.f_Left(13); }, "abcdefgh", Share},
		{"Mid(-5,3)", [](CTestStr const &s) { return s.f_Mid(-5, 3); }, "abcdefgh", Share},
		{"Mid(0,L)", [](CTestStr const &s) { return s.f_Mid(0, 8); }, "abcdefgh", Share},
		{"Mid(0,-1)", [](CTestStr const &s) { return s.f_Mid(0, -1); }, "abcdefgh", Copy},
		{"Mid(2,-1)", [](CTestStr const &s) { return s.f_Mid(2, -1); }, "cdefgh", Copy},
		{"Mid(2,3)", [](CTestStr const &s) { return s.f_Mid(2, 3); }, "cde", Copy},
		{"Mid(6,10)", [](CTestStr const &s) { return s.f_Mid(6, 10); }, "gh", Copy},
		{"Mid(L+3,2)", [](CTestStr const &s) { return s.f_Mid(11, 2); }, "", Null},
		{"Mid(2,0)", [](CTestStr const &s) { return s.f_Mid(2, 0); }, "", Null},
		{"Mid(L)", [](CTestStr const &s) { return s.f_Mid(8); }, "", Null},
		{"Mid(0)", [](CTestStr const &s) { return s.f_Mid(0); }, "abcdefgh", Share},
		{"Mid(-2)", [](CTestStr const &s) { return s.f_Mid(-2); }, "abcdefgh", Share},
		{"Mid(5)", [](CTestStr const &s) { return s.f_Mid(5); }, "fgh", Copy},
	};
	for (auto const &Case : Cases)
	{
		// Lives for one round only, so a shared reference to the block of Source is dropped before
		// the next case.
		CTestStr Result = Case.m_fCall(Source);
		EXPECT_EQ(fg_Text(Result), Case.m_pExpected) << Case.m_pCall;
		switch (Case.m_Share)
		{
		case Null:
			// The text comparison cannot tell a null string from a block holding an empty text, so
			// the block itself is checked.
			EXPECT_EQ(Result.f_GetBlock(), nullptr) << Case.m_pCall;
			break;
		case Share:
			EXPECT_EQ(Result.f_GetBlock(), Source.f_GetBlock()) << Case.m_pCall;
			break;
		case Copy:
			EXPECT_NE(Result.f_GetBlock(), Source.f_GetBlock()) << Case.m_pCall;
			EXPECT_EQ(Result.f_GetLength(), mint(std::strlen(Case.m_pExpected))) << Case.m_pCall;
			break;
		}
	}
	EXPECT_EQ(CTestStr().f_Left(3).f_GetBlock(), nullptr);
	EXPECT_EQ(CTestStr().f_Mid(1, 3).f_GetBlock(), nullptr);
	// Every sharing result is gone by now, so a count above 1 would mean a reference was never
	// released.
	EXPECT_EQ(fg_RefCount(Source.f_GetBlock()), 1);
}

TEST_F(StrOps, SubstringKeepsTheTagAndStopsAtAnEmbeddedZero)
{
	// Three characters in five units, C3 A9 74 C3 A9. Left counts units, so Left(1) keeps the lone
	// C3.
	CTestStr Utf("\xC3\xA9t\xC3\xA9", EStrEncoding_Utf);
	CTestStr Cut = Utf.f_Left(1); // cuts inside a sequence, still tagged UTF-8
	EXPECT_EQ(Cut.f_GetEncoding(), EStrEncoding_Utf);
	EXPECT_EQ(fg_Text(Cut), "\xC3");

	CTestStr Zero;
	char const Units[] = {'a', 0, 'b'};
	mint Position = 0;
	Zero.f_Append(Position, EStrEncoding_CodePoint, Units, 3);
	Zero.f_CommitLength(Position);
	// The second unit is the zero, so a substring from 1 starts where the text ends: it is a null
	// string, not one holding the "b" behind the zero.
	EXPECT_EQ(Zero.f_Mid(1, 2).f_GetBlock(), nullptr);
}

TEST_F(StrOps, BufferGivesRoomAndTheNextQueryMeasures)
{
	CTestStr Str("abc");
	char *pBuffer = Str.f_GetBuffer(10);
	ASSERT_NE(pBuffer, nullptr);
	// Ten units asked for, plus one for the terminator.
	EXPECT_GE(fg_Capacity(Str.f_GetBlock()), 11u);
	// Written past the string's own methods, so the length of 3 known before is stale; f_GetLength
	// has to find 7 by measuring.
	std::strcpy(pBuffer, "1234567");
	EXPECT_EQ(Str.f_GetLength(), 7);
	EXPECT_EQ(Str.f_GetEncoding(), EStrEncoding_CodePoint);

	CTestStr Shared(Str);
	char *pOwn = Shared.f_GetBuffer(2); // shared: copied first, never shrunk below the text
	ASSERT_NE(pOwn, nullptr);
	EXPECT_NE(Shared.f_GetBlock(), Str.f_GetBlock());
	// Goes through the raw pointer, which would change Str as well if the two still shared a
	// block.
	pOwn[0] = 'X';
	EXPECT_EQ(fg_Text(Shared), "X234567");
	EXPECT_EQ(fg_Text(Str), "1234567");

	CTestStr Empty;
	// Even a null string asked for no room gives a buffer, and the text in it must read as empty
	// at once.
	ASSERT_NE(Empty.f_GetBuffer(0), nullptr);
	EXPECT_EQ(Empty.f_GetLength(), 0);
}

TEST_F(StrOps, CompactShrinksToTheTightSize)
{
	CTestStr Str;
	std::strcpy(Str.f_GetBuffer(1000), "abc");
	uint64_t Before = fg_Capacity(Str.f_GetBlock());
	Str.f_Compact();
	// Only a real decrease is required; the exact capacity is left open.
	EXPECT_LT(fg_Capacity(Str.f_GetBlock()), Before);
	EXPECT_EQ(fg_Text(Str), "abc");
	EXPECT_EQ(Str.f_GetLength(), 3);

	CTestStr Empty;
	// The zero makes the text empty while the block is still large, so compacting has nothing to
	// keep and must release the block.
	Empty.f_GetBuffer(50)[0] = 0;
	Empty.f_Compact();
	EXPECT_EQ(Empty.f_GetBlock(), nullptr);
}

TEST_F(StrOps, AppendsOfCountedAndEmptyText)
{
	CTestStr Str("ab");
	// The count limits the source: two of its four units are taken.
	Str.f_AppendBuffer("cdef", 2, EStrEncoding_CodePoint);
	EXPECT_EQ(fg_Text(Str), "abcd");
	// The count is larger than the literal, which holds nothing but its terminator, so the append
	// must stop at the zero.
	Str.f_AppendBuffer("", 5, EStrEncoding_CodePoint);
	EXPECT_EQ(fg_Text(Str), "abcd");
	Str.f_AppendBuffer(u"\u00E9", 1, EStrEncoding_CodePoint); // 16-bit into 8-bit: UTF-8
	EXPECT_EQ(fg_Text(Str), "abcd\xC3\xA9");
	// "abcd" has the same bytes under both tags, so the string can change its tag without
	// converting what it held.
	EXPECT_EQ(Str.f_GetEncoding(), EStrEncoding_Utf);

	CWStr Wide(u"x");
	Wide.f_AppendBuffer("\xC3\xA9", 2, EStrEncoding_Utf); // bytes into 16-bit: one unit each, whatever the tag
	// One unit and two bytes make 3. Decoding the bytes as UTF-8 would have given 2, with U+00E9
	// in second place.
	EXPECT_EQ(Wide.f_GetLength(), 3);
	EXPECT_EQ(Wide.f_GetStr()[1], u'\u00C3');

	// f_AddStr commits even for an empty text: a block that holds nothing is released.
	CTestStr Hollow;
	Hollow.f_GetBuffer(4)[0] = 0;
	ASSERT_NE(Hollow.f_GetBlock(), nullptr);
	Hollow.f_AddStr("");
	EXPECT_EQ(Hollow.f_GetBlock(), nullptr);
	Hollow.f_AddStr("x\xE9");
	EXPECT_EQ(fg_Text(Hollow), "x\xE9");

	CTestStr Utf;
	Utf.f_AppendUtf8("\xC3\xA9");
	EXPECT_EQ(Utf.f_GetEncoding(), EStrEncoding_Utf);
	// Growing may replace the block the source pointer points into, so the two units must be read
	// before the old block goes.
	Str.f_AppendBuffer(Str.f_GetStr(), 2, EStrEncoding_Utf); // from its own block
	// The literal is split because a hex escape takes every hex digit that follows, and "ab" would
	// be read as part of \xA9.
	EXPECT_EQ(fg_Text(Str), "abcd\xC3\xA9"
							"ab");
}

TEST_F(StrOps, CutsInPlace)
{
	struct CCase
	{
		char const *m_pCall;
		void (*m_fCall)(CTestStr &);
		char const *m_pExpected;
	};
	// The named part is what stays, not what goes. CutLeft leaves the text alone for a count below
	// 0 or past the end, and a negative start leaves it alone in CutMid. A start at or past the
	// end empties it, while a count that is too large or negative keeps the rest: CutMid(4,9)
	// gives "ef".
	CCase const Cases[] = {
		{"CutLeft(3)", [](CTestStr &s) { s.f_CutLeft(3); }, "abc"},
		{"CutLeft(0)", [](CTestStr &s) { s.f_CutLeft(0); }, ""},
		{"CutLeft(-1)", [](CTestStr &s) { s.f_CutLeft(-1); }, "abcdef"},
		{"CutLeft(9)", [](CTestStr &s) { s.f_CutLeft(9); }, "abcdef"},
		{"CutMid(-1,2)", [](CTestStr &s) { s.f_CutMid(-1, 2); }, "abcdef"},
		{"CutMid(6,2)", [](CTestStr &s) { s.f_CutMid(6, 2); }, ""},
		{"CutMid(2,2)", [](CTestStr &s) { s.f_CutMid(2, 2); }, "cd"},
		{"CutMid(2,-1)", [](CTestStr &s) { s.f_CutMid(2, -1); }, "cdef"},
		{"CutMid(4,9)", [](CTestStr &s) { s.f_CutMid(4, 9); }, "ef"},
		{"CutMid(-3)", [](CTestStr &s) { s.f_CutMid(-3); }, "abcdef"},
		{"CutMid(2)", [](CTestStr &s) { s.f_CutMid(2); }, "cdef"},
		{"CutMid(7)", [](CTestStr &s) { s.f_CutMid(7); }, ""},
	};
	for (auto const &Case : Cases)
	{
		CTestStr Original("abcdef");
		// Str starts out sharing the block of Original, so each cut has to detach before it
		// writes.
		CTestStr Str(Original);
		Case.m_fCall(Str);
		EXPECT_EQ(fg_Text(Str), Case.m_pExpected) << Case.m_pCall;
		EXPECT_EQ(fg_Text(Original), "abcdef") << Case.m_pCall << ": a shared block was written";
		if (!*Case.m_pExpected)
		{
			EXPECT_EQ(Str.f_GetBlock(), nullptr) << Case.m_pCall;
		}
	}
}

TEST_F(StrOps, TrimsTable)
{
	struct CCase
	{
		char const *m_pText;
		char const *m_pRight;
		char const *m_pLeft;
		char const *m_pBoth;
	};
	// Blanks are space, tab, carriage return, line feed and backspace. Only the ends are trimmed:
	// the backspace between x and y stays.
	CCase const Cases[] = {
		{" \tx \r\n", " \tx", "x \r\n", "x"},
		{"   ", "", "", ""},
		{"x", "x", "x", "x"},
		{"\b\bx\by\b", "\b\bx\by", "x\by\b", "x\by"},
		{"\x0B"
		 "x\x0C",
			"\x0B"
			"x\x0C",
			"\x0B"
			"x\x0C",
			"\x0B"
			"x\x0C"}, // vertical tab and form feed stay
		{"", "", "", ""},
	};
	for (auto const &Case : Cases)
	{
		CTestStr Source(Case.m_pText);
		EXPECT_EQ(fg_Text(fg_TrimRight(Source)), Case.m_pRight) << Case.m_pText;
		EXPECT_EQ(fg_Text(fg_TrimLeft(Source)), Case.m_pLeft) << Case.m_pText;
		EXPECT_EQ(fg_Text(fg_Trim(Source)), Case.m_pBoth) << Case.m_pText;
		EXPECT_EQ(fg_Text(Source), Case.m_pText);
	}
	CTestStr Blanks("  ");
	// Trimming in place down to nothing also releases the block.
	Blanks.f_TrimRight();
	EXPECT_EQ(Blanks.f_GetBlock(), nullptr);

	CWStr Wide(u"\u3000x\t");
	// The calls chain on the same string: the tab on the right goes, the ideographic space on the
	// left stays.
	Wide.f_TrimRight().f_TrimLeft();
	EXPECT_TRUE(Wide == u"\u3000x"); // only the five units are blanks

	CTestStr Kept("x");
	CTestStr Copy = fg_TrimRight(Kept);
	EXPECT_NE(Copy.f_GetBlock(), Kept.f_GetBlock()); // the copying trim always owns a new block
}

TEST_F(StrOps, ReplaceTable)
{
	struct CCase
	{
		char const *m_pText;
		char const *m_pFind;
		char const *m_pReplacement;
		char const *m_pExpected;
	};
	// Matches are taken from left to right without overlap, and a replacement is not searched
	// again: "aaa" with "aa" to "b" gives "b" and the leftover "a", and "a" to "aa" ends at six
	// units. An empty find text changes nothing.
	CCase const Cases[] = {
		{"log_%TIME%_%TIME%.txt", "%TIME%", "2014", "log_2014_2014.txt"},
		{"aaa", "a", "aa", "aaaaaa"},
		{"aaa", "aa", "b", "ba"},
		{"abc", "", "x", "abc"},
		{"abc", "d", "x", "abc"},
		{"abcabc", "abc", "", ""},
		{"xyzxyz", "xyz", "1", "11"},
		{"ab", "abc", "x", "ab"},
		{"a.b.c", ".", "::", "a::b::c"},
	};
	for (auto const &Case : Cases)
	{
		CTestStr Original(Case.m_pText);
		CTestStr Str(Original);
		Str.f_Replace(Case.m_pFind, Case.m_pReplacement);
		EXPECT_EQ(fg_Text(Str), Case.m_pExpected) << Case.m_pText << " / " << Case.m_pFind;
		EXPECT_EQ(fg_Text(Original), Case.m_pText);

		// The same cases edit a plain array in place, which needs room for the result; the longest
		// text here has 21 units and a terminator.
		char Buffer[64];
		std::strcpy(Buffer, Case.m_pText);
		fg_StrReplaceAll(Buffer, Case.m_pFind, Case.m_pReplacement);
		EXPECT_STREQ(Buffer, Case.m_pExpected);
	}
	CTestStr Self("abab");
	// Find is the second "ab" of the string itself. It must stay readable until both matches are
	// replaced, although the result outgrows the text.
	Self.f_Replace(Self.f_GetStr() + 2, "xyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyz"); // find lies in the own block
	EXPECT_EQ(fg_Text(Self), "xyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyz");
}

TEST_F(StrOps, SplitFirstTable)
{
	struct CCase
	{
		char const *m_pText;
		char const *m_pSeparator;
		char const *m_pFirst;
		char const *m_pRest;
	};
	// The first part is trimmed on both sides, the rest keeps its blanks: "Key = Value" gives
	// "Key" and " Value". With no match, or an empty separator, the whole text goes to the first
	// part and the rest becomes empty.
	CCase const Cases[] = {
		{"Key = Value", "=", "Key", " Value"},
		{"  Key  ", "=", "Key", ""},
		{"a,,b", ",,", "a", "b"},
		{"=x", "=", "", "x"},
		{"x=", "=", "x", ""},
		{"", "=", "", ""},
		{"abc", "", "abc", ""},
	};
	for (auto const &Case : Cases)
	{
		// Filled beforehand, so a case with an empty first part, such as "=x", shows that the old
		// text is replaced.
		CTestStr First("old");
		// Both input and output: it holds the whole text before the call and what follows the
		// separator after it.
		CTestStr Rest(Case.m_pText);
		fg_SplitFirst(First, Rest, Case.m_pSeparator);
		EXPECT_EQ(fg_Text(First), Case.m_pFirst) << Case.m_pText;
		EXPECT_EQ(fg_Text(Rest), Case.m_pRest) << Case.m_pText;
	}
}

TEST(StrUnitEdit, DropFirstUnitsAndDropFirstChar)
{
	struct CCase
	{
		mint m_nUnits;
		char const *m_pExpected;
	};
	// Counts of zero or less drop nothing, and a count past the end empties the text.
	CCase const Cases[] = {{0, "abc"}, {-2, "abc"}, {1, "bc"}, {3, ""}, {9, ""}};
	for (auto const &Case : Cases)
	{
		char Text[] = "abc";
		fg_DropFirstUnits(Text, Case.m_nUnits);
		EXPECT_STREQ(Text, Case.m_pExpected) << Case.m_nUnits;
	}
	EXPECT_TRUE(fg_DropFirstChar(CStr("-Service")) == "Service");
	EXPECT_EQ(fg_DropFirstChar(CStr("-")).f_GetBlock(), nullptr);
	EXPECT_EQ(fg_DropFirstChar(CStr()).f_GetBlock(), nullptr);

	char Overlap[] = "abcdef";
	// The target overlaps the source from above, so the copy must run from the end; from the front
	// it would reread units already written and give "ababab".
	fg_MoveUnits(Overlap + 2, Overlap, 4); // backward copy
	EXPECT_STREQ(Overlap, "ababcd");
	// Now the target lies below the source and the copy must run from the front; from the end it
	// would spread the last "d" over the whole text. The sixth unit is not written, which leaves
	// the second "d".
	fg_MoveUnits(Overlap, Overlap + 1, 5); // forward copy
	EXPECT_STREQ(Overlap, "babcdd");
}

namespace
{
	// Text held elsewhere, as the fixed-capacity strings and string references hold it.
	template <typename t_CUnit>
	struct TCForeignText
	{
		// Owned here, so the pointer from f_GetStr lasts as long as the object; a temporary lives
		// until the end of the statement that appends it. The braces below fill the units first,
		// then the tag.
		std::basic_string<t_CUnit> m_Units;
		EStrEncoding m_Tag;
		t_CUnit const *f_GetStr() const { return m_Units.c_str(); }
		mint f_GetLength() const { return mint(m_Units.size()); }
		EStrEncoding f_GetEncoding() const { return m_Tag; }
	};
}

TEST_F(StrOps, TextHeldElsewhereByItsTag)
{
	TCForeignText<char16_t> const Wide{u"caf\u00E9", EStrEncoding_Utf};
	CTestStr FromWide(Wide); // 16-bit UTF-16 into 8-bit: UTF-8
	EXPECT_EQ(fg_Text(FromWide), "caf\xC3\xA9");
	EXPECT_EQ(FromWide.f_GetEncoding(), EStrEncoding_Utf);
	EXPECT_EQ(CTestStr(TCForeignText<char16_t>{u"", EStrEncoding_Utf}).f_GetBlock(), nullptr);

	TCForeignText<char> const Latin{"\xE9t\xE9", EStrEncoding_CodePoint};
	CTestStr Target("old");
	Target = Latin;
	EXPECT_EQ(fg_Text(Target), "\xE9t\xE9");
	Target += TCForeignText<char>{"!", EStrEncoding_CodePoint};
	EXPECT_EQ(fg_Text(Target), "\xE9t\xE9!");
	// Holds a second reference to the block, so a needless detach or write in the next append
	// would give Target another block.
	CTestStr Shared(Target);
	Target += TCForeignText<char>{"", EStrEncoding_Utf}; // an empty source leaves the target untouched
	EXPECT_EQ(Target.f_GetBlock(), Shared.f_GetBlock());
	Target = TCForeignText<char>{"", EStrEncoding_CodePoint}; // an empty source releases the block
	EXPECT_EQ(Target.f_GetBlock(), nullptr);
}

TEST(StrFromFixed, NonTrackedFromAFixedStringAndEightBitFromAReference)
{
	CStrFixed256 Fixed;
	std::string const Message = "message \xE9";
	Fixed = Message.c_str();
	CStrNonTracked Text;
	Text = Fixed;
	EXPECT_TRUE(Text == "message \xE9");
	EXPECT_EQ(Text.f_GetEncoding(), EStrEncoding_CodePoint);
	Text += Fixed;
	// Nine units each time, 18 in all: the second append adds the text behind the first.
	EXPECT_EQ(Text.f_GetLength(), 2 * Fixed.f_GetLength());
	CStrFixed256 Empty;
	Text = Empty;
	EXPECT_EQ(Text.f_GetBlock(), nullptr);

	char16_t Buffer[16] = u"path/\u00E9";
	CWStrRef Ref(Buffer, 16);
	// Must come before Ref is converted, since the conversion measures the text and stores the
	// length in this word.
	EXPECT_EQ(Ref.f_GetLengthWord() & CStrBlock::mc_LengthMask, CStrBlock::mc_NotMeasured);
	CStr Narrow(Ref);
	EXPECT_TRUE(Narrow == "path/\xC3\xA9"); // a reference's text is UTF-16 by default
	// Six 16-bit units, "path/" and one more, although the converted text takes seven bytes.
	EXPECT_EQ(Ref.f_GetLengthWord() & CStrBlock::mc_LengthMask, 6u); // measured and kept in the reference
}

TEST(StrToInt, WholeTextLeniently)
{
	struct CCase
	{
		char const *m_pText;
		int32_t m_Value;
	};
	// Reading stops at the first unit that does not fit, and a text that starts with none, a
	// leading space included, gives 0. The value wraps to 32 bits: 4294967295 is 2^32 - 1 and
	// comes out as -1.
	CCase const Cases[] = {{"42", 42}, {"-12", -12}, {"0x1F", 31}, {"12abc", 12}, {"abc", 0}, {"", 0}, {" 5", 0}, {"4294967295", -1}};
	for (auto const &Case : Cases)
		EXPECT_EQ(fg_StrToInt(CStr(Case.m_pText)), Case.m_Value) << Case.m_pText;
	EXPECT_EQ(fg_StrToInt(CStr()), 0);
}

TEST_F(StrOps, FailedAppendLeavesTheTextReadable)
{
	CTestStr Str("abc");
	// The count of 2^62 units, not the one unit of the source, is what must make this fail.
	EXPECT_THROW(Str.f_AppendBuffer("x", mint(1) << 62, EStrEncoding_CodePoint), NException::CException);
	EXPECT_EQ(fg_Text(Str), "abc");
	// The string must stay usable after the exception, not just readable; the fixture also checks
	// that the failed append left no block behind.
	Str.f_AddStr("d");
	EXPECT_EQ(fg_Text(Str), "abcd");
}

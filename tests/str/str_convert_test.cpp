// Whole-string conversions between widths and heaps, the re-encoders and the byte-order-mark rules.

#include "tests/str/str_test_util.h"

using namespace NVyr;
using namespace NVyr::NStr;
using namespace NVyrTest;

namespace
{
	// The base fixture supplies the UTF-8 locale that the rows tagged EStrEncoding_System depend
	// on: there C3 A9 decodes to U+00E9, while under the C locale each of those bytes would be
	// undecodable.
	class StrConvert : public CUtf8LocaleTest
	{
	};
}

TEST_F(StrConvert, WideFromEightBitByTag)
{
	// One 8-bit source with its tag, and the 16-bit units and tag it must convert to. The same
	// bytes C3 A9 appear under three tags: UTF-8 and system text decode them to the single unit E9
	// and come out as UTF-16, while an unspecified source is widened byte by byte to C3 A9. Naming
	// no encoding of its own, it leaves the result with the code point tag that a null string
	// reads as.
	struct CCase
	{
		char const *m_pBytes;
		EStrEncoding m_Tag;
		CUnits m_Units;
		EStrEncoding m_ExpectedTag;
	};
	CCase const Cases[] = {
		{"abc", EStrEncoding_CodePoint, {0x61, 0x62, 0x63}, EStrEncoding_CodePoint},
		{"\xC3\xA9", EStrEncoding_Utf, {0xE9}, EStrEncoding_Utf},
		{"\xEF\xBB\xBF\x41", EStrEncoding_Utf, {0x41}, EStrEncoding_Utf},
		{"\xF0\x9F\x98\x80", EStrEncoding_Utf, {0xD83D, 0xDE00}, EStrEncoding_Utf},
		{"\xC3\xA9", EStrEncoding_System, {0xE9}, EStrEncoding_Utf},
		{"\xEF\xBB\xBF\x41", EStrEncoding_System, {0x41}, EStrEncoding_Utf}, // U+FEFF from the decoder skipped
		{"\xFF", EStrEncoding_System, {0xFFFD}, EStrEncoding_Utf},
		{"\xC3\xA9", EStrEncoding_Unspecified, {0xC3, 0xA9}, EStrEncoding_CodePoint},
	};
	for (auto const &Case : Cases)
	{
		CStr Source(Case.m_pBytes, Case.m_Tag);
		CWStr Wide(Source);
		EXPECT_EQ(fg_Hex(fg_UnitsOf(Wide)), fg_Hex(Case.m_Units)) << Case.m_pBytes;
		EXPECT_EQ(Wide.f_GetEncoding(), Case.m_ExpectedTag) << Case.m_pBytes;
		// The destination starts with text so that assignment has something to replace; old units
		// left behind would show in the comparison.
		CWStr Assigned(u"old text");
		Assigned = Source;
		EXPECT_EQ(fg_UnitsOf(Assigned), Case.m_Units) << Case.m_pBytes;
		CWStrNonTracked NonTracked(CStrNonTracked(Case.m_pBytes, Case.m_Tag));
		EXPECT_EQ(fg_UnitsOf(NonTracked), Case.m_Units) << Case.m_pBytes;
	}
}

TEST_F(StrConvert, EmptySourcesGiveNullHandles)
{
	CWStr Wide(u"text");
	Wide = CStr();
	EXPECT_EQ(Wide.f_GetBlock(), nullptr);
	EXPECT_EQ(CWStr(CStr()).f_GetBlock(), nullptr);
	EXPECT_EQ(CWStr("").f_GetBlock(), nullptr);
	CUStr Wider(U"text");
	Wider = CWStr();
	EXPECT_EQ(Wider.f_GetBlock(), nullptr);
	CStr Narrow("text");
	Narrow = CStrNonTracked();
	EXPECT_EQ(Narrow.f_GetBlock(), nullptr);
	// An empty source leaves an append's destination untouched.
	CWStr Dest(u"keep");
	// Comparing block pointers, not only text, shows that the append of a null string neither
	// reallocates nor copies.
	auto *pBlock = Dest.f_GetBlock();
	Dest += CStr();
	Dest += CUStr();
	EXPECT_EQ(Dest.f_GetBlock(), pBlock);
}

TEST_F(StrConvert, AppendsAcrossWidthsReconcileTags)
{
	CStr const CodePointE9("\xE9");
	// Appending to a UTF-16 string keeps its tag: the code point E9 is a single unit in either
	// reading. The assignment further down differs, since it replaces the whole text and so takes
	// the source's tag.
	CWStr Utf16 = fg_MakeStr<CWStr>({0x61}, EStrEncoding_Utf);
	Utf16 += CodePointE9;
	EXPECT_EQ(fg_UnitsOf(Utf16), (CUnits{0x61, 0xE9}));
	EXPECT_EQ(Utf16.f_GetEncoding(), EStrEncoding_Utf);

	CWStr Null;
	Null += CodePointE9;
	EXPECT_EQ(Null.f_GetEncoding(), EStrEncoding_CodePoint);
	CWStr Replaced = fg_MakeStr<CWStr>({0x61}, EStrEncoding_Utf);
	Replaced = CodePointE9;
	EXPECT_EQ(Replaced.f_GetEncoding(), EStrEncoding_CodePoint);

	// 1F600 does not fit in a byte, so it is written as four UTF-8 bytes and the string is raised
	// to UTF-8; the ASCII x needs no re-encoding. An unspecified source is cut to its low 8 bits
	// instead, 0x141 giving 0x41.
	CStrNonTracked Bytes("x");
	Bytes += fg_MakeStr<CUStr>({0x1F600}, EStrEncoding_CodePoint);
	EXPECT_EQ(fg_UnitsOf(Bytes), (CUnits{0x78, 0xF0, 0x9F, 0x98, 0x80}));
	EXPECT_EQ(Bytes.f_GetEncoding(), EStrEncoding_Utf);
	CStrNonTracked LowByte("x");
	LowByte += fg_MakeStr<CUStr>({0x141}, EStrEncoding_Unspecified);
	EXPECT_EQ(fg_UnitsOf(LowByte), (CUnits{0x78, 0x41}));

	CUStr Wide;
	Wide = CStr("\xC3\xA9", EStrEncoding_Utf);
	Wide += CWStr(u"\xD83D\xDE00");
	Wide += CUStr(U"!");
	EXPECT_EQ(fg_UnitsOf(Wide), (CUnits{0xE9, 0xD83D, 0xDE00, 0x21})); // the 16-bit text was tagged as code points

	CStr Narrow("a");
	// Tagged as UTF-16, the surrogate pair is joined into U+1F600 before it is encoded, unlike the
	// same pair read as code points above.
	Narrow += fg_MakeStr<CWStr>({0xD83D, 0xDE00}, EStrEncoding_Utf);
	EXPECT_EQ(fg_UnitsOf(Narrow), (CUnits{0x61, 0xF0, 0x9F, 0x98, 0x80}));
}

TEST_F(StrConvert, EightBitFromWideText)
{
	// Read as a code point, the lone surrogate D83D is kept and encoded in three bytes, ED A0 BD,
	// where a UTF-16 reading would drop it.
	CStr FromCodePoints(u"\u00E9\xD83D"); // each unit a code point, written as UTF-8
	EXPECT_EQ(fg_UnitsOf(FromCodePoints), (CUnits{0xC3, 0xA9, 0xED, 0xA0, 0xBD}));
	EXPECT_EQ(FromCodePoints.f_GetEncoding(), EStrEncoding_Utf);

	CWStrNonTracked Utf16 = fg_MakeStr<CWStrNonTracked>({0xFEFF, 0x41, 0xD83D, 0xDE00}, EStrEncoding_Utf);
	CStrNonTracked FromUtf16(Utf16);
	EXPECT_EQ(fg_UnitsOf(FromUtf16), (CUnits{0x41, 0xF0, 0x9F, 0x98, 0x80}));
	CStrNonTracked Assigned;
	Assigned = Utf16;
	EXPECT_EQ(fg_UnitsOf(Assigned), fg_UnitsOf(FromUtf16));
}

TEST_F(StrConvert, ByteOrderMarksAreSkippedOnlyAsTheFirstUnitAndNeverWritten)
{
	// U+FEFF is the mark; a first U+FFFE is a real character and stays.
	CStr FromMark(fg_MakeStr<CWStr>({0xFEFF, 0x41}, EStrEncoding_Utf));
	EXPECT_EQ(fg_UnitsOf(FromMark), (CUnits{0x41}));
	CStr FromFffe(fg_MakeStr<CWStr>({0xFFFE, 0x41}, EStrEncoding_Utf));
	EXPECT_EQ(fg_UnitsOf(FromFffe), (CUnits{0xEF, 0xBF, 0xBE, 0x41}));
	CUStr Wide(fg_MakeStr<CWStr>({0xFEFF, 0xFEFF}, EStrEncoding_Utf));
	EXPECT_EQ(fg_UnitsOf(Wide), (CUnits{0xFEFF})); // only the first one is a mark

	// The UTF-8 mark is tested on each appended text, also in the middle of a string.
	CWStr Appended(u"x");
	Appended += CStr("\xEF\xBB\xBF\x41", EStrEncoding_Utf);
	Appended += CStr("\xEF\xBB\xBF\x42", EStrEncoding_Utf);
	EXPECT_EQ(fg_UnitsOf(Appended), (CUnits{'x', 0x41, 0x42}));

	// Raw copies keep the bytes: into an 8-bit string of tag 2 at its end, or at position 0 of a tag-1 string.
	CStr Utf8("\xC3\xA9", EStrEncoding_Utf);
	// No decoding takes place between equal widths and tags, so the three mark bytes survive: 2 +
	// 4 = 6 units.
	Utf8 += CStr("\xEF\xBB\xBF\x41", EStrEncoding_Utf);
	EXPECT_EQ(Utf8.f_GetLength(), 6);
	CStr Replaced("old");
	Replaced = CStrNonTracked("\xEF\xBB\xBF\x41", EStrEncoding_Utf);
	EXPECT_EQ(Replaced.f_GetLength(), 4);
	EXPECT_EQ(Replaced.f_GetEncoding(), EStrEncoding_Utf);

	// The decoder of the system code page drops a leading mark from its UTF-16 output.
	CUStr FromSystem(CStr("\xEF\xBB\xBFz", EStrEncoding_System));
	EXPECT_EQ(fg_UnitsOf(FromSystem), (CUnits{'z'}));
}

TEST_F(StrConvert, ConvertToUtf8ByTheStringsTag)
{
	CStr CodePoints("\xE9");
	// The return value is not the string's new tag: the requested encoding comes back here
	// although the string is now UTF-8. Only the system-tagged string below answers differently.
	EXPECT_EQ(CodePoints.f_ConvertToUtf8(EStrEncoding_Unspecified), EStrEncoding_Unspecified);
	EXPECT_EQ(fg_UnitsOf(CodePoints), (CUnits{0xC3, 0xA9}));
	EXPECT_EQ(CodePoints.f_GetEncoding(), EStrEncoding_Utf);

	CStr Ascii("plain");
	// ASCII bytes are the same in UTF-8, so only the tag changes. The tag is stored in the block,
	// which must therefore be separated from the other holder first.
	CStr AsciiShared = Ascii;
	EXPECT_EQ(Ascii.f_ConvertToUtf8(EStrEncoding_Utf), EStrEncoding_Utf);
	EXPECT_TRUE(Ascii == "plain");
	EXPECT_EQ(Ascii.f_GetEncoding(), EStrEncoding_Utf);
	EXPECT_EQ(AsciiShared.f_GetEncoding(), EStrEncoding_CodePoint); // the shared block was not re-tagged

	CStr Utf8("\xC3\xA9", EStrEncoding_Utf);
	// Text already in UTF-8 keeps its block, even when another encoding is requested.
	auto *pBlock = Utf8.f_GetBlock();
	EXPECT_EQ(Utf8.f_ConvertToUtf8(EStrEncoding_CodePoint), EStrEncoding_CodePoint);
	EXPECT_EQ(Utf8.f_GetBlock(), pBlock);

	CStr System("\xC3\xA9", EStrEncoding_System);
	EXPECT_EQ(System.f_ConvertToUtf8(EStrEncoding_CodePoint), EStrEncoding_Utf); // 2 whatever was asked
	EXPECT_EQ(fg_UnitsOf(System), (CUnits{0xC3, 0xA9}));
	EXPECT_EQ(System.f_GetEncoding(), EStrEncoding_Utf);

	CStr Null;
	EXPECT_EQ(Null.f_ConvertToUtf8(EStrEncoding_Utf), EStrEncoding_Utf);
	EXPECT_EQ(Null.f_GetBlock(), nullptr);
}

TEST_F(StrConvert, ConvertToUtf16OnlyRetags)
{
	// The lone surrogate shows that nothing is validated or re-encoded: it survives the change of
	// tag. Requesting code points leaves even the tag alone.
	CWStr Str = fg_MakeStr<CWStr>({0x61, 0xD83D}, EStrEncoding_CodePoint);
	CWStr Shared = Str;
	EXPECT_EQ(Str.f_ConvertToUtf16(EStrEncoding_CodePoint), EStrEncoding_CodePoint);
	EXPECT_EQ(Str.f_GetEncoding(), EStrEncoding_CodePoint);
	EXPECT_EQ(Str.f_ConvertToUtf16(EStrEncoding_Utf), EStrEncoding_Utf);
	EXPECT_EQ(fg_UnitsOf(Str), (CUnits{0x61, 0xD83D}));
	EXPECT_EQ(Str.f_GetEncoding(), EStrEncoding_Utf);
	EXPECT_EQ(Shared.f_GetEncoding(), EStrEncoding_CodePoint);
	EXPECT_NE(Str.f_GetBlock(), Shared.f_GetBlock());

	// Constructing a wide string from these bytes would keep the code point tag; this helper also
	// retags the result as UTF-16.
	CWStrNonTracked FromBytes = fg_ToUtf16(CStrNonTracked("\xE9"));
	EXPECT_EQ(fg_UnitsOf(FromBytes), (CUnits{0xE9}));
	EXPECT_EQ(FromBytes.f_GetEncoding(), EStrEncoding_Utf);
}

// Uses its own suite name because GoogleTest does not allow TEST and TEST_F to share a suite.
TEST(StrConvertLocale, TheCLocaleDecodesSystemTextAsAscii)
{
	// A thread that chose the C locale has ASCII system text: other bytes become U+FFFD.
	locale_t Plain = newlocale(LC_CTYPE_MASK, "C", locale_t(0));
	ASSERT_NE(Plain, locale_t(0));
	// uselocale affects only the calling thread and returns the locale to restore. The checks that
	// follow are EXPECTs, so a failure still reaches the restore.
	locale_t Previous = uselocale(Plain);
	CWStr Wide(u"kept");
	Wide += CStr("\x80!", EStrEncoding_System);
	EXPECT_EQ(fg_UnitsOf(Wide), (CUnits{'k', 'e', 'p', 't', 0xFFFD, '!'}));
	EXPECT_EQ(Wide.f_GetEncoding(), EStrEncoding_Utf);
	// The previous locale must be back in place before the free, as a locale object still in use
	// by a thread may not be freed.
	uselocale(Previous);
	freelocale(Plain);
}

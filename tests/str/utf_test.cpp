// The UTF-8 and UTF-16 codecs, malformed input included, and the code-point readers.

#include "vyr/str/code_point_reader.h"
#include "vyr/str/utf16.h"
#include "vyr/str/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NVyr::NStr;

namespace
{
	// Collects code points until the reader returns 0. That value stands both for the end of the
	// range and for a zero in the text, so whatever follows an embedded zero is not collected.
	template <typename t_CReader, typename t_CUnit>
	std::vector<uint32_t> fg_ReadAll(std::basic_string<t_CUnit> const &_Text)
	{
		// The end is passed explicitly, so the text may contain zeros and may be cut in the middle
		// of a sequence.
		t_CReader Reader(_Text.data(), _Text.data() + _Text.size());
		std::vector<uint32_t> CodePoints;
		while (uint32_t CodePoint = Reader.f_Next())
			CodePoints.push_back(CodePoint);
		return CodePoints;
	}
}

TEST(Utf8, TellsWellFormedTextFromMalformed)
{
	struct CCase
	{
		char const *m_pName;
		std::string m_Bytes;
		bool m_bWellFormed;
	};
	// The check works on a given length, so a zero byte counts as ordinary text, unlike in the
	// readers. E9 is the lead of a three-byte sequence, which is why the Latin-1 text fails both
	// at the end and before a slash.
	CCase const Cases[] = {
		{"empty", "", true},
		{"ascii with a zero", std::string("a\0b", 3), true},
		{"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
		{"highest code point", "\xF4\x8F\xBF\xBF", true},
		{"a lone Latin-1 byte", "caf\xE9", false},
		{"a Latin-1 byte before a slash", "caf\xE9/x", false},
		{"continuation without lead", "\x80", false},
		{"cut at the end", "\xE2\x82", false},
		{"overlong slash", "\xC0\xAF", false},
		{"overlong three bytes", "\xE0\x80\xAF", false},
		{"surrogate", "\xED\xA0\x80", false},
		{"above U+10FFFF", "\xF4\x90\x80\x80", false},
		{"five-byte lead", "\xF8\x88\x80\x80\x80", false},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		EXPECT_EQ(fg_IsWellFormedUtf8(Case.m_Bytes.data(), Case.m_Bytes.size()), Case.m_bWellFormed);
	}
}

TEST(Utf8, DecodesWhatItGathersFromMalformedInput)
{
	struct CCase
	{
		char const *m_pName;
		std::string m_Bytes;
		std::vector<uint32_t> m_CodePoints;
	};
	// The reader gathers value bits instead of rejecting bad input. E2 82 41 gives 2 * 64 + 2 =
	// 0x82, then 0x41 is read as a character of its own; F0 9F 98 gives 0x1F * 64 + 0x18 = 0x7D8.
	// An overlong zero yields 0 and therefore ends the text like a plain one.
	CCase const Cases[] = {
		{"ascii", "Az~", {0x41, 0x7A, 0x7E}},
		{"two bytes", "\xC3\xA9", {0xE9}},
		{"three bytes", "\xE2\x82\xAC", {0x20AC}},
		{"four bytes", "\xF0\x9F\x98\x80", {0x1F600}},
		{"continuation without lead", "\x41\x80\x42", {0x41, 0x80, 0x42}},
		{"truncated by another byte", "\xE2\x82\x41", {0x82, 0x41}},
		{"truncated by the end", "\xF0\x9F\x98", {0x7D8}},
		{"lead followed by lead", "\xC3\xC3\xA9", {0x03, 0xE9}},
		{"overlong slash", "\xC0\xAF", {0x2F}},
		{"overlong three bytes", "\xE0\x80\xAF", {0x2F}},
		{"lone surrogate", "\xED\xA0\xBD", {0xD83D}},
		{"above U+10FFFF", "\xF4\x90\x80\x80", {0x110000}},
		{"five bytes", "\xF8\x88\x80\x80\x80", {0x200000}},
		{"six bytes", "\xFC\x84\x80\x80\x80\x80", {0x4000000}},
		{"FE has no value bits", "\xFE\x81", {0x01}},
		{"FF keeps its eight bits", "\xFF\x80", {0x3FC0}},
		{"zero byte ends the text", std::string("a\0b", 3), {0x61}},
		{"overlong zero ends the text", "x\xC0\x80y", {0x78}},
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(fg_ReadAll<CUtf8Iterator>(Case.m_Bytes), Case.m_CodePoints) << Case.m_pName;
}

TEST(Utf8, EncodesEveryValueAndRefusesWhatDoesNotFit)
{
	struct CCase
	{
		uint32_t m_CodePoint;
		std::string m_Bytes;
	};
	// The values sit on both sides of the length steps, such as 0x7F and 0x80 or 0x7FF and 0x800.
	// For 0xE9 the upper bits give C0 + 3 and the low six bits 80 + 29 hex, so the bytes are C3
	// A9.
	CCase const Cases[] = {
		{0x41, "A"},
		{0x7F, "\x7F"},
		{0x80, "\xC2\x80"},
		{0xE9, "\xC3\xA9"},
		{0x7FF, "\xDF\xBF"},
		{0x800, "\xE0\xA0\x80"},
		{0xD83D, "\xED\xA0\xBD"},
		{0xFFFF, "\xEF\xBF\xBF"},
		{0x1F600, "\xF0\x9F\x98\x80"},
		{0x1FFFFF, "\xF7\xBF\xBF\xBF"},
		{0x200000, "\xF8\x88\x80\x80\x80"},
		{0x4000000, "\xFC\x84\x80\x80\x80\x80"},
		{0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
		{0xFFFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"}, // bit 31 is lost
	};
	for (auto const &Case : Cases)
	{
		// The longest form has 6 bytes, so 8 are enough for all rows.
		char Buffer[8] = {};
		char *pCursor = Buffer;
		ASSERT_TRUE(fg_EncodeUtf8CodePoint(Case.m_CodePoint, pCursor, Buffer + sizeof(Buffer)));
		EXPECT_EQ(std::string(Buffer, pCursor), Case.m_Bytes) << std::hex << Case.m_CodePoint;
		EXPECT_EQ(fg_Utf8EncodedSize(Case.m_CodePoint), Case.m_Bytes.size());

		char *pShort = Buffer;
		// The end is set one byte short of the encoded size. The encoder must refuse and leave the
		// cursor where it was, so a caller can make room and try again from the same place.
		EXPECT_FALSE(fg_EncodeUtf8CodePoint(Case.m_CodePoint, pShort, Buffer + Case.m_Bytes.size() - 1));
		EXPECT_EQ(pShort, Buffer);
	}
}

TEST(Utf8, RoundTripsEveryScalarValue)
{
	// Starts at 1 because a decoded 0 could not be told from the end of the text. The range also
	// runs through D800 to DFFF, which this encoder and reader pass through as three-byte forms.
	for (uint32_t CodePoint = 1; CodePoint < 0x110000; ++CodePoint)
	{
		char Buffer[8];
		char *pCursor = Buffer;
		fg_EncodeUtf8CodePoint(CodePoint, pCursor, Buffer + sizeof(Buffer));
		CUtf8Iterator Reader(Buffer, pCursor);
		ASSERT_EQ(Reader.f_Next(), CodePoint);
		// A second read must find the end, which shows that the first one consumed all the bytes
		// written. ASSERT stops at the first bad value instead of reporting up to a million.
		ASSERT_EQ(Reader.f_Next(), 0u);
	}
}

TEST(Utf16, CombinesPairsAndDropsUnpairedHighSurrogates)
{
	struct CCase
	{
		char const *m_pName;
		std::u16string m_Units;
		std::vector<uint32_t> m_CodePoints;
	};
	// A pair is combined as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The treatment of halves
	// differs: a high surrogate without a low one after it is dropped, while a lone low one is
	// returned as a value.
	CCase const Cases[] = {
		{"pair", u"\xD83D\xDE00", {0x1F600}},
		{"high then other", u"\xD83D\x0041", {0x41}},
		{"high at the end", u"\x0041\xD83D", {0x41}},
		{"two highs then low", u"\xD83D\xD83D\xDE00", {0x1F600}},
		{"lone low", u"\xDE00", {0xDE00}},
		{"byte-order mark is data here", u"\xFEFF\xFFFE", {0xFEFF, 0xFFFE}},
		{"zero ends the text", std::u16string(u"a\0b", 3), {0x61}},
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(fg_ReadAll<CUtf16Iterator>(Case.m_Units), Case.m_CodePoints) << Case.m_pName;
}

TEST(Utf16, EncodesOneUnitOrAPair)
{
	// Two units are the most the encoder writes; it is given no end to check against.
	char16_t Units[2];
	EXPECT_EQ(fg_EncodeUtf16CodePoint(0xD800, Units), 1u);
	EXPECT_EQ(Units[0], 0xD800);
	// 0x1F600 - 0x10000 is 0xF600. Its upper part 0x3D is added to D800 and its low ten bits 0x200
	// to DC00.
	EXPECT_EQ(fg_EncodeUtf16CodePoint(0x1F600, Units), 2u);
	EXPECT_EQ(Units[0], 0xD83D);
	EXPECT_EQ(Units[1], 0xDE00);
	EXPECT_EQ(fg_EncodeUtf16CodePoint(0x10FFFF, Units), 2u);
	EXPECT_EQ(Units[0], 0xDBFF);
	EXPECT_EQ(Units[1], 0xDFFF);
	// 0x110000 - 0x10000 is 0x100000, whose upper part is 0x400. Added to D800 this gives DC00, so
	// the first unit is no longer a high surrogate.
	EXPECT_EQ(fg_EncodeUtf16CodePoint(0x110000, Units), 2u); // beyond U+10FFFF: the same formula
	EXPECT_EQ(Units[0], 0xDC00);
	EXPECT_EQ(Units[1], 0xDC00);
}

TEST(CodePointReader, ZeroExtendsAndStopsAtZero)
{
	// Where char is signed, a plain conversion would turn E9 into 0xFFFFFFE9. This reader returns
	// units as they are, so the surrogate in the next line is neither dropped nor combined.
	EXPECT_EQ(fg_ReadAll<TCCodePointReader<char>>(std::string("\xE9\xFF")), (std::vector<uint32_t>{0xE9, 0xFF}));
	EXPECT_EQ(fg_ReadAll<TCCodePointReader<char16_t>>(std::u16string(u"\xD83D\0x", 3)), (std::vector<uint32_t>{0xD83D}));
	EXPECT_EQ(fg_ReadAll<TCCodePointReader<char32_t>>(std::u32string(U"\U0001F600\xFFFFFFFF")), (std::vector<uint32_t>{0x1F600, 0xFFFFFFFF}));
}

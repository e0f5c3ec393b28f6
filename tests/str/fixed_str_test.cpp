// Fixed-capacity strings: cutting at the capacity, tag reconciliation in place, and the property that a cut
// never leaves half a UTF-8 sequence or half a surrogate pair and never writes past the capacity.

#include "vyr/str/fixed_str.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace NVyr;
using namespace NVyr::NStr;

namespace
{
	template <typename t_CFixed>
	std::string fg_Bytes(t_CFixed const &_Str)
	{
		return std::string(_Str.f_GetStr(), size_t(_Str.f_GetLength()));
	}
}

TEST(FixedStr, AppendsCutAtTheCapacity)
{
	CStrFixed256 Str;
	std::string Text(300, 'a');
	mint Position = 0;
	Str.f_AddStr(Position, EStrEncoding_CodePoint, Text.c_str());
	Str.f_SetLength(Position);
	EXPECT_EQ(Str.f_GetLength(), 255);
	EXPECT_EQ(Str.f_GetEncoding(), EStrEncoding_CodePoint);
	EXPECT_EQ(Str.f_GetStr()[255], 0);
	Str.f_AddStr(Position, EStrEncoding_CodePoint, "more");
	EXPECT_EQ(Position, 255);

	// 250 units take only 5 of a 10-unit text.
	CStrFixed256 Nearly;
	std::string Start(250, 'b');
	Nearly = Start.c_str();
	Position = Nearly.f_GetLength();
	Nearly.f_AddCountedStr(Position, EStrEncoding_CodePoint, "0123456789", 10);
	Nearly.f_SetLength(Position);
	EXPECT_EQ(fg_Bytes(Nearly), Start + "01234");
}

TEST(FixedStr, TagsAreReconciledInPlace)
{
	// UTF-8 into an empty string of tag 1: the string takes tag 2, also when cut.
	CStrFixed17 Utf;
	mint Position = 0;
	Utf.f_AddStr(Position, EStrEncoding_Utf, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");
	Utf.f_SetLength(Position);
	EXPECT_EQ(Utf.f_GetEncoding(), EStrEncoding_Utf);
	EXPECT_EQ(Utf.f_GetLength(), 15);

	// A code-point string is re-encoded to UTF-8 before UTF-8 text is added.
	CStrFixed64 Latin;
	Latin = "\xE9t\xE9";
	Position = Latin.f_GetLength();
	Latin.f_AddStr(Position, EStrEncoding_Utf, "\xC3\xA0");
	Latin.f_SetLength(Position);
	EXPECT_EQ(fg_Bytes(Latin), "\xC3\xA9t\xC3\xA9\xC3\xA0");
	EXPECT_EQ(Latin.f_GetEncoding(), EStrEncoding_Utf);

	// Code points into a UTF-8 string are converted while appended.
	Position = Latin.f_GetLength();
	Latin.f_AddStr(Position, EStrEncoding_CodePoint, "\xFC");
	Latin.f_SetLength(Position);
	EXPECT_EQ(fg_Bytes(Latin), "\xC3\xA9t\xC3\xA9\xC3\xA0\xC3\xBC");

	// Unspecified text is copied as it stands and keeps the string's tag.
	Position = Latin.f_GetLength();
	Latin.f_AddStr(Position, EStrEncoding_Unspecified, "\xFF");
	EXPECT_EQ(Latin.f_GetStr()[Position - 1], '\xFF');
	EXPECT_EQ(Latin.f_GetEncoding(), EStrEncoding_Utf);
}

TEST(FixedStr, ConversionsStopBeforeACharacterThatDoesNotFit)
{
	// 61 units: a 3-byte character no longer fits before the terminator, a 2-byte one does.
	for (auto [pText, Expected] : {std::pair<char const *, mint>{"\xE2\x82\xAC", 61}, {"\xC3\xA9", 63}})
	{
		CStrFixed64 Str;
		mint Position = 0;
		Str.f_AddStr(Position, EStrEncoding_Utf, std::string(61, 'x').c_str());
		Str.f_AppendConvert8(Position, EStrEncoding_Utf, pText, mint(std::strlen(pText)));
		EXPECT_EQ(Position, Expected);
	}
	// 126 UTF-16 units: a surrogate pair would need unit 127, which holds the terminator.
	CWStrFixed128 Wide;
	mint Position = 0;
	std::u16string Start(126, u'x');
	Wide.f_AddCountedStr(Position, EStrEncoding_Utf, Start.c_str(), 126);
	Wide.f_AppendConvert16(Position, EStrEncoding_Utf, u"\U0001F600", 2);
	EXPECT_EQ(Position, 126);
	Wide.f_AppendConvert16(Position, EStrEncoding_Utf, u"\u00E9", 1);
	EXPECT_EQ(Position, 127);

	// A leading byte-order mark is not appended.
	CWStrFixed16 Bom;
	Position = 0;
	Bom.f_AppendConvert16(Position, EStrEncoding_Utf, u"\uFEFFab", 3);
	Bom.f_SetLength(Position);
	EXPECT_EQ(std::u16string(Bom.f_GetStr()), u"ab");
}

TEST(FixedStr, TrimClearAndOperators)
{
	CStrFixed256 Blanks;
	Blanks = " \t\r\n ";
	Blanks.f_Trim();
	EXPECT_EQ(Blanks.f_GetStr()[0], 0);
	EXPECT_EQ(Blanks.f_GetLengthWord() & CStrBlock::mc_LengthMask, CStrBlock::mc_NotMeasured);
	EXPECT_EQ(Blanks.f_GetLength(), 0);

	CStrFixed256 Padded;
	Padded = "  access denied \r\n";
	CStrFixed256 Trimmed;
	Padded.f_CopyTrimmed(Trimmed);
	EXPECT_EQ(fg_Bytes(Trimmed), "access denied");

	CStrFixed256 Section;
	Section = std::string(254, 's').c_str();
	auto Ended = Section + "\r\n\r\n";
	EXPECT_EQ(Ended.f_GetLength(), 255);
	EXPECT_EQ(Ended.f_GetStr()[254], '\r');
	auto Prefixed = "Thread storage: " + Trimmed;
	EXPECT_EQ(fg_Bytes(Prefixed), "Thread storage: access denied");

	CStrFixed64 Tagged;
	mint Position = 0;
	Tagged.f_AddStr(Position, EStrEncoding_Utf, "x");
	Tagged.f_SetLength(Position);
	Tagged.f_Clear();
	EXPECT_EQ(Tagged.f_GetLength(), 0);
	EXPECT_EQ(Tagged.f_GetEncoding(), EStrEncoding_Utf);

	char16_t Buffer[] = u"path";
	CWStrRef ReadOnly(Buffer, 0);
	EXPECT_EQ(ReadOnly.f_GetLength(), 4);
	ReadOnly.f_Clear();
	EXPECT_EQ(ReadOnly.f_GetLength(), 0);
	EXPECT_EQ(Buffer[0], u'p');
	CWStrRef Writable(Buffer, 5);
	Writable.f_Clear();
	EXPECT_EQ(Buffer[0], 0);
}

namespace
{
	// Random text of whole characters: ASCII, 2-, 3- and 4-byte UTF-8 (or BMP units and surrogate pairs).
	template <typename t_CUnit>
	std::basic_string<t_CUnit> fg_RandomUtf(std::mt19937 &_Random)
	{
		static constexpr char32_t c_CodePoints[] = {U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U'z'};
		std::basic_string<t_CUnit> Text;
		size_t nChars = _Random() % 12;
		for (size_t i = 0; i < nChars; ++i)
		{
			char32_t CodePoint = c_CodePoints[_Random() % 5];
			if constexpr (sizeof(t_CUnit) == 1)
			{
				char Buffer[8];
				char *pCursor = Buffer;
				fg_EncodeUtf8CodePoint(CodePoint, pCursor, Buffer + 8);
				Text.append(Buffer, pCursor);
			}
			else
			{
				char16_t Buffer[2];
				Text.append(Buffer, fg_EncodeUtf16CodePoint(CodePoint, Buffer));
			}
		}
		return Text;
	}

	template <typename t_CFixed>
	void fg_CheckWholeCharacters(uint32_t _Seed)
	{
		using CUnit = typename t_CFixed::CUnit;
		std::mt19937 Random(_Seed);
		for (int Round = 0; Round < 200; ++Round)
		{
			t_CFixed Str;
			mint Position = 0;
			for (int Append = 0; Append < 8; ++Append)
			{
				auto Text = fg_RandomUtf<CUnit>(Random);
				uint32_t Tag = Random() % 3 == 0 ? EStrEncoding_CodePoint : EStrEncoding_Utf;
				if (Tag == EStrEncoding_CodePoint)
					for (auto &Unit : Text)
						Unit = CUnit('a' + Unit % 26);
				Str.f_AddCountedStr(Position, Tag, Text.c_str(), mint(Text.size()));
				ASSERT_LE(Position, t_CFixed::mc_MaxLength);
				ASSERT_EQ(Str.f_GetStr()[Position], 0);
			}
			Str.f_SetLength(Position);
			if (Str.f_GetEncoding() != EStrEncoding_Utf)
				continue;
			// Every character is whole: decoding the text consumes it exactly, character by character.
			CUnit const *pText = Str.f_GetStr();
			if constexpr (sizeof(CUnit) == 1)
			{
				for (mint i = 0; i < Position;)
				{
					uint32_t Lead = uint8_t(pText[i]);
					mint nBytes = Lead < 0x80 ? 1 : mint(__builtin_clz(~(Lead << 24)));
					ASSERT_LE(i + nBytes, Position) << "partial sequence at the end";
					for (mint k = 1; k < nBytes; ++k)
						ASSERT_EQ(uint8_t(pText[i + k]) & 0xC0, 0x80);
					i += nBytes;
				}
			}
			else
			{
				for (mint i = 0; i < Position; ++i)
				{
					if (pText[i] >= 0xD800 && pText[i] <= 0xDBFF)
					{
						ASSERT_LT(i + 1, Position) << "half a surrogate pair at the end";
						ASSERT_TRUE(pText[i + 1] >= 0xDC00 && pText[i + 1] <= 0xDFFF);
						++i;
					}
				}
			}
		}
	}
}

TEST(FixedStr, CutsNeverSplitACharacter)
{
	fg_CheckWholeCharacters<CStrFixed17>(1);
	fg_CheckWholeCharacters<CStrFixed64>(2);
	fg_CheckWholeCharacters<CStrFixed256>(3);
	fg_CheckWholeCharacters<CWStrFixed16>(4);
	fg_CheckWholeCharacters<CWStrFixed128>(5);
}

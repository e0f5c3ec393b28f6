// The fast paths of the conversions (ASCII runs, blocks) give exactly what decoding one code point at
// a time gives, on random text of every kind, malformed sequences and zero units included.

#include "tests/str/str_test_util.h"

#include <random>

using namespace NVyr;
using namespace NVyr::NStr;
using namespace NVyrTest;

namespace
{
	// One code point at a time, with the codecs alone.
	std::u16string fg_ReferenceUtf8To16(std::string const &_Bytes)
	{
		std::string Text = _Bytes;
		if (Text.compare(0, 3, "\xEF\xBB\xBF") == 0)
			Text.erase(0, 3);
		std::u16string Units;
		CUtf8Iterator Reader(Text.data(), Text.data() + Text.size());
		while (uint32_t CodePoint = Reader.f_Next())
		{
			char16_t Pair[2];
			Units.append(Pair, fg_EncodeUtf16CodePoint(CodePoint, Pair));
		}
		return Units;
	}

	std::string fg_ReferenceUtf16To8(std::u16string const &_Units)
	{
		std::u16string Text = _Units;
		if (!Text.empty() && Text[0] == 0xFEFF)
			Text.erase(0, 1);
		std::string Bytes;
		CUtf16Iterator Reader(Text.data(), Text.data() + Text.size());
		while (uint32_t CodePoint = Reader.f_Next())
		{
			char Buffer[6];
			char *pCursor = Buffer;
			fg_EncodeUtf8CodePoint(CodePoint, pCursor, Buffer + sizeof(Buffer));
			Bytes.append(Buffer, pCursor);
		}
		return Bytes;
	}

	// Mostly ASCII and two-byte sequences, with now and then a longer sequence, a stray or cut byte or a zero.
	std::string fg_RandomUtf8(std::mt19937 &_Random, size_t _Size)
	{
		static char const *const s_Pieces[] = {"a", "b", "z", " ", "\xC3\xA9", "\xC2\x80", "\xDF\xBF", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
			"\x80", "\xC3", "\xC0\x81", "\xC1\xBF", "\xE0\x80", "\xFF", "\xED\xA0\xBD"};
		std::string Text;
		while (Text.size() < _Size)
		{
			uint32_t Pick = _Random() % 100;
			if (Pick < 55)
				Text += char('a' + _Random() % 26);
			else if (Pick < 85)
				Text += s_Pieces[4 + _Random() % 3];
			else if (Pick < 99)
				Text += s_Pieces[7 + _Random() % 9];
			else
				Text += '\0';
		}
		return Text;
	}

	// Runs of three- and four-byte sequences (CJK, emoji) among ASCII and two-byte ones, now and then broken by
	// an overlong, cut or stray sequence, a surrogate or a zero.
	std::string fg_RandomWideUtf8(std::mt19937 &_Random, size_t _Size)
	{
		static char const *const s_Common[] = {"a", "Z", "\xC3\xA9", "\xDF\xBF", "\xE4\xB8\x80", "\xE9\xBF\xBF", "\xE0\xA0\x80", "\xEF\xBF\xBF",
			"\xF0\x9F\x98\x80", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xF7\xBF\xBF\xBF"};
		static char const *const s_Odd[] = {"\xE0\x80\x80", "\xE0\x9F\xBF", "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF", "\xC0\x80", "\xC1\xBF",
			"\xF8\x88\x80\x80\x80", "\xE4\xB8", "\xF0\x9F\x98", "\xBF", "\xED\xA0\xBD", "\xFE"};
		std::string Text;
		while (Text.size() < _Size)
		{
			uint32_t Pick = _Random() % 200;
			if (Pick < 196)
				Text += s_Common[_Random() % std::size(s_Common)];
			else if (Pick < 199)
				Text += s_Odd[_Random() % std::size(s_Odd)];
			else
				Text += '\0';
		}
		return Text;
	}

	std::u16string fg_RandomUtf16(std::mt19937 &_Random, size_t _Size)
	{
		std::u16string Units;
		while (Units.size() < _Size)
		{
			uint32_t Pick = _Random() % 100;
			if (Pick < 55)
				Units += char16_t('a' + _Random() % 26);
			else if (Pick < 85)
				Units += char16_t(0x80 + _Random() % 0x780);
			else if (Pick < 92)
				Units += char16_t(0x800 + _Random() % 0xD000);
			else if (Pick < 96)
				Units += u"\xD83D\xDE00";
			else if (Pick < 99)
				Units += char16_t(0xD800 + _Random() % 0x800); // unpaired
			else
				Units += char16_t(0);
		}
		return Units;
	}

	class StrFastPath : public CUtf8LocaleTest
	{
	};
}

TEST_F(StrFastPath, Utf8IntoSixteenBitMatchesDecodingOneByOne)
{
	std::mt19937 Random(1);
	for (int i = 0; i < 6000; ++i)
	{
		std::string Bytes = i % 2 ? fg_RandomUtf8(Random, Random() % 200) : fg_RandomWideUtf8(Random, Random() % 400);
		CWStr Wide;
		mint Position = 0;
		Wide.f_Append(Position, EStrEncoding_Utf, Bytes.data(), mint(Bytes.size()));
		Wide.f_CommitLength(Position);
		std::u16string Expected = fg_ReferenceUtf8To16(Bytes);
		ASSERT_EQ(std::u16string(Wide.f_GetStr(), size_t(Wide.f_GetLength())), Expected) << i;

		// Appended behind text, so that the blocks start at other offsets of the output.
		CWStr Behind(u"xyz");
		Behind.f_ConvertToUtf16(EStrEncoding_Utf);
		Position = Behind.f_GetLength();
		Behind.f_Append(Position, EStrEncoding_Utf, Bytes.data(), mint(Bytes.size()));
		Behind.f_CommitLength(Position);
		ASSERT_EQ(std::u16string(Behind.f_GetStr(), size_t(Behind.f_GetLength())), u"xyz" + Expected) << i;
	}
}

TEST_F(StrFastPath, Utf16IntoEightBitMatchesDecodingOneByOne)
{
	std::mt19937 Random(2);
	for (int i = 0; i < 3000; ++i)
	{
		std::u16string Units = fg_RandomUtf16(Random, Random() % 200);
		CStr Narrow;
		mint Position = 0;
		Narrow.f_Append(Position, EStrEncoding_Utf, Units.data(), mint(Units.size()));
		Narrow.f_CommitLength(Position);
		std::string Expected = fg_ReferenceUtf16To8(Units);
		ASSERT_EQ(std::string(Narrow.f_GetStr(), size_t(Narrow.f_GetLength())), Expected) << i;

		CStr Behind("ab", EStrEncoding_Utf);
		Position = Behind.f_GetLength();
		Behind.f_Append(Position, EStrEncoding_Utf, Units.data(), mint(Units.size()));
		Behind.f_CommitLength(Position);
		ASSERT_EQ(std::string(Behind.f_GetStr(), size_t(Behind.f_GetLength())), "ab" + Expected) << i;
	}
}

TEST_F(StrFastPath, CodePointsIntoUtf8MatchEncodingOneByOne)
{
	std::mt19937 Random(3);
	for (int i = 0; i < 1000; ++i)
	{
		std::string Bytes;
		for (size_t n = Random() % 100; n > 0; --n)
			Bytes += char(Random() % 5 ? 'a' + Random() % 26 : Random() % 256);
		CStr Str("x", EStrEncoding_Utf);
		mint Position = Str.f_GetLength();
		Str.f_Append(Position, EStrEncoding_CodePoint, Bytes.data(), mint(Bytes.size()));
		Str.f_CommitLength(Position);
		std::string Expected = "x";
		for (char Byte : Bytes)
		{
			if (!Byte)
				break;
			char Buffer[2];
			char *pCursor = Buffer;
			fg_EncodeUtf8CodePoint(uint8_t(Byte), pCursor, Buffer + 2);
			Expected.append(Buffer, pCursor);
		}
		ASSERT_EQ(std::string(Str.f_GetStr(), size_t(Str.f_GetLength())), Expected) << i;
	}
}

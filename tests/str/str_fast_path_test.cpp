// The fast paths of the conversions (ASCII runs, blocks) give exactly what decoding one code point at
// a time gives, on random text of every kind, malformed sequences and zero units included.

#include "tests/str/str_test_util.h"
#include "tests/common/utf_one_by_one.h"

#include "vyr/str/utf_block.h"

#include <random>

using namespace NVyr;
using namespace NVyr::NStr;
using namespace NVyrTest;

namespace
{
	// _bMark: a leading byte-order mark is skipped, as the appends do.
	std::u16string fg_ReferenceUtf8To16(std::string const &_Bytes, bool _bMark = true)
	{
		size_t Skip = _bMark && _Bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
		return fg_DecodeOneByOne(_Bytes.data() + Skip, _Bytes.data() + _Bytes.size());
	}

	std::string fg_ReferenceUtf16To8(std::u16string const &_Units, bool _bMark = true)
	{
		size_t Skip = _bMark && !_Units.empty() && _Units[0] == 0xFEFF ? 1 : 0;
		return fg_DecodeOneByOne(_Units.data() + Skip, _Units.data() + _Units.size());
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

	// Runs of one width (ASCII, two-byte, CJK, emoji), so that blocks of every kind and width come up whole,
	// now and then broken by an overlong, cut or stray sequence, a surrogate or a zero.
	std::string fg_RandomWideUtf8(std::mt19937 &_Random, size_t _Size)
	{
		static char const *const s_Common[][4] = {{"a", "Z", "0", " "}, {"\xC3\xA9", "\xDF\xBF", "\xC2\x80", "\xD0\x96"},
			{"\xE4\xB8\x80", "\xE9\xBF\xBF", "\xE0\xA0\x80", "\xEF\xBF\xBF"},
			{"\xF0\x9F\x98\x80", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xF7\xBF\xBF\xBF"}};
		static char const *const s_Odd[] = {"\xE0\x80\x80", "\xE0\x9F\xBF", "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF", "\xC0\x80", "\xC1\xBF",
			"\xF8\x88\x80\x80\x80", "\xE4\xB8", "\xF0\x9F\x98", "\xBF", "\xED\xA0\xBD", "\xFE"};
		std::string Text;
		while (Text.size() < _Size)
		{
			uint32_t Width = _Random() % 5; // 4: any width at each step
			for (uint32_t n = 1 + _Random() % 24; n > 0; --n)
			{
				uint32_t Pick = _Random() % 200;
				if (Pick < 196)
					Text += s_Common[Width < 4 ? Width : _Random() % 4][_Random() % 4];
				else if (Pick < 199)
					Text += s_Odd[_Random() % std::size(s_Odd)];
				else
					Text += '\0';
			}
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

	// Runs of one width (ASCII, two-byte units, CJK, surrogate pairs), so that blocks of every kind and width
	// come up whole, now and then broken by an unpaired surrogate or a zero.
	std::u16string fg_RandomWideUtf16(std::mt19937 &_Random, size_t _Size)
	{
		std::u16string Units;
		while (Units.size() < _Size)
		{
			uint32_t Width = _Random() % 5; // 4: any width at each step
			for (uint32_t n = 1 + _Random() % 24; n > 0; --n)
			{
				uint32_t Pick = _Random() % 200;
				switch (Pick < 196 ? (Width < 4 ? Width : _Random() % 4) : Pick)
				{
				case 0:
					Units += char16_t(0x20 + _Random() % 0x60);
					break;
				case 1:
					Units += char16_t(0x80 + _Random() % 0x780);
					break;
				case 2:
					Units += char16_t(_Random() % 8 ? 0x4E00 + _Random() % 0x5200 : 0xE000 + _Random() % 0x2000);
					break;
				case 3:
					Units += char16_t(0xD800 + _Random() % 0x400);
					Units += char16_t(0xDC00 + _Random() % 0x400);
					break;
				case 196:
				case 197:
					Units += char16_t(0xD800 + _Random() % 0x400); // unpaired high
					break;
				case 198:
					Units += char16_t(0xDC00 + _Random() % 0x400); // lone low
					break;
				default:
					Units += char16_t(0);
					break;
				}
			}
		}
		return Units;
	}

	// The blocks, in the given form, then the iterator for what they leave; counting goes as far as writing.
	template <typename t_CSource, typename t_COut, typename t_FBulk>
	std::basic_string<t_COut> fg_ThroughBlocks(std::basic_string<t_CSource> const &_Text, size_t _Room, t_FBulk _fBulk)
	{
		t_CSource const *pEnd = _Text.data() + _Text.size();
		t_CSource const *pCounted = _Text.data();
		size_t nCounted = _fBulk(pCounted, pEnd, nullptr, 0);
		std::basic_string<t_COut> Out(_Room, t_COut(0x55));
		t_CSource const *pText = _Text.data();
		size_t nOut = _fBulk(pText, pEnd, Out.data(), _Room);
		if (_Room >= _Text.size() * (sizeof(t_CSource) == 1 ? 1 : 3) + 64)
		{
			EXPECT_EQ(pCounted, pText);
			EXPECT_EQ(nCounted, nOut);
		}
		Out.resize(nOut);
		std::basic_string<t_CSource> Rest(pText, pEnd);
		if constexpr (sizeof(t_CSource) == 1)
			Out += fg_ReferenceUtf8To16(Rest, false);
		else
			Out += fg_ReferenceUtf16To8(Rest, false);
		return Out;
	}

	// A string of tag 2 with at least the given room (none: a null string), so that appending at 0 keeps its block.
	template <typename t_CStr>
	t_CStr fg_Start(mint _Reserved)
	{
		t_CStr Str;
		if (_Reserved)
		{
			using CUnit = typename t_CStr::CUnit;
			CUnit const One[] = {CUnit('x')};
			mint Position = 0;
			Str.f_Append(Position, EStrEncoding_Utf, One, 1);
			Str.f_CommitLength(Position);
			Str.f_Reserve(_Reserved);
		}
		return Str;
	}

	// A raw copy of the expected units reserves as the converting append must. The two run one after the other
	// from the same state of the heap, which grants the same sizes to the same requests.
	template <typename t_CStr, typename t_CSource>
	void fg_ExpectSameBlock(std::basic_string<t_CSource> const &_Source, std::basic_string<typename t_CStr::CUnit> const &_Expected, mint _Reserved)
	{
		auto fCapacity = [&](auto const *_pText, size_t _nText) {
			t_CStr Str = fg_Start<t_CStr>(_Reserved);
			mint Position = 0;
			Str.f_Append(Position, EStrEncoding_Utf, _pText, mint(_nText));
			Str.f_CommitLength(Position);
			EXPECT_EQ(std::basic_string<typename t_CStr::CUnit>(Str.f_GetStr(), size_t(Str.f_GetLength())), _Expected);
			return Str.f_GetBlock() ? Str.f_GetBlock()->f_GetCapacity() : 0;
		};
		uint64_t Converted = fCapacity(_Source.data(), _Source.size());
		ASSERT_EQ(Converted, fCapacity(_Expected.data(), _Expected.size())) << sizeof(t_CSource);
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

TEST_F(StrFastPath, BlocksInEveryFormMatchTheIterators)
{
	std::mt19937 Random(4);
	// Every form this machine runs, not only the one it picks.
	std::vector<NUtfBlockDetail::EForm> Forms;
	for (int Form = NUtfBlockDetail::EForm_Plain; Form <= NUtfBlockDetail::fg_BestForm(); ++Form)
		Forms.push_back(NUtfBlockDetail::EForm(Form));
	for (int i = 0; i < 3000; ++i)
	{
		std::string Bytes = i % 2 ? fg_RandomUtf8(Random, Random() % 300) : fg_RandomWideUtf8(Random, Random() % 600);
		std::u16string Units = i % 2 ? fg_RandomUtf16(Random, Random() % 200) : fg_RandomWideUtf16(Random, Random() % 300);
		bool bRoom = Random() % 4;
		size_t Room = bRoom ? Bytes.size() + 64 : Random() % 64;
		size_t Room16 = bRoom ? 3 * Units.size() + 64 : Random() % 64;
		std::u16string Wide = fg_ReferenceUtf8To16(Bytes, false);
		std::string Narrow = fg_ReferenceUtf16To8(Units, false);
		for (NUtfBlockDetail::EForm Form : Forms)
		{
			ASSERT_EQ((fg_ThroughBlocks<char, char16_t>(Bytes, Room,
						  [&](char const *&_pText, char const *_pEnd, char16_t *_pOut, size_t _nRoom) { return NUtfBlockDetail::fg_Utf8ToUtf16Bulk(Form, _pText, _pEnd, _pOut, _nRoom); })),
				Wide)
				<< i << " " << Form;
			ASSERT_EQ((fg_ThroughBlocks<char16_t, char>(Units, Room16,
						  [&](char16_t const *&_pText, char16_t const *_pEnd, char *_pOut, size_t _nRoom) { return NUtfBlockDetail::fg_Utf16ToUtf8Bulk(Form, _pText, _pEnd, _pOut, _nRoom); })),
				Narrow)
				<< i << " " << Form;
		}
	}
}

TEST_F(StrFastPath, ConversionsReserveAsCountingFirstWould)
{
	// Into a fresh string (counted first) and into a string owned alone of any capacity (written at once, the
	// rest counted when it does not fit): the text and the capacity are those of a raw copy of the result.
	std::mt19937 Random(5);
	for (int i = 0; i < 2000; ++i)
	{
		std::string Bytes = i % 2 ? fg_RandomUtf8(Random, Random() % 300) : fg_RandomWideUtf8(Random, Random() % 600);
		std::u16string Units = i % 2 ? fg_RandomUtf16(Random, Random() % 200) : fg_RandomWideUtf16(Random, Random() % 300);
		mint Reserved = i % 3 ? mint(1 + Random() % 700) : 0;
		fg_ExpectSameBlock<CWStr>(Bytes, fg_ReferenceUtf8To16(Bytes), Reserved);
		fg_ExpectSameBlock<CStr>(Units, fg_ReferenceUtf16To8(Units), Reserved);
		if (HasFatalFailure())
			FAIL() << i;
	}
}

TEST_F(StrFastPath, AsciiCheckOfShortTextsAgreesWithTheRunLength)
{
	// Every length around the load widths, a unit that ends the run (from 0x80 up, or zero) at every place, or none;
	// the text inside a larger buffer, so that only a read outside the text could change the answer.
	for (size_t nUnits = 0; nUnits <= 70; ++nUnits)
	{
		for (size_t At = 0; At <= nUnits; ++At)
		{
			for (char Odd : {'\0', '\x80', '\xE9', '\xFF', '\x7F'})
			{
				std::string Buffer(nUnits + 32, '\x80');
				char *pText = Buffer.data() + 16;
				std::fill_n(pText, nUnits, 'a');
				if (At < nUnits)
					pText[At] = Odd;
				bool bExpected = fg_AsciiPrefix(pText, nUnits) == nUnits;
				ASSERT_EQ(fg_IsAscii(pText, nUnits), bExpected) << nUnits << " units, " << int(uint8_t(Odd)) << " at " << At;
				ASSERT_EQ(bExpected, At == nUnits || Odd == '\x7F') << nUnits << " units, " << int(uint8_t(Odd)) << " at " << At;
			}
		}
	}
}

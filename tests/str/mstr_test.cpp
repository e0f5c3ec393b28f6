// The multi-width string: width decisions, conversions out, text operations and the text reader.

#include "vyr/str/mstr.h"

#include "vyr/stream/binary_stream_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NVyr;
using namespace NVyr::NStr;

namespace
{
	// Reads through f_GetUnit, so the same text gives the same list at each storage width: {0xE9}
	// may come from an 8-bit or a 32-bit string. A test that cares about the width has to check
	// f_GetWidth as well.
	std::vector<uint32_t> fg_Units(CMStr const &_Str)
	{
		std::vector<uint32_t> Units;
		for (mint i = 0; i < _Str.f_GetLength(); ++i)
			Units.push_back(_Str.f_GetUnit(i));
		return Units;
	}

	// Takes the length from the string and not from the terminator, so a wrong stored length shows
	// up in the comparison.
	std::string fg_Bytes(CStr const &_Str) { return std::string(_Str.f_GetStr(), size_t(_Str.f_GetLength())); }

	// Gives the block of the member that the width selects; a string without a width falls to the
	// 8-bit member. Tests compare these pointers to tell a shared block from a copy, and expect
	// nullptr for empty text.
	CStrBlock *fg_Block(CMStr const &_Str)
	{
		switch (_Str.f_GetWidth())
		{
		case CMStr::EWidth_16:
			return _Str.f_GetStr16().f_GetBlock();
		case CMStr::EWidth_32:
			return _Str.f_GetStr32().f_GetBlock();
		default:
			return _Str.f_GetStr8().f_GetBlock();
		}
	}

	// A string of the given width holding the code points: each joins as its own narrowest string, and
	// joining never narrows.
	CMStr fg_FromUnits(std::vector<uint32_t> const &_Units, CMStr::EWidth _Width)
	{
		CMStr Str;
		// The width set here is a lower limit for the result. {0x41} with EWidth_32 stays 32 bits
		// wide because the narrow pieces joined below cannot reduce it, while a unit too large for
		// the width would still widen the string.
		Str.f_SetWidth(_Width);
		for (uint32_t Unit : _Units)
		{
			char Utf8[8] = {};
			char *pCursor = Utf8;
			// The end passed to the encoder leaves out the last byte of the cleared buffer, so a
			// zero always follows the sequence and std::string(Utf8) knows where to stop.
			fg_EncodeUtf8CodePoint(Unit, pCursor, Utf8 + 7);
			// After a first unit, so that U+FEFF is text and not a mark.
			std::string Text = "x" + std::string(Utf8);
			CMStr One;
			One.f_AssignUtf8(Text.c_str());
			// f_Mid(1) drops the helper "x" and keeps the width of One, so a piece holding 0x100
			// joins as 16-bit text.
			Str += One.f_Mid(1);
		}
		return Str;
	}

	using CUnits = std::vector<uint32_t>;
}

TEST(MStr, AssignUtf8WidthTable)
{
	struct CCase
	{
		char const *m_pBytes;
		CMStr::EWidth m_Width;
		CUnits m_Units;
	};
	// Malformed input is decoded by its bits. For C3 28 the lead gives 3 and the follower 0x28, so
	// (3 << 6) | 0x28 = 0xE8. E4 82 cut short gives (4 << 6) | 2 = 0x102, which needs 16 bits. A
	// stray 0x80 yields no unit. F8 starts a five-byte form, whose second byte 0x88 contributes 8
	// << 18 = 0x200000.
	CCase const Cases[] = {
		{"ab", CMStr::EWidth_8, {0x61, 0x62}},
		{"\xEF\xBB\xBF"
		 "ab",
			CMStr::EWidth_8, {0x61, 0x62}},
		{"\xC3\xA9", CMStr::EWidth_8, {0xE9}},
		{"\xC4\x80", CMStr::EWidth_16, {0x100}},
		{"\xF0\x9F\x98\x80", CMStr::EWidth_32, {0x1F600}},
		{"\x80"
		 "a",
			CMStr::EWidth_8, {0x61}},
		{"\xC3(", CMStr::EWidth_8, {0xE8}}, // the follower is taken whatever its form
		{"\xE2\x82", CMStr::EWidth_8, {0x82}}, // cut at the end: the bits read so far
		{"\xE4\x82", CMStr::EWidth_16, {0x102}},
		{"\xF8\x88\x80\x80\x80", CMStr::EWidth_32, {0x200000}},
		{"", CMStr::EWidth_8, {}},
		{"\xEF\xBB\xBF", CMStr::EWidth_8, {}},
	};
	for (auto const &Case : Cases)
	{
		CMStr Str;
		Str.f_AssignUtf8(Case.m_pBytes);
		EXPECT_EQ(Str.f_GetWidth(), Case.m_Width) << Case.m_pBytes;
		EXPECT_EQ(fg_Units(Str), Case.m_Units) << Case.m_pBytes;
		if (Case.m_Units.empty())
		{
			// Empty text owns no block, also when a byte-order mark was all the input held.
			EXPECT_EQ(fg_Block(Str), nullptr);
		}
		else
		{
			// The stored units are decoded code points, so the tag is no longer UTF-8 even though
			// the input was. The rows with wide text go through this check too.
			EXPECT_EQ(Str.f_GetStr8().f_GetEncoding(), EStrEncoding_CodePoint);
		}
	}
}

TEST(MStr, AssignSharesTheSourceWhenTheTextStays)
{
	CStr Source("ab");
	CMStr Str;
	// The third argument names the string that owns the bytes. Decoding "ab" changes nothing, so
	// its block can be held in common and no copy is needed.
	Str.f_AssignUtf8(Source.f_GetStr(), Source.f_GetLength(), &Source);
	EXPECT_EQ(fg_Block(Str), Source.f_GetBlock());

	CStr Marked("\xEF\xBB\xBF"
				"ab");
	Str.f_AssignUtf8(Marked.f_GetStr(), Marked.f_GetLength(), &Marked);
	// The mark has to go, so the resulting units differ from the source bytes and the source's
	// block cannot serve.
	EXPECT_NE(fg_Block(Str), Marked.f_GetBlock());
	EXPECT_EQ(fg_Units(Str), (CUnits{0x61, 0x62}));

	CWStr Wide(u"\u0100x");
	// 0x100 already needs 16 bits and there is no mark or surrogate pair to resolve, so the wide
	// block fits as it is.
	Str.f_AssignUtf16(Wide.f_GetStr(), Wide.f_GetLength(), &Wide);
	EXPECT_EQ(Str.f_GetWidth(), CMStr::EWidth_16);
	EXPECT_EQ(fg_Block(Str), Wide.f_GetBlock());
}

TEST(MStr, AssignUtf16WidthTable)
{
	struct CCase
	{
		std::u16string m_Units;
		CMStr::EWidth m_Width;
		CUnits m_Expected;
	};
	// A pair is joined as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600 and forces 32 bits. An unpaired
	// high surrogate stays a unit where the result is 16 bits wide, as in the third row, but drops
	// out when the text is decoded to 32 bits or narrowed to 8. In the row ending in 0xD83D it
	// therefore does not widen the result either.
	CCase const Cases[] = {
		{u"\u0041\xD83D\xDE00", CMStr::EWidth_32, {0x41, 0x1F600}},
		{u"\u0041\xD83D\xDE00\u00E9", CMStr::EWidth_32, {0x41, 0x1F600, 0xE9}},
		{u"\u0100\xD83D\u0042", CMStr::EWidth_16, {0x100, 0xD83D, 0x42}},
		{u"\xD83D\u0042\xD83D\xDE00", CMStr::EWidth_32, {0x42, 0x1F600}}, // the unpaired high surrogate drops
		{u"\uFEFF\u0041", CMStr::EWidth_8, {0x41}},
		{u"\u00E9", CMStr::EWidth_8, {0xE9}},
		{u"\xDC00", CMStr::EWidth_16, {0xDC00}}, // a lone low surrogate is a unit
		{u"\u0041\xD83D", CMStr::EWidth_8, {0x41}},
		{u"", CMStr::EWidth_8, {}},
	};
	for (auto const &Case : Cases)
	{
		CMStr Str;
		Str.f_AssignUtf16(Case.m_Units.c_str());
		EXPECT_EQ(Str.f_GetWidth(), Case.m_Width) << Case.m_Units.size();
		EXPECT_EQ(fg_Units(Str), Case.m_Expected) << Case.m_Units.size();
	}
}

// The tag of the source decides the path: code points are taken as they stand, while UTF-8 and
// system text are decoded first.
TEST(MStr, AssignmentByTag)
{
	CMStr Str;
	CStr Latin("\xE9t\xE9");
	Str = Latin;
	EXPECT_EQ(Str.f_GetWidth(), CMStr::EWidth_8);
	// Bytes tagged as code points are already 8-bit units, so 0xE9 is one character and the block
	// is shared.
	EXPECT_EQ(fg_Block(Str), Latin.f_GetBlock());

	CStr Utf("\xC3\xA9\xE2\x82\xAC", EStrEncoding_Utf);
	Str = Utf;
	EXPECT_EQ(Str.f_GetWidth(), CMStr::EWidth_16);
	EXPECT_EQ(fg_Units(Str), (CUnits{0xE9, 0x20AC}));
	EXPECT_EQ(Utf.f_GetEncoding(), EStrEncoding_Utf); // the source keeps its block and tag

	CStr MarkedCodePoints("\xEF\xBB\xBF"
						  "\xC3\xA9");
	Str = MarkedCodePoints; // a tag-1 text with a mark counts as UTF-8
	// Read as plain code points, C3 A9 would give two units; the mark in front makes it one, 0xE9.
	EXPECT_EQ(fg_Units(Str), (CUnits{0xE9}));

	CWStr WideMarked(u"\uFEFF\u0100");
	Str = WideMarked;
	EXPECT_EQ(Str.f_GetWidth(), CMStr::EWidth_16);
	EXPECT_EQ(fg_Units(Str), (CUnits{0x100}));

	Str = CWStr();
	// An empty wide string still passes on its 16-bit width, unlike f_AssignUtf16 with empty text,
	// which settles on 8 bits.
	EXPECT_EQ(Str.f_GetWidth(), CMStr::EWidth_16);
	EXPECT_EQ(fg_Block(Str), nullptr);

	Str = CStrNonTracked("x");
	EXPECT_EQ(Str.f_GetWidth(), CMStr::EWidth_8);
	EXPECT_EQ(fg_Units(Str), (CUnits{'x'}));

	Str = CStr("sys", EStrEncoding_System); // decoded from the system code page
	EXPECT_EQ(Str.f_GetWidth(), CMStr::EWidth_8);
	EXPECT_EQ(fg_Units(Str), (CUnits{'s', 'y', 's'}));
	CStr SystemText("path", EStrEncoding_System);
	// The constructor takes the text from whichever argument is not null: here the tagged string,
	// in the next check the plain pointer.
	EXPECT_EQ(fg_Units(CMStr(nullptr, &SystemText)), (CUnits{'p', 'a', 't', 'h'}));
	EXPECT_EQ(fg_Units(CMStr("arg", nullptr)), (CUnits{'a', 'r', 'g'}));

	CMStr Copy(Str);
	EXPECT_EQ(fg_Block(Copy), fg_Block(Str));
	Copy = CMStr();
	// Assigning a default string brings back the state without a width, which is distinct from
	// empty 8-bit text.
	EXPECT_EQ(Copy.f_GetWidth(), CMStr::EWidth_None);
}

TEST(MStr, NarrowTable)
{
	struct CCase
	{
		CUnits m_Units;
		CMStr::EWidth m_From;
		CMStr::EWidth m_Expected;
	};
	// The largest unit decides: up to 0xFF gives 8 bits, 0x100 gives 16 and 0x1F600 stays at 32.
	// Text without units keeps its width. The row EF BB BF 41 becomes bytes that look like a UTF-8
	// mark, yet they are characters and all four must survive.
	CCase const Cases[] = {
		{{0x41}, CMStr::EWidth_32, CMStr::EWidth_8},
		{{0x41, 0x100}, CMStr::EWidth_32, CMStr::EWidth_16},
		{{0x1F600}, CMStr::EWidth_32, CMStr::EWidth_32},
		{{0x41, 0x100}, CMStr::EWidth_16, CMStr::EWidth_16},
		{{0xE9}, CMStr::EWidth_16, CMStr::EWidth_8},
		{{0xEF, 0xBB, 0xBF, 0x41}, CMStr::EWidth_32, CMStr::EWidth_8}, // units that look like a mark stay text
		{{0xFEFF, 0x100}, CMStr::EWidth_32, CMStr::EWidth_16},
		{{}, CMStr::EWidth_32, CMStr::EWidth_32},
		{{0x41}, CMStr::EWidth_8, CMStr::EWidth_8},
	};
	for (auto const &Case : Cases)
	{
		CMStr Str = fg_FromUnits(Case.m_Units, Case.m_From);
		// Stops here if the helper gave another starting width, since the narrowing result would
		// then prove nothing.
		ASSERT_EQ(Str.f_GetWidth(), Case.m_From);
		Str.f_Narrow();
		EXPECT_EQ(Str.f_GetWidth(), Case.m_Expected) << Case.m_Units.size();
		EXPECT_EQ(fg_Units(Str), Case.m_Units);
	}
}

TEST(MStr, ConversionsOut)
{
	struct CCase
	{
		CUnits m_Units;
		CMStr::EWidth m_Width;
		bool m_bForce;
		char const *m_pBytes;
		EStrEncoding m_Tag;
	};
	// Without force, text whose units all fit 8 bits comes out as code points whatever its storage
	// width, and other text becomes UTF-8. Force asks for UTF-8 in any case: 0xE9 turns into C3
	// A9, while "a" keeps its byte and only the tag changes.
	CCase const Cases[] = {
		{{0xE9}, CMStr::EWidth_16, false, "\xE9", EStrEncoding_CodePoint},
		{{0x100}, CMStr::EWidth_16, false, "\xC4\x80", EStrEncoding_Utf},
		{{0xE9}, CMStr::EWidth_8, true, "\xC3\xA9", EStrEncoding_Utf},
		{{0x61}, CMStr::EWidth_8, true, "a", EStrEncoding_Utf},
		{{0x61, 0xE9}, CMStr::EWidth_8, false, "a\xE9", EStrEncoding_CodePoint},
		{{0x1F600}, CMStr::EWidth_32, false, "\xF0\x9F\x98\x80", EStrEncoding_Utf},
		{{0x61}, CMStr::EWidth_32, false, "a", EStrEncoding_CodePoint},
		{{0x61}, CMStr::EWidth_32, true, "a", EStrEncoding_Utf},
	};
	for (auto const &Case : Cases)
	{
		CMStr Str = fg_FromUnits(Case.m_Units, Case.m_Width);
		CStr Out = Str.f_ConvertToStr(Case.m_bForce);
		EXPECT_EQ(fg_Bytes(Out), Case.m_pBytes) << Case.m_pBytes;
		EXPECT_EQ(Out.f_GetEncoding(), Case.m_Tag) << Case.m_pBytes;
	}

	// 16-bit units are encoded alone: a surrogate pair becomes two 3-byte sequences.
	CMStr Pair;
	Pair.f_SetWidth(CMStr::EWidth_16);
	CWStr Units;
	mint Position = 0;
	// Tagged as code points so that the assignment below keeps the two surrogates as separate
	// units; tagged as UTF-16 they would be a pair.
	Units.f_Append(Position, EStrEncoding_CodePoint, u"\xD83D\xDE00", 2);
	Units.f_CommitLength(Position);
	Pair = Units;
	ASSERT_EQ(Pair.f_GetWidth(), CMStr::EWidth_16);
	// Each half is encoded by itself: 0xD83D splits into D, 0x20 and 0x3D, giving ED A0 BD, and
	// 0xDE00 gives ED B8 80.
	EXPECT_EQ(fg_Bytes(Pair.f_GetStr()), "\xED\xA0\xBD\xED\xB8\x80");

	CWStr Wide = fg_FromUnits({0x1F600}, CMStr::EWidth_32).f_ConvertToWStr(false);
	EXPECT_TRUE(Wide == u"\xD83D\xDE00");
	EXPECT_EQ(Wide.f_GetEncoding(), EStrEncoding_Utf); // pairs are UTF-16 even when tag 1 was asked
	CWStr Latin = fg_FromUnits({0xE9}, CMStr::EWidth_8).f_ConvertToWStr(true);
	EXPECT_TRUE(Latin == u"\u00E9");
	// 0xE9 is the same single unit as a code point and as UTF-16, so the tag alone shows that the
	// request was honoured.
	EXPECT_EQ(Latin.f_GetEncoding(), EStrEncoding_Utf);
	EXPECT_EQ(CMStr().f_ConvertToWStr(true).f_GetBlock(), nullptr);
	EXPECT_EQ(CMStr().f_GetStr().f_GetBlock(), nullptr);

	CStr Narrow;
	Narrow = fg_FromUnits({0x100}, CMStr::EWidth_16);
	EXPECT_EQ(fg_Bytes(Narrow), "\xC4\x80");
	CWStr Wider;
	Wider = fg_FromUnits({0x41, 0x1F600}, CMStr::EWidth_32);
	// 0x41 takes one unit and 0x1F600 takes a pair, hence three.
	EXPECT_EQ(Wider.f_GetLength(), 3);
	EXPECT_TRUE(fg_ToStrNonTracked(fg_FromUnits({0xE9}, CMStr::EWidth_16)) == "\xE9");
}

TEST(MStr, TextOperations)
{
	CMStr Wide = fg_FromUnits({'a', 0x100, 'b', ' ', '\t'}, CMStr::EWidth_16);
	EXPECT_EQ(fg_Units(Wide.f_Left(2)), (CUnits{'a', 0x100}));
	EXPECT_EQ(fg_Units(Wide.f_Mid(1, 2)), (CUnits{0x100, 'b'}));
	EXPECT_EQ(fg_Units(Wide.f_Mid(2)), (CUnits{'b', ' ', '\t'}));
	EXPECT_EQ(fg_Units(Wide.f_TrimRight()), (CUnits{'a', 0x100, 'b'}));
	EXPECT_EQ(Wide.f_Left(0).f_GetWidth(), CMStr::EWidth_16); // cuts keep the width
	// The cuts and the trim above return new strings; the five units of the source remain.
	EXPECT_EQ(Wide.f_GetLength(), 5);

	CMStr Path = fg_FromUnits({'a', '/', 'b', '/', 'c'}, CMStr::EWidth_32);
	// The result is a zero-based index: the slashes are at 1 and 3, and the later one wins. Text
	// without a slash gives -1.
	EXPECT_EQ(Path.f_FindLastSlash(), 3);
	EXPECT_EQ(fg_FromUnits({'a'}, CMStr::EWidth_8).f_FindLastSlash(), -1);
	EXPECT_EQ(CMStr().f_FindLastSlash(), -1);

	CMStr Back = fg_FromUnits({'a', '\\', 'b'}, CMStr::EWidth_16);
	CMStr Shared(Back);
	// Back and Shared start from the same text, so the replacement must not write into storage
	// that the copy still uses.
	Back.f_ReplaceChar('\\', '/');
	EXPECT_EQ(fg_Units(Back), (CUnits{'a', '/', 'b'}));
	EXPECT_EQ(fg_Units(Shared), (CUnits{'a', '\\', 'b'}));

	EXPECT_EQ(fg_FromUnits({'a', 'b'}, CMStr::EWidth_16).f_Compare("ab"), 0);
	EXPECT_LT(fg_FromUnits({'a'}, CMStr::EWidth_16).f_Compare("ab"), 0);
	EXPECT_GT(fg_FromUnits({'a', 'b'}, CMStr::EWidth_8).f_Compare("a"), 0);
	// Units compare as unsigned values. 0xC0 is 192 and sorts after 'a' (97); as a signed char it
	// would be negative and sort before it.
	EXPECT_LT(fg_FromUnits({'a'}, CMStr::EWidth_8).f_Compare("\xC0"), 0); // sign of the first difference
	// 0x100 is compared in full. Cut to 8 bits it would be 0 and come out smaller than 0xFF.
	EXPECT_GT(fg_FromUnits({0x100}, CMStr::EWidth_16).f_Compare("\xFF"), 0);
}

TEST(MStr, JoiningWidens)
{
	CMStr Left = fg_FromUnits({'a'}, CMStr::EWidth_8);
	Left += fg_FromUnits({'b'}, CMStr::EWidth_32);
	EXPECT_EQ(Left.f_GetWidth(), CMStr::EWidth_32); // not narrowed back
	EXPECT_EQ(fg_Units(Left), (CUnits{'a', 'b'}));

	CMStr Mixed = fg_FromUnits({0x100}, CMStr::EWidth_16) + fg_FromUnits({0xE9}, CMStr::EWidth_8);
	EXPECT_EQ(Mixed.f_GetWidth(), CMStr::EWidth_16);
	EXPECT_EQ(fg_Units(Mixed), (CUnits{0x100, 0xE9}));

	CMStr Self = fg_FromUnits({'x', 'y'}, CMStr::EWidth_8);
	// Both operands are the same object, so the append must still read the original two units
	// while the target grows.
	Self += Self;
	EXPECT_EQ(fg_Units(Self), (CUnits{'x', 'y', 'x', 'y'}));

	CMStr Dir = fg_FromUnits({'d', '/'}, CMStr::EWidth_16);
	EXPECT_EQ(fg_Units(Dir + "f.txt"), (CUnits{'d', '/', 'f', '.', 't', 'x', 't'}));
	EXPECT_EQ(fg_Units("/" + Dir), (CUnits{'/', 'd', '/'}));
	EXPECT_EQ(fg_Units(Dir + CStr("\xE9")), (CUnits{'d', '/', 0xE9}));
	EXPECT_EQ(fg_Units(CMStr() + Dir), (CUnits{'d', '/'}));
	CMStr Unchanged(Dir);
	Unchanged += CMStr();
	// Joining an empty string changes nothing, so the block stays shared and no copy is made.
	EXPECT_EQ(fg_Block(Unchanged), fg_Block(Dir));
}

namespace
{
	// Reads into a string the caller already has, which lets a test see what happens to its old
	// block. The byte count is passed explicitly because UTF-16 and UTF-32 input contains zeros,
	// and _Start allows a read from the middle of the stream.
	void fg_ReadInto(CMStr &_Text, std::string const &_Bytes, bool _bUtf8WithoutMark, mint _Start = 0)
	{
		NStream::CBinaryStreamMemory Stream;
		Stream.f_FeedBytes(_Bytes.data(), mint(_Bytes.size()));
		Stream.f_SetPosition(_Start);
		_Text.f_ReadTextStream(Stream, _bUtf8WithoutMark);
	}

	CMStr fg_Read(std::string const &_Bytes, bool _bUtf8WithoutMark, mint _Start = 0)
	{
		CMStr Text;
		fg_ReadInto(Text, _Bytes, _bUtf8WithoutMark, _Start);
		return Text;
	}
}

TEST(MStrReadTextStream, MarksTable)
{
	struct CCase
	{
		std::string m_Bytes;
		bool m_bUtf8;
		CMStr::EWidth m_Width;
		CUnits m_Units;
	};
	using namespace std::string_literals;
	// The s suffix keeps the zeros inside the literals. FF FE 00 00 begins with the UTF-16 mark FF
	// FE, so the longer mark has to be recognised first. UTF-16 text is stored at the width it
	// needs, but text with a UTF-32 mark stays at 32 bits even for "A". Without a mark the flag
	// decides: C3 A9 is two code points, or one character when UTF-8 is assumed.
	CCase const Cases[] = {
		{"\xFF\xFE"
		 "A\0B\0"s,
			false, CMStr::EWidth_8, {0x41, 0x42}},
		{"\xFE\xFF\0A"s, false, CMStr::EWidth_8, {0x41}},
		{"\xFE\xFF\x01\x00\0A"s, false, CMStr::EWidth_16, {0x100, 0x41}},
		{"\xFF\xFE\x3D\xD8\x00\xDE"s, false, CMStr::EWidth_32, {0x1F600}},
		{"\0\0\xFE\xFF\0\0\0A"s, false, CMStr::EWidth_32, {0x41}},
		{"\xFF\xFE\0\0"
		 "A\0\0\0\x00\xF6\x01\x00"s,
			false, CMStr::EWidth_32, {0x41, 0x1F600}},
		{"\xFF\xFE\0\0"
		 "A\0\0\0B"s,
			false, CMStr::EWidth_32, {0x41}}, // a partial unit is not read
		{"\xFF\xFE\0\0"
		 "A\0\0"s,
			false, CMStr::EWidth_32, {}},
		{"\xFF\xFE\0\0"s, false, CMStr::EWidth_32, {}},
		{"\xEF\xBB\xBF\xC3\xA9"s, false, CMStr::EWidth_8, {0xE9}},
		{"\xEF\xBB\xBF\xE2\x82\xAC"s, false, CMStr::EWidth_16, {0x20AC}},
		{"AB"s, false, CMStr::EWidth_8, {0x41, 0x42}},
		{"AB"s, true, CMStr::EWidth_8, {0x41, 0x42}},
		{"\xC3\xA9"s, false, CMStr::EWidth_8, {0xC3, 0xA9}},
		{"\xC3\xA9"s, true, CMStr::EWidth_8, {0xE9}},
		{"\xFF\xFE"
		 "A"s,
			false, CMStr::EWidth_8, {}}, // odd length
		{"\xFF"s, false, CMStr::EWidth_8, {0xFF}},
		{"\xEF\xBB"s, false, CMStr::EWidth_8, {0xEF, 0xBB}},
		{""s, false, CMStr::EWidth_8, {}},
		{""s, true, CMStr::EWidth_8, {}},
	};
	for (size_t i = 0; i < std::size(Cases); ++i)
	{
		auto const &Case = Cases[i];
		CMStr Text = fg_Read(Case.m_Bytes, Case.m_bUtf8);
		EXPECT_EQ(Text.f_GetWidth(), Case.m_Width) << "case " << i;
		EXPECT_EQ(fg_Units(Text), Case.m_Units) << "case " << i;
		if (Case.m_Units.empty())
		{
			EXPECT_EQ(fg_Block(Text), nullptr) << "case " << i;
		}
	}
}

TEST(MStrReadTextStream, ReadsFromThePositionAndLetsStreamFailuresPass)
{
	CMStr Text = fg_Read("xx\xFF\xFE"
						 "A",
		false, 2);
	// The mark counts at the read position, not only at the start of the stream. Taken as plain
	// text the rest would be three units; as UTF-16 it is a mark and one odd byte, which gives no
	// text.
	EXPECT_EQ(fg_Units(Text), (CUnits{}));
	Text = fg_Read("xyAB", false, 2);
	EXPECT_EQ(fg_Units(Text), (CUnits{'A', 'B'}));
	// The position lies beyond the two bytes, so 2 - 9 must not be used as a byte count.
	Text = fg_Read("AB", false, 9); // past the end: nothing remains
	EXPECT_EQ(Text.f_GetWidth(), CMStr::EWidth_8);
	EXPECT_EQ(fg_Units(Text), (CUnits{}));

	// Feeding and positioning work as in the base class and only the reading of bytes throws, so
	// the failure strikes in the middle of f_ReadTextStream.
	class CFailingStream : public NStream::CBinaryStreamMemory
	{
	public:
		void f_ConsumeBytes(void *, mint) override { DVyrThrow(NException::CException, "read failed"); }
	};
	CFailingStream Failing;
	Failing.f_FeedBytes("abc", 3);
	Failing.f_SetPosition(0);
	// Starts with text and a width, so that the reset after the failure can be seen.
	CMStr Partial = fg_FromUnits({'q'}, CMStr::EWidth_16);
	EXPECT_THROW(Partial.f_ReadTextStream(Failing, true), NException::CException);
	// After a failed read the string has neither its old text nor a partial one: it is back to the
	// state without a width.
	EXPECT_EQ(Partial.f_GetWidth(), CMStr::EWidth_None);
}

// A string read again takes the bytes into its own block only when nothing else holds it.
TEST(MStrReadTextStream, ReadingAgainGivesWhatAFreshStringReads)
{
	using namespace std::string_literals;
	std::string const Long(300, 'a');
	// The order makes the same string shrink, grow, change width and become empty between reads:
	// 300 bytes, then 5, then 500, then UTF-16 and so on. Leftovers of a longer text or of another
	// width would show against a fresh read.
	std::string const Texts[] = {Long, "short"s, std::string(500, 'b'), "\xFF\xFE"
																		"A\0B\0"s,
		std::string(200, 'c'),
		"\xEF\xBB\xBF\xC3\xA9"s, "\xEF\xBB\xBF" + Long, ""s, "\xC3\xA9"s, Long};
	for (int Pass = 0; Pass < 4; ++Pass)
	{
		// The two bits of Pass give the four combinations of UTF-8 assumed or not and previous
		// text held or not.
		bool const bUtf8 = Pass & 1;
		bool const bHold = Pass & 2;
		CMStr Again;
		CMStr Held;
		CUnits HeldUnits;
		for (std::string const &Bytes : Texts)
		{
			SCOPED_TRACE(Bytes.substr(0, 8) + " pass " + std::to_string(Pass));
			fg_ReadInto(Again, Bytes, bUtf8);
			CMStr const Fresh = fg_Read(Bytes, bUtf8);
			EXPECT_EQ(Again.f_GetWidth(), Fresh.f_GetWidth());
			EXPECT_EQ(fg_Units(Again), fg_Units(Fresh));
			// Runs after the new read but before Held is replaced, so it checks the copy of the
			// previous text. In passes that hold nothing both sides are empty.
			EXPECT_EQ(fg_Units(Held), HeldUnits); // a copy of the text before keeps it
			if (bHold)
			{
				Held = Again;
				HeldUnits = fg_Units(Held);
			}
		}
	}

	CMStr Text = fg_Read(Long, false);
	CStrBlock *pBlock = fg_Block(Text);
	fg_ReadInto(Text, std::string(300, 'd'), false);
	// Nothing else holds the block and the new text has the same length, so the bytes go into the
	// same storage.
	EXPECT_EQ(fg_Block(Text), pBlock);
	EXPECT_EQ(fg_Units(Text), CUnits(300, 'd'));
	// The 8-bit code-point text is handed out with its block, so Copy becomes a second holder. It
	// also keeps that block alive, which makes the pointer comparison after the next read
	// meaningful.
	CStr Copy = Text.f_GetStr();
	fg_ReadInto(Text, Long, false);
	EXPECT_NE(fg_Block(Text), pBlock);
	EXPECT_EQ(fg_Bytes(Copy), std::string(300, 'd'));
	EXPECT_EQ(fg_Units(Text), CUnits(300, 'a'));
}

TEST(MStrReadTextStream, AsEightBitText)
{
	NStream::CBinaryStreamMemory Latin;
	Latin.f_FeedBytes("\xEF\xBB\xBF\xC3\xA9t\xC3\xA9", 8);
	Latin.f_SetPosition(0);
	CStr Text = fg_ReadTextStream<CStr>(Latin);
	EXPECT_EQ(fg_Bytes(Text), "\xE9t\xE9");
	// The mark selects UTF-8 decoding, but the decoded units all fit 8 bits, so the result is
	// tagged as code points.
	EXPECT_EQ(Text.f_GetEncoding(), EStrEncoding_CodePoint);

	NStream::CBinaryStreamMemory Euro;
	Euro.f_FeedBytes("\xEF\xBB\xBF\xE2\x82\xAC", 6);
	Euro.f_SetPosition(0);
	CStrNonTracked Utf = fg_ReadTextStream<CStrNonTracked>(Euro);
	EXPECT_TRUE(Utf == "\xE2\x82\xAC");
	// 0x20AC does not fit 8 bits, so the text is encoded as UTF-8 again and tagged so.
	EXPECT_EQ(Utf.f_GetEncoding(), EStrEncoding_Utf);
}

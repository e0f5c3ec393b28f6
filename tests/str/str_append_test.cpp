// Tag reconciliation of appends, for every pair of widths, at position 0 and at the end of a string.
//
// Every string starts as the units {61 E9} with tag a; the sources are chosen so that every way of reading
// them gives a different result:
//	8-bit  {C3 A9}:       system (UTF-8 locale) and UTF-8: U+00E9; code points: U+00C3 U+00A9
//	16-bit {E9 D83D 41}:  UTF-16: U+00E9 U+0041 (the lone high surrogate dropped); code points: all three
//	32-bit {E9 1F600}:    code points; low 8 bits {E9 00}, low 16 bits {E9 F600}
// Re-encoding the string {61 E9} as UTF-8 gives {61 EF BF BD} from tag 0 (E9 alone is not UTF-8) and {61 C3 A9}
// from tag 1; tags 2 and 3 leave it.

#include "tests/str/str_test_util.h"

#include <sys/mman.h>

#include <algorithm>

using namespace NVyr;
using namespace NVyr::NStr;
using namespace NVyrTest;

namespace
{
	struct CRow
	{
		uint32_t m_Own;
		uint32_t m_Source;
		bool m_bAtEnd;
		CUnits m_Expected;
		uint32_t m_ExpectedTag;
	};

	CUnits const mc_Start = {0x61, 0xE9};
	CUnits const mc_Source8 = {0xC3, 0xA9};
	CUnits const mc_Source16 = {0xE9, 0xD83D, 0x41};
	CUnits const mc_Source32 = {0xE9, 0x1F600};

	CUnits fg_Cat(CUnits const &_Left, CUnits const &_Right) { return _Left + _Right; }

	// The string {61 E9} of tag a after its re-encoding to UTF-8.
	CUnits fg_Utf8Prefix(uint32_t _Own)
	{
		return _Own == 0 ? CUnits{0x61, 0xEF, 0xBF, 0xBD} : _Own == 1 ? CUnits{0x61, 0xC3, 0xA9}
																	  : mc_Start;
	}

	// A wider string reads the same at position 0 and at the end: the text after {61 E9}, or alone.
	void fg_AddBoth(std::vector<CRow> &_Rows, uint32_t _Own, uint32_t _Source, CUnits const &_Text, uint32_t _Tag)
	{
		_Rows.push_back({_Own, _Source, true, fg_Cat(mc_Start, _Text), _Tag});
		_Rows.push_back({_Own, _Source, false, _Text, _Tag});
	}

	// At position 0 a same-width source is copied raw and the string takes the source's tag, except tag 3.
	void fg_AddRawAtZero(std::vector<CRow> &_Rows, CUnits const &_Source)
	{
		for (uint32_t a = 0; a < 4; ++a)
		{
			for (uint32_t b = 0; b < 4; ++b)
				_Rows.push_back({a, b, false, _Source, b == 3 ? a : b});
		}
	}

	template <typename t_CDest, typename t_CSourceUnit>
	void fg_CheckRows(CUnits const &_Source, std::vector<CRow> const &_Rows)
	{
		auto Source = fg_AsUnits<t_CSourceUnit>(_Source);
		for (auto const &Row : _Rows)
		{
			t_CDest Dest = fg_MakeStr<t_CDest>(mc_Start, Row.m_Own);
			mint Position = Row.m_bAtEnd ? Dest.f_GetLength() : 0;
			Dest.f_Append(Position, EStrEncoding(Row.m_Source), Source.data(), mint(Source.size()));
			Dest.f_CommitLength(Position);
			std::string Where = "string tag " + std::to_string(Row.m_Own) + ", source tag " + std::to_string(Row.m_Source)
				+ (Row.m_bAtEnd ? ", at the end" : ", at position 0");
			EXPECT_EQ(fg_Hex(fg_UnitsOf(Dest)), fg_Hex(Row.m_Expected)) << Where;
			EXPECT_EQ(uint32_t(Dest.f_GetEncoding()), Row.m_ExpectedTag) << Where;
			EXPECT_EQ(Dest.f_GetStr()[Dest.f_GetLength()], 0) << Where;
		}
	}

	class StrAppend : public CUtf8LocaleTest
	{
	};
}

TEST_F(StrAppend, EightBitIntoEightBit)
{
	std::vector<CRow> Rows = {
		{0, 0, true, {0x61, 0xE9, 0xC3, 0xA9}, 0},
		{0, 1, true, {0x61, 0xEF, 0xBF, 0xBD, 0xC3, 0x83, 0xC2, 0xA9}, 2},
		{0, 2, true, {0x61, 0xEF, 0xBF, 0xBD, 0xC3, 0xA9}, 2},
		{0, 3, true, {0x61, 0xE9, 0xC3, 0xA9}, 0},
		{1, 0, true, {0x61, 0xC3, 0xA9, 0xC3, 0xA9}, 2},
		{1, 1, true, {0x61, 0xE9, 0xC3, 0xA9}, 1},
		{1, 2, true, {0x61, 0xC3, 0xA9, 0xC3, 0xA9}, 2},
		{1, 3, true, {0x61, 0xE9, 0xC3, 0xA9}, 1},
		{2, 0, true, {0x61, 0xE9, 0xC3, 0xA9}, 2},
		{2, 1, true, {0x61, 0xE9, 0xC3, 0x83, 0xC2, 0xA9}, 2},
		{2, 2, true, {0x61, 0xE9, 0xC3, 0xA9}, 2},
		{2, 3, true, {0x61, 0xE9, 0xC3, 0xA9}, 2},
		{3, 0, true, {0x61, 0xE9, 0xC3, 0xA9}, 2},
		{3, 1, true, {0x61, 0xE9, 0xC3, 0x83, 0xC2, 0xA9}, 2},
		{3, 2, true, {0x61, 0xE9, 0xC3, 0xA9}, 2},
		{3, 3, true, {0x61, 0xE9, 0xC3, 0xA9}, 3},
	};
	fg_AddRawAtZero(Rows, mc_Source8);
	fg_CheckRows<CStr, char>(mc_Source8, Rows);
	fg_CheckRows<CStrNonTracked, char>(mc_Source8, Rows);
}

TEST_F(StrAppend, SixteenBitIntoEightBit)
{
	CUnits const CodePoints = {0xC3, 0xA9, 0xED, 0xA0, 0xBD, 0x41};
	CUnits const Utf16 = {0xC3, 0xA9, 0x41};
	CUnits const Narrowed = {0xE9, 0x3D, 0x41};
	std::vector<CRow> Rows;
	for (uint32_t a = 0; a < 4; ++a)
	{
		Rows.push_back({a, 1, true, fg_Cat(fg_Utf8Prefix(a), CodePoints), 2});
		Rows.push_back({a, 2, true, fg_Cat(fg_Utf8Prefix(a), Utf16), 2});
		Rows.push_back({a, 3, true, fg_Cat(mc_Start, Narrowed), a});
		Rows.push_back({a, 1, false, CodePoints, 2});
		Rows.push_back({a, 2, false, Utf16, 2});
		Rows.push_back({a, 3, false, Narrowed, a});
	}
	// Tag 0 has no meaning for 16-bit text: it is read by the string's tag, and as code points by a string of tag 0.
	Rows.push_back({0, 0, true, fg_Cat(fg_Utf8Prefix(0), CodePoints), 2});
	Rows.push_back({1, 0, true, fg_Cat(fg_Utf8Prefix(1), CodePoints), 2});
	Rows.push_back({2, 0, true, fg_Cat(mc_Start, Utf16), 2});
	Rows.push_back({3, 0, true, fg_Cat(mc_Start, Narrowed), 3});
	Rows.push_back({0, 0, false, CodePoints, 2});
	Rows.push_back({1, 0, false, CodePoints, 2});
	Rows.push_back({2, 0, false, Utf16, 2});
	Rows.push_back({3, 0, false, Narrowed, 3});
	fg_CheckRows<CStr, char16_t>(mc_Source16, Rows);
	fg_CheckRows<CStrNonTracked, char16_t>(mc_Source16, Rows);
}

TEST_F(StrAppend, ThirtyTwoBitIntoEightBit)
{
	CUnits const Utf8 = {0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80};
	CUnits const Narrowed = {0xE9, 0x00};
	std::vector<CRow> Rows;
	for (uint32_t a = 0; a < 4; ++a)
	{
		Rows.push_back({a, 1, true, fg_Cat(fg_Utf8Prefix(a), Utf8), 2});
		Rows.push_back({a, 3, true, fg_Cat(mc_Start, Narrowed), a});
		Rows.push_back({a, 1, false, Utf8, 2});
		Rows.push_back({a, 3, false, Narrowed, a});
		// Tags 0 and 2 do not occur on 32-bit text: read as code points, except by a string of tag 3.
		for (uint32_t b : {0u, 2u})
		{
			Rows.push_back({a, b, true, a == 3 ? fg_Cat(mc_Start, Narrowed) : fg_Cat(fg_Utf8Prefix(a), Utf8), a == 3 ? 3u : 2u});
			Rows.push_back({a, b, false, a == 3 ? Narrowed : Utf8, a == 3 ? 3u : 2u});
		}
	}
	fg_CheckRows<CStr, char32_t>(mc_Source32, Rows);
	fg_CheckRows<CStrNonTracked, char32_t>(mc_Source32, Rows);
}

TEST_F(StrAppend, EightBitIntoSixteenBit)
{
	std::vector<CRow> Rows;
	for (uint32_t a = 0; a < 4; ++a)
	{
		fg_AddBoth(Rows, a, 0, {0xE9}, 2);
		fg_AddBoth(Rows, a, 2, {0xE9}, 2);
		fg_AddBoth(Rows, a, 3, {0xC3, 0xA9}, a);
		Rows.push_back({a, 1, true, {0x61, 0xE9, 0xC3, 0xA9}, a < 2 ? 1u : 2u}); // code points join a string of tag 0 or 1
		Rows.push_back({a, 1, false, {0xC3, 0xA9}, 1});
	}
	fg_CheckRows<CWStr, char>(mc_Source8, Rows);
	fg_CheckRows<CWStrNonTracked, char>(mc_Source8, Rows);
}

TEST_F(StrAppend, SixteenBitIntoSixteenBit)
{
	CUnits const Appended = {0x61, 0xE9, 0xE9, 0xD83D, 0x41};
	uint32_t const Tags[4][4] = {{0, 1, 2, 0}, {1, 1, 2, 1}, {2, 2, 2, 2}, {3, 2, 2, 3}};
	std::vector<CRow> Rows;
	for (uint32_t a = 0; a < 4; ++a)
	{
		for (uint32_t b = 0; b < 4; ++b)
			Rows.push_back({a, b, true, a == 3 && b == 2 ? CUnits{0x61, 0xE9, 0xE9, 0x41} : Appended, Tags[a][b]});
	}
	fg_AddRawAtZero(Rows, mc_Source16);
	fg_CheckRows<CWStr, char16_t>(mc_Source16, Rows);
	fg_CheckRows<CWStrNonTracked, char16_t>(mc_Source16, Rows);
}

TEST_F(StrAppend, ThirtyTwoBitIntoSixteenBit)
{
	CUnits const Utf16 = {0xE9, 0xD83D, 0xDE00};
	CUnits const Narrowed = {0xE9, 0xF600};
	std::vector<CRow> Rows;
	for (uint32_t a = 0; a < 4; ++a)
	{
		fg_AddBoth(Rows, a, 1, Utf16, 2);
		fg_AddBoth(Rows, a, 3, Narrowed, a);
		for (uint32_t b : {0u, 2u})
			fg_AddBoth(Rows, a, b, a == 3 ? Narrowed : Utf16, a == 3 ? 3u : 2u);
	}
	fg_CheckRows<CWStr, char32_t>(mc_Source32, Rows);
}

TEST_F(StrAppend, EightBitIntoThirtyTwoBit)
{
	std::vector<CRow> Rows;
	for (uint32_t a = 0; a < 4; ++a)
	{
		fg_AddBoth(Rows, a, 0, {0xE9}, 1);
		fg_AddBoth(Rows, a, 1, {0xC3, 0xA9}, 1);
		fg_AddBoth(Rows, a, 2, {0xE9}, 1);
		fg_AddBoth(Rows, a, 3, {0xC3, 0xA9}, a);
	}
	fg_CheckRows<CUStr, char>(mc_Source8, Rows);
}

TEST_F(StrAppend, SixteenBitIntoThirtyTwoBit)
{
	CUnits const Widened = {0xE9, 0xD83D, 0x41};
	CUnits const Decoded = {0xE9, 0x41};
	std::vector<CRow> Rows;
	for (uint32_t a = 0; a < 4; ++a)
	{
		fg_AddBoth(Rows, a, 1, Widened, 1);
		fg_AddBoth(Rows, a, 2, Decoded, 1);
		fg_AddBoth(Rows, a, 3, Widened, a);
		// Tag 0: read by the string's tag, as code points by a string of tag 0.
		fg_AddBoth(Rows, a, 0, a == 2 ? Decoded : Widened, a == 3 ? 3u : 1u);
	}
	fg_CheckRows<CUStr, char16_t>(mc_Source16, Rows);
}

TEST_F(StrAppend, ThirtyTwoBitIntoThirtyTwoBit)
{
	uint32_t const Tags[4][4] = {{0, 1, 2, 0}, {1, 1, 2, 1}, {2, 1, 2, 2}, {3, 1, 3, 3}};
	std::vector<CRow> Rows;
	for (uint32_t a = 0; a < 4; ++a)
	{
		for (uint32_t b = 0; b < 4; ++b)
			Rows.push_back({a, b, true, fg_Cat(mc_Start, mc_Source32), Tags[a][b]});
	}
	fg_AddRawAtZero(Rows, mc_Source32);
	fg_CheckRows<CUStr, char32_t>(mc_Source32, Rows);
}

TEST_F(StrAppend, NullStringsReadAsTagOne)
{
	struct CCase
	{
		uint32_t m_Source;
		CUnits m_Expected;
		uint32_t m_Tag;
	};
	// At position 0 the source's tag is taken, tag 3 leaves the null string's 1.
	for (auto const &Case : {CCase{0, {0xC3, 0xA9}, 0}, CCase{1, {0xC3, 0xA9}, 1}, CCase{2, {0xC3, 0xA9}, 2}, CCase{3, {0xC3, 0xA9}, 1}})
	{
		CStr Str;
		mint Position = 0;
		Str.f_Append(Position, EStrEncoding(Case.m_Source), "\xC3\xA9", 2);
		Str.f_CommitLength(Position);
		EXPECT_EQ(fg_UnitsOf(Str), Case.m_Expected) << Case.m_Source;
		EXPECT_EQ(uint32_t(Str.f_GetEncoding()), Case.m_Tag) << Case.m_Source;
	}
	// Code points into a null 16-bit string stay code points.
	CWStr Wide;
	mint Position = 0;
	Wide.f_Append(Position, EStrEncoding_CodePoint, "\xE9", 1);
	Wide.f_CommitLength(Position);
	EXPECT_EQ(fg_UnitsOf(Wide), (CUnits{0xE9}));
	EXPECT_EQ(Wide.f_GetEncoding(), EStrEncoding_CodePoint);
}

TEST_F(StrAppend, ConversionsStopAtAZeroUnitAndRawCopiesDoNot)
{
	CStr Raw("ab");
	mint Position = Raw.f_GetLength();
	Raw.f_Append(Position, EStrEncoding_CodePoint, "c\0d", 3);
	Raw.f_CommitLength(Position);
	EXPECT_EQ(Raw.f_GetLength(), 5);

	CWStr Converted(u"ab");
	Converted.f_ConvertToUtf16(EStrEncoding_Utf);
	Position = Converted.f_GetLength();
	Converted.f_Append(Position, EStrEncoding_Utf, "c\0d", 3);
	Converted.f_CommitLength(Position);
	EXPECT_EQ(fg_UnitsOf(Converted), (CUnits{'a', 'b', 'c'}));
}

TEST_F(StrAppend, ZeroTerminatedSourcesGrowInStepsAndFollowTheCountedRules)
{
	std::string Long(1000, 'x');
	Long += "\xE9";
	CWStr Wide;
	mint Position = 0;
	Wide.f_AppendSz(Position, EStrEncoding_CodePoint, Long.c_str());
	Wide.f_CommitLength(Position);
	EXPECT_EQ(Wide.f_GetLength(), 1001);
	EXPECT_EQ(Wide.f_GetStr()[1000], 0xE9); // zero-extended
	EXPECT_EQ(Wide.f_GetEncoding(), EStrEncoding_CodePoint);

	Position = Wide.f_GetLength();
	Wide.f_AppendSz(Position, EStrEncoding_Utf, "\xC3\xA9");
	Wide.f_CommitLength(Position);
	EXPECT_EQ(Wide.f_GetLength(), 1002);
	EXPECT_EQ(Wide.f_GetStr()[1001], 0xE9);
	EXPECT_EQ(Wide.f_GetEncoding(), EStrEncoding_Utf);

	CStr Narrow("a");
	Position = Narrow.f_GetLength();
	Narrow.f_AppendSz(Position, EStrEncoding_Unspecified, u"\u0141\u00E9");
	Narrow.f_CommitLength(Position);
	EXPECT_EQ(fg_UnitsOf(Narrow), (CUnits{'a', 0x41, 0xE9})); // low 8 bits
}

TEST_F(StrAppend, AnEmptySystemTextStillRaisesTheStringToUtf8)
{
	CStr Str("caf\xE9");
	mint Position = Str.f_GetLength();
	Str.f_Append(Position, EStrEncoding_System, "", 0);
	Str.f_CommitLength(Position);
	EXPECT_EQ(fg_UnitsOf(Str), (CUnits{'c', 'a', 'f', 0xC3, 0xA9}));
	EXPECT_EQ(Str.f_GetEncoding(), EStrEncoding_Utf);
}

TEST_F(StrAppend, AStringCutBeforeItsEndIsReencodedOnlyUpToThePosition)
{
	// A writer that appends at a position inside the text replaces what stands after it.
	CStr Str("\xE9xyz");
	mint Position = 1;
	Str.f_Append(Position, EStrEncoding_Utf, "!", 1);
	Str.f_CommitLength(Position);
	EXPECT_EQ(fg_UnitsOf(Str), (CUnits{0xC3, 0xA9, '!'}));
	EXPECT_EQ(Str.f_GetEncoding(), EStrEncoding_Utf);
}

namespace
{
	// A zero-terminated text of _nUnits 'a's whose terminator is the last unit before a page nobody may read.
	template <typename t_CUnit>
	class TCTextAtPageEnd
	{
	public:
		TCTextAtPageEnd()
		{
			m_pMemory = static_cast<uint8_t *>(mmap(nullptr, 2 * mc_Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
			EXPECT_NE(m_pMemory, MAP_FAILED);
			EXPECT_EQ(mprotect(m_pMemory + mc_Page, mc_Page, PROT_NONE), 0);
		}
		~TCTextAtPageEnd() { munmap(m_pMemory, 2 * mc_Page); }
		t_CUnit const *f_Place(size_t _nUnits)
		{
			auto *pText = reinterpret_cast<t_CUnit *>(m_pMemory + mc_Page) - (_nUnits + 1);
			std::fill_n(pText, _nUnits, t_CUnit('a'));
			pText[_nUnits] = 0;
			return pText;
		}
		// The units with no terminator, the last of them right before the page nobody may read.
		t_CUnit const *f_PlaceCounted(std::basic_string<t_CUnit> const &_Units)
		{
			auto *pText = reinterpret_cast<t_CUnit *>(m_pMemory + mc_Page) - _Units.size();
			std::copy(_Units.begin(), _Units.end(), pText);
			return pText;
		}

	private:
		static constexpr size_t mc_Page = 4096;
		uint8_t *m_pMemory = nullptr;
	};

	template <typename t_CStr>
	void fg_CheckZeroTerminatedAtPageEnd()
	{
		using CUnit = typename t_CStr::CUnit;
		TCTextAtPageEnd<CUnit> Memory;
		for (size_t nUnits = 0; nUnits < 40; ++nUnits)
		{
			CUnit const *pText = Memory.f_Place(nUnits);
			t_CStr Str;
			mint Position = 0;
			Str.f_AppendSz(Position, EStrEncoding_CodePoint, pText);
			Str.f_CommitLength(Position);
			Str += pText;
			EXPECT_EQ(Str.f_GetLength(), mint(2 * nUnits)) << nUnits << " units of " << sizeof(CUnit) << " bytes";
			EXPECT_EQ(fg_UnitsOf(Str), CUnits(2 * nUnits, U'a')) << nUnits << " units of " << sizeof(CUnit) << " bytes";
		}
	}
}

TEST_F(StrAppend, ZeroTerminatedTextIsMeasuredUpToItsTerminatorAtAPageEnd)
{
	// The text ends at every offset within the last aligned chunk before a page that may not be read.
	fg_CheckZeroTerminatedAtPageEnd<CStr>();
	fg_CheckZeroTerminatedAtPageEnd<CWStr>();
	fg_CheckZeroTerminatedAtPageEnd<CUStr>();
}

TEST_F(StrAppend, AFirstPieceGetsRoomForALineAndOneTextTheBlockOfItsSize)
{
	// The capacity a block made for _nUnits units gets.
	auto fExact = [](mint _nUnits) {
		CStr Probe;
		return uint64_t(Probe.f_Reserve(_nUnits));
	};
	auto fCapacity = [](auto const &_Str) { return _Str.f_GetBlock() ? _Str.f_GetBlock()->f_GetCapacity() : 0; };
	auto fPiece = [](EStrEncoding _Tag, auto const *_pText, mint _Count) {
		TCStr<std::conditional_t<sizeof(*_pText) == 1, CStrTraits_CStr, CStrTraits_CWStr>> Str;
		mint Position = 0;
		Str.f_Append(Position, _Tag, _pText, _Count);
		Str.f_CommitLength(Position);
		return Str;
	};
	// Pieces: at least 64 bytes of units, whatever the tags (raw copies, conversions).
	EXPECT_GE(fCapacity(fPiece(EStrEncoding_CodePoint, "12:34:56.789: ", 14)), 64u);
	EXPECT_GE(fCapacity(fPiece(EStrEncoding_Utf, "Zo\xC3\xAB", 4)), 64u);
	EXPECT_GE(fCapacity(fPiece(EStrEncoding_Unspecified, "x", 1)), 64u);
	EXPECT_GE(fCapacity(fPiece(EStrEncoding_CodePoint, u"x", 1)), 32u);
	{
		CWStr Wide;
		mint Position = 0;
		Wide.f_Append(Position, EStrEncoding_Utf, "Zo\xC3\xAB", 4);
		Wide.f_CommitLength(Position);
		EXPECT_GE(fCapacity(Wide), 32u);
		EXPECT_EQ(fg_UnitsOf(Wide), (CUnits{'Z', 'o', 0xEB}));
	}
	// A longer first piece gets the block of its size.
	std::string Long(200, 'x');
	EXPECT_EQ(fCapacity(fPiece(EStrEncoding_CodePoint, Long.data(), mint(Long.size()))), fExact(201));

	// A log line of five pieces stays in its first block.
	{
		CStr Line;
		mint Position = 0;
		Line.f_Append(Position, EStrEncoding_CodePoint, "12:34:56.789: ", 14);
		CStrBlock const *pFirst = Line.f_GetBlock();
		Line.f_Append(Position, EStrEncoding_CodePoint, "Client SDK_StressUser_", 22);
		Position = Line.f_AppendFill(Position, '0', 3);
		Line.f_Append(Position, EStrEncoding_Utf, "Zo\xC3\xAB", 4);
		Line.f_Append(Position, EStrEncoding_CodePoint, " connected to the server", 24);
		Line.f_CommitLength(Position);
		EXPECT_EQ(Line.f_GetBlock(), pFirst);
		EXPECT_STREQ(Line.f_GetStr(), "12:34:56.789: Client SDK_StressUser_000Zo\xC3\xAB connected to the server");
		EXPECT_EQ(Line.f_GetEncoding(), EStrEncoding_Utf);
	}

	// One text makes a block of its size, as before: what idle strings hold does not grow.
	struct CExact
	{
		char const *m_pWhat;
		CStr m_Str;
		mint m_nUnits;
	};
	CStr Left("abc");
	CExact const aExact[] = {
		{"constructor", CStr("abc"), 4},
		{"constructor with a tag", CStr("abc", EStrEncoding_Utf), 4},
		{"assignment", [] {
			 CStr Str;
			 Str = "abcdef";
			 return Str;
		 }(),
			7},
		{"string + text", Left + "def", 7},
		{"text + string", "def" + Left, 7},
		{"string + string", Left + Left, 7},
		{"f_AddStr into an empty string", [] {
			 CStr Str;
			 Str.f_AddStr("abcdef");
			 return Str;
		 }(),
			7},
		{"+= into an empty string", [] {
			 CStr Str;
			 Str += "abcdef";
			 return Str;
		 }(),
			7},
		{"from a 16-bit string", CStr(CWStr(u"abcdef")), 7},
	};
	for (auto const &Case : aExact)
		EXPECT_EQ(fCapacity(Case.m_Str), fExact(Case.m_nUnits)) << Case.m_pWhat;
}

namespace
{
	CUnits fg_Bytes(std::string const &_Units)
	{
		CUnits Units;
		for (char Unit : _Units)
			Units.push_back(char32_t(uint8_t(Unit)));
		return Units;
	}

	// A string with the given units and tag in a block owned alone with room for more, or null when it has none.
	CStr fg_Roomy(std::string const &_Units, uint32_t _Tag)
	{
		CStr Str = fg_MakeStr<CStr>(fg_Bytes(_Units), _Tag);
		if (!_Units.empty())
			Str.f_Reserve(mint(_Units.size()) + 100);
		return Str;
	}
}

TEST_F(StrAppend, AppendsToABlockOwnedAloneGiveWhatTheSameAppendsToASharedBlockGive)
{
	// A shared block takes the general path (copy before write, tags reconciled there); a block owned alone with room
	// takes the inline cases: same tag, no tag, ASCII code points into UTF-8, UTF-8 after ASCII code points.
	std::string const aStrings[] = {"", "a", "abc", "The quick brown fox", std::string(40, 'q'), "caf\xE9", "Zo\xC3\xAB", std::string(20, 'z') + "\x80"};
	std::vector<std::string> Pieces = {"", "x", "ab", "abc", "abcdefg", "abcdefgh", "0123456789abcde", "0123456789abcdef", "0123456789abcdefg",
		std::string(33, 'p'), std::string(64, 'p')};
	// A unit from 0x80 up, or a zero, at the start, the middle and the end of pieces of every length class.
	for (size_t nUnits : {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33})
	{
		for (size_t At : {size_t(0), nUnits / 2, nUnits - 1})
		{
			for (char Odd : {'\xE9', '\x80', '\xFF', '\0'})
			{
				std::string Piece(nUnits, 'k');
				Piece[At] = Odd;
				Pieces.push_back(Piece);
			}
		}
	}
	TCTextAtPageEnd<char> Memory;
	for (auto const &Text : aStrings)
	{
		for (uint32_t Own : {1u, 2u})
		{
			for (auto const &Piece : Pieces)
			{
				for (uint32_t Source = 0; Source < 4; ++Source)
				{
					for (bool bAtEnd : {true, false})
					{
						char const *pPiece = Memory.f_PlaceCounted(Piece); // nothing past the piece may be read
						CStr Alone = fg_Roomy(Text, Own);
						CStr Shared = fg_Roomy(Text, Own);
						CStr Holder = Shared;
						mint AlonePosition = bAtEnd ? Alone.f_GetLength() : 0;
						mint SharedPosition = AlonePosition;
						Alone.f_Append(AlonePosition, EStrEncoding(Source), pPiece, mint(Piece.size()));
						AlonePosition = Alone.f_AppendFill(AlonePosition, '-', 2);
						Alone.f_CommitLength(AlonePosition);
						Shared.f_Append(SharedPosition, EStrEncoding(Source), pPiece, mint(Piece.size()));
						SharedPosition = Shared.f_AppendFill(SharedPosition, '-', 2);
						Shared.f_CommitLength(SharedPosition);
						std::string Where = "string \"" + Text + "\" tag " + std::to_string(Own) + ", piece of " + std::to_string(Piece.size())
							+ " units \"" + Piece + "\" tag " + std::to_string(Source) + (bAtEnd ? " at the end" : " at 0");
						ASSERT_EQ(fg_Hex(fg_UnitsOf(Alone)), fg_Hex(fg_UnitsOf(Shared))) << Where;
						ASSERT_EQ(Alone.f_GetEncoding(), Shared.f_GetEncoding()) << Where;
						ASSERT_EQ(Alone.f_GetStr()[Alone.f_GetLength()], 0) << Where;
						ASSERT_EQ(fg_UnitsOf(Holder), fg_Bytes(Text)) << Where;
					}
				}
			}
		}
	}
}

TEST_F(StrAppend, PiecesAndFillsAtTheEdgeOfTheBlock)
{
	// A piece or fill that ends one unit before the capacity stays in the block; one unit more moves the text.
	for (bool bFill : {false, true})
	{
		for (mint Over : {0, 1})
		{
			CStr Str;
			mint Position = 0;
			Str.f_Append(Position, EStrEncoding_CodePoint, "ab", 2);
			CStrBlock const *pBlock = Str.f_GetBlock();
			mint Capacity = mint(pBlock->f_GetCapacity());
			mint nMore = Capacity - 1 - Position + Over;
			std::string More(size_t(nMore), bFill ? '.' : 'm');
			if (bFill)
				Position = Str.f_AppendFill(Position, '.', nMore);
			else
				Str.f_Append(Position, EStrEncoding_Utf, More.data(), nMore);
			Str.f_CommitLength(Position);
			EXPECT_EQ(std::string(Str.f_GetStr()), "ab" + More) << bFill << Over;
			EXPECT_EQ(Str.f_GetBlock() == pBlock, Over == 0) << bFill << Over;
			EXPECT_EQ(Str.f_GetEncoding(), bFill ? EStrEncoding_CodePoint : EStrEncoding_Utf) << bFill << Over;
		}
	}
	// Nothing appended: the terminator goes at the position, a null string stays null.
	CStr Str("abcdef");
	mint Position = 3;
	Str.f_Append(Position, EStrEncoding_CodePoint, "", 0);
	Position = Str.f_AppendFill(Position, 'x', 0);
	Position = Str.f_AppendFill(Position, 'x', -5);
	Str.f_CommitLength(Position);
	EXPECT_STREQ(Str.f_GetStr(), "abc");
	CStr Empty;
	Position = 0;
	Empty.f_Append(Position, EStrEncoding_Utf, "", 0);
	Empty.f_CommitLength(Position);
	EXPECT_EQ(Empty.f_GetBlock(), nullptr);
}

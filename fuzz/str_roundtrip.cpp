// Round-trips valid text through every string width and heap and compares each form with iconv's; then
// appends arbitrary units under arbitrary tags to strings of every width and tag, which must terminate
// and leave a terminated string of a valid tag.

#include "tests/common/utf_one_by_one.h"
#include "vyr/str/str.h"
#include "vyr/str/utf_block.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <string>

using namespace NVyr;
using namespace NVyr::NStr;

namespace
{
	// Converts the code points with iconv, the reference that fg_RoundTrip holds the string
	// classes to. Every _pTo other than "UTF-8" selects UTF-16LE, and t_COut must have the unit
	// width that goes with it. iconv refuses surrogates, which ends the run, so callers pass
	// scalar values alone.
	template <typename t_COut>
	t_COut fg_Iconv(char const *_pTo, std::u32string const &_CodePoints)
	{
		// Opened once per thread and kept open for later calls. Naming the byte order keeps iconv
		// from writing a byte-order mark into the output.
		static thread_local iconv_t s_ToUtf8 = iconv_open("UTF-8", "UTF-32LE");
		static thread_local iconv_t s_ToUtf16 = iconv_open("UTF-16LE", "UTF-32LE");
		iconv_t Converter = std::strcmp(_pTo, "UTF-8") == 0 ? s_ToUtf8 : s_ToUtf16;
		if (Converter == iconv_t(-1))
			std::abort();
		// The converter is reused, so this call puts it back into its initial state before new
		// text.
		iconv(Converter, nullptr, nullptr, nullptr, nullptr);
		// Four bytes per code point are enough for either target: UTF-8 takes at most four, UTF-16
		// at most one surrogate pair.
		std::string Out(_CodePoints.size() * 4 + 4, '\0');
		char *pIn = reinterpret_cast<char *>(const_cast<char32_t *>(_CodePoints.data()));
		size_t InLeft = _CodePoints.size() * 4;
		char *pOut = Out.data();
		size_t OutLeft = Out.size();
		if (iconv(Converter, &pIn, &InLeft, &pOut, &OutLeft) == size_t(-1))
			std::abort();
		Out.resize(Out.size() - OutLeft);
		t_COut Result(Out.size() / sizeof(typename t_COut::value_type), 0);
		std::memcpy(Result.data(), Out.data(), Out.size());
		return Result;
	}

	// Copies by the stored length and not up to the first zero, so a wrong length shows up in the
	// comparison.
	template <typename t_CStr>
	auto fg_Text(t_CStr const &_Str)
	{
		return std::basic_string<typename t_CStr::CUnit>(_Str.f_GetStr(), size_t(_Str.f_GetLength()));
	}

	void fg_Check(bool _bCondition, char const *_pWhat)
	{
		if (!_bCondition)
		{
			std::fprintf(stderr, "round trip failed: %s\n", _pWhat);
			std::abort();
		}
	}

	// What must hold after any append, whatever the units were: a zero right behind the stored
	// length, and a tag from 0 to 3.
	template <typename t_CStr>
	void fg_CheckValid(t_CStr const &_Str)
	{
		fg_Check(_Str.f_GetStr()[_Str.f_GetLength()] == 0, "terminator after the text");
		fg_Check(uint32_t(_Str.f_GetEncoding()) < 4, "tag");
	}

	// Every block form this machine runs, not only the one the strings pick: the blocks, then the decoder for
	// what they leave, give what the decoder gives alone; counting goes as far as writing.
	template <typename t_COut, typename t_CSource, typename t_FBulk>
	void fg_CheckBlocks(std::basic_string<t_CSource> const &_Source, std::basic_string<t_COut> const &_Expected, t_FBulk _fBulk)
	{
		t_CSource const *pEnd = _Source.data() + _Source.size();
		for (int Form = NUtfBlockDetail::EForm_Plain; Form <= NUtfBlockDetail::fg_BestForm(); ++Form)
		{
			// Room for the worst case: a UTF-8 byte gives at most one UTF-16 unit, and a UTF-16
			// unit at most three UTF-8 bytes (a pair gives four for its two units).
			std::basic_string<t_COut> Out(_Source.size() * (sizeof(t_CSource) == 1 ? 1 : 3) + 32, t_COut(0));
			t_CSource const *pText = _Source.data();
			t_CSource const *pCounted = pText;
			// The call moves pText to the first unit the blocks left unread; the decoder takes
			// over from there below.
			Out.resize(_fBulk(NUtfBlockDetail::EForm(Form), pText, pEnd, Out.data(), Out.size()));
			// With no output buffer the call only counts. It stands left of the && because it must
			// move pCounted before the two pointers are compared.
			fg_Check(_fBulk(NUtfBlockDetail::EForm(Form), pCounted, pEnd, nullptr, 0) == Out.size() && pCounted == pText, "blocks count as they write");
			fg_Check(Out + NVyrTest::fg_DecodeOneByOne(pText, pEnd) == _Expected, "blocks decode as the decoder");
		}
	}

	// Expects scalar values without a zero, which would end the c_str() texts early, and without a
	// leading U+FEFF. The conversions go by constructor, assignment and append in turn, so that
	// each of these ways into a string is compared with iconv's result.
	void fg_RoundTrip(std::u32string const &_CodePoints)
	{
		std::string const Utf8 = fg_Iconv<std::string>("UTF-8", _CodePoints);
		std::u16string const Utf16 = fg_Iconv<std::u16string>("UTF-16LE", _CodePoints);

		fg_CheckBlocks(Utf8, Utf16, NUtfBlockDetail::fg_Utf8ToUtf16Bulk);
		fg_CheckBlocks(Utf16, Utf8, NUtfBlockDetail::fg_Utf16ToUtf8Bulk);

		CStr Narrow(Utf8.c_str(), EStrEncoding_Utf);
		CWStr Wide(Narrow);
		fg_Check(fg_Text(Wide) == Utf16, "UTF-8 to UTF-16");
		CUStr Wider;
		Wider = Wide;
		fg_Check(fg_Text(Wider) == _CodePoints, "UTF-16 to code points");
		CStr FromWider;
		FromWider += Wider;
		fg_Check(fg_Text(FromWider) == Utf8, "code points to UTF-8");
		CStr FromWide(Wide);
		fg_Check(fg_Text(FromWide) == Utf8, "UTF-16 to UTF-8");
		CUStr FromNarrow;
		FromNarrow = Narrow;
		fg_Check(fg_Text(FromNarrow) == _CodePoints, "UTF-8 to code points");
		CWStr FromCodePoints;
		FromCodePoints += Wider;
		fg_Check(fg_Text(FromCodePoints) == Utf16, "code points to UTF-16");

		CStrNonTracked NarrowNonTracked(Narrow);
		CWStrNonTracked WideNonTracked(NarrowNonTracked);
		fg_Check(fg_Text(WideNonTracked) == Utf16, "non-tracked UTF-8 to UTF-16");
		CStrNonTracked Back(WideNonTracked);
		fg_Check(fg_Text(Back) == Utf8, "non-tracked UTF-16 to UTF-8");

		// In a UTF-8 locale, system text decodes like UTF-8.
		CWStr FromSystem(CStr(Utf8.c_str(), EStrEncoding_System));
		fg_Check(fg_Text(FromSystem) == Utf16, "system text to UTF-16");
		// Here the text stays 8-bit and is re-encoded in place, where the check above changes the
		// width.
		CStr SystemToUtf8(Utf8.c_str(), EStrEncoding_System);
		SystemToUtf8.f_ConvertToUtf8(EStrEncoding_Utf);
		fg_Check(fg_Text(SystemToUtf8) == Utf8, "system text re-encoded as UTF-8");
	}

	// Arbitrary bytes read as UTF-8 and as UTF-16 convert as the decoders read them one code point at a time,
	// into a fresh string and behind text of the target's encoding (the block paths beside the codecs).
	void fg_DecodeArbitrary(uint8_t const *_pData, size_t _Size)
	{
		std::string Bytes(reinterpret_cast<char const *>(_pData), _Size);
		// An odd last byte is left out: five bytes give two units.
		std::u16string Units(_Size / 2, u'\0');
		std::memcpy(Units.data(), _pData, Units.size() * 2);
		// The expected texts start behind a leading mark, but fAppend is handed the mark as well.
		// The append therefore has to drop it, at position 2 just as at 0.
		size_t nMark = Bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
		std::u16string Wide = NVyrTest::fg_DecodeOneByOne(Bytes.data() + nMark, Bytes.data() + Bytes.size());
		std::string Narrow = NVyrTest::fg_DecodeOneByOne(Units.data() + (!Units.empty() && Units[0] == 0xFEFF), Units.data() + Units.size());
		fg_CheckBlocks(Bytes.substr(nMark), Wide, NUtfBlockDetail::fg_Utf8ToUtf16Bulk);
		fg_CheckBlocks(Units.substr(!Units.empty() && Units[0] == 0xFEFF), Narrow, NUtfBlockDetail::fg_Utf16ToUtf8Bulk);

		// _Position is the lambda's own copy: f_Append moves it to the end of what it wrote, and
		// f_CommitLength makes that the string's length.
		auto fAppend = [](auto &_Dest, mint _Position, auto const &_Source) {
			_Dest.f_Append(_Position, EStrEncoding_Utf, _Source.data(), mint(_Source.size()));
			_Dest.f_CommitLength(_Position);
			fg_CheckValid(_Dest);
			return fg_Text(_Dest);
		};
		CWStr FreshWide;
		fg_Check(fAppend(FreshWide, 0, Bytes) == Wide, "arbitrary UTF-8 to UTF-16");
		CWStr BehindWide(CStr("ab", EStrEncoding_Utf));
		fg_Check(fAppend(BehindWide, 2, Bytes) == u"ab" + Wide, "arbitrary UTF-8 to UTF-16 behind text");
		CStr FreshNarrow;
		fg_Check(fAppend(FreshNarrow, 0, Units) == Narrow, "arbitrary UTF-16 to UTF-8");
		CStr BehindNarrow("ab", EStrEncoding_Utf);
		fg_Check(fAppend(BehindNarrow, 2, Units) == "ab" + Narrow, "arbitrary UTF-16 to UTF-8 behind text");
	}

	// Hands out the input byte by byte. Past the end it gives zeros, so a step that the input cuts
	// short still runs to its end.
	class CReader
	{
	public:
		CReader(uint8_t const *_pData, size_t _Size)
			: m_pData(_pData)
			, m_Size(_Size)
		{
		}
		bool f_AtEnd() const { return m_Pos >= m_Size; }
		uint32_t f_Byte() { return m_Pos < m_Size ? m_pData[m_Pos++] : 0; }
		// The first byte read becomes the highest: 0x12, 0x34 gives 0x1234.
		uint32_t f_Bytes(uint32_t _n)
		{
			uint32_t Value = 0;
			for (uint32_t i = 0; i < _n; ++i)
				Value = (Value << 8) | f_Byte();
			return Value;
		}

	private:
		uint8_t const *m_pData;
		size_t m_Size;
		size_t m_Pos = 0;
	};

	// One append, steered by a control byte: bits 0 and 1 are the tag, bit 4 appends at the end,
	// bit 5 writes from the start, and otherwise bits 6 and 7 choose the position. Up to 11 source
	// units follow. The result is not compared with anything, only checked for its terminator and
	// tag.
	template <typename t_CDest, typename t_CSourceUnit>
	void fg_AppendArbitrary(CReader &_Reader, t_CDest &_Dest)
	{
		uint32_t Control = _Reader.f_Byte();
		uint32_t nUnits = _Reader.f_Byte() % 12;
		std::basic_string<t_CSourceUnit> Source;
		for (uint32_t i = 0; i < nUnits; ++i)
			Source.push_back(t_CSourceUnit(_Reader.f_Bytes(sizeof(t_CSourceUnit))));
		mint Length = _Dest.f_GetLength();
		// Never beyond Length. Control 0xC0 gives 3 % (Length + 1): position 3 in a text of five
		// units, 0 in a text of two.
		mint Position = (Control & 0x10) ? Length : (Control & 0x20) ? 0
																	 : (Length ? mint(Control >> 6) % (Length + 1) : 0);
		if (Position > 0 && Position < Length)
		{
			// A writer may start inside the text: what stands there is replaced.
			_Dest.f_Reserve(Length + 1);
			_Dest.f_GetWritable()[Position] = 0;
		}
		_Dest.f_Append(Position, EStrEncoding(Control & 3), Source.data(), mint(Source.size()));
		_Dest.f_CommitLength(Position);
		fg_CheckValid(_Dest);
	}

	// The source width is drawn separately from the target, so every target string meets all three
	// unit widths.
	template <typename t_CDest>
	void fg_AppendAnyWidth(CReader &_Reader, t_CDest &_Dest)
	{
		switch (_Reader.f_Byte() % 3)
		{
		case 0:
			return fg_AppendArbitrary<t_CDest, char>(_Reader, _Dest);
		case 1:
			return fg_AppendArbitrary<t_CDest, char16_t>(_Reader, _Dest);
		default:
			return fg_AppendArbitrary<t_CDest, char32_t>(_Reader, _Dest);
		}
	}
}

// libFuzzer calls this once before the first input. The system-text checks in fg_RoundTrip rely on
// a UTF-8 locale.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	std::setlocale(LC_ALL, "C.UTF-8");
	return 0;
}

// Uses the same bytes three times: folded into valid code points, as raw UTF-8 and UTF-16, and as
// a script of appends.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const *_pData, size_t _Size)
{
	// Three bytes per code point, folded into the scalar values (no zero, no surrogates).
	std::u32string CodePoints;
	for (size_t i = 0; i + 3 <= _Size && CodePoints.size() < 4096; i += 3)
	{
		// The remainder plus one lies in 1 to 0x10FFFF. Surrogates then move down by 0x800: bytes
		// 00 D7 FF give 0xD800, which becomes 0xD000.
		uint32_t Value = (uint32_t(_pData[i]) << 16 | uint32_t(_pData[i + 1]) << 8 | _pData[i + 2]) % 0x10FFFF + 1;
		if (Value >= 0xD800 && Value <= 0xDFFF)
			Value -= 0x800;
		if (_pData[i] & 0x80)
			Value &= 0x7F; // plenty of ASCII too
		// Only the ASCII mask above can leave a zero here.
		CodePoints.push_back(Value ? Value : 'x');
	}
	if (!CodePoints.empty() && CodePoints[0] == 0xFEFF)
		CodePoints[0] = 'x'; // a leading U+FEFF is a byte-order mark: every decoder drops it by design
	fg_RoundTrip(CodePoints);
	fg_DecodeArbitrary(_pData, _Size);

	CReader Reader(_pData, _Size);
	CStr Narrow;
	CWStr Wide;
	CUStr Wider;
	CStrNonTracked NarrowNonTracked;
	// Ends because each round takes at least the selector byte. The strings live on between
	// rounds, so later appends meet the lengths and tags that earlier ones left.
	while (!Reader.f_AtEnd())
	{
		switch (Reader.f_Byte() % 4)
		{
		case 0:
			fg_AppendAnyWidth(Reader, Narrow);
			break;
		case 1:
			fg_AppendAnyWidth(Reader, Wide);
			break;
		case 2:
			fg_AppendAnyWidth(Reader, Wider);
			break;
		default:
			fg_AppendAnyWidth(Reader, NarrowNonTracked);
			break;
		}
		// Keeps long inputs from growing the strings without bound; a cleared string goes on being
		// used.
		if (Narrow.f_GetLength() > 4096)
			Narrow.f_Clear();
		if (Wide.f_GetLength() > 4096)
			Wide.f_Clear();
		if (Wider.f_GetLength() > 4096)
			Wider.f_Clear();
		if (NarrowNonTracked.f_GetLength() > 4096)
			NarrowNonTracked.f_Clear();
	}
	return 0;
}

#include "vyr/str/mstr.h"

#include "vyr/str/str_compare.h"
#include "vyr/str/utf8.h"
#include "vyr/str/utf16.h"
#include "vyr/str/system_decode_ansi_str.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace NVyr::NStr
{
	namespace
	{
		// A new string of _nUnits units tagged 1, filled by the writer; 0 units give a null handle.
		template <typename t_CStr, typename t_CWriter>
		t_CStr fg_MakeStr(mint _nUnits, t_CWriter &&_fWrite)
		{
			t_CStr Str;
			if (_nUnits <= 0)
				return Str;
			Str.f_Reserve(_nUnits + 1, true);
			auto *pUnits = Str.f_GetWritable();
			_fWrite(pUnits);
			pUnits[_nUnits] = 0;
			Str.f_SetEncoding(EStrEncoding_CodePoint);
			Str.f_CommitLength(_nUnits);
			return Str;
		}

		// A private copy of the units with tag 1; the source keeps its block and tag.
		template <typename t_CStr>
		t_CStr fg_CopyAsCodePoints(t_CStr const &_Source)
		{
			auto const *pText = _Source.f_GetStr();
			return fg_MakeStr<t_CStr>(_Source.f_GetLength(), [&](auto *_pOut) { std::memcpy(_pOut, pText, size_t(_Source.f_GetLength()) * sizeof(*pText)); });
		}

		// One UTF-8 sequence as the text reader decodes it: the lead's count of leading one bits gives the
		// length, and that many bytes follow whatever their form (only a zero byte or the end stops early).
		struct CUtf8Sequence
		{
			uint64_t m_Value;
			uint32_t m_nLength; // of the lead; >= 4 needs 32 bits
		};

		inline CUtf8Sequence fg_ReadSequence(uint8_t const *&_pPos, uint8_t const *_pEnd) noexcept
		{
			uint32_t Lead = *_pPos++;
			uint32_t nOnes = uint32_t(__builtin_clz(~(Lead << 24)));
			uint64_t Value = nOnes >= 7 ? 0 : Lead & ((1u << (7 - nOnes)) - 1);
			for (uint32_t i = 1; i < nOnes && _pPos < _pEnd && *_pPos; ++i)
				Value = Value * 64 + (*_pPos++ & 0x3F);
			return {Value, nOnes};
		}

		// The text read is the source's whole text and the source holds code points: it can be shared.
		template <typename t_CStr>
		bool fg_IsWholeCodePointText(t_CStr const *_pSource, typename t_CStr::CUnit const *_pText, mint _Length) noexcept
		{
			return _pSource && _pSource->f_GetStr() == _pText && _pSource->f_GetLength() == _Length
				&& _pSource->f_GetEncoding() == EStrEncoding_CodePoint;
		}

		bool fg_StartsWithUtf8Mark(CStr const &_Str) noexcept
		{
			return _Str.f_GetLength() >= 3 && std::memcmp(_Str.f_GetStr(), "\xEF\xBB\xBF", 3) == 0;
		}
	}

	// Construction, assignment and width

	CMStr::CMStr(CMStr const &_Other) noexcept
	{
		fp_CopyFrom(_Other);
	}

	CMStr::CMStr(CMStr &&_Other) noexcept
	{
		fp_CopyFrom(_Other);
		_Other.f_Clear();
	}

	CMStr::CMStr(char const *_pText, CStr const *_pSource)
	{
		CWStr Decoded = _pSource ? NSys::NStr::fg_SystemDecodeAnsiStr<CWStr>(*_pSource) : NSys::NStr::fg_SystemDecodeAnsiStr<CWStr>(_pText);
		*this = Decoded;
	}

	void CMStr::fp_Destroy() noexcept
	{
		switch (m_Width)
		{
		case EWidth_16:
			m_Str16.~CWStr();
			break;
		case EWidth_32:
			m_Str32.~CUStr();
			break;
		default:
			m_Str8.~CStr();
			break;
		}
	}

	void CMStr::f_SetWidth(EWidth _Width) noexcept
	{
		if (_Width == m_Width)
			return;
		fp_Destroy();
		m_Width = _Width;
		switch (m_Width)
		{
		case EWidth_16:
			new (&m_Str16) CWStr();
			break;
		case EWidth_32:
			new (&m_Str32) CUStr();
			break;
		default:
			new (&m_Str8) CStr();
			break;
		}
	}

	void CMStr::fp_CopyFrom(CMStr const &_Other) noexcept
	{
		switch (_Other.m_Width)
		{
		case EWidth_None:
			f_Clear();
			break;
		case EWidth_8:
			fp_Set(_Other.m_Str8);
			break;
		case EWidth_16:
			fp_Set(_Other.m_Str16);
			break;
		case EWidth_32:
			fp_Set(_Other.m_Str32);
			break;
		}
	}

	void CMStr::fp_Set(CStr const &_Str) noexcept
	{
		CStr Hold(_Str); // reference taken before the old block is dropped
		f_SetWidth(EWidth_8);
		m_Str8 = std::move(Hold);
	}

	void CMStr::fp_Set(CWStr const &_Str) noexcept
	{
		CWStr Hold(_Str);
		f_SetWidth(EWidth_16);
		m_Str16 = std::move(Hold);
	}

	void CMStr::fp_Set(CUStr const &_Str) noexcept
	{
		CUStr Hold(_Str);
		f_SetWidth(EWidth_32);
		m_Str32 = std::move(Hold);
	}

	CMStr &CMStr::operator=(CMStr const &_Other) noexcept
	{
		fp_CopyFrom(_Other);
		return *this;
	}

	CMStr &CMStr::operator=(CMStr &&_Other) noexcept
	{
		if (this != &_Other)
		{
			fp_CopyFrom(_Other);
			_Other.f_Clear();
		}
		return *this;
	}

	CMStr &CMStr::f_Clear() noexcept
	{
		f_SetWidth(EWidth_None);
		m_Str8.f_Clear();
		return *this;
	}

	CMStr &CMStr::operator=(CStr const &_Source)
	{
		uint32_t Tag = _Source.f_GetEncoding();
		if (Tag == EStrEncoding_CodePoint && fg_StartsWithUtf8Mark(_Source))
			Tag = EStrEncoding_Utf;
		switch (Tag)
		{
		case EStrEncoding_Utf:
		{
			CStr Copy = fg_CopyAsCodePoints(_Source);
			f_AssignUtf8(Copy.f_GetStr(), Copy.f_GetLength(), &Copy);
			break;
		}
		case EStrEncoding_System:
		{
			CWStr Decoded = NSys::NStr::fg_SystemDecodeAnsiStr<CWStr>(_Source);
			f_AssignUtf16(Decoded.f_GetStr(), Decoded.f_GetLength(), nullptr);
			break;
		}
		default:
			// Code points; units of no stated meaning are taken as code points too.
			if (_Source.f_GetEncoding() == EStrEncoding_CodePoint || _Source.f_IsEmpty())
				fp_Set(_Source);
			else
				fp_Set(fg_CopyAsCodePoints(_Source));
			break;
		}
		return *this;
	}

	CMStr &CMStr::operator=(CStrNonTracked const &_Source)
	{
		// Never shared across heaps: the text moves to the default heap with its tag first.
		return *this = CStr(_Source);
	}

	CMStr &CMStr::operator=(CWStr const &_Source)
	{
		uint32_t Tag = _Source.f_GetEncoding();
		if (Tag == EStrEncoding_CodePoint && _Source.f_GetStr()[0] == 0xFEFF)
			Tag = EStrEncoding_Utf;
		if (Tag == EStrEncoding_Utf)
		{
			CWStr Copy = fg_CopyAsCodePoints(_Source);
			f_AssignUtf16(Copy.f_GetStr(), Copy.f_GetLength(), &Copy);
		}
		else if (Tag == EStrEncoding_CodePoint || _Source.f_IsEmpty())
			fp_Set(_Source);
		else
			fp_Set(fg_CopyAsCodePoints(_Source)); // tags 0 and 3 of 16-bit text: the units as code points
		return *this;
	}

	void CMStr::f_AssignUtf8(char const *_pText, mint _Count, CStr const *_pSource)
	{
		auto const *pBegin = reinterpret_cast<uint8_t const *>(_pText ? _pText : "");
		auto const *pEnd = _Count < 0 ? pBegin + std::strlen(reinterpret_cast<char const *>(pBegin)) : pBegin + _Count;
		bool bMark = pEnd - pBegin >= 3 && std::memcmp(pBegin, "\xEF\xBB\xBF", 3) == 0;
		if (bMark)
			pBegin += 3;

		// One pass decides the width and counts the code points; the second writes them.
		mint nCodePoints = 0;
		bool bNeeds32 = false, bNeeds16 = false, bAscii = true;
		uint8_t const *pPos = pBegin;
		while (pPos < pEnd && *pPos)
		{
			uint8_t Lead = *pPos;
			if (Lead < 0x80)
			{
				++pPos;
				++nCodePoints;
				continue;
			}
			bAscii = false;
			if (Lead < 0xC0)
			{
				++pPos; // a continuation byte without a lead is dropped
				continue;
			}
			CUtf8Sequence Sequence = fg_ReadSequence(pPos, pEnd);
			++nCodePoints;
			bNeeds32 |= Sequence.m_nLength >= 4;
			bNeeds16 |= Sequence.m_Value >= 256;
		}
		uint8_t const *pStop = pPos;

		auto fWrite = [&](auto *_pOut) {
			for (uint8_t const *pIn = pBegin; pIn < pStop;)
			{
				if (*pIn < 0x80)
					*_pOut++ = *pIn++;
				else if (*pIn < 0xC0)
					++pIn;
				else
					*_pOut++ = std::remove_reference_t<decltype(*_pOut)>(fg_ReadSequence(pIn, pStop).m_Value);
			}
		};
		if (bNeeds32)
			fp_Set(fg_MakeStr<CUStr>(nCodePoints, fWrite));
		else if (bNeeds16)
			fp_Set(fg_MakeStr<CWStr>(nCodePoints, fWrite));
		else if (!bAscii)
			fp_Set(fg_MakeStr<CStr>(nCodePoints, fWrite));
		else if (!bMark && fg_IsWholeCodePointText(_pSource, _pText, pStop - pBegin))
			fp_Set(*_pSource);
		else
			fp_Set(fg_MakeStr<CStr>(nCodePoints, [&](char *_pOut) { std::memcpy(_pOut, pBegin, size_t(nCodePoints)); }));
	}

	void CMStr::f_AssignUtf16(char16_t const *_pText, mint _Count, CWStr const *_pSource)
	{
		char16_t const *pBegin = _pText ? _pText : u"";
		char16_t const *pEnd = pBegin;
		if (_Count < 0)
			pEnd += std::char_traits<char16_t>::length(pBegin);
		else
			pEnd = std::find(pBegin, pBegin + _Count, char16_t(0));
		bool bMark = pBegin < pEnd && *pBegin == 0xFEFF;
		if (bMark)
			++pBegin;

		auto fIsHigh = [](uint32_t _Unit) { return _Unit >= 0xD800 && _Unit <= 0xDBFF; };
		auto fIsLow = [](uint32_t _Unit) { return _Unit >= 0xDC00 && _Unit <= 0xDFFF; };
		mint nCodePoints = 0;
		bool bNeeds32 = false, bNeeds16 = false;
		for (char16_t const *pPos = pBegin; pPos < pEnd; ++pPos)
		{
			if (fIsHigh(*pPos))
			{
				if (pPos + 1 < pEnd && fIsLow(pPos[1]))
				{
					++pPos;
					++nCodePoints;
					bNeeds32 = true;
				}
				continue; // an unpaired high surrogate is not counted
			}
			++nCodePoints;
			bNeeds16 |= *pPos >= 256;
		}

		if (bNeeds32)
		{
			fp_Set(fg_MakeStr<CUStr>(nCodePoints, [&](char32_t *_pOut) {
				for (char16_t const *pPos = pBegin; pPos < pEnd; ++pPos)
				{
					if (!fIsHigh(*pPos))
						*_pOut++ = *pPos;
					else if (pPos + 1 < pEnd && fIsLow(pPos[1]))
					{
						*_pOut++ = 0x10000 + ((char32_t(*pPos) & 0x3FF) << 10) + (char32_t(pPos[1]) & 0x3FF);
						++pPos;
					}
				}
			}));
		}
		else if (bNeeds16)
		{
			// The 16-bit form keeps an unpaired high surrogate as it is.
			if (!bMark && fg_IsWholeCodePointText(_pSource, _pText, pEnd - pBegin))
				fp_Set(*_pSource);
			else
				fp_Set(fg_MakeStr<CWStr>(pEnd - pBegin, [&](char16_t *_pOut) { std::memcpy(_pOut, pBegin, size_t(pEnd - pBegin) * 2); }));
		}
		else
		{
			// Every counted unit is below 256; an unpaired high surrogate is dropped, as in the 32-bit form.
			fp_Set(fg_MakeStr<CStr>(nCodePoints, [&](char *_pOut) {
				for (char16_t const *pPos = pBegin; pPos < pEnd; ++pPos)
				{
					if (!fIsHigh(*pPos))
						*_pOut++ = char(*pPos);
				}
			}));
		}
	}

	void CMStr::f_Widen(EWidth _Width)
	{
		if (m_Width >= _Width)
			return;
		if (m_Width == EWidth_None)
			return f_SetWidth(_Width);
		if (_Width == EWidth_16)
		{
			CWStr Wide;
			Wide = m_Str8;
			fp_Set(Wide);
		}
		else
		{
			CUStr Wide;
			if (m_Width == EWidth_8)
				Wide = m_Str8;
			else
				Wide = m_Str16;
			fp_Set(Wide);
		}
	}

	void CMStr::f_Narrow()
	{
		if (m_Width != EWidth_16 && m_Width != EWidth_32)
			return;
		mint Length = f_GetLength();
		uint32_t Max = 0;
		for (mint i = 0; i < Length; ++i)
			Max = std::max(Max, f_GetUnit(i));
		if (Max == 0 || Max > 0xFFFF)
			return;
		// Set directly, not through the assignments: a narrowed text that happens to begin with the units of a
		// byte-order mark is text, not a mark.
		if (Max < 256)
			fp_Set(fg_MakeStr<CStr>(Length, [&](char *_pOut) {
				for (mint i = 0; i < Length; ++i)
					_pOut[i] = char(f_GetUnit(i));
			}));
		else if (m_Width == EWidth_32)
			fp_Set(fg_MakeStr<CWStr>(Length, [&](char16_t *_pOut) {
				for (mint i = 0; i < Length; ++i)
					_pOut[i] = char16_t(f_GetUnit(i));
			}));
	}

	// Reading

	mint CMStr::f_GetLength() const noexcept
	{
		return fp_Visit([](auto const &_Str) { return _Str.f_GetLength(); });
	}

	uint32_t CMStr::f_GetUnit(mint _Index) const noexcept
	{
		return fp_Visit([&](auto const &_Str) { return uint32_t(std::make_unsigned_t<std::remove_cvref_t<decltype(*_Str.f_GetStr())>>(_Str.f_GetStr()[_Index])); });
	}

	CStr CMStr::f_ConvertToStr(bool _bForceUtf8) const
	{
		if (m_Width == EWidth_None)
			return {};
		mint Length = f_GetLength();
		// Code points below this limit stay one byte; a text with any unit at or above it is written as UTF-8.
		uint32_t Limit = _bForceUtf8 ? 0x80 : 0x100;
		bool bEncode = false;
		// 8-bit units never reach 0x100: a settings file read as 8-bit text is not scanned unit by unit.
		if (m_Width != EWidth_8 || _bForceUtf8)
		{
			for (mint i = 0; i < Length && !bEncode; ++i)
				bEncode = f_GetUnit(i) >= Limit;
		}
		if (bEncode)
		{
			// 16-bit units each alone (a surrogate pair gives two 3-byte sequences), 32-bit code points whole.
			mint nBytes = 0;
			for (mint i = 0; i < Length; ++i)
				nBytes += fg_Utf8EncodedSize(f_GetUnit(i));
			CStr Result = fg_MakeStr<CStr>(nBytes, [&](char *_pOut) {
				for (mint i = 0; i < Length; ++i)
					fg_EncodeUtf8CodePoint(f_GetUnit(i), _pOut, _pOut + 6);
			});
			Result.f_SetEncoding(EStrEncoding_Utf);
			return Result;
		}
		if (m_Width == EWidth_8 && !_bForceUtf8 && m_Str8.f_GetEncoding() == EStrEncoding_CodePoint)
			return m_Str8;
		CStr Result = fg_MakeStr<CStr>(Length, [&](char *_pOut) {
			for (mint i = 0; i < Length; ++i)
				_pOut[i] = char(f_GetUnit(i));
		});
		if (_bForceUtf8)
			Result.f_SetEncoding(EStrEncoding_Utf);
		return Result;
	}

	CWStr CMStr::f_ConvertToWStr(bool _bUtf16Tag) const
	{
		EStrEncoding Tag = _bUtf16Tag ? EStrEncoding_Utf : EStrEncoding_CodePoint;
		if (m_Width == EWidth_None)
			return {};
		if (m_Width == EWidth_16 && m_Str16.f_GetEncoding() == Tag)
			return m_Str16;
		mint Length = f_GetLength();
		mint nUnits = 0;
		for (mint i = 0; i < Length; ++i)
			nUnits += fg_Utf16EncodedSize(f_GetUnit(i));
		if (nUnits != Length)
			Tag = EStrEncoding_Utf; // surrogate pairs are UTF-16 whatever was asked
		CWStr Result = fg_MakeStr<CWStr>(nUnits, [&](char16_t *_pOut) {
			for (mint i = 0; i < Length; ++i)
				_pOut += fg_EncodeUtf16CodePoint(f_GetUnit(i), _pOut);
		});
		Result.f_SetEncoding(Tag);
		return Result;
	}

	// Text operations

	CMStr CMStr::f_Left(mint _nUnits) const
	{
		CMStr Result(*this);
		if (m_Width != EWidth_None)
			Result.fp_Visit([&](auto &_Str) { _Str.f_CutLeft(_nUnits); });
		return Result;
	}

	CMStr CMStr::f_Mid(mint _Start, mint _Count) const
	{
		CMStr Result(*this);
		if (m_Width != EWidth_None)
			Result.fp_Visit([&](auto &_Str) { _Str.f_CutMid(_Start, _Count); });
		return Result;
	}

	CMStr CMStr::f_Mid(mint _Start) const
	{
		return f_Mid(_Start, -1);
	}

	CMStr CMStr::f_TrimRight() const
	{
		CMStr Result(*this);
		if (m_Width != EWidth_None)
			Result.fp_Visit([&](auto &_Str) { _Str.f_TrimRight(); });
		return Result;
	}

	CMStr &CMStr::operator+=(CMStr const &_Other)
	{
		if (_Other.m_Width == EWidth_None)
			return *this;
		CMStr Hold(_Other); // the other may be this very string, and widening rewrites it
		f_Widen(std::max(m_Width, Hold.m_Width));
		switch (m_Width)
		{
		case EWidth_8:
			m_Str8 += Hold.m_Str8;
			break;
		case EWidth_16:
			if (Hold.m_Width == EWidth_8)
				m_Str16 += Hold.m_Str8;
			else
				m_Str16 += Hold.m_Str16;
			break;
		default:
			if (Hold.m_Width == EWidth_8)
				m_Str32 += Hold.m_Str8;
			else if (Hold.m_Width == EWidth_16)
				m_Str32 += Hold.m_Str16;
			else
				m_Str32 += Hold.m_Str32;
			break;
		}
		return *this;
	}

	mint CMStr::f_FindLastSlash() const noexcept
	{
		for (mint i = f_GetLength() - 1; i >= 0; --i)
		{
			if (f_GetUnit(i) == '/')
				return i;
		}
		return -1;
	}

	CMStr &CMStr::f_ReplaceChar(char _From, char _To)
	{
		auto fReplace = [&](auto &_Str) {
			mint Length = _Str.f_GetLength();
			if (!Length)
				return;
			_Str.f_Reserve(Length + 1);
			auto *pUnits = _Str.f_GetWritable();
			using CUnit = std::remove_reference_t<decltype(*pUnits)>;
			CUnit const From = CUnit(uint8_t(_From));
			CUnit const To = CUnit(uint8_t(_To));
			std::replace(pUnits, pUnits + Length, From, To);
			_Str.f_CommitLength(-1); // a zero written as _To ends the text there
		};
		if (m_Width != EWidth_None)
			fp_Visit(fReplace);
		return *this;
	}

	mint CMStr::f_Compare(char const *_pText) const noexcept
	{
		return fp_Visit([&](auto const &_Str) { return fg_Compare(_Str.f_GetStr(), _pText); });
	}

	CMStr operator+(CMStr const &_Left, CMStr const &_Right)
	{
		CMStr Result(_Left);
		Result += _Right;
		return Result;
	}

	CMStr operator+(CMStr const &_Left, char const *_pRight)
	{
		CMStr Right;
		Right = CStr(_pRight);
		return _Left + Right;
	}

	CMStr operator+(char const *_pLeft, CMStr const &_Right)
	{
		CMStr Left;
		Left = CStr(_pLeft);
		return Left + _Right;
	}

	CMStr operator+(CMStr const &_Left, CStr const &_Right)
	{
		CMStr Right;
		Right = _Right;
		return _Left + Right;
	}

	CStrNonTracked fg_ToStrNonTracked(CMStr const &_Source)
	{
		return CStrNonTracked(_Source.f_GetStr());
	}
}

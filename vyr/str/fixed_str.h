#pragma once
// TCStrImp_Fixed: a string that holds its text inside itself, for places where no heap may be touched (error
// texts of the heaps, crash-report sections, fixed format outputs). Text beyond t_Size - 1 units is cut, and a
// conversion never leaves half a UTF-8 sequence or half a surrogate pair. Nothing allocates, except decoding
// text in the system code page (tag 0), which goes through a temporary 16-bit string on the default heap.
// CWStrRef: a view of 16-bit text in a buffer that somebody else owns.
//
// Appends follow the position protocol of the dynamic strings: they write at a position held by the caller,
// terminate, advance the position and set the tag; f_SetLength(position) stores the length at the end.

#include "vyr/str/code_point_reader.h"
#include "vyr/str/str.h"
#include "vyr/str/str_block.h"
#include "vyr/str/str_encoding.h"
#include "vyr/str/str_traits.h"
#include "vyr/str/utf16.h"
#include "vyr/str/utf8.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <cstring>

namespace NVyr::NStr
{
	// The parameter struct of the fixed strings' character traits; they use no heap of their own.
	struct CDefaultStrParams
	{
	};

	template <typename t_CTraits, size_t t_Size>
	class TCStrImp_Fixed
	{
	public:
		using CUnit = typename t_CTraits::CUnit;
		static_assert(sizeof(CUnit) == 1 || sizeof(CUnit) == 2);
		static_assert(t_Size >= 2);
		// Units including the terminator; the text holds at most mc_Size - 1.
		static constexpr mint mc_Size = mint(t_Size);
		static constexpr mint mc_MaxLength = mint(t_Size) - 1;
		static constexpr uint64_t mc_LengthMask = CStrBlock::mc_LengthMask;
		static constexpr uint64_t mc_NotMeasured = CStrBlock::mc_NotMeasured;
		static constexpr uint32_t mc_TagShift = CStrBlock::mc_TagShift;

		TCStrImp_Fixed() noexcept { m_Units[0] = 0; }
		TCStrImp_Fixed(TCStrImp_Fixed const &_Other) noexcept { fp_CopyFrom(_Other); }
		TCStrImp_Fixed &operator=(TCStrImp_Fixed const &_Other) noexcept
		{
			if (this != &_Other)
				fp_CopyFrom(_Other);
			return *this;
		}
		// A zero-terminated text taken as code points (tag 1).
		TCStrImp_Fixed &operator=(char const *_pText)
		{
			mint Position = 0;
			m_LengthWord = uint64_t(EStrEncoding_CodePoint) << mc_TagShift;
			f_AddStr(Position, EStrEncoding_CodePoint, _pText ? _pText : "");
			f_SetLength(Position);
			return *this;
		}

		[[nodiscard]] mint f_GetLength() const noexcept;
		[[nodiscard]] CUnit const *f_GetStr() const noexcept { return m_Units; }
		[[nodiscard]] EStrEncoding f_GetEncoding() const noexcept { return EStrEncoding(m_LengthWord >> mc_TagShift); }
		[[nodiscard]] uint64_t f_GetLengthWord() const noexcept { return m_LengthWord; }
		[[nodiscard]] bool f_IsEmpty() const noexcept { return m_Units[0] == 0; }
		// First unit 0, length 0, tag kept.
		void f_Clear() noexcept
		{
			m_Units[0] = 0;
			m_LengthWord &= ~mc_LengthMask;
		}

		// Position protocol
		[[nodiscard]] CUnit *f_GetWritable() noexcept { return m_Units; }
		// Stores the final position as the length (negative: not measured); the tag is kept.
		void f_SetLength(mint _Position) noexcept
		{
			uint64_t Length = _Position < 0 ? mc_NotMeasured : uint64_t(_Position);
			m_LengthWord = (m_LengthWord & ~mc_LengthMask) | Length;
		}
		// Where a UTF text cut at _Position ends without half a UTF-8 sequence or half a surrogate pair.
		[[nodiscard]] mint f_DropPartialTail(mint _Position) const noexcept;
		void f_SetTag(uint32_t _Tag) noexcept { m_LengthWord = (m_LengthWord & mc_LengthMask) | (uint64_t(_Tag & 3) << mc_TagShift); }
		// Appends zero-terminated or counted text of a given tag, reconciling the tags; cut at mc_MaxLength.
		template <typename t_CSource>
		void f_AddStr(mint &_Position, uint32_t _Tag, t_CSource const *_pText);
		template <typename t_CSource>
		void f_AddCountedStr(mint &_Position, uint32_t _Tag, t_CSource const *_pText, mint _Count);
		// Appends text of the source tag converted into the string's encoding.
		void f_AppendConvert8(mint &_Position, uint32_t _Tag, char const *_pText, mint _Count) { f_AppendConvert(_Position, _Tag, _pText, _Count); }
		void f_AppendConvert16(mint &_Position, uint32_t _Tag, char16_t const *_pText, mint _Count) { f_AppendConvert(_Position, _Tag, _pText, _Count); }
		template <typename t_CSource>
		void f_AppendConvert(mint &_Position, uint32_t _Tag, t_CSource const *_pText, mint _Count);
		// Re-encodes the text in place; returns the tag in which the caller is to add its source.
		uint32_t f_SetEncoding(uint32_t _Requested);
		// Writes _Count copies of a unit at the position, cut at mc_MaxLength; returns the new position.
		mint f_AppendFill(mint _Position, CUnit _Unit, mint _Count) noexcept;

		// Removes blanks, backspaces, tabs, CR and LF at both ends; the length is left not measured.
		void f_Trim() noexcept;
		void f_CopyTrimmed(TCStrImp_Fixed &_Target) const noexcept
		{
			_Target = *this;
			_Target.f_Trim();
		}

	private:
		void fp_CopyFrom(TCStrImp_Fixed const &_Other) noexcept
		{
			mint Length = _Other.f_GetLength();
			m_LengthWord = _Other.m_LengthWord;
			std::memcpy(m_Units, _Other.m_Units, size_t(Length + 1) * sizeof(CUnit));
		}
		template <typename t_CSource>
		void fp_RawCopy(mint &_Position, uint32_t _Tag, t_CSource const *_pText, mint _Count) noexcept;
		// Before UTF text is written: the text up to the position is re-encoded as UTF-8 or UTF-16.
		void fp_RaiseToUtf(mint &_Position);
		// Writes whole UTF-8 sequences or surrogate pairs while they fit; tag 2.
		template <typename t_CReader>
		void fp_WriteCodePoints(mint &_Position, t_CReader _Reader) noexcept;

		// low 62 bits: length (mc_NotMeasured: not measured); top 2 bits: EStrEncoding tag. Fresh: tag 1, length 0.
		mutable uint64_t m_LengthWord = uint64_t(EStrEncoding_CodePoint) << mc_TagShift;
		CUnit m_Units[t_Size];
	};

	// Pairs the character traits with a fixed string type; the format object's argument for a fixed output.
	template <typename t_CCharTraits, typename t_CFixedStr>
	struct TCTCStrTraits
	{
		using CCharTraits = t_CCharTraits;
		using CFixedStr = t_CFixedStr;
	};

	using CStrFixed17 = TCStrImp_Fixed<TCStrTraits<char, CDefaultStrParams>, 17>;
	using CStrFixed64 = TCStrImp_Fixed<TCStrTraits<char, CDefaultStrParams>, 64>;
	using CStrFixed256 = TCStrImp_Fixed<TCStrTraits<char, CDefaultStrParams>, 256>;
	using CWStrFixed16 = TCStrImp_Fixed<TCStrTraits<char16_t, CDefaultStrParams>, 16>;
	using CWStrFixed128 = TCStrImp_Fixed<TCStrTraits<char16_t, CDefaultStrParams>, 128>;

	static_assert(sizeof(CStrFixed17) == 8 + 17 + 7 && sizeof(CStrFixed256) == 8 + 256);
	static_assert(sizeof(CWStrFixed16) == 8 + 32 && sizeof(CWStrFixed128) == 8 + 256);

	// Crash-report sections end with "\r\n\r\n"; the result is cut like any append.
	template <typename t_CTraits, size_t t_Size>
	[[nodiscard]] TCStrImp_Fixed<t_CTraits, t_Size> operator+(TCStrImp_Fixed<t_CTraits, t_Size> const &_Left, char const *_pRight);
	template <typename t_CTraits, size_t t_Size>
	[[nodiscard]] TCStrImp_Fixed<t_CTraits, t_Size> operator+(char const *_pLeft, TCStrImp_Fixed<t_CTraits, t_Size> const &_Right);

	class CWStrRef
	{
	public:
		CWStrRef() noexcept = default;
		// _Capacity 0: read-only. The length is measured when first asked for.
		CWStrRef(char16_t *_pText, uint64_t _Capacity, EStrEncoding _Tag = EStrEncoding_Utf) noexcept
			: m_pText(_pText)
			, m_Capacity(_Capacity)
			, m_LengthWord((uint64_t(_Tag) << CStrBlock::mc_TagShift) | CStrBlock::mc_NotMeasured)
		{
		}

		[[nodiscard]] char16_t const *f_GetStr() const noexcept { return m_pText ? m_pText : u""; }
		[[nodiscard]] uint64_t f_GetCapacity() const noexcept { return m_Capacity; }
		[[nodiscard]] EStrEncoding f_GetEncoding() const noexcept { return EStrEncoding(m_LengthWord >> CStrBlock::mc_TagShift); }
		// Measures a length not yet measured and keeps it.
		[[nodiscard]] mint f_GetLength() const noexcept
		{
			uint64_t Length = m_LengthWord & CStrBlock::mc_LengthMask;
			if (Length == CStrBlock::mc_NotMeasured)
			{
				Length = 0;
				if (m_pText)
					while (m_pText[Length])
						++Length;
				m_LengthWord = (m_LengthWord & ~CStrBlock::mc_LengthMask) | Length;
			}
			return mint(Length);
		}
		[[nodiscard]] uint64_t f_GetLengthWord() const noexcept { return m_LengthWord; }
		// The clean-up when an exception passes code that lent its buffer: a read-only buffer is not touched.
		void f_Clear() noexcept
		{
			if (m_Capacity != 0 && m_pText)
				m_pText[0] = 0;
			m_LengthWord &= ~CStrBlock::mc_LengthMask;
		}

	private:
		char16_t *m_pText = nullptr;
		uint64_t m_Capacity = 0;
		mutable uint64_t m_LengthWord = uint64_t(EStrEncoding_Utf) << CStrBlock::mc_TagShift;
	};

	static_assert(sizeof(CWStrRef) == 24);

	// Template bodies

	template <typename t_CTraits, size_t t_Size>
	mint TCStrImp_Fixed<t_CTraits, t_Size>::f_GetLength() const noexcept
	{
		uint64_t Length = m_LengthWord & mc_LengthMask;
		if (Length != mc_NotMeasured) [[likely]]
			return mint(Length);
		Length = 0;
		while (Length < uint64_t(mc_MaxLength) && m_Units[Length])
			++Length;
		m_LengthWord = (m_LengthWord & ~mc_LengthMask) | Length;
		return mint(Length);
	}

	template <typename t_CTraits, size_t t_Size>
	template <typename t_CSource>
	void TCStrImp_Fixed<t_CTraits, t_Size>::fp_RawCopy(mint &_Position, uint32_t _Tag, t_CSource const *_pText, mint _Count) noexcept
	{
		mint Position = std::min(std::max<mint>(_Position, 0), mc_MaxLength);
		mint nCopy = std::min(std::max<mint>(_Count, 0), mc_MaxLength - Position);
		CUnit *pOut = m_Units + Position;
		if constexpr (sizeof(t_CSource) == sizeof(CUnit))
			std::memmove(pOut, _pText, size_t(nCopy) * sizeof(CUnit));
		else
		{
			using CSourceUnsigned = std::make_unsigned_t<t_CSource>;
			for (mint i = 0; i < nCopy; ++i)
				pOut[i] = CUnit(CSourceUnsigned(_pText[i]));
		}
		_Position = Position + nCopy;
		if (nCopy < _Count && (_Tag & 3) == EStrEncoding_Utf)
			_Position = f_DropPartialTail(_Position);
		m_Units[_Position] = 0;
		f_SetTag(_Tag);
	}

	template <typename t_CTraits, size_t t_Size>
	mint TCStrImp_Fixed<t_CTraits, t_Size>::f_DropPartialTail(mint _Position) const noexcept
	{
		if (_Position <= 0)
			return _Position;
		if constexpr (sizeof(CUnit) == 1)
		{
			// Back to the last lead byte; drop it and its continuations when its sequence is not complete.
			mint Lead = _Position - 1;
			mint Floor = std::max<mint>(_Position - 6, 0);
			while (Lead > Floor && (uint8_t(m_Units[Lead]) & 0xC0) == 0x80)
				--Lead;
			uint32_t LeadByte = uint8_t(m_Units[Lead]);
			if (LeadByte < 0xC0)
				return _Position;
			mint nExpected = mint(__builtin_clz(~(LeadByte << 24)));
			return _Position - Lead < nExpected ? Lead : _Position;
		}
		else
		{
			uint32_t Last = m_Units[_Position - 1];
			return Last >= 0xD800 && Last <= 0xDBFF ? _Position - 1 : _Position;
		}
	}

	template <typename t_CTraits, size_t t_Size>
	template <typename t_CSource>
	void TCStrImp_Fixed<t_CTraits, t_Size>::f_AddStr(mint &_Position, uint32_t _Tag, t_CSource const *_pText)
	{
		f_AddCountedStr(_Position, _Tag, _pText, _pText ? mint(std::char_traits<t_CSource>::length(_pText)) : 0);
	}

	template <typename t_CTraits, size_t t_Size>
	template <typename t_CSource>
	void TCStrImp_Fixed<t_CTraits, t_Size>::f_AddCountedStr(mint &_Position, uint32_t _Tag, t_CSource const *_pText, mint _Count)
	{
		uint32_t Source = _Tag & 3;
		uint32_t Own = f_GetEncoding();
		if (Source == EStrEncoding_Unspecified)
			return fp_RawCopy(_Position, Own, _pText, _Count);
		if constexpr (sizeof(t_CSource) > sizeof(CUnit))
		{
			// Wider units never fit as they are.
			return f_AppendConvert(_Position, Source, _pText, _Count);
		}
		else if constexpr (sizeof(t_CSource) < sizeof(CUnit))
		{
			// 8-bit code points are 16-bit code points as they stand.
			if (Source == EStrEncoding_CodePoint && (Own == EStrEncoding_CodePoint || Own == EStrEncoding_Utf || _Position == 0))
				return fp_RawCopy(_Position, _Position == 0 ? Source : Own, _pText, _Count);
			return f_AppendConvert(_Position, Source, _pText, _Count);
		}
		else
		{
			if (Source == Own || _Position == 0)
				return fp_RawCopy(_Position, Source, _pText, _Count);
			if (Own > Source)
				return f_AppendConvert(_Position, Source, _pText, _Count);
			// The string ranks below the source: raise it first.
			f_SetLength(_Position);
			_Position = f_GetLength();
			uint32_t Reached = f_SetEncoding(Source);
			_Position = f_GetLength();
			if (Reached == Source && f_GetEncoding() == Source)
				return fp_RawCopy(_Position, Source, _pText, _Count);
			return f_AppendConvert(_Position, Source, _pText, _Count);
		}
	}

	template <typename t_CTraits, size_t t_Size>
	void TCStrImp_Fixed<t_CTraits, t_Size>::fp_RaiseToUtf(mint &_Position)
	{
		if (f_GetEncoding() == EStrEncoding_Utf)
			return;
		f_SetLength(_Position);
		f_SetEncoding(EStrEncoding_Utf);
		f_SetTag(EStrEncoding_Utf);
		_Position = f_GetLength();
	}

	template <typename t_CTraits, size_t t_Size>
	template <typename t_CSource>
	void TCStrImp_Fixed<t_CTraits, t_Size>::f_AppendConvert(mint &_Position, uint32_t _Tag, t_CSource const *_pText, mint _Count)
	{
		_Position = std::min(std::max<mint>(_Position, 0), mc_MaxLength);
		t_CSource const *pEnd = _pText + std::max<mint>(_Count, 0);
		switch (_Tag & 3)
		{
		case EStrEncoding_System:
			if constexpr (sizeof(t_CSource) == 1)
			{
				// The one path that allocates: the system decoder yields a 16-bit string.
				auto Decoded = NSys::NStr::fg_SystemDecodeAnsiStr<CWStr>(_pText, _Count);
				char16_t const *pBegin = Decoded.f_GetStr();
				char16_t const *pDecodedEnd = pBegin + Decoded.f_GetLength();
				if (pBegin < pDecodedEnd && *pBegin == 0xFEFF)
					++pBegin;
				fp_RaiseToUtf(_Position);
				return fp_WriteCodePoints(_Position, CUtf16Iterator(pBegin, pDecodedEnd));
			}
			else
				return fp_RawCopy(_Position, f_GetEncoding(), _pText, _Count);
		case EStrEncoding_CodePoint:
			if (f_GetEncoding() == EStrEncoding_CodePoint && sizeof(t_CSource) <= sizeof(CUnit))
				return fp_RawCopy(_Position, EStrEncoding_CodePoint, _pText, _Count);
			fp_RaiseToUtf(_Position);
			return fp_WriteCodePoints(_Position, TCCodePointReader<t_CSource>(_pText, pEnd));
		case EStrEncoding_Utf:
			fp_RaiseToUtf(_Position);
			if constexpr (sizeof(t_CSource) == 1)
			{
				if (pEnd - _pText >= 3 && std::memcmp(_pText, "\xEF\xBB\xBF", 3) == 0)
					_pText += 3;
				return fp_WriteCodePoints(_Position, CUtf8Iterator(_pText, pEnd));
			}
			else if constexpr (sizeof(t_CSource) == 2)
			{
				if (_pText < pEnd && *_pText == 0xFEFF)
					++_pText;
				return fp_WriteCodePoints(_Position, CUtf16Iterator(_pText, pEnd));
			}
			else
				return fp_WriteCodePoints(_Position, TCCodePointReader<t_CSource>(_pText, pEnd)); // 32-bit units are code points
		default:
			return fp_RawCopy(_Position, f_GetEncoding(), _pText, _Count);
		}
	}

	template <typename t_CTraits, size_t t_Size>
	template <typename t_CReader>
	void TCStrImp_Fixed<t_CTraits, t_Size>::fp_WriteCodePoints(mint &_Position, t_CReader _Reader) noexcept
	{
		mint Position = _Position;
		for (;;)
		{
			uint32_t CodePoint = _Reader.f_Next();
			if (CodePoint == 0)
				break;
			if constexpr (sizeof(CUnit) == 1)
			{
				char *pCursor = m_Units + Position;
				if (!fg_EncodeUtf8CodePoint(CodePoint, pCursor, m_Units + mc_MaxLength))
					break;
				Position = pCursor - m_Units;
			}
			else
			{
				if (Position + mint(fg_Utf16EncodedSize(CodePoint)) > mc_MaxLength)
					break;
				Position += fg_EncodeUtf16CodePoint(CodePoint, m_Units + Position);
			}
		}
		m_Units[Position] = 0;
		_Position = Position;
		f_SetTag(EStrEncoding_Utf);
	}

	template <typename t_CTraits, size_t t_Size>
	uint32_t TCStrImp_Fixed<t_CTraits, t_Size>::f_SetEncoding(uint32_t _Requested)
	{
		mint Length = f_GetLength();
		uint32_t Own = f_GetEncoding();
		if constexpr (sizeof(CUnit) == 1)
		{
			if (Own == EStrEncoding_System)
			{
				auto Decoded = NSys::NStr::fg_SystemDecodeAnsiStr<CWStr>(m_Units, Length);
				char16_t const *pBegin = Decoded.f_GetStr();
				char16_t const *pEnd = pBegin + Decoded.f_GetLength();
				if (pBegin < pEnd && *pBegin == 0xFEFF)
					++pBegin;
				TCStrImp_Fixed Temp;
				mint Position = 0;
				Temp.fp_WriteCodePoints(Position, CUtf16Iterator(pBegin, pEnd));
				Temp.f_SetLength(Position);
				*this = Temp;
				return EStrEncoding_Utf;
			}
			if (Own == EStrEncoding_CodePoint && _Requested != EStrEncoding_CodePoint)
			{
				TCStrImp_Fixed Temp;
				mint Position = 0;
				Temp.fp_WriteCodePoints(Position, TCCodePointReader<char>(m_Units, m_Units + Length));
				Temp.f_SetLength(Position);
				*this = Temp;
			}
			return _Requested;
		}
		else
		{
			// 16-bit units below 0x10000 are already UTF-16.
			if (_Requested == EStrEncoding_Utf)
				f_SetTag(EStrEncoding_Utf);
			return _Requested;
		}
	}

	template <typename t_CTraits, size_t t_Size>
	mint TCStrImp_Fixed<t_CTraits, t_Size>::f_AppendFill(mint _Position, CUnit _Unit, mint _Count) noexcept
	{
		mint Position = std::min(std::max<mint>(_Position, 0), mc_MaxLength);
		mint nWrite = std::min(std::max<mint>(_Count, 0), mc_MaxLength - Position);
		for (mint i = 0; i < nWrite; ++i)
			m_Units[Position + i] = _Unit;
		m_Units[Position + nWrite] = 0;
		return Position + nWrite;
	}

	template <typename t_CTraits, size_t t_Size>
	void TCStrImp_Fixed<t_CTraits, t_Size>::f_Trim() noexcept
	{
		auto fIsTrim = [](CUnit _Unit) { return _Unit == 0x20 || _Unit == 0x08 || _Unit == 0x09 || _Unit == 0x0A || _Unit == 0x0D; };
		mint Length = f_GetLength();
		if (Length == 0)
			return;
		while (Length > 0 && fIsTrim(m_Units[Length - 1]))
			m_Units[--Length] = 0;
		mint nLead = 0;
		while (nLead < Length && fIsTrim(m_Units[nLead]))
			++nLead;
		if (nLead == Length)
			m_Units[0] = 0;
		else if (nLead > 0)
			std::memmove(m_Units, m_Units + nLead, size_t(Length - nLead + 1) * sizeof(CUnit));
		m_LengthWord |= mc_NotMeasured;
	}

	template <typename t_CTraits, size_t t_Size>
	TCStrImp_Fixed<t_CTraits, t_Size> operator+(TCStrImp_Fixed<t_CTraits, t_Size> const &_Left, char const *_pRight)
	{
		TCStrImp_Fixed<t_CTraits, t_Size> Result;
		mint Position = 0;
		Result.f_AddCountedStr(Position, _Left.f_GetEncoding(), _Left.f_GetStr(), _Left.f_GetLength());
		Result.f_AddStr(Position, EStrEncoding_CodePoint, _pRight);
		Result.f_SetLength(Position);
		return Result;
	}

	template <typename t_CTraits, size_t t_Size>
	TCStrImp_Fixed<t_CTraits, t_Size> operator+(char const *_pLeft, TCStrImp_Fixed<t_CTraits, t_Size> const &_Right)
	{
		TCStrImp_Fixed<t_CTraits, t_Size> Result;
		mint Position = 0;
		Result.f_AddStr(Position, EStrEncoding_CodePoint, _pLeft);
		Result.f_AddCountedStr(Position, _Right.f_GetEncoding(), _Right.f_GetStr(), _Right.f_GetLength());
		Result.f_SetLength(Position);
		return Result;
	}
}

#pragma once
// The library's UTF-8 codec. Malformed input never fails: the decoder yields what it gathered
// (a stray continuation byte is its own value, a cut sequence the bits read so far) and the encoder
// writes any 32-bit value, in up to six bytes.

#include "vyr/str/ascii_run.h"

#include <cstddef>
#include <cstdint>
#include <algorithm>

namespace NVyr::NStr
{
	// Reads code points from [begin, end); 0 at the end of the range or at a zero byte.
	class CUtf8Iterator
	{
	public:
		CUtf8Iterator(char const *_pBegin, char const *_pEnd) noexcept
			: m_pPos(reinterpret_cast<uint8_t const *>(_pBegin))
			, m_pEnd(reinterpret_cast<uint8_t const *>(_pEnd))
		{
		}

		[[nodiscard]] [[gnu::always_inline]] uint32_t f_Next() noexcept;
		[[nodiscard]] char const *f_GetPosition() const noexcept { return reinterpret_cast<char const *>(m_pPos); }
		[[nodiscard]] size_t f_GetRemaining() const noexcept { return size_t(m_pEnd - m_pPos); }
		// Moves past units that a caller decoded itself (whole code points).
		void f_Advance(size_t _nUnits) noexcept { m_pPos += _nUnits; }
		// The rest of the range, when all of it is units 1 to 0x7F (one code point each); else null.
		[[nodiscard]] char const *f_GetAsciiRest(size_t &_nUnits) const noexcept
		{
			auto const *pRest = reinterpret_cast<char const *>(m_pPos);
			_nUnits = size_t(m_pEnd - m_pPos);
			return fg_AsciiPrefix(pRest, _nUnits) == _nUnits ? pRest : nullptr;
		}
		// Takes the run of bytes 1 to 0x7F that starts here (at most _Max): one code point each.
		char const *f_TakeAsciiRun(size_t _Max, size_t &_nUnits) noexcept
		{
			auto const *pRun = reinterpret_cast<char const *>(m_pPos);
			_nUnits = fg_AsciiPrefix(pRun, std::min<size_t>(_Max, size_t(m_pEnd - m_pPos)));
			m_pPos += _nUnits;
			return pRun;
		}

	private:
		// Four-byte sequences, sequences near the end of the range and malformed ones.
		[[nodiscard]] uint32_t fp_NextLong() noexcept;

		uint8_t const *m_pPos;
		uint8_t const *m_pEnd;
	};

	// Number of bytes fg_EncodeUtf8CodePoint writes for the value.
	[[nodiscard]] constexpr uint32_t fg_Utf8EncodedSize(uint32_t _CodePoint) noexcept
	{
		return _CodePoint < 0x80 ? 1 : _CodePoint < 0x800 ? 2
			: _CodePoint < 0x10000                        ? 3
			: _CodePoint < 0x200000                       ? 4
			: _CodePoint < 0x4000000                      ? 5
														  : 6;
	}

	// Writes the value at the cursor and advances it; writes nothing and returns false when the bytes would pass _pEnd.
	inline bool fg_EncodeUtf8CodePoint(uint32_t _CodePoint, char *&_pCursor, char const *_pEnd) noexcept;

	// Whether the bytes are well-formed UTF-8: no stray or missing continuation byte, no overlong form, no
	// surrogate, nothing above U+10FFFF. The decoder above takes anything; this tells whether it had to.
	[[nodiscard]] inline bool fg_IsWellFormedUtf8(char const *_pText, size_t _Length) noexcept
	{
		auto const *pText = reinterpret_cast<uint8_t const *>(_pText);
		auto const *pEnd = pText + _Length;
		while (pText < pEnd)
		{
			uint32_t Lead = *pText++;
			if (Lead < 0x80)
				continue;
			uint32_t nMore = Lead >= 0xF0 ? 3 : Lead >= 0xE0 ? 2
				: Lead >= 0xC2                               ? 1
															 : 0;
			if (nMore == 0 || Lead > 0xF4 || size_t(pEnd - pText) < nMore)
				return false;
			uint32_t CodePoint = Lead & (0x3Fu >> nMore);
			for (uint32_t i = 0; i < nMore; ++i, ++pText)
			{
				if ((*pText & 0xC0) != 0x80)
					return false;
				CodePoint = CodePoint * 64 + (*pText & 0x3F);
			}
			constexpr uint32_t c_Least[] = {0, 0x80, 0x800, 0x10000};
			if (CodePoint < c_Least[nMore] || CodePoint > 0x10FFFF || (CodePoint >= 0xD800 && CodePoint <= 0xDFFF))
				return false;
		}
		return true;
	}

	// Template and inline bodies

	inline uint32_t CUtf8Iterator::f_Next() noexcept
	{
		if (m_pPos >= m_pEnd)
			return 0;
		uint32_t Lead = *m_pPos;
		if (Lead < 0xC0)
		{
			++m_pPos;
			return Lead; // ASCII, a zero byte, or a continuation byte without a lead
		}
		if (Lead < 0xF0 && m_pEnd - m_pPos >= 3)
		{
			uint32_t Second = m_pPos[1];
			uint32_t Third = m_pPos[2];
			if (Lead < 0xE0)
			{
				if ((Second & 0xC0) == 0x80)
				{
					m_pPos += 2;
					return ((Lead & 0x1F) << 6) | (Second & 0x3F);
				}
			}
			else if (((Second | (Third << 8)) & 0xC0C0) == 0x8080)
			{
				m_pPos += 3;
				return ((Lead & 0x0F) << 12) | ((Second & 0x3F) << 6) | (Third & 0x3F);
			}
		}
		return fp_NextLong();
	}

	inline uint32_t CUtf8Iterator::fp_NextLong() noexcept
	{
		uint32_t Lead = *m_pPos++;
		// Complete four-byte sequences without the general loop.
		if (Lead >= 0xF0 && Lead < 0xF8 && m_pEnd - m_pPos >= 3)
		{
			uint32_t Trail = uint32_t(m_pPos[0]) | uint32_t(m_pPos[1]) << 8 | uint32_t(m_pPos[2]) << 16;
			if ((Trail & 0xC0C0C0) == 0x808080)
			{
				m_pPos += 3;
				return ((Lead & 0x07) << 18) | ((Trail & 0x3F) << 12) | ((Trail >> 2) & 0xFC0) | ((Trail >> 16) & 0x3F);
			}
		}
		// Cut or unusual sequences: the lead's value bits, then as many continuation bytes as it announces.
		uint32_t nOnes = uint32_t(__builtin_clz(~(Lead << 24)));
		uint32_t Value = nOnes >= 8 ? Lead : Lead & ((1u << (7 - nOnes)) - 1);
		for (uint32_t i = 1; i < nOnes && m_pPos < m_pEnd && (*m_pPos & 0xC0) == 0x80; ++i)
			Value = (Value << 6) | (*m_pPos++ & 0x3F);
		return Value;
	}

	inline bool fg_EncodeUtf8CodePoint(uint32_t _CodePoint, char *&_pCursor, char const *_pEnd) noexcept
	{
		uint32_t c = _CodePoint;
		uint32_t nBytes = fg_Utf8EncodedSize(c);
		if (_pEnd - _pCursor < std::ptrdiff_t(nBytes))
			return false;
		auto *pOut = reinterpret_cast<uint8_t *>(_pCursor);
		static constexpr uint8_t c_LeadMarks[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
		static constexpr uint8_t c_LeadBits[7] = {0, 0, 0x1F, 0x0F, 0x07, 0x03, 0x01};
		if (nBytes == 1)
			pOut[0] = uint8_t(c);
		else if (nBytes == 2)
		{
			pOut[0] = uint8_t(0xC0 | (c >> 6));
			pOut[1] = uint8_t(0x80 | (c & 0x3F));
		}
		else if (nBytes == 3)
		{
			pOut[0] = uint8_t(0xE0 | (c >> 12));
			pOut[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
			pOut[2] = uint8_t(0x80 | (c & 0x3F));
		}
		else
		{
			for (uint32_t i = nBytes - 1; i > 0; --i, c >>= 6)
				pOut[i] = uint8_t(0x80 | (c & 0x3F));
			pOut[0] = uint8_t(c_LeadMarks[nBytes] | (c & c_LeadBits[nBytes]));
		}
		_pCursor += nBytes;
		return true;
	}
}

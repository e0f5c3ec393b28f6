#pragma once
// The library's UTF-16 codec. A high surrogate without its low surrogate is dropped; a lone low
// surrogate is read as its own value; values above U+10FFFF are split by the same formula as the others.

#include "vyr/str/ascii_run.h"

#include <algorithm>
#include <cstdint>

namespace NVyr::NStr
{
	// Reads code points from [begin, end), surrogate pairs combined; 0 at the end of the range or at a zero unit.
	class CUtf16Iterator
	{
	public:
		CUtf16Iterator(char16_t const *_pBegin, char16_t const *_pEnd) noexcept
			: m_pPos(_pBegin)
			, m_pEnd(_pEnd)
		{
		}

		[[nodiscard]] uint32_t f_Next() noexcept;
		[[nodiscard]] char16_t const *f_GetPosition() const noexcept { return m_pPos; }
		[[nodiscard]] size_t f_GetRemaining() const noexcept { return size_t(m_pEnd - m_pPos); }
		// Moves past units that a caller decoded itself (whole code points).
		void f_Advance(size_t _nUnits) noexcept { m_pPos += _nUnits; }
		// The rest of the range, when all of it is units 1 to 0x7F (one code point each); else null.
		[[nodiscard]] char16_t const *f_GetAsciiRest(size_t &_nUnits) const noexcept
		{
			auto const *pRest = reinterpret_cast<char16_t const *>(m_pPos);
			_nUnits = size_t(m_pEnd - m_pPos);
			return fg_AsciiPrefix(pRest, _nUnits) == _nUnits ? pRest : nullptr;
		}
		// Takes the run of units 1 to 0x7F that starts here (at most _Max): one code point each.
		char16_t const *f_TakeAsciiRun(size_t _Max, size_t &_nUnits) noexcept
		{
			char16_t const *pRun = m_pPos;
			_nUnits = fg_AsciiPrefix(pRun, std::min<size_t>(_Max, size_t(m_pEnd - m_pPos)));
			m_pPos += _nUnits;
			return pRun;
		}

	private:
		char16_t const *m_pPos;
		char16_t const *m_pEnd;
	};

	// Number of units fg_EncodeUtf16CodePoint writes for the value.
	[[nodiscard]] constexpr uint32_t fg_Utf16EncodedSize(uint32_t _CodePoint) noexcept { return _CodePoint > 0xFFFF ? 2 : 1; }

	// Writes one unit, or a surrogate pair above 0xFFFF; returns the number of units written.
	inline uint32_t fg_EncodeUtf16CodePoint(uint32_t _CodePoint, char16_t *_pOut) noexcept
	{
		if (_CodePoint <= 0xFFFF)
		{
			_pOut[0] = char16_t(_CodePoint);
			return 1;
		}
		_pOut[0] = char16_t((_CodePoint >> 10) + 0xD7C0);
		_pOut[1] = char16_t(0xDC00 | (_CodePoint & 0x3FF));
		return 2;
	}

	// Template and inline bodies

	inline uint32_t CUtf16Iterator::f_Next() noexcept
	{
		while (m_pPos < m_pEnd)
		{
			uint32_t Unit = *m_pPos++;
			if (Unit < 0xD800 || Unit > 0xDBFF)
				return Unit;
			if (m_pPos < m_pEnd && *m_pPos >= 0xDC00 && *m_pPos <= 0xDFFF)
				return 0x10000 + ((Unit - 0xD800) << 10) + (uint32_t(*m_pPos++) - 0xDC00);
		}
		return 0;
	}
}

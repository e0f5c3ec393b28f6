#pragma once
// Reads units of any width as code points, one unit each (8- and 16-bit units zero-extended);
// 0 at the end of the range or at a zero unit. The plain reader beside CUtf8Iterator and CUtf16Iterator.

#include "vyr/str/ascii_run.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace NVyr::NStr
{
	template <typename t_CUnit>
	class TCCodePointReader
	{
	public:
		TCCodePointReader(t_CUnit const *_pBegin, t_CUnit const *_pEnd) noexcept
			: m_pPos(_pBegin)
			, m_pEnd(_pEnd)
		{
		}

		[[nodiscard]] uint32_t f_Next() noexcept
		{
			if (m_pPos >= m_pEnd)
				return 0;
			return uint32_t(std::make_unsigned_t<t_CUnit>(*m_pPos++));
		}
		[[nodiscard]] t_CUnit const *f_GetPosition() const noexcept { return m_pPos; }
		// The rest of the range, when all of it is units 1 to 0x7F; else null.
		[[nodiscard]] t_CUnit const *f_GetAsciiRest(size_t &_nUnits) const noexcept
		{
			TCCodePointReader Copy = *this;
			size_t nRun;
			t_CUnit const *pRest = Copy.f_TakeAsciiRun(SIZE_MAX, nRun);
			_nUnits = size_t(m_pEnd - m_pPos);
			return nRun == _nUnits ? pRest : nullptr;
		}
		// Takes the run of units 1 to 0x7F that starts here (at most _Max).
		t_CUnit const *f_TakeAsciiRun(size_t _Max, size_t &_nUnits) noexcept
		{
			t_CUnit const *pRun = m_pPos;
			size_t nMax = std::min<size_t>(_Max, size_t(m_pEnd - m_pPos));
			if constexpr (sizeof(t_CUnit) < 4)
				_nUnits = fg_AsciiPrefix(pRun, nMax);
			else
			{
				_nUnits = 0;
				while (_nUnits < nMax && uint32_t(pRun[_nUnits]) - 1 < 0x7F)
					++_nUnits;
			}
			m_pPos += _nUnits;
			return pRun;
		}

	private:
		t_CUnit const *m_pPos;
		t_CUnit const *m_pEnd;
	};
}

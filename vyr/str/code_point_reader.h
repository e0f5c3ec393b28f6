#pragma once
// Reads units of any width as code points, one unit each (8- and 16-bit units zero-extended);
// 0 at the end of the range or at a zero unit. The plain reader beside CUtf8Iterator and CUtf16Iterator.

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

	private:
		t_CUnit const *m_pPos;
		t_CUnit const *m_pEnd;
	};
}

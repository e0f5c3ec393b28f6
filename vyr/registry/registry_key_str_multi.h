#pragma once
// The key of a registry node among its siblings: the key text and the node's creation number in its
// parent. The number lets equal texts stand side by side, in the order in which they were created.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace NVyr::NRegistry
{
	template <typename t_CStr>
	struct TCRegistryKeyStrMulti
	{
		t_CStr m_Key;
		uint32_t m_Sequence = 0;

		// Texts byte by byte as unsigned bytes (a prefix first), then sequence numbers.
		[[nodiscard]] int f_Compare(TCRegistryKeyStrMulti const &_Other) const noexcept
		{
			int Result = fs_CompareText(m_Key.f_GetStr(), size_t(m_Key.f_GetLength()), _Other.m_Key.f_GetStr(), size_t(_Other.m_Key.f_GetLength()));
			if (Result)
				return Result;
			return m_Sequence < _Other.m_Sequence ? -1 : m_Sequence > _Other.m_Sequence ? 1
																						: 0;
		}

		[[nodiscard]] static int fs_CompareText(char const *_pLeft, size_t _nLeft, char const *_pRight, size_t _nRight) noexcept
		{
			// memcmp orders as unsigned char.
			if (int Result = std::memcmp(_pLeft, _pRight, _nLeft < _nRight ? _nLeft : _nRight))
				return Result;
			return _nLeft < _nRight ? -1 : _nLeft > _nRight ? 1
															: 0;
		}
	};
}

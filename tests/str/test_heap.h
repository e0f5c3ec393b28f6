#pragma once
// A heap for the string tests that grants what the default heap grants (a 2-byte header in 32-byte steps:
// 56 bytes asked, 62 usable) and counts its blocks, so that sizes, trimming and leaks can be checked exactly.

#include "vyr/str/str.h"

#include <cstdlib>
#include <vector>

namespace NVyrTest
{
	template <int t_Id>
	struct TCTestAllocator
	{
		static inline int64_t ms_nLive = 0;
		static inline std::vector<size_t> ms_Requests;
		static inline bool ms_bFail = false; // the heap is exhausted

		static void *fs_Alloc(size_t &_Size)
		{
			if (ms_bFail)
				DVyrThrow(NVyr::NException::CExceptionMemory, "Out of memory");
			ms_Requests.push_back(_Size);
			_Size = ((_Size + 2 + 31) & ~size_t(31)) - 2;
			++ms_nLive;
			return std::malloc(_Size);
		}
		static void fs_Free(void *_pBlock) noexcept
		{
			if (_pBlock)
				--ms_nLive;
			std::free(_pBlock);
		}
	};

	template <int t_Id>
	struct TCTestParams
	{
		using CAllocator = TCTestAllocator<t_Id>;
		using CWStrTraits = NVyr::NStr::CStrTraits_CWStr;
	};

	template <typename t_CUnit, int t_Id = 0>
	struct TCTestTraits
	{
		using CImp = NVyr::NStr::TCStrImp_Dynamic<NVyr::NStr::TCStrTraits<t_CUnit, TCTestParams<t_Id>>>;
	};

	using CTestStr = NVyr::NStr::TCStr<TCTestTraits<char>>;
	using CTestStrOtherHeap = NVyr::NStr::TCStr<TCTestTraits<char, 1>>;
	using CTestAlloc = TCTestAllocator<0>;
	using CTestAllocOtherHeap = TCTestAllocator<1>;

	inline int64_t fg_RefCount(NVyr::NStr::CStrBlock const *_pBlock) { return _pBlock ? _pBlock->m_RefCount.load() : 0; }
	inline uint64_t fg_Capacity(NVyr::NStr::CStrBlock const *_pBlock) { return _pBlock ? _pBlock->f_GetCapacity() : 0; }
}

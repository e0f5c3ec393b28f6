#pragma once
// The parameters that make the five dynamic string instances: the code-unit type and the heap of the blocks.
// A block is freed into the heap that allocated it, so handles of different heaps never share a block.

#include "vyr/mem/allocator.h"

namespace NVyr::NStr
{
	template <typename t_CStrTraits>
	class TCStr;
	template <typename t_CTraits>
	class TCStrImp_Dynamic;

	struct CStrTraits_CStr;
	struct CStrTraits_CWStr;
	struct CStrTraits_CUStr;
	struct CStrTraits_CStrNonTracked;
	struct CStrTraits_CWStrNonTracked;

	// A parameter class names the allocator policy and the 16-bit string of the same heap, into which
	// text in the system code page is decoded.
	struct CStrImp_Dynamic_ParamsDeflauts
	{
		using CAllocator = NMem::CAllocator_Heap;
		using CWStrTraits = CStrTraits_CWStr;
	};

	struct CStrImp_Dynamic_ParamsNonTracked
	{
		using CAllocator = NMem::CAllocator_NonTrackedHeap;
		using CWStrTraits = CStrTraits_CWStrNonTracked;
	};

	template <typename t_CUnit, typename t_CParams>
	struct TCStrTraits
	{
		using CUnit = t_CUnit;
		using CParams = t_CParams;
	};

	struct CStrTraits_CStr
	{
		using CImp = TCStrImp_Dynamic<TCStrTraits<char, CStrImp_Dynamic_ParamsDeflauts>>;
	};
	struct CStrTraits_CWStr
	{
		using CImp = TCStrImp_Dynamic<TCStrTraits<char16_t, CStrImp_Dynamic_ParamsDeflauts>>;
	};
	struct CStrTraits_CUStr
	{
		using CImp = TCStrImp_Dynamic<TCStrTraits<char32_t, CStrImp_Dynamic_ParamsDeflauts>>;
	};
	struct CStrTraits_CStrNonTracked
	{
		using CImp = TCStrImp_Dynamic<TCStrTraits<char, CStrImp_Dynamic_ParamsNonTracked>>;
	};
	struct CStrTraits_CWStrNonTracked
	{
		using CImp = TCStrImp_Dynamic<TCStrTraits<char16_t, CStrImp_Dynamic_ParamsNonTracked>>;
	};
}

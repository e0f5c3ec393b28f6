#pragma once
// Clean-ups for guards around raw heap buffers: free the block a pointer variable holds and null it.

#include "vyr/mem/allocator.h"

#include <cstdlib>

namespace NVyr::NMem
{
	// Frees a default-heap block.
	template <typename t_CType>
	void fg_HeapFreeAndNull(t_CType **_ppBlock) noexcept
	{
		void *pBlock = *_ppBlock;
		*_ppBlock = nullptr;
		if (pBlock)
			CAllocator_Heap::fs_Free(pBlock);
	}

	// Frees a block of the C library's malloc; the pair's other half, for buffers that came from malloc.
	template <typename t_CType>
	void fg_FreeAndNull(t_CType **_ppBlock) noexcept
	{
		void *pBlock = *_ppBlock;
		*_ppBlock = nullptr;
		std::free(pBlock);
	}
}

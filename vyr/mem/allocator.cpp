/*
 * Releases a non-tracked block and clears its pointer, so repeating is harmless.
 */
#include "vyr/mem/allocator.h"

namespace NVyr::NMem
{
	void fg_FreeNonTrackedAndNull(void **_ppBlock) noexcept
	{
		if (*_ppBlock)
		{
			CAllocator_NonTrackedHeap::fs_Free(*_ppBlock);
			*_ppBlock = nullptr;
		}
	}
}

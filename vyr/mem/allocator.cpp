#include "vyr/mem/allocator.h"

#include "vyr/process_wide/system.h"

namespace NVyr::NMem
{
	void *CAllocator_Heap::fs_Alloc(size_t &_Size) { return CSystem::fs_Get().m_DefaultHeap.f_Alloc(_Size); }
	void CAllocator_Heap::fs_Free(void *_pBlock) noexcept { CSystem::fs_Get().m_DefaultHeap.f_Free(_pBlock); }
	void *CAllocator_NonTrackedHeap::fs_Alloc(size_t &_Size) { return CSystem::fs_Get().m_NonTrackedHeap.f_Alloc(_Size); }
	void CAllocator_NonTrackedHeap::fs_Free(void *_pBlock) noexcept { CSystem::fs_Get().m_NonTrackedHeap.f_Free(_pBlock); }

	void fg_HeapThreadIdle() noexcept { CSystem::fs_Get().m_DefaultHeap.f_TrimThread(); }

	void fg_FreeNonTrackedAndNull(void **_ppBlock) noexcept
	{
		if (*_ppBlock)
		{
			CAllocator_NonTrackedHeap::fs_Free(*_ppBlock);
			*_ppBlock = nullptr;
		}
	}
}

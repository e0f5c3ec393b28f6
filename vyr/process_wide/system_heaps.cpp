// The heap's entry points that serve from the system object's heaps and exit list (declared in vyr/mem,
// which sits below the system object).
#include "vyr/mem/allocator.h"
#include "vyr/mem/process_heaps.h"
#include "vyr/process_wide/system.h"

namespace NVyr::NMem
{
	void *CAllocator_Heap::fs_Alloc(size_t &_Size) { return CSystem::fs_Get().m_DefaultHeap.f_Alloc(_Size); }
	void CAllocator_Heap::fs_Free(void *_pBlock) noexcept { CSystem::fs_Get().m_DefaultHeap.f_Free(_pBlock); }
	void *CAllocator_NonTrackedHeap::fs_Alloc(size_t &_Size) { return CSystem::fs_Get().m_NonTrackedHeap.f_Alloc(_Size); }
	void CAllocator_NonTrackedHeap::fs_Free(void *_pBlock) noexcept { CSystem::fs_Get().m_NonTrackedHeap.f_Free(_pBlock); }

	void fg_HeapThreadIdle() noexcept { CSystem::fs_Get().m_DefaultHeap.f_TrimThread(); }

	CHeap_Default &fg_DefaultHeap() noexcept { return CSystem::fs_Get().m_DefaultHeap; }
	CExitList &fg_ProcessExitList() noexcept { return CSystem::fs_Get().m_ExitList; }
}

// The allocator policies serve from the system object's heaps.

#include "tests/common/heap_test_support.h"
#include "vyr/exception/exception.h"
#include "vyr/mem/allocator.h"
#include "vyr/process_wide/system.h"

#include <gtest/gtest.h>

using namespace NVyr;
using namespace NVyr::NMem;

namespace
{
	TEST(Allocator, PoliciesUseTheSystemHeaps)
	{
		size_t Size = 1999;
		void *p = CAllocator_Heap::fs_Alloc(Size);
		EXPECT_EQ(Size, 2556u); // the default heap's class of 2560-byte blocks, in the medium core's format
		// The block belongs to one of the default heap's arenas (a run's or a core's, by its size).
		auto &Heap = CSystem::fs_Get().m_DefaultHeap;
		auto *pArena = &Heap.f_ArenaOf(p);
		EXPECT_TRUE(pArena >= Heap.m_Arenas && pArena < Heap.m_Arenas + Heap.m_nArenas);
		CAllocator_Heap::fs_Free(p);

		Size = 1999;
		p = CAllocator_NonTrackedHeap::fs_Alloc(Size);
		EXPECT_EQ(Size, 2000u); // 16-byte headers
		EXPECT_NE(fg_FindChunk(CSystem::fs_Get().m_NonTrackedHeap.m_ChunkTree, reinterpret_cast<uint64_t>(p)), nullptr);
		CAllocator_NonTrackedHeap::fs_Free(p);
		CAllocator_Heap::fs_Free(nullptr);
		CAllocator_NonTrackedHeap::fs_Free(nullptr);

		Size = 10;
		void *pBlock = CAllocator_NonTrackedHeap::fs_Alloc(Size);
		fg_FreeNonTrackedAndNull(&pBlock);
		EXPECT_EQ(pBlock, nullptr);
		fg_FreeNonTrackedAndNull(&pBlock);
	}

	TEST(Allocator, TooLargeRaises)
	{
		size_t Size = SIZE_MAX - 78;
		EXPECT_THROW((void)CAllocator_Heap::fs_Alloc(Size), NException::CExceptionMemory);
		Size = SIZE_MAX - 78;
		EXPECT_THROW((void)CAllocator_NonTrackedHeap::fs_Alloc(Size), NException::CExceptionMemory);
	}
}

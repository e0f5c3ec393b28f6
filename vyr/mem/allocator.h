#pragma once
// The two heap front doors that containers, strings and records allocate through.
// CAllocator_Heap serves the default heap (the one behind malloc and new);
// CAllocator_NonTrackedHeap serves the non-tracked heap of the runtime paths.
// fs_Alloc returns the usable size in `size`, raises CExceptionMemory instead of returning null.

#include <cstddef>

namespace NVyr::NMem
{
	struct CAllocator_Heap
	{
		[[nodiscard]] static void *fs_Alloc(size_t &_Size);
		static void fs_Free(void *_pBlock) noexcept;
	};

	struct CAllocator_NonTrackedHeap
	{
		[[nodiscard]] static void *fs_Alloc(size_t &_Size);
		static void fs_Free(void *_pBlock) noexcept;
	};

	// Gives the calling thread's front cache and deferred frees of the default heap back to their arenas, and
	// its arena's free pages beyond what an idle arena keeps back to the system. For threads that allocate in
	// rare bursts and idle in between (a client between logins): the cache would hold the burst's blocks, and
	// the arena the burst's pages, for as long as the thread idles.
	void fg_HeapThreadIdle() noexcept;
	// Frees a non-tracked block when there is one and nulls the pointer.
	void fg_FreeNonTrackedAndNull(void **_ppBlock) noexcept;
}

#pragma once
// The C runtime's allocation services over the default heap: zero-filled allocation, reallocation that
// keeps the content, reallocation by element count, the block-size query, and blocks aligned above the
// heap's 16 bytes. Like the heap they raise CExceptionMemory; the process's malloc family (the
// process_allocator folder) turns that into a null result with ENOMEM.

#include "vyr/mem/heap_combined.h"

#include <cstddef>

namespace NVyr::NMem
{
	// count × size bytes, zero-filled. A product that does not fit in 64 bits is a request larger than the
	// heap supports.
	[[nodiscard]] void *fg_CrtCalloc(size_t _Count, size_t _Size);
	// A new block holding the old content up to the smaller usable size; null is an allocation. On failure the
	// old block is left as it was.
	[[nodiscard]] void *fg_CrtRealloc(void *_pBlock, size_t _Size);
	// fg_CrtRealloc of count × size bytes (overflow as in fg_CrtCalloc); the grown part is not cleared.
	[[nodiscard]] void *fg_CrtRecalloc(void *_pBlock, size_t _Count, size_t _Size);
	// The usable size of a block; 0 for null.
	[[nodiscard]] size_t fg_CrtBlockSize(void *_pBlock);
	// At least _Size bytes at a multiple of _Alignment (a power of two); freed, sized and resized like any
	// other block of the default heap.
	[[nodiscard]] void *fg_CrtAllocAligned(size_t _Size, size_t _Alignment);

	// fg_CrtCalloc on a given heap. A block of many pages is written only where its pages hold memory: the
	// others (fresh from the system, or given back) are made to read zero without being touched.
	[[nodiscard]] void *fg_HeapCalloc(CHeap_Default &_Heap, uint64_t _Count, uint64_t _Size);
	// fg_CrtAllocAligned on a given heap. Alignments above 16 come from the large core, whose block is cut
	// in two at the aligned address: the front part (at least 32 bytes) is freed at once.
	[[nodiscard]] void *fg_HeapAllocAligned(CHeap_Default &_Heap, uint64_t _Size, uint64_t _Alignment);
}

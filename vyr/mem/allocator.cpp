#include "vyr/mem/allocator.h"

#include "vyr/exception/exception.h"

#include <cstdint>
#include <cstdlib>
#include <malloc.h>

// Interim: both front doors sit on the process allocator until the library heaps are wired in.
namespace NVyr::NMem
{
	namespace
	{
		constexpr size_t mc_MaxRequest = SIZE_MAX - 79;

		void *fg_AllocChecked(size_t &_Size)
		{
			if (_Size > mc_MaxRequest)
				VYR_THROW(NException::CExceptionMemory, "Memory of size requested is bigger than heap supports");
			void *pBlock = std::malloc(_Size ? _Size : 1);
			if (!pBlock)
				VYR_THROW(NException::CExceptionMemory, "Out of memory");
			_Size = malloc_usable_size(pBlock);
			return pBlock;
		}
	}

	void *CAllocator_Heap::fs_Alloc(size_t &_Size) { return fg_AllocChecked(_Size); }
	void CAllocator_Heap::fs_Free(void *_pBlock) noexcept { std::free(_pBlock); }
	void *CAllocator_NonTrackedHeap::fs_Alloc(size_t &_Size) { return fg_AllocChecked(_Size); }
	void CAllocator_NonTrackedHeap::fs_Free(void *_pBlock) noexcept { std::free(_pBlock); }
}

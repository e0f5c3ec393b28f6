/*
 * Emits the compiled bodies of the heap core and chunk templates for a fixed set of header words
 * and policies, and supplies the page sources of the node pools and the raising of heap failures.
 * Cores report failure by returning null under the owner's lock, so the throwing functions here
 * are separate from them.
 */
#include "vyr/mem/heap_core_imp.h"

#include "vyr/exception/exception.h"
#include "vyr/mem/allocator.h"
#include "vyr/mem/virtual_memory.h"

namespace NVyr::NMem
{
	void fg_ThrowHeapTooBig(char const *_pFunction, uint32_t _Line)
	{
		throw NException::CExceptionMemory(__FILE__, _Line, _pFunction, "Memory of size requested is bigger than heap supports");
	}

	void fg_ThrowHeapFailure(char const *_pFunction, uint32_t _Line)
	{
		CHeapVirtualFailure &Failure = fg_HeapVirtualFailure();
		if (Failure.m_Error)
		{
			// Failure is a reference, so it is copied before being cleared. Clearing comes before
			// the raise; otherwise a later oversized request would be reported with this old
			// system error.
			CHeapVirtualFailure const Recorded = Failure;
			Failure = {};
			fg_ThrowSystemCallFailure(Recorded.m_Error, Recorded.m_pCall, _pFunction, _Line);
		}
		fg_ThrowHeapTooBig(_pFunction, _Line);
	}

	void *CNodePoolSource_Virtual::f_AllocPage(uint64_t &_Size) noexcept
	{
		return m_pVirtualMemory->f_Reserve(_Size, 0, true);
	}

	void CNodePoolSource_Virtual::f_FreePage(void *_pPage, uint64_t _Size) noexcept
	{
		(void)m_pVirtualMemory->f_Release(reinterpret_cast<uint64_t>(_pPage), _Size);
	}

	void *CNodePoolSource_NonTrackedHeap::f_AllocPage(uint64_t &_Size)
	{
		// The allocator gets a local copy, so _Size keeps the value the caller passed.
		size_t Size = _Size;
		return CAllocator_NonTrackedHeap::fs_Alloc(Size);
	}

	void CNodePoolSource_NonTrackedHeap::f_FreePage(void *_pPage, uint64_t) noexcept
	{
		CAllocator_NonTrackedHeap::fs_Free(_pPage);
	}

	// Code that sees only heap_core.h links against these bodies. A new word and policy pair needs
	// a line here and one for its chunk below, as instantiating a core does not explicitly
	// instantiate its chunk.
	template class TCHeapCore<uint16_t, CAllocator_Virtual>;
	template class TCHeapCore<uint32_t, CAllocator_Virtual>;
	template class TCHeapCore<uint64_t, CAllocator_Virtual>;
	template class TCHeapCore<uint64_t, CAllocator_VirtualNoTracking>;
	template class TCHeapCore<uint64_t, CAllocator_VirtualNoTrackingNoCommit>;
	template class TCHeapChunk<TCHeapCore<uint16_t, CAllocator_Virtual>>;
	template class TCHeapChunk<TCHeapCore<uint32_t, CAllocator_Virtual>>;
	template class TCHeapChunk<TCHeapCore<uint64_t, CAllocator_Virtual>>;
	template class TCHeapChunk<TCHeapCore<uint64_t, CAllocator_VirtualNoTracking>>;
	template class TCHeapChunk<TCHeapCore<uint64_t, CAllocator_VirtualNoTrackingNoCommit>>;
}

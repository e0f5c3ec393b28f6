#include "vyr/mem/heap_fault.h"

#include <cstdlib>

namespace NVyr::NMem
{
	constinit CHeapFault g_HeapFault;
	constinit std::atomic<FHeapFaultEnd> g_fHeapFaultEnd{nullptr};

	void fg_HeapFault(EHeapFault _Kind, uint64_t _Address, uint64_t _Block) noexcept
	{
		// The report is read by this thread's crash handler, after the abort, or by the reporter's end.
		uint32_t Expected = EHeapFault_None;
		if (g_HeapFault.m_Kind.compare_exchange_strong(Expected, _Kind, std::memory_order_relaxed))
		{
			g_HeapFault.m_Address = _Address;
			g_HeapFault.m_Block = _Block;
		}
		if (FHeapFaultEnd fEnd = g_fHeapFaultEnd.load(std::memory_order_acquire))
			fEnd();
		std::abort();
	}
}

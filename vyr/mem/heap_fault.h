#pragma once
// A block handed back to the default heap that the heap can tell is wrong: freed twice, not the start of one
// of its blocks, or with a damaged header; or a free or kept block written over, met as the heap uses it. The
// heap stops there, before the block can reach a list it would be handed out from again: it notes what it found
// and aborts, and the crash report (crash/) names it.

#include <atomic>
#include <cstdint>

namespace NVyr::NMem
{
	enum EHeapFault : uint32_t
	{
		EHeapFault_None,
		EHeapFault_FreedTwice,
		EHeapFault_NotABlock,
		EHeapFault_DamagedHeader,
		EHeapFault_DamagedFree, // a free block's header or links written over, met as the heap reuses or merges it
		EHeapFault_WrittenAfterFree, // a kept block's link or size written over after its free, met as the heap takes or walks it
	};

	struct CHeapFault
	{
		std::atomic<uint32_t> m_Kind{EHeapFault_None};
		uint64_t m_Address = 0; // the address handed back
		uint64_t m_Block = 0; // the block size the heap took it for; 0 when unknown
	};

	// The first fault found (others that race it abort without changing it).
	extern constinit CHeapFault g_HeapFault;

	// Ends the process once the fault is noted, never returning: set by the crash reporter at its installation
	// and kept after it is removed, so that a fault found at a thread's end or at exit is said too. Without
	// it the heap aborts.
	using FHeapFaultEnd = void (*)() noexcept;
	extern constinit std::atomic<FHeapFaultEnd> g_fHeapFaultEnd;

	[[noreturn, gnu::cold, gnu::noinline]] void fg_HeapFault(EHeapFault _Kind, uint64_t _Address, uint64_t _Block) noexcept;
}

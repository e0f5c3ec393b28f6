#pragma once
// The default heap's inline front door for small blocks, for hot paths that allocate and free them often
// (strings' blocks): a block of the front cache's small lists (heap_thread.h) is taken from or given back to
// the calling thread's record inline, with no call, no lock and no system-object lookup. Everything else
// (an empty list, a larger size, a block of another arena, a cache at its bound, a thread without an arena
// or past its exit) goes through t_CAllocator as before, so the heap's own paths decide as they always did.
//
// The record names the process heap of this copy of the library, the heap CAllocator_Heap serves (only the
// system object's heap is built as the process heap). A second copy (a shared object) has its own record,
// heap and address map; a block is given back inline only to the arena that owns it.

#include "vyr/mem/allocator.h"
#include "vyr/mem/heap_combined.h"
#include "vyr/mem/heap_core.h"
#include "vyr/mem/heap_thread.h"

#include <cstdint>
#include <type_traits>

static_assert(std::is_same_v<size_t, uint64_t>);

namespace NVyr::NMem
{
	namespace NHeapFront
	{
		// The small lists hold blocks of the default heap's small core: a 16-bit header before the user address.
		using CSmallCore = TCHeapCore<uint16_t, CAllocator_Virtual>;
		using CFormat = CSmallCore::CFormat;
		inline constexpr uint64_t mc_HeaderSize = CSmallCore::mc_HeaderSize;

		// A block from the thread's cache, its usable size in _Size; null when the list for the size is empty
		// or the size is above the small lists. A list has blocks only while the thread holds an arena.
		[[nodiscard, gnu::always_inline]] inline void *fg_TryAlloc(uint64_t &_Size) noexcept
		{
			if (_Size > CHeapThread::mc_CacheMaxBlock - mc_HeaderSize)
				return nullptr;
			uint64_t const Block = CSmallCore::fs_BlockSize(_Size);
			uint64_t const h = NHeapDetail::t_HeapThread.f_Take(uint32_t(Block / 16 - 2), Block);
			if (!h)
				return nullptr;
			_Size = Block - mc_HeaderSize;
			void *pBlock = reinterpret_cast<void *>(h + mc_HeaderSize);
			if (!pBlock) // a header address is never -2: lets the caller's test of the result go
				__builtin_unreachable();
			return pBlock;
		}

		// True when the block went on the thread's cache: a small run block of the thread's own arena, with the
		// cache below its bound (the heap's free trims past it). Checked and marked free as the heap's free does.
		[[nodiscard, gnu::always_inline]] inline bool fg_TryFree(void *_pBlock) noexcept
		{
			CHeapThread &Thread = NHeapDetail::t_HeapThread;
			if (!_pBlock || Thread.m_pHeap == CHeapThread::mc_Exited)
				return false;
			uint64_t const p = reinterpret_cast<uint64_t>(_pBlock);
			CHeapMapEntry const &Entry = NHeapMap::fg_Get(p);
			uint64_t const Owner = Entry.m_Owner.load(std::memory_order_acquire);
			// Kind 1 (small core) in the thread's own arena; a thread without an arena matches no owner.
			if ((Owner & ~CHeapMapEntry::mc_ReservationStart) != (reinterpret_cast<uint64_t>(Thread.m_pArena) | 1))
				return false;
			uint64_t const Block = Entry.f_RunBlock();
			if (Block - 1 >= CHeapThread::mc_CacheMaxBlock || Thread.m_CacheBytes + Block > Thread.m_CacheLimit)
				return false;
			CHeapRuns::fs_TakeBack(p, Block);
			Thread.f_Keep(uint32_t(Block / 16 - 2), p - mc_HeaderSize, Block);
			return true;
		}
	}

	// A block of t_CAllocator's heap taken inline (usable size in _Size), or null: the caller then allocates
	// through t_CAllocator. Only the default heap has a front door.
	template <typename t_CAllocator>
	[[nodiscard, gnu::always_inline]] inline void *fg_TryAllocFront(size_t &_Size) noexcept
	{
		if constexpr (std::is_same_v<t_CAllocator, CAllocator_Heap>)
			return NHeapFront::fg_TryAlloc(_Size);
		else
			return nullptr;
	}

	// The block a trim to _Size bytes would leave, as string code weighs it: the request rounded up to the heaps'
	// 32-byte granule, or the usable size t_CAllocator gives it where that is more (the default heap's size
	// classes round up by as much as a fifth), so that a trim is made only where it gives room back.
	template <typename t_CAllocator>
	[[nodiscard]] constexpr uint64_t fg_TrimmedBlockSize(uint64_t _Size) noexcept
	{
		uint64_t const Rounded = (_Size + 31) & ~uint64_t(31);
		if constexpr (std::is_same_v<t_CAllocator, CAllocator_Heap>)
		{
			if (_Size <= CHeap_Default::mc_RunMaxRequest)
			{
				uint64_t const Usable = CHeap_Default::fs_UsableSizeOfRequest(_Size);
				return Usable > Rounded ? Usable : Rounded;
			}
		}
		return Rounded;
	}

	// Frees through t_CAllocator, the default heap's small blocks of the thread's arena inline to its cache.
	template <typename t_CAllocator>
	[[gnu::always_inline]] inline void fg_FreeFront(void *_pBlock) noexcept
	{
		if constexpr (std::is_same_v<t_CAllocator, CAllocator_Heap>)
		{
			if (NHeapFront::fg_TryFree(_pBlock)) [[likely]]
				return;
		}
		t_CAllocator::fs_Free(_pBlock);
	}
}

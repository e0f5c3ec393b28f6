#pragma once
// One arena of the default heap as its cores see it: the arena's lock, its chunk tree, the pages waiting
// to be decommitted, and the process-wide address map through which a block finds its arena without a lock.
//
// Address map: one entry per 64 KiB granule (the reservation unit) of every region reservation of an arena,
// found through a table of 4 GiB leaves. The owner word (arena address, core kind, first granule of a
// reservation) is written under the arena's lock when a reservation joins or leaves it and read by anyone
// holding a block of it. The pending mask and listed flag belong to the owning arena and are touched only
// under its lock.
//
// Deferred decommit: a free marks the wholly free pages it would have decommitted as pending; they stay
// committed until the arena holds more than its budget (or all arenas more than the process cap), its
// pending list fills, or a region of it becomes wholly free. Then they are given back in merged calls.
// Any page about to be committed (handed out, or written as a header) leaves the pending set first.

#include "vyr/mem/heap_lock.h"
#include "vyr/mem/heap_tree_access.h"
#include "vyr/mem/heap_virtual_memory.h"

#include <atomic>
#include <cstdint>

namespace NVyr::NMem
{
	class CHeapChunk;

	struct CHeapMapEntry
	{
		static constexpr uint64_t mc_KindMask = 3;		  // 1 small, 2 medium, 3 large core
		static constexpr uint64_t mc_ReservationStart = 4; // first granule of a reservation

		std::atomic<uint64_t> m_Owner{0};
		uint16_t m_Pending = 0; // 4 KiB pages of the granule waiting to be decommitted
		uint8_t m_bListed = 0;	// on the owning arena's pending list
		std::atomic<uint8_t> m_RunGranule{0}; // 1 + the granule's place in a run of blocks of one size (heap_run.h)
	};

	class CHeapArenaBase;

	namespace NHeapMap
	{
		inline constexpr uint32_t mc_GranuleShift = 16;
		inline constexpr uint32_t mc_LeafShift = 32;
		inline constexpr uint64_t mc_LeafEntries = uint64_t(1) << (mc_LeafShift - mc_GranuleShift);
		inline constexpr uint64_t mc_Leaves = uint64_t(1) << (48 - mc_LeafShift);

		extern constinit std::atomic<CHeapMapEntry *> g_Leaves[mc_Leaves];

		// The entry of an address, null when no arena ever mapped its 4 GiB.
		[[nodiscard]] inline CHeapMapEntry *fg_Find(uint64_t _Address) noexcept
		{
			uint64_t Leaf = _Address >> mc_LeafShift;
			if (Leaf >= mc_Leaves) [[unlikely]]
				return nullptr;
			CHeapMapEntry *pLeaf = g_Leaves[Leaf].load(std::memory_order_acquire);
			return pLeaf ? pLeaf + ((_Address >> mc_GranuleShift) & (mc_LeafEntries - 1)) : nullptr;
		}
		[[nodiscard]] inline CHeapMapEntry &fg_Get(uint64_t _Address) noexcept { return *fg_Find(_Address); }
		// Makes sure every leaf of the range exists. Raises CExceptionMemory.
		void fg_Prepare(uint64_t _Address, uint64_t _Size);
	}

	class CHeapArenaBase
	{
	public:
		static constexpr uint32_t mc_MaxListed = 2048;
		static constexpr uint64_t mc_ProcessPendingCap = uint64_t(64) << 20;
		static constexpr uint64_t mc_IdlePendingBytes = uint64_t(1) << 20;

		constexpr CHeapArenaBase() noexcept = default;
		CHeapArenaBase(CHeapArenaBase const &) = delete;
		CHeapArenaBase &operator=(CHeapArenaBase const &) = delete;

		// Lock held for all of these.
		// A reservation of a core of this arena: _Kind 1 small, 2 medium, 3 large. Leaves prepared before.
		void f_MapReservation(uint64_t _Address, uint64_t _Size, uint64_t _Kind) noexcept;
		// A reservation about to be released: its pending pages are dropped and it leaves the map.
		void f_UnmapReservation(uint64_t _Address, uint64_t _Size) noexcept;
		// Page-aligned, inside one reservation. Decommits at once when the arena keeps no budget.
		void f_Decommit(uint64_t _Address, uint64_t _Size) noexcept;
		// Page range about to be committed: it leaves the pending set.
		void f_Undefer(uint64_t _Address, uint64_t _Size) noexcept;
		// A region that became wholly free, a sign that use is falling: unless the arena keeps little pending,
		// the region's pending pages go back, and the arena's beyond twice that reserve.
		void f_RegionIdle(uint64_t _Address, uint64_t _Size) noexcept
		{
			if (m_PendingBytes <= mc_IdlePendingBytes)
				return;
			f_DecommitPendingIn(_Address, _Size);
			if (m_PendingBytes > 2 * mc_IdlePendingBytes)
				f_DecommitPending(2 * mc_IdlePendingBytes);
		}
		// Gives back the pending pages of a range, or of the arena down to _Keep bytes (the oldest first).
		void f_DecommitPendingIn(uint64_t _Address, uint64_t _Size) noexcept;
		void f_DecommitPending(uint64_t _Keep = 0) noexcept;
		[[nodiscard]] uint64_t f_PendingBytes() const noexcept { return m_PendingBytes; }

		CHeapLock m_Lock;
		CHeapTree m_ChunkTree;
		// The chunk last looked up by a block address: frees come in runs from one region. A core clears it
		// when it destroys that chunk.
		CHeapChunk *m_pLastChunk = nullptr;
		CHeapVirtualMemory *m_pVirtualMemory = nullptr;
		uint64_t m_DecommitBudget = 0; // bytes kept pending at most; 0 = decommit at once
		std::atomic<uint32_t> m_nThreads{0};

	private:
		class CRuns;
		// Pages in a granule's mask (16 bits; no popcount instruction is assumed).
		[[nodiscard]] static uint64_t fsp_Pages(uint32_t _Mask) noexcept
		{
			uint64_t n = 0;
			for (; _Mask; _Mask &= _Mask - 1)
				++n;
			return n;
		}
		void fp_Pend(uint64_t _Address, uint64_t _Size) noexcept;

		uint64_t m_PendingBytes = 0;
		uint32_t m_nListed = 0;
		uint64_t m_Listed[mc_MaxListed] = {}; // granule addresses with pending pages (some may have none left)

		static constinit std::atomic<uint64_t> ms_PendingTotal;
	};
}

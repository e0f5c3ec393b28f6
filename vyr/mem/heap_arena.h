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
//
// The budget follows the working set. The arena counts reuse: pending pages taken back into use, and pages
// it gave back that are committed again (each granule marks the pages given back until then). Fresh memory
// counts nothing, so growth alone never raises the budget. All arenas together keep at most a process cap,
// which grows with the arenas that have threads. Over budget with reuse since the last look (half
// of the earlier looks' still counting) of at least half the budget, the pages are coming back and those
// given back now would fault in again: the budget doubles, up to mc_BudgetGrowth times the floor set for
// it; with less it halves back towards the floor.
//
// Kept ranges: an emptied run of blocks (heap_run.h) whose pages fit in the budget beside the pending ones
// keeps them committed without entering the pending set, so a run that refills costs no page marking.
// Kept bytes count against the budget and, published with the pending ones, against the process cap. Whenever pending pages are given back, the kept ranges join the pending set first, so
// they go back by the same rules. A wholly free region keeps its pending pages, within the
// budget, while as much was reused since the last region fell free (a large block freed and taken again,
// a round of blocks freed and allocated again); else use is falling, the budget drops to its floor and
// the pages go back. An arena its last thread left gives everything back.
//
// Sweeps: an arena looks at its budget only when it pends pages, so one whose threads went quiet would keep
// its pages for as long as they idle. About once per mc_SweepPeriod, the first slow path of any arena of the
// heap to notice sweeps them all (the ones it can lock at once): as many pending and kept bytes as stayed held
// all through the period since the last sweep (the least the arena held in it) were not needed, so that many
// go back, and a budget that saw less than half of itself reused halves towards its floor. Reuse counts every
// refill of a run or block, however often the same pages flip, so it cannot tell what to keep; the low mark can.

#include "vyr/mem/heap_fault.h"
#include "vyr/mem/heap_layout.h"
#include "vyr/mem/heap_lock.h"
#include "vyr/mem/heap_tree_access.h"
#include "vyr/mem/heap_virtual_memory.h"

#include <atomic>
#include <cstdint>

namespace NVyr::NMem
{
	class CHeapChunk;
	class CHeapRuns;

	struct CHeapMapEntry
	{
		static constexpr uint64_t mc_KindMask = 3; // 1 small, 2 medium, 3 large core
		static constexpr uint64_t mc_ReservationStart = 4; // first granule of a reservation

		std::atomic<uint64_t> m_Owner{0};
		uint16_t m_Pending = 0; // 4 KiB pages of the granule waiting to be decommitted
		uint16_t m_Given = 0; // pages the pending set gave back and nobody committed since
		uint8_t m_bListed = 0; // on the owning arena's pending list
		std::atomic<uint8_t> m_RunGranule{0}; // 1 + the granule's place in a run of blocks of one size (heap_run.h)
		// The run's block size / 16 while the granule holds a run's blocks: a free learns the size here, in the line
		// it reads anyway, and does not wait for the block's header where another core wrote that line last.
		std::atomic<uint16_t> m_RunBlock{0};

		// The block size of the run the granule is in, 0 outside runs.
		[[nodiscard]] uint64_t f_RunBlock() const noexcept { return uint64_t(m_RunBlock.load(std::memory_order_relaxed)) * 16; }
		void f_SetRunBlock(uint64_t _Block) noexcept { m_RunBlock.store(uint16_t(_Block / 16), std::memory_order_relaxed); }
	};
	static_assert(sizeof(CHeapMapEntry) == 16);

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
		// The entry of an address in a block the heap handed out: its leaf exists, so nothing is checked.
		[[nodiscard]] inline CHeapMapEntry &fg_Get(uint64_t _Address) noexcept
		{
			return g_Leaves[_Address >> mc_LeafShift].load(std::memory_order_acquire)[(_Address >> mc_GranuleShift) & (mc_LeafEntries - 1)];
		}
		// Makes sure every leaf of the range exists; false when one cannot be had (called with a lock held).
		[[nodiscard]] bool fg_Prepare(uint64_t _Address, uint64_t _Size) noexcept;
	}

	class CHeapArenaBase
	{
	public:
		static constexpr uint32_t mc_MaxListed = 2048;
		static constexpr uint64_t mc_ProcessPendingCap = uint64_t(64) << 20;
		static constexpr uint64_t mc_BusyArenaPendingCap = uint64_t(16) << 20; // the cap grows by this per arena with threads
		static constexpr uint64_t mc_IdlePendingBytes = uint64_t(1) << 20;
		static constexpr uint64_t mc_BudgetGrowth = 8;
		static constexpr uint64_t mc_PublishStep = uint64_t(256) << 10;
		static constexpr int64_t mc_SweepPeriod = 1000000000; // nanoseconds
		static constexpr uint32_t mc_TicksPerClockRead = 64;

		constexpr CHeapArenaBase() noexcept = default;
		CHeapArenaBase(CHeapArenaBase const &) = delete;
		CHeapArenaBase &operator=(CHeapArenaBase const &) = delete;

		// Lock held for all of these.
		// A reservation of a core of this arena: _Kind 1 small, 2 medium, 3 large. Leaves prepared before.
		// _bStart false: the range grows a reservation mapped before, whose start it does not hold.
		void f_MapReservation(uint64_t _Address, uint64_t _Size, uint64_t _Kind, bool _bStart = true) noexcept;
		// A reservation about to be released: its pending pages are dropped and it leaves the map.
		void f_UnmapReservation(uint64_t _Address, uint64_t _Size) noexcept;
		// Page-aligned, inside one reservation. Decommits at once when the arena keeps no budget.
		void f_Decommit(uint64_t _Address, uint64_t _Size) noexcept;
		// Page range about to be committed: it leaves the pending set (counted as reuse, as are pages given
		// back before).
		void f_Undefer(uint64_t _Address, uint64_t _Size) noexcept;
		// A region that became wholly free. Its pending pages stay while as much was reused since the last one
		// and the arena keeps no more than its budget; else use is falling: unless the arena keeps little
		// pending, the region's pending pages go back, and the arena's beyond twice that reserve.
		void f_RegionIdle(uint64_t _Address, uint64_t _Size) noexcept;
		// A batch of runs fell wholly empty and stays past the runs' bound. The arena's free pages stay while it
		// reused at least as much of late (blocks freed all at once and allocated again); else use is falling,
		// and the arena keeps no more than twice the idle reserve.
		void f_RunsIdle() noexcept
		{
			if (m_PendingBytes + m_KeptBytes > 2 * mc_IdlePendingBytes && m_Reuse < m_PendingBytes + m_KeptBytes)
				f_DecommitPending(2 * mc_IdlePendingBytes);
		}
		// Gives back the pending pages of a range, or of the arena down to _Keep bytes (the oldest first).
		void f_DecommitPendingIn(uint64_t _Address, uint64_t _Size) noexcept;
		// Page-aligned, inside one reservation: gives the range back now in one call, whatever of it holds memory.
		// Its pending pages leave the set with it, with no call of their own.
		void f_DecommitWhole(uint64_t _Address, uint64_t _Size) noexcept;
		// An emptied range that would otherwise go pending: true when it fits in the budget and stays committed,
		// counted as kept.
		[[nodiscard]] bool f_Keep(uint64_t _Size) noexcept;
		// A kept range taken back into use (counted as reuse), or released with its reservation.
		void f_TakeKept(uint64_t _Size) noexcept
		{
			m_Reuse += _Size;
			m_ReuseSinceIdle += _Size;
			m_ReuseSinceSweep += _Size;
			f_DropKept(_Size);
		}
		void f_DropKept(uint64_t _Size) noexcept
		{
			m_KeptBytes -= _Size;
			fp_Publish();
		}
		// A kept range joins the pending set (m_pRuns hands them over when pending pages are given back).
		void f_PendKept(uint64_t _Address, uint64_t _Size) noexcept;
		void f_DecommitPending(uint64_t _Keep = 0) noexcept;
		// The arena's last thread left: everything pending goes back and the budget starts over at its floor.
		void f_Idle() noexcept;
		// A thread of the arena goes idle after a burst (it said so, heap_combined.h): the arena keeps committed
		// no more free pages than an arena whose region fell idle, else a churn of bursts on many threads leaves
		// every arena at its budget for as long as its threads idle.
		void f_ThreadIdle() noexcept;
		// Lock held, on the heap's slow paths: now and then the clock is read and, a period after the last sweep,
		// the heap's arenas are swept.
		void f_Tick() noexcept
		{
			if (++m_nTicks % mc_TicksPerClockRead == 0) [[unlikely]]
				fp_LookAtClock();
		}
		// The arenas of one heap sweep each other: _pNext is the next one in a ring, _pNextSweep the heap's time
		// of the next sweep, a period from now.
		void f_JoinSweeps(CHeapArenaBase *_pNext, std::atomic<int64_t> *_pNextSweep) noexcept;
		// Lock not held: the sweep of f_Tick when it is due, from the first arena of the ring that can be locked
		// at once. For a thread that sweeps a process that allocates nothing.
		void f_SweepIfDue() noexcept;
		// Bytes kept pending at most, now and at the least; 0 = decommit at once.
		void f_SetDecommitBudget(uint64_t _Floor) noexcept { m_DecommitBudget = m_BudgetFloor = _Floor; }
		[[nodiscard]] uint64_t f_DecommitBudget() const noexcept { return m_DecommitBudget; }
		[[nodiscard]] uint64_t f_PendingBytes() const noexcept { return m_PendingBytes; }
		[[nodiscard]] uint64_t f_KeptBytes() const noexcept { return m_KeptBytes; }
		// Threads counted on the arena (the process heap's); the process cap follows the arenas that have any.
		void f_AddThread() noexcept
		{
			if (m_nThreads.fetch_add(1, std::memory_order_relaxed) == 0)
				ms_BusyArenas.fetch_add(1, std::memory_order_relaxed);
		}
		// True when it was the arena's last thread.
		bool f_RemoveThread() noexcept
		{
			if (m_nThreads.fetch_sub(1, std::memory_order_relaxed) != 1)
				return false;
			ms_BusyArenas.fetch_sub(1, std::memory_order_relaxed);
			return true;
		}
		// A forked child: only the forking thread (on _pArena, if any) is left.
		static void fs_ThreadsAfterFork(CHeapArenaBase *_pArena) noexcept
		{
			ms_BusyArenas.store(_pArena ? 1 : 0, std::memory_order_relaxed);
			if (_pArena)
				_pArena->m_nThreads.store(1, std::memory_order_relaxed);
		}
		// Pending bytes every arena together keeps at most: mc_ProcessPendingCap, or mc_BusyArenaPendingCap for
		// each arena with threads when that is more, so that busy threads on arenas of their own do not give
		// back each other's working sets.
		[[nodiscard]] static uint64_t fs_ProcessPendingCap() noexcept
		{
			uint64_t Busy = mc_BusyArenaPendingCap * ms_BusyArenas.load(std::memory_order_relaxed);
			return Busy > mc_ProcessPendingCap ? Busy : mc_ProcessPendingCap;
		}
		// Pending and kept bytes of every arena of every heap, each arena's share to within mc_PublishStep.
		[[nodiscard]] static uint64_t fs_PendingTotal() noexcept { return ms_PendingTotal.load(std::memory_order_relaxed); }

		// Lock held for these. A freed block of mc_CacheFromBlock bytes or more of the medium (_Kind 2) or large
		// (3) core can stay whole and in use for its core, on a list by size, so that a request of about its
		// size takes it back without the page work of a free and an allocation (asking which of its pages are
		// resident, pending them, taking them back). _p is its user address, _Block its block size; false when
		// the arena keeps no budget or the block does not fit in the bounds (the core frees it then).
		[[nodiscard]] bool f_CacheBlock(uint64_t _p, uint64_t _Block, uint64_t _Kind) noexcept
		{
			if (!m_BudgetFloor || _Block < mc_CacheFromBlock || _Block > mc_CacheArenaBytes)
				return false;
			uint32_t const Bin = fsp_CacheBin(_Block);
			// Not exact across arenas: two may pass at once, each within its own bound.
			if (fp_CacheOver(_Block) && !fp_MakeCacheRoom(_Block, _Kind, Bin)) [[unlikely]]
				return false;
			uint64_t &Head = m_CachedBins[_Kind - 2][Bin];
			fs_SetKept(_p, Head, _Block);
			Head = _p;
			m_CachedBytes += _Block;
			ms_CachedTotal.fetch_add(_Block, std::memory_order_relaxed);
			return true;
		}
		// The user address of a kept block of the core of at least _Block bytes and not a quarter more (its
		// block size out), or 0.
		[[nodiscard]] uint64_t f_TakeCached(uint64_t &_Block, uint64_t _Kind) noexcept
		{
			if (!m_CachedBytes || _Block < mc_CacheFromBlock)
				return 0;
			// The first block of the request's bin when it serves it, as when a size is freed and asked again; without
			// a call.
			if (uint32_t const Bin = fsp_CacheBin(_Block); Bin < mc_CacheBins) [[likely]]
			{
				uint64_t &Head = m_CachedBins[_Kind - 2][Bin];
				if (uint64_t const p = Head)
				{
					uint64_t Block;
					uint64_t const Next = fs_ReadKept(p, Block);
					if (Block >= _Block && Block <= _Block + _Block / 4) [[likely]]
					{
						Head = Next;
						m_CachedBytes -= Block;
						ms_CachedTotal.fetch_sub(Block, std::memory_order_relaxed);
						_Block = Block;
						return p;
					}
				}
			}
			return fp_TakeCached(_Block, _Kind);
		}
		// True when the block at user address _p of _Block bytes of the core (_Kind) is one the arena keeps.
		[[nodiscard]] bool f_IsCached(uint64_t _p, uint64_t _Block, uint64_t _Kind) const noexcept;
		// The kept block at user address _p of _Block bytes of the core (_Kind) goes back to its core: a block before
		// it grows into its room. False when the arena does not keep it.
		bool f_GiveBackKept(uint64_t _p, uint64_t _Block, uint64_t _Kind) noexcept;
		// Every kept block goes back to its core (which asks then, once per block, which pages to give back).
		// True when there was any.
		bool f_GiveBackCached() noexcept;
		// The regions are being destroyed with the kept blocks in them.
		void f_DropCached() noexcept;
		[[nodiscard]] uint64_t f_CachedBytes() const noexcept { return m_CachedBytes; }
		[[nodiscard]] static uint64_t fs_CachedTotal() noexcept { return ms_CachedTotal.load(std::memory_order_relaxed); }

		// A word a free of a block of a size the arena may keep leaves at mc_FreedKeyOffset past its user address
		// (past the links a kept or free block holds): met again by a free of that address, it sends it to the
		// kept blocks' list, which tells whether the block is still kept. Every kept block carries it.
		static constexpr uint64_t mc_FreedKey = 0x5f3e9a4c21d7b6e1;
		static constexpr uint64_t mc_FreedKeyOffset = 32;
		static constexpr uint64_t mc_CacheFromBlock = uint64_t(500) << 10; // the medium core's largest blocks and up
		static constexpr uint64_t mc_CacheArenaBytes = uint64_t(512) << 20;
		static constexpr uint64_t mc_CacheProcessBytes = uint64_t(1024) << 20;
		static constexpr uint32_t mc_CacheBins = 4 * (29 - 18 + 1); // four per power of two, 256 KiB to 1 GiB

		CHeapLock m_Lock;
		// Set while a thread holds the lock to give blocks back in bulk (heap_combined.h): a thread that finds the
		// arena held then waits for it rather than moving to another arena.
		std::atomic<bool> m_bReturning{false};
		CHeapTree m_ChunkTree;
		// The chunk last looked up by a block address: frees come in runs from one region. A core clears it
		// when it destroys that chunk.
		CHeapChunk *m_pLastChunk = nullptr;
		CHeapVirtualMemory *m_pVirtualMemory = nullptr;
		std::atomic<uint32_t> m_nThreads{0};
		CHeapRuns *m_pRuns = nullptr; // the runs whose emptied ranges this arena keeps

	private:
		class CRuns;
		// The bits of pages [_First, _Last) of a granule's page masks.
		[[nodiscard]] static uint32_t fsp_PageBits(uint64_t _First, uint64_t _Last) noexcept
		{
			return uint32_t(((uint64_t(1) << _Last) - 1) & ~((uint64_t(1) << _First) - 1));
		}
		// Pages in a granule's mask (16 bits; no popcount instruction is assumed).
		[[nodiscard]] static uint64_t fsp_Pages(uint32_t _Mask) noexcept
		{
			uint64_t n = 0;
			for (; _Mask; _Mask &= _Mask - 1)
				++n;
			return n;
		}
		void fp_Pend(uint64_t _Address, uint64_t _Size) noexcept;
		void fp_Mark(uint64_t _Address, uint64_t _Size) noexcept;
		[[nodiscard]] bool fp_IsOver(uint64_t _Budget) const noexcept
		{
			return m_PendingBytes + m_KeptBytes > _Budget || ms_PendingTotal.load(std::memory_order_relaxed) > fs_ProcessPendingCap();
		}
		// The process total follows the pending and kept bytes in steps of mc_PublishStep (and to 0), so that
		// arenas pending and taking back pages at once do not all write one cache line.
		void fp_Publish() noexcept
		{
			uint64_t const Held = m_PendingBytes + m_KeptBytes;
			if (Held < m_HeldLow)
				m_HeldLow = Held;
			uint64_t const Delta = Held - m_Published; // modulo 2^64: a drop wraps
			if (Delta + mc_PublishStep <= 2 * mc_PublishStep && Held) [[likely]]
				return;
			ms_PendingTotal.fetch_add(Delta, std::memory_order_relaxed);
			m_Published = Held;
		}
		// Over budget: the budget follows the reuse since the last look, then the oldest pages go back.
		void fp_OverBudget() noexcept;
		void fp_LookAtClock() noexcept;
		// Every arena of the ring that can be locked at once (this one is held) gives back what it did not reuse.
		void fp_Sweep() noexcept;
		void fp_Decay() noexcept;
		[[nodiscard]] uint64_t fp_PendingIn(uint64_t _Address, uint64_t _Size) const noexcept;
		// Drops the list's entries that hold no pending page of this arena any more.
		void fp_CompactList() noexcept;
		[[nodiscard]] CHeapMapEntry *fp_OwnEntry(uint64_t _Granule) const noexcept;
		[[nodiscard]] uint64_t fp_TakeCached(uint64_t &_Block, uint64_t _Kind) noexcept;
		// A block of _Block bytes more would take the kept bytes past the arena's or the process's bound.
		[[nodiscard]] bool fp_CacheOver(uint64_t _Block) const noexcept
		{
			return _Block > mc_CacheArenaBytes - m_CachedBytes || ms_CachedTotal.load(std::memory_order_relaxed) + _Block > mc_CacheProcessBytes;
		}
		// f_CacheBlock over the bounds: kept blocks go back to their cores; true when the block fits then.
		[[nodiscard, gnu::noinline]] bool fp_MakeCacheRoom(uint64_t _Block, uint64_t _Kind, uint32_t _Bin) noexcept;
		void fp_GiveBackBin(uint64_t _Kind, uint32_t _Bin) noexcept;
		// A kept block's link to the next one of its bin and its size lie in the block, where a write after its free
		// may put anything: a third word ties them to the block's address, and a link is followed, a size counted or
		// a block handed out only when the three agree; else the heap stops, naming the block.
		static constexpr uint64_t mc_KeptCheckOffset = 16;
		static constexpr uint64_t mc_KeptKey = 0x2c9b5e17d3a4f681;
		[[nodiscard]] static uint64_t fs_KeptCheck(uint64_t _p, uint64_t _Next, uint64_t _Block) noexcept
		{
			return _Next ^ (_Block * 0x9e3779b97f4a7c15) ^ _p ^ mc_KeptKey;
		}
		static void fs_SetKept(uint64_t _p, uint64_t _Next, uint64_t _Block) noexcept
		{
			fg_StoreWord(_p, _Next);
			fg_StoreWord(_p + 8, _Block);
			fg_StoreWord(_p + mc_KeptCheckOffset, fs_KeptCheck(_p, _Next, _Block));
		}
		static void fs_CheckKept(uint64_t _p, uint64_t _Next, uint64_t _Block, uint64_t _Check) noexcept
		{
			if (_Check != fs_KeptCheck(_p, _Next, _Block)) [[unlikely]]
				fg_HeapFault(EHeapFault_WrittenAfterFree, _p, 0);
		}
		// The link of the kept block at _p, and its size in _Block, checked.
		[[nodiscard]] static uint64_t fs_ReadKept(uint64_t _p, uint64_t &_Block) noexcept
		{
			uint64_t const Next = fg_LoadWord(_p);
			_Block = fg_LoadWord(_p + 8);
			fs_CheckKept(_p, Next, _Block, fg_LoadWord(_p + mc_KeptCheckOffset));
			return Next;
		}
		// A kept block of _Block bytes, already off its bin's list, goes to its core.
		void fp_GiveBackBlock(uint64_t _p, uint64_t _Block) noexcept;
		[[nodiscard]] static constexpr uint32_t fsp_CacheBin(uint64_t _Block) noexcept
		{
			uint32_t const Log = 63 - uint32_t(__builtin_clzll(_Block));
			return 4 * (Log - 18) + uint32_t(_Block >> (Log - 2) & 3);
		}

		uint64_t m_DecommitBudget = 0;
		uint64_t m_BudgetFloor = 0;
		uint64_t m_Reuse = 0; // bytes reused, halved at each look at the budget
		uint64_t m_ReuseSinceIdle = 0; // bytes reused since a region last fell wholly free
		uint64_t m_ReuseSinceSweep = 0;
		uint64_t m_HeldLow = 0; // the least m_PendingBytes + m_KeptBytes since the last sweep
		uint64_t m_GivenBytes = 0; // pages marked given back in the map
		uint64_t m_PendingBytes = 0;
		uint64_t m_KeptBytes = 0;
		uint64_t m_Published = 0; // m_PendingBytes + m_KeptBytes as last added to ms_PendingTotal
		uint32_t m_nListed = 0;
		uint32_t m_nTicks = 0;
		CHeapArenaBase *m_pNextArena = nullptr;
		std::atomic<int64_t> *m_pNextSweep = nullptr;
		// Granule addresses with pending pages. Some may have none left, and a granule released and mapped
		// again may be listed twice: pages are counted as they are given back, never per entry.
		uint64_t m_Listed[mc_MaxListed] = {};
		// Kept blocks by core (medium, large) and size: user addresses linked through their first word; the
		// second holds the block size, the third their check (fs_KeptCheck).
		uint64_t m_CachedBins[2][mc_CacheBins] = {};
		uint64_t m_CachedBytes = 0;

		static constinit std::atomic<uint64_t> ms_PendingTotal;
		static constinit std::atomic<uint32_t> ms_BusyArenas;
		static constinit std::atomic<uint64_t> ms_CachedTotal;
	};
}

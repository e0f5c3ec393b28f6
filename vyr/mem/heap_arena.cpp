#include "vyr/mem/heap_arena.h"

#include "platform/clock.h"
#include "platform/virtual_memory.h"
#include "vyr/mem/heap_core.h"
#include "vyr/mem/heap_run.h"
#include "vyr/mem/virtual_memory.h"

#include <algorithm>

namespace NVyr::NMem
{
	namespace NHeapMap
	{
		constinit std::atomic<CHeapMapEntry *> g_Leaves[mc_Leaves] = {};

		bool fg_Prepare(uint64_t _Address, uint64_t _Size) noexcept
		{
			for (uint64_t Leaf = _Address >> mc_LeafShift, Last = (_Address + _Size - 1) >> mc_LeafShift; Leaf <= Last; ++Leaf)
			{
				if (Leaf >= mc_Leaves)
					return false;
				if (g_Leaves[Leaf].load(std::memory_order_acquire))
					continue;
				size_t Size = mc_LeafEntries * sizeof(CHeapMapEntry);
				CHeapVirtualFailure &Failure = fg_HeapVirtualFailure();
				auto *pNew = static_cast<CHeapMapEntry *>(
					fg_TryAllocVirtualMemory(Size, 0, mc_MemReserve | mc_MemCommit, -1, 0, Failure.m_Error, Failure.m_pCall));
				if (!pNew)
					return false;
				CHeapMapEntry *pExpected = nullptr;
				if (!g_Leaves[Leaf].compare_exchange_strong(pExpected, pNew, std::memory_order_acq_rel))
					(void)NPlatform::fg_VirtualRelease(pNew, Size); // another arena made it first
			}
			return true;
		}
	}

	constinit std::atomic<uint64_t> CHeapArenaBase::ms_PendingTotal{0};
	constinit std::atomic<uint32_t> CHeapArenaBase::ms_BusyArenas{0};
	constinit std::atomic<uint64_t> CHeapArenaBase::ms_CachedTotal{0};

	bool CHeapArenaBase::fp_MakeCacheRoom(uint64_t _Block, uint64_t _Kind, uint32_t _Bin) noexcept
	{
		static_assert(fsp_CacheBin(mc_CacheArenaBytes) < mc_CacheBins); // the largest block kept has a bin
		// Room is made from the sizes least like this one, which a workload of this size does not take: the
		// farthest bins first, the other core's bin of this size last; of this bin only smaller blocks (below).
		for (uint32_t Distance = mc_CacheBins; Distance-- > 0 && fp_CacheOver(_Block);)
		{
			for (uint64_t Kind : {uint64_t(2), uint64_t(3)})
			{
				if (Distance == 0 && Kind == _Kind)
					continue;
				if (_Bin + Distance < mc_CacheBins)
					fp_GiveBackBin(Kind, _Bin + Distance);
				if (Distance && Distance <= _Bin)
					fp_GiveBackBin(Kind, _Bin - Distance);
			}
		}
		return !fp_CacheOver(_Block);
	}

	bool CHeapArenaBase::f_IsCached(uint64_t _p, uint64_t _Block, uint64_t _Kind) const noexcept
	{
		if (_Block < mc_CacheFromBlock || _Block > mc_CacheArenaBytes)
			return false;
		for (uint64_t p = m_CachedBins[_Kind - 2][fsp_CacheBin(_Block)], Block; p; p = fs_ReadKept(p, Block))
		{
			if (p == _p)
				return true;
		}
		return false;
	}

	bool CHeapArenaBase::f_GiveBackKept(uint64_t _p, uint64_t _Block, uint64_t _Kind) noexcept
	{
		if (_Block < mc_CacheFromBlock || _Block > mc_CacheArenaBytes)
			return false;
		uint64_t &Head = m_CachedBins[_Kind - 2][fsp_CacheBin(_Block)];
		for (uint64_t p = Head, Before = 0, BeforeBlock = 0; p;)
		{
			uint64_t Block;
			uint64_t const Next = fs_ReadKept(p, Block);
			if (p == _p)
			{
				if (Before)
					fs_SetKept(Before, Next, BeforeBlock);
				else
					Head = Next;
				fp_GiveBackBlock(p, Block);
				return true;
			}
			Before = p;
			BeforeBlock = Block;
			p = Next;
		}
		return false;
	}

	uint64_t CHeapArenaBase::fp_TakeCached(uint64_t &_Block, uint64_t _Kind) noexcept
	{
		if (_Block < mc_CacheFromBlock)
			return 0;
		uint64_t const Most = _Block + _Block / 4;
		// The request's own bin, then the next two (a quarter more reaches that far); a few looks at each.
		uint32_t const First = fsp_CacheBin(_Block);
		for (uint32_t Bin = First, End = std::min(Bin + 3, mc_CacheBins); Bin < End; ++Bin)
		{
			uint64_t &Head = m_CachedBins[_Kind - 2][Bin];
			uint64_t Before = 0, BeforeBlock = 0; // the block whose link leads to p, 0: the bin's head
			auto fUnlink = [&](uint64_t _Next) {
				if (Before)
					fs_SetKept(Before, _Next, BeforeBlock);
				else
					Head = _Next;
			};
			uint64_t p = Head;
			for (uint32_t nLooks = 0; p && nLooks < 8; ++nLooks)
			{
				uint64_t const Next = fg_LoadWord(p), Block = fg_LoadWord(p + 8), Check = fg_LoadWord(p + mc_KeptCheckOffset);
				// A block of the request's bin too small for it goes to its core, which can then serve the request
				// from its room: a workload that moved up by a few bytes would otherwise find the bin full of blocks
				// it never takes, and the arena at its bounds, until the next sweep. Its header is checked there
				// before its link is: a write past the block before it reaches both.
				if (Block < _Block && Bin == First)
				{
					fUnlink(Next);
					fp_GiveBackBlock(p, Block);
					fs_CheckKept(p, Next, Block, Check);
					p = Next;
					continue;
				}
				fs_CheckKept(p, Next, Block, Check);
				if (Block >= _Block && Block <= Most)
				{
					fUnlink(Next);
					m_CachedBytes -= Block;
					ms_CachedTotal.fetch_sub(Block, std::memory_order_relaxed);
					_Block = Block;
					return p;
				}
				Before = p;
				BeforeBlock = Block;
				p = Next;
			}
		}
		return 0;
	}

	void CHeapArenaBase::fp_GiveBackBin(uint64_t _Kind, uint32_t _Bin) noexcept
	{
		uint64_t &Head = m_CachedBins[_Kind - 2][_Bin];
		while (uint64_t const p = Head)
		{
			// Its header is checked as it goes to its core, before its link is: a write past the block before it
			// reaches both.
			uint64_t const Next = fg_LoadWord(p), Block = fg_LoadWord(p + 8), Check = fg_LoadWord(p + mc_KeptCheckOffset);
			Head = Next;
			fp_GiveBackBlock(p, Block);
			fs_CheckKept(p, Next, Block, Check);
		}
	}

	void CHeapArenaBase::fp_GiveBackBlock(uint64_t _p, uint64_t _Block) noexcept
	{
		CHeapChunk *pChunk = m_pLastChunk;
		if (!pChunk || !pChunk->f_Contains(_p))
			pChunk = m_pLastChunk = fg_FindChunk(m_ChunkTree, _p);
		if (!pChunk || !pChunk->f_Contains(_p)) [[unlikely]]
			fg_HeapFault(EHeapFault_WrittenAfterFree, _p, 0);
		pChunk->f_Free(reinterpret_cast<void *>(_p));
		m_CachedBytes -= _Block;
		ms_CachedTotal.fetch_sub(_Block, std::memory_order_relaxed);
	}

	bool CHeapArenaBase::f_GiveBackCached() noexcept
	{
		if (!m_CachedBytes)
			return false;
		for (uint64_t Kind : {uint64_t(2), uint64_t(3)})
		{
			for (uint32_t Bin = 0; Bin < mc_CacheBins; ++Bin)
				fp_GiveBackBin(Kind, Bin);
		}
		return true;
	}

	void CHeapArenaBase::f_DropCached() noexcept
	{
		for (auto &Bins : m_CachedBins)
			std::fill(std::begin(Bins), std::end(Bins), 0);
		ms_CachedTotal.fetch_sub(m_CachedBytes, std::memory_order_relaxed);
		m_CachedBytes = 0;
	}

	void CHeapArenaBase::f_MapReservation(uint64_t _Address, uint64_t _Size, uint64_t _Kind, bool _bStart) noexcept
	{
		uint64_t Owner = reinterpret_cast<uint64_t>(this) | _Kind;
		for (uint64_t a = _Address; a < _Address + _Size; a += mc_HeapGranularity)
		{
			CHeapMapEntry &Entry = NHeapMap::fg_Get(a);
			Entry.m_Pending = 0;
			Entry.m_Given = 0;
			Entry.m_bListed = 0;
			Entry.m_Owner.store(a == _Address && _bStart ? Owner | CHeapMapEntry::mc_ReservationStart : Owner, std::memory_order_release);
		}
	}

	void CHeapArenaBase::f_UnmapReservation(uint64_t _Address, uint64_t _Size) noexcept
	{
		for (uint64_t a = _Address; a < _Address + _Size; a += mc_HeapGranularity)
		{
			CHeapMapEntry *pEntry = NHeapMap::fg_Find(a);
			if (!pEntry)
				continue;
			uint64_t Pending = fsp_Pages(pEntry->m_Pending) * mc_HeapPageSize;
			m_PendingBytes -= Pending;
			m_GivenBytes -= fsp_Pages(pEntry->m_Given) * mc_HeapPageSize;
			pEntry->m_Pending = 0;
			pEntry->m_Given = 0;
			pEntry->m_bListed = 0;
			pEntry->m_Owner.store(0, std::memory_order_release);
		}
		fp_Publish();
		// The range's granules leave the pending list too: mapped again by this arena, a stale entry would be
		// listed twice and its pages counted off twice.
		uint32_t n = 0;
		for (uint32_t i = 0; i < m_nListed; ++i)
		{
			if (m_Listed[i] - _Address >= _Size)
				m_Listed[n++] = m_Listed[i];
		}
		m_nListed = n;
	}

	// Collects page runs in address order and decommits each merged run in one call; runs never merge across
	// a reservation's start, as each call must stay inside one reservation.
	class CHeapArenaBase::CRuns
	{
	public:
		CRuns(CHeapVirtualMemory *_pVirtualMemory, uint64_t &_GivenBytes) noexcept
			: m_pVirtualMemory(_pVirtualMemory)
			, m_GivenBytes(_GivenBytes)
		{
		}
		~CRuns() { fp_Flush(); }

		// Returns the bytes given back.
		uint64_t f_Add(uint64_t _Granule, CHeapMapEntry &_Entry) noexcept
		{
			uint32_t Mask = _Entry.m_Pending;
			uint64_t const Bytes = fsp_Pages(Mask) * mc_HeapPageSize;
			bool bStart = _Entry.m_Owner.load(std::memory_order_relaxed) & CHeapMapEntry::mc_ReservationStart;
			while (Mask)
			{
				uint32_t First = uint32_t(__builtin_ctz(Mask));
				uint32_t End = First + uint32_t(__builtin_ctz(~(Mask >> First)));
				Mask &= End >= 32 ? 0 : ~((uint32_t(1) << End) - 1);
				uint64_t From = _Granule + First * mc_HeapPageSize, To = _Granule + End * mc_HeapPageSize;
				if (From != m_End || (First == 0 && bStart))
				{
					fp_Flush();
					m_Start = From;
				}
				m_End = To;
			}
			m_GivenBytes += fsp_Pages(_Entry.m_Pending & ~uint32_t(_Entry.m_Given)) * mc_HeapPageSize;
			_Entry.m_Given = uint16_t(_Entry.m_Given | _Entry.m_Pending);
			_Entry.m_Pending = 0;
			return Bytes;
		}

	private:
		void fp_Flush() noexcept
		{
			if (m_End > m_Start)
				(void)m_pVirtualMemory->f_Decommit(m_Start, m_End - m_Start);
			m_Start = m_End = 0;
		}

		CHeapVirtualMemory *m_pVirtualMemory;
		uint64_t &m_GivenBytes;
		uint64_t m_Start = 0;
		uint64_t m_End = 0;
	};

	void CHeapArenaBase::fp_Pend(uint64_t _Address, uint64_t _Size) noexcept
	{
		fp_Mark(_Address, _Size);
		if (fp_IsOver(m_DecommitBudget))
			fp_OverBudget();
	}

	void CHeapArenaBase::fp_Mark(uint64_t _Address, uint64_t _Size) noexcept
	{
		for (uint64_t a = _Address, End = _Address + _Size; a < End;)
		{
			uint64_t Granule = fg_RoundDown(a, mc_HeapGranularity);
			uint64_t To = std::min(End, Granule + mc_HeapGranularity);
			uint32_t First = uint32_t((a - Granule) / mc_HeapPageSize), Last = uint32_t((To - Granule) / mc_HeapPageSize);
			uint32_t Bits = fsp_PageBits(First, Last);
			CHeapMapEntry &Entry = NHeapMap::fg_Get(Granule);
			if (!Entry.m_bListed)
			{
				// The granules marked so far are counted already, so that a give-back here can reach them.
				if (m_nListed == mc_MaxListed)
					fp_CompactList();
				if (m_nListed == mc_MaxListed)
					f_DecommitPending(m_PendingBytes / 2);
				if (m_nListed == mc_MaxListed) [[unlikely]]
				{
					// Nothing could leave the list: these pages go back now instead of pending.
					(void)m_pVirtualMemory->f_Decommit(a, To - a);
					a = To;
					continue;
				}
				m_Listed[m_nListed++] = Granule;
				Entry.m_bListed = 1;
			}
			uint64_t Added = fsp_Pages(Bits & ~uint32_t(Entry.m_Pending)) * mc_HeapPageSize;
			Entry.m_Pending = uint16_t(Entry.m_Pending | Bits);
			if (uint32_t Given = Bits & Entry.m_Given) [[unlikely]] // committed again without a look here
			{
				m_GivenBytes -= fsp_Pages(Given) * mc_HeapPageSize;
				Entry.m_Given = uint16_t(Entry.m_Given & ~Given);
			}
			m_PendingBytes += Added;
			a = To;
		}
		fp_Publish();
	}

	bool CHeapArenaBase::f_Keep(uint64_t _Size) noexcept
	{
		if (_Size > m_DecommitBudget || fp_IsOver(m_DecommitBudget - _Size))
			return false;
		m_KeptBytes += _Size;
		fp_Publish();
		return true;
	}

	void CHeapArenaBase::f_PendKept(uint64_t _Address, uint64_t _Size) noexcept
	{
		fp_Mark(_Address, _Size);
		f_DropKept(_Size);
	}

	void CHeapArenaBase::fp_OverBudget() noexcept
	{
		if (m_Reuse >= m_DecommitBudget / 2)
			m_DecommitBudget = std::min(2 * m_DecommitBudget, mc_BudgetGrowth * m_BudgetFloor);
		else
			m_DecommitBudget = std::max(m_DecommitBudget / 2, m_BudgetFloor);
		m_Reuse /= 2; // recent reuse counts most
		if (fp_IsOver(m_DecommitBudget))
			f_DecommitPending(m_PendingBytes / 2);
	}

	void CHeapArenaBase::f_Idle() noexcept
	{
		f_GiveBackCached();
		if (m_pRuns)
			m_pRuns->f_Idle(*this);
		f_DecommitPending();
		m_DecommitBudget = m_BudgetFloor;
		m_Reuse = m_ReuseSinceIdle = 0;
	}

	void CHeapArenaBase::f_ThreadIdle() noexcept
	{
		f_GiveBackCached();
		if (m_pRuns)
			m_pRuns->f_Idle(*this);
		if (m_PendingBytes + m_KeptBytes > 2 * mc_IdlePendingBytes)
			f_DecommitPending(mc_IdlePendingBytes);
	}

	void CHeapArenaBase::f_JoinSweeps(CHeapArenaBase *_pNext, std::atomic<int64_t> *_pNextSweep) noexcept
	{
		m_pNextArena = _pNext;
		m_pNextSweep = _pNextSweep;
		_pNextSweep->store(NPlatform::fg_ReadMonotonicCounter() + mc_SweepPeriod, std::memory_order_relaxed);
	}

	void CHeapArenaBase::fp_LookAtClock() noexcept
	{
		if (!m_pNextSweep)
			return;
		int64_t const Now = NPlatform::fg_ReadMonotonicCounter();
		int64_t Next = m_pNextSweep->load(std::memory_order_relaxed);
		// One arena takes each sweep; the others go on.
		if (Now >= Next && m_pNextSweep->compare_exchange_strong(Next, Now + mc_SweepPeriod, std::memory_order_relaxed))
			fp_Sweep();
	}

	void CHeapArenaBase::f_SweepIfDue() noexcept
	{
		CHeapArenaBase *pArena = this;
		do
		{
			if (pArena->m_Lock.f_TryLock())
			{
				pArena->fp_LookAtClock();
				pArena->m_Lock.f_Unlock();
				return;
			}
			pArena = pArena->m_pNextArena;
		} while (pArena && pArena != this);
	}

	void CHeapArenaBase::fp_Sweep() noexcept
	{
		fp_Decay();
		// A held arena is in use; the next sweep finds it.
		for (CHeapArenaBase *pArena = m_pNextArena; pArena && pArena != this; pArena = pArena->m_pNextArena)
		{
			if (!pArena->m_Lock.f_TryLock())
				continue;
			pArena->fp_Decay();
			pArena->m_Lock.f_Unlock();
		}
	}

	void CHeapArenaBase::fp_Decay() noexcept
	{
		// Kept blocks go back a period at most after their free: after a burst, nothing of it stays.
		f_GiveBackCached();
		if (m_pRuns)
			m_pRuns->f_Decay();
		if (m_ReuseSinceSweep < m_DecommitBudget / 2)
		{
			m_DecommitBudget = std::max(m_DecommitBudget / 2, m_BudgetFloor);
			m_Reuse /= 2;
		}
		m_ReuseSinceSweep = 0;
		// As many bytes as stayed held all through the period were never needed in it: that many go back,
		// the oldest first.
		uint64_t const Held = m_PendingBytes + m_KeptBytes;
		if (m_HeldLow)
			f_DecommitPending(Held - std::min(m_HeldLow, Held));
		m_HeldLow = m_PendingBytes + m_KeptBytes;
	}

	uint64_t CHeapArenaBase::fp_PendingIn(uint64_t _Address, uint64_t _Size) const noexcept
	{
		uint64_t Pending = 0;
		for (uint64_t Granule = fg_RoundDown(_Address, mc_HeapGranularity); Granule < _Address + _Size; Granule += mc_HeapGranularity)
			Pending += fsp_Pages(NHeapMap::fg_Get(Granule).m_Pending) * mc_HeapPageSize;
		return Pending;
	}

	void CHeapArenaBase::f_RegionIdle(uint64_t _Address, uint64_t _Size) noexcept
	{
		// Kept run pages count as pending here: both go back as use falls.
		if (m_PendingBytes + m_KeptBytes <= mc_IdlePendingBytes)
			return;
		uint64_t Reused = m_ReuseSinceIdle;
		m_ReuseSinceIdle = 0;
		if (Reused >= fp_PendingIn(_Address, _Size) && m_PendingBytes + m_KeptBytes <= m_DecommitBudget)
			return;
		m_Reuse = 0;
		m_DecommitBudget = m_BudgetFloor;
		f_DecommitPendingIn(_Address, _Size);
		if (m_PendingBytes + m_KeptBytes > 2 * mc_IdlePendingBytes)
			f_DecommitPending(2 * mc_IdlePendingBytes);
	}

	void CHeapArenaBase::f_Decommit(uint64_t _Address, uint64_t _Size) noexcept
	{
		if (!m_DecommitBudget)
			(void)m_pVirtualMemory->f_Decommit(_Address, _Size);
		else if (_Size > m_DecommitBudget)
			f_DecommitWhole(_Address, _Size); // more than the budget would go back at once anyway
		else
			fp_Pend(_Address, _Size);
	}

	void CHeapArenaBase::f_Undefer(uint64_t _Address, uint64_t _Size) noexcept
	{
		if (!m_PendingBytes && !m_GivenBytes)
			return;
		uint64_t Removed = 0, Refaulted = 0;
		for (uint64_t a = fg_RoundDown(_Address, mc_HeapPageSize), End = _Address + _Size; a < End;)
		{
			uint64_t Granule = fg_RoundDown(a, mc_HeapGranularity);
			uint64_t To = std::min(End, Granule + mc_HeapGranularity);
			CHeapMapEntry &Entry = NHeapMap::fg_Get(Granule);
			uint32_t First = uint32_t((a - Granule) / mc_HeapPageSize);
			uint32_t Last = uint32_t((fg_RoundUp(To, mc_HeapPageSize) - Granule) / mc_HeapPageSize);
			uint32_t Range = fsp_PageBits(First, Last);
			if (uint32_t Overlap = Range & Entry.m_Pending) [[unlikely]]
			{
				Removed += fsp_Pages(Overlap) * mc_HeapPageSize;
				Entry.m_Pending = uint16_t(Entry.m_Pending & ~Overlap);
			}
			if (uint32_t Overlap = Range & Entry.m_Given) [[unlikely]]
			{
				Refaulted += fsp_Pages(Overlap) * mc_HeapPageSize;
				Entry.m_Given = uint16_t(Entry.m_Given & ~Overlap);
			}
			a = To;
		}
		if (Removed)
		{
			m_PendingBytes -= Removed;
			fp_Publish();
		}
		m_GivenBytes -= Refaulted;
		m_Reuse += Removed + Refaulted;
		m_ReuseSinceIdle += Removed + Refaulted;
		m_ReuseSinceSweep += Removed + Refaulted;
	}

	void CHeapArenaBase::f_DecommitPendingIn(uint64_t _Address, uint64_t _Size) noexcept
	{
		if (!m_PendingBytes)
			return;
		uint64_t Removed = 0;
		{
			CRuns Runs(m_pVirtualMemory, m_GivenBytes);
			for (uint64_t Granule = fg_RoundDown(_Address, mc_HeapGranularity); Granule < _Address + _Size; Granule += mc_HeapGranularity)
				Removed += Runs.f_Add(Granule, NHeapMap::fg_Get(Granule));
		}
		m_PendingBytes -= Removed;
		fp_Publish();
	}

	void CHeapArenaBase::f_DecommitWhole(uint64_t _Address, uint64_t _Size) noexcept
	{
		if (m_PendingBytes)
		{
			// The range's pending pages are marked given back, as the call below takes them; the pages of a granule
			// outside the range stay pending. Through the pending list when the range has more granules than it.
			uint64_t const First = fg_RoundDown(_Address, mc_HeapGranularity), End = _Address + _Size;
			uint64_t Removed = 0;
			auto fDrop = [&](uint64_t _Granule, CHeapMapEntry &_Entry) {
				uint64_t const From = std::max(_Address, _Granule), To = std::min(End, _Granule + mc_HeapGranularity);
				uint32_t const Range = fsp_PageBits((From - _Granule) / mc_HeapPageSize, (To - _Granule) / mc_HeapPageSize);
				uint32_t const Dropped = Range & _Entry.m_Pending;
				if (!Dropped)
					return;
				Removed += fsp_Pages(Dropped) * mc_HeapPageSize;
				m_GivenBytes += fsp_Pages(Dropped & ~uint32_t(_Entry.m_Given)) * mc_HeapPageSize;
				_Entry.m_Given = uint16_t(_Entry.m_Given | Dropped);
				_Entry.m_Pending = uint16_t(_Entry.m_Pending & ~Dropped);
			};
			if ((End - First) / mc_HeapGranularity <= m_nListed)
			{
				for (uint64_t Granule = First; Granule < End; Granule += mc_HeapGranularity)
					fDrop(Granule, NHeapMap::fg_Get(Granule));
			}
			else
			{
				for (uint32_t i = 0; i < m_nListed; ++i)
				{
					if (m_Listed[i] - First < End - First)
					{
						if (CHeapMapEntry *pEntry = fp_OwnEntry(m_Listed[i]))
							fDrop(m_Listed[i], *pEntry);
					}
				}
			}
			m_PendingBytes -= Removed;
			fp_Publish();
		}
		(void)m_pVirtualMemory->f_Decommit(_Address, _Size);
	}

	void CHeapArenaBase::f_DecommitPending(uint64_t _Keep) noexcept
	{
		if (m_KeptBytes && m_pRuns && m_PendingBytes + m_KeptBytes > _Keep)
			m_pRuns->f_PendKept(*this);
		// The granules listed first were pended longest ago: they go first, down to _Keep bytes.
		// A granule listed twice counts twice here, which only ends the walk early.
		uint64_t Expected = 0;
		uint32_t n = 0;
		for (; n < m_nListed && m_PendingBytes - std::min(Expected, m_PendingBytes) > _Keep; ++n)
		{
			if (CHeapMapEntry *pEntry = fp_OwnEntry(m_Listed[n]))
				Expected += fsp_Pages(pEntry->m_Pending) * mc_HeapPageSize;
		}
		std::sort(m_Listed, m_Listed + n);
		uint64_t Removed = 0;
		{
			CRuns Runs(m_pVirtualMemory, m_GivenBytes);
			for (uint32_t i = 0; i < n; ++i)
			{
				CHeapMapEntry *pEntry = fp_OwnEntry(m_Listed[i]);
				if (!pEntry)
					continue; // released, perhaps another arena's by now
				pEntry->m_bListed = 0;
				Removed += Runs.f_Add(m_Listed[i], *pEntry);
			}
		}
		std::copy(m_Listed + n, m_Listed + m_nListed, m_Listed);
		m_nListed -= n;
		m_PendingBytes -= Removed;
		fp_Publish();
	}

	CHeapMapEntry *CHeapArenaBase::fp_OwnEntry(uint64_t _Granule) const noexcept
	{
		CHeapMapEntry *pEntry = NHeapMap::fg_Find(_Granule);
		return pEntry && (pEntry->m_Owner.load(std::memory_order_relaxed) & ~uint64_t(7)) == reinterpret_cast<uint64_t>(this) ? pEntry : nullptr;
	}

	void CHeapArenaBase::fp_CompactList() noexcept
	{
		uint32_t Kept = 0;
		for (uint32_t i = 0; i < m_nListed; ++i)
		{
			CHeapMapEntry *pEntry = fp_OwnEntry(m_Listed[i]);
			if (pEntry && pEntry->m_Pending)
				m_Listed[Kept++] = m_Listed[i];
			else if (pEntry)
				pEntry->m_bListed = 0; // a copy further on, if any, is dropped as well
		}
		m_nListed = Kept;
	}
}

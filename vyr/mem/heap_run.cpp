#include "vyr/mem/heap_run.h"

#include "vyr/mem/heap_fault.h"

namespace NVyr::NMem
{
	void CHeapRuns::fs_BadFree(uint64_t _p, uint64_t _Block) noexcept
	{
		uint64_t const h = _p - fs_HeaderSize(_Block);
		uint32_t const Word = _Block <= mc_SmallMaxBlock ? TCBlockFormat<uint16_t>::fs_Word(h) : TCBlockFormat<uint32_t>::fs_Word(h);
		if (!(_p & 15) && Word == (fs_UsedWord(_Block) | fs_FreeMark(_Block)))
			fg_HeapFault(EHeapFault_FreedTwice, _p, _Block);
		// On the run's grid of blocks handed out at some time, the header was written over; else the address is
		// no block's. A run emptied since may be decommitted: its record then reads as zeros.
		CHeapRun const *pRun = fs_RunOf(_p, NHeapMap::fg_Get(_p));
		if (_p & 15 || pRun->m_Block != _Block)
			fg_HeapFault(EHeapFault_NotABlock, _p, _Block);
		uint64_t const First = fs_FirstHeader(pRun);
		if (h < First || h >= pRun->m_Bump || (h - First) % _Block)
			fg_HeapFault(EHeapFault_NotABlock, _p, _Block);
		fg_HeapFault(EHeapFault_DamagedHeader, _p, _Block);
	}

	uint64_t CHeapRuns::fp_Place(CHeapArenaBase &_Arena, uint64_t _Block, uint32_t _nGranules, uint32_t &_Batch, bool &_bIntact) noexcept
	{
		_bIntact = false;
		uint64_t const Size = _nGranules * mc_Granule;
		// The empty run of this granule count emptied last; a kept one of this block size first, among the last
		// few: its pages are the ones carving the size touches again.
		uint32_t iFound = m_nEmpty;
		for (uint32_t i = m_nEmpty, nLooked = 0; i-- > 0 && nLooked < mc_SameSizeLook;)
		{
			uint64_t const Entry = m_Empty[i];
			if (fs_EmptyGranules(Entry) != _nGranules)
				continue;
			++nLooked;
			if (iFound == m_nEmpty)
				iFound = i;
			uint64_t const Base = fs_EmptyBase(Entry);
			if ((Entry & mc_EmptyKept) && reinterpret_cast<CHeapRun const *>(Base + fs_RecordOffset(Base))->m_Block == _Block)
			{
				iFound = i;
				_bIntact = true;
				break;
			}
		}
		if (iFound < m_nEmpty)
		{
			uint32_t const i = iFound;
			uint64_t const Entry = m_Empty[i];
			uint64_t const Base = fs_EmptyBase(Entry);
			if (Entry & mc_EmptyKept)
				_Arena.f_TakeKept(Size); // never left use
			else
			{
				// Every page leaves the pending set before a byte of it is handed out; decommitted ones read as
				// zero, and the run is carved anew.
				_Arena.f_Undefer(Base, Size);
				if (!_Arena.m_pVirtualMemory->f_Commit(Base, Size))
					return 0;
			}
			m_Empty[i] = m_Empty[--m_nEmpty];
			_Batch = fs_EmptyBatch(Entry);
			return Base;
		}
		if (m_CutBatch == mc_MaxBatches || m_Batches[m_CutBatch].m_Carved + _nGranules > mc_BatchGranules)
		{
			uint32_t Slot = 0;
			while (Slot < mc_MaxBatches && m_Batches[Slot].m_Base)
				++Slot;
			if (Slot == mc_MaxBatches)
				return 0;
			uint64_t Reserved = mc_BatchGranules * mc_Granule;
			uint64_t Base = reinterpret_cast<uint64_t>(_Arena.m_pVirtualMemory->f_Reserve(Reserved, 0, true));
			if (!Base)
				return 0;
			if (!NHeapMap::fg_Prepare(Base, Reserved))
			{
				(void)_Arena.m_pVirtualMemory->f_Release(Base, Reserved);
				return 0;
			}
			if (Reserved != mc_BatchGranules * mc_Granule) [[unlikely]]
			{
				(void)_Arena.m_pVirtualMemory->f_Release(Base, Reserved);
				return 0;
			}
			_Arena.f_MapReservation(Base, Reserved, 1);
			m_Batches[Slot] = {Base, 0, 0};
			m_CutBatch = Slot;
		}
		CBatch &Batch = m_Batches[m_CutBatch];
		uint64_t Base = Batch.m_Base + Batch.m_Carved * mc_Granule;
		Batch.m_Carved += _nGranules;
		for (uint32_t i = 0; i < _nGranules; ++i)
			NHeapMap::fg_Get(Base + i * mc_Granule).m_RunGranule.store(uint8_t(i + 1), std::memory_order_relaxed);
		_Batch = m_CutBatch;
		return Base;
	}

	CHeapRun *CHeapRuns::fp_NewRun(CHeapArenaBase &_Arena, uint64_t _Block) noexcept
	{
		uint32_t const nGranules = fs_Granules(_Block);
		uint32_t Batch = 0;
		bool bIntact;
		uint64_t const Base = fp_Place(_Arena, _Block, nGranules, Batch, bIntact);
		if (!Base)
			return nullptr;
		auto *pRun = reinterpret_cast<CHeapRun *>(Base + fs_RecordOffset(Base));
		// The run as it emptied: its map entries, its carving and its free list serve as they are.
		if (bIntact)
		{
			fp_Push(pRun, fs_List(_Block));
			++m_Batches[Batch].m_nLive;
			if (++m_nLive > m_LivePeak)
				m_LivePeak = m_nLive;
			return pRun;
		}
		// The map names the core whose header format the size takes.
		for (uint64_t a = Base; a < Base + nGranules * mc_Granule; a += mc_Granule)
		{
			CHeapMapEntry &Entry = NHeapMap::fg_Get(a);
			Entry.f_SetRunBlock(_Block);
			uint64_t Word = Entry.m_Owner.load(std::memory_order_relaxed);
			Entry.m_Owner.store((Word & ~CHeapMapEntry::mc_KindMask) | fs_MapKind(_Block), std::memory_order_release);
		}
		pRun->m_nGranules = uint8_t(nGranules);
		pRun->m_Batch = uint8_t(Batch);
		pRun->m_Block = _Block;
		pRun->m_Handed = fs_UsedWord(_Block);
		pRun->m_FreeList = 0;
		pRun->m_nUsed = 0;
		pRun->m_Bump = fs_FirstHeader(pRun);
		pRun->m_Limit = Base + nGranules * mc_Granule - _Block + 1;
		pRun->m_Remote.store(mc_RemoteClosed, std::memory_order_relaxed);
		pRun->m_pOwner.store(nullptr, std::memory_order_relaxed);
		fp_Push(pRun, fs_List(_Block));
		++m_Batches[Batch].m_nLive;
		if (++m_nLive > m_LivePeak)
			m_LivePeak = m_nLive;
		return pRun;
	}

	uint32_t CHeapRuns::f_Take(CHeapArenaBase &_Arena, uint64_t _Block, uint64_t &_Head, uint32_t _n) noexcept
	{
		uint32_t const List = fs_List(_Block);
		uint32_t Taken = 0;
		while (Taken < _n)
		{
			CHeapRun *pRun = m_pLists[List];
			if (!pRun && !(pRun = fp_NewRun(_Arena, _Block)))
				break;
			uint64_t Head = _Head;
			uint32_t const Before = Taken;
			for (; Taken < _n; ++Taken)
			{
				uint64_t h = pRun->m_FreeList;
				if (h)
					pRun->m_FreeList = fg_LoadWord(h + mc_LinkOffset);
				else if ((h = pRun->m_Bump) < pRun->m_Limit)
				{
					pRun->m_Bump = h + _Block;
					fs_InitHeader(h, _Block);
				}
				else
					break;
				fg_StoreWord(h + mc_LinkOffset, Head);
				Head = h;
			}
			_Head = Head;
			pRun->m_nUsed += Taken - Before;
			if (!pRun->m_FreeList && pRun->m_Bump >= pRun->m_Limit)
			{
				fp_Unlink(pRun);
				fp_Push(pRun, mc_FullList);
			}
		}
		return Taken;
	}

	CHeapRun *CHeapRuns::f_TakeRun(CHeapArenaBase &_Arena, uint64_t _Block, CHeapOwnedRuns *_pOwner) noexcept
	{
		CHeapRun *pRun = m_pLists[fs_List(_Block)];
		if (!pRun && !(pRun = fp_NewRun(_Arena, _Block)))
			return nullptr;
		fp_Unlink(pRun);
		pRun->m_List = mc_OwnedList;
		pRun->m_bFull = false;
		++m_nOwned;
		pRun->m_pOwner.store(_pOwner, std::memory_order_relaxed);
		// Frees that found the run closed wait for the lock held here, and then see it open.
		pRun->m_Remote.store(0, std::memory_order_release);
		return pRun;
	}

	void CHeapRuns::f_GiveRun(CHeapArenaBase &_Arena, CHeapRun *_pRun) noexcept
	{
		fs_CollectRemote(_pRun, mc_RemoteClosed);
		_pRun->m_pOwner.store(nullptr, std::memory_order_relaxed);
		--m_nOwned;
		fp_Push(_pRun, !_pRun->m_FreeList && _pRun->m_Bump >= _pRun->m_Limit ? mc_FullList : fs_List(_pRun->m_Block));
		if (!_pRun->m_nUsed)
			fp_Emptied(_Arena, _pRun);
	}

	void CHeapRuns::fp_Emptied(CHeapArenaBase &_Arena, CHeapRun *_pRun) noexcept
	{
		fp_Unlink(_pRun);
		--m_nLive;
		uint64_t const Base = fs_Base(_pRun);
		uint32_t const nGranules = _pRun->m_nGranules, iBatch = _pRun->m_Batch;
		uint64_t const Size = nGranules * mc_Granule;
		if (_Arena.f_Keep(Size))
			m_Empty[m_nEmpty++] = fs_EmptyEntry(Base, true, iBatch, nGranules);
		else
		{
			m_Empty[m_nEmpty++] = fs_EmptyEntry(Base, false, iBatch, nGranules);
			_Arena.f_Decommit(Base, Size); // may pend the kept runs, this one listed already
		}
		CBatch &Batch = m_Batches[iBatch];
		if (--Batch.m_nLive)
			return;
		if (m_nEmpty < mc_KeepEmpty + Batch.m_Carved / nGranules)
			return;
		// Past the bound, released only while the runs left cover the most runs in use of late: a working set
		// that empties and fills again (blocks freed all at once, then allocated anew) finds its runs in place,
		// and their pages too while it keeps reusing them.
		if (m_nEmpty + m_nLive >= m_LivePeak + Batch.m_Carved / nGranules)
			fp_ReleaseBatch(_Arena, iBatch);
		else
			_Arena.f_RunsIdle();
	}

	void CHeapRuns::f_Idle(CHeapArenaBase &_Arena) noexcept
	{
		m_LivePeak = m_nLive;
		for (uint32_t i = 0; i < mc_MaxBatches; ++i)
		{
			if (!m_Batches[i].m_Base || m_Batches[i].m_nLive)
				continue;
			uint32_t nEmpty = 0;
			for (uint32_t j = 0; j < m_nEmpty; ++j)
				nEmpty += fs_EmptyBatch(m_Empty[j]) == i;
			if (m_nEmpty >= mc_KeepEmpty + nEmpty)
				fp_ReleaseBatch(_Arena, i);
		}
	}

	void CHeapRuns::fp_ReleaseBatch(CHeapArenaBase &_Arena, uint32_t _Batch) noexcept
	{
		CBatch &Batch = m_Batches[_Batch];
		for (uint32_t i = m_nEmpty; i-- > 0;)
		{
			if (fs_EmptyBatch(m_Empty[i]) != _Batch)
				continue;
			if (m_Empty[i] & mc_EmptyKept)
				_Arena.f_DropKept(fs_EmptyGranules(m_Empty[i]) * mc_Granule);
			m_Empty[i] = m_Empty[--m_nEmpty];
		}
		uint64_t const Size = mc_BatchGranules * mc_Granule;
		for (uint64_t a = Batch.m_Base; a < Batch.m_Base + Size; a += mc_Granule)
		{
			CHeapMapEntry &Entry = NHeapMap::fg_Get(a);
			Entry.m_RunGranule.store(0, std::memory_order_relaxed);
			Entry.f_SetRunBlock(0);
		}
		_Arena.f_UnmapReservation(Batch.m_Base, Size);
		(void)_Arena.m_pVirtualMemory->f_Release(Batch.m_Base, Size);
		Batch = {0, 0, 0};
		if (m_CutBatch == _Batch)
			m_CutBatch = mc_MaxBatches;
	}

	void CHeapRuns::f_PendKept(CHeapArenaBase &_Arena) noexcept
	{
		// Flags are cleared one by one, so a nested call (the pending list filling up) takes only the rest.
		for (uint32_t i = 0; i < m_nEmpty; ++i)
		{
			if (uint64_t Entry = m_Empty[i]; Entry & mc_EmptyKept)
			{
				m_Empty[i] = Entry & ~mc_EmptyKept;
				_Arena.f_PendKept(fs_EmptyBase(Entry), fs_EmptyGranules(Entry) * mc_Granule);
			}
		}
	}

	void CHeapRuns::f_ReleaseAll(CHeapArenaBase &_Arena) noexcept
	{
		for (CHeapRun *&pHead : m_pLists)
			pHead = nullptr;
		for (uint32_t i = 0; i < mc_MaxBatches; ++i)
		{
			if (m_Batches[i].m_Base)
				fp_ReleaseBatch(_Arena, i);
		}
		m_nLive = 0;
		m_nOwned = 0;
		m_nEmpty = 0;
	}
}

#include "vyr/mem/heap_run.h"

namespace NVyr::NMem
{
	CHeapRun *CHeapRuns::fp_NewRun(CHeapArenaBase &_Arena, uint64_t _Block) noexcept
	{
		uint32_t const nGranules = fs_Granules(_Block);
		uint64_t const Size = nGranules * mc_Granule;
		CHeapRun *pRun = m_pLists[mc_EmptyList + nGranules - 1];
		if (pRun)
		{
			fp_Unlink(pRun);
			--m_nEmpty;
			uint64_t Base = reinterpret_cast<uint64_t>(pRun);
			// Every page leaves the pending set before a byte of it is handed out; decommitted ones read as zero,
			// and the run is carved anew.
			_Arena.f_Undefer(Base + mc_HeapPageSize, Size - mc_HeapPageSize);
			try
			{
				_Arena.m_pVirtualMemory->f_Commit(Base + mc_HeapPageSize, Size - mc_HeapPageSize);
			}
			catch (...)
			{
				fp_Push(pRun, mc_EmptyList + nGranules - 1);
				++m_nEmpty;
				return nullptr;
			}
			// The map names the core whose header format the new size takes.
			for (uint64_t a = Base; a < Base + Size; a += mc_Granule)
			{
				std::atomic<uint64_t> &Owner = NHeapMap::fg_Get(a).m_Owner;
				uint64_t Word = Owner.load(std::memory_order_relaxed);
				Owner.store((Word & ~CHeapMapEntry::mc_KindMask) | fs_MapKind(_Block), std::memory_order_release);
			}
		}
		else
		{
			uint64_t Reserved = Size;
			uint64_t Base = 0;
			try
			{
				Base = reinterpret_cast<uint64_t>(_Arena.m_pVirtualMemory->f_Reserve(Reserved, 0, true));
				NHeapMap::fg_Prepare(Base, Reserved);
			}
			catch (...)
			{
				if (Base)
					(void)_Arena.m_pVirtualMemory->f_Release(Base, Reserved);
				return nullptr;
			}
			if (Reserved != Size) [[unlikely]]
			{
				(void)_Arena.m_pVirtualMemory->f_Release(Base, Reserved);
				return nullptr;
			}
			for (uint32_t i = 0; i < nGranules; ++i)
				NHeapMap::fg_Get(Base + i * mc_Granule).m_RunGranule.store(uint8_t(i + 1), std::memory_order_relaxed);
			_Arena.f_MapReservation(Base, Size, fs_MapKind(_Block));
			pRun = reinterpret_cast<CHeapRun *>(Base);
			pRun->m_nGranules = nGranules;
			++m_nRuns;
		}
		pRun->m_Block = _Block;
		pRun->m_FreeList = 0;
		pRun->m_nUsed = 0;
		pRun->m_Bump = fs_FirstHeader(pRun);
		pRun->m_Limit = reinterpret_cast<uint64_t>(pRun) + Size - _Block + 1;
		fp_Push(pRun, uint32_t(_Block / 16 - mc_MinBlock / 16));
		return pRun;
	}

	uint32_t CHeapRuns::f_Take(CHeapArenaBase &_Arena, uint64_t _Block, uint64_t &_Head, uint32_t _n) noexcept
	{
		uint32_t const List = uint32_t(_Block / 16 - mc_MinBlock / 16);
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
					// Written once, kept while the block comes and goes: the previous block is of the same size.
					if (_Block <= mc_SmallMaxBlock)
						TCBlockFormat<uint16_t>::fs_InitUsed(h, h - _Block, _Block, _Block);
					else
						TCBlockFormat<uint32_t>::fs_InitUsed(h, h - _Block, _Block, _Block);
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

	void CHeapRuns::fp_Emptied(CHeapArenaBase &_Arena, CHeapRun *_pRun) noexcept
	{
		fp_Unlink(_pRun);
		if (m_nEmpty >= mc_KeepEmpty)
		{
			fp_Release(_Arena, _pRun);
			return;
		}
		_pRun->m_Block = 0;
		fp_Push(_pRun, mc_EmptyList + _pRun->m_nGranules - 1);
		++m_nEmpty;
		uint64_t Base = reinterpret_cast<uint64_t>(_pRun);
		_Arena.f_Decommit(Base + mc_HeapPageSize, fs_Size(_pRun) - mc_HeapPageSize);
	}

	void CHeapRuns::fp_Release(CHeapArenaBase &_Arena, CHeapRun *_pRun) noexcept
	{
		uint64_t Base = reinterpret_cast<uint64_t>(_pRun), Size = fs_Size(_pRun);
		for (uint64_t a = Base; a < Base + Size; a += mc_Granule)
			NHeapMap::fg_Get(a).m_RunGranule.store(0, std::memory_order_relaxed);
		_Arena.f_UnmapReservation(Base, Size);
		(void)_Arena.m_pVirtualMemory->f_Release(Base, Size);
		--m_nRuns;
	}

	void CHeapRuns::f_ReleaseAll(CHeapArenaBase &_Arena) noexcept
	{
		for (uint32_t List = 0; List < mc_Lists; ++List)
		{
			while (CHeapRun *pRun = m_pLists[List])
			{
				fp_Unlink(pRun);
				fp_Release(_Arena, pRun);
			}
		}
		m_nEmpty = 0;
	}
}

#pragma once
// Out-of-line bodies of the heap core and its regions; instantiated once per core in heap_core.cpp.

#include "vyr/mem/heap_core.h"
#include "vyr/mem/heap_fault.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace NVyr::NMem
{
	namespace NHeapDetail
	{
		inline CHeapFreeRecord *fg_RecordOfHead(uint64_t _Head) noexcept
		{
			return reinterpret_cast<CHeapFreeRecord *>(_Head - offsetof(CHeapFreeRecord, m_ListHead));
		}
		inline CHeapFreeRecord *fg_RecordOfNode(CHeapTreeNode *_pNode) noexcept
		{
			return _pNode ? reinterpret_cast<CHeapFreeRecord *>(reinterpret_cast<uint8_t *>(_pNode) - offsetof(CHeapFreeRecord, m_Node)) : nullptr;
		}
		inline CHeapReservation *fg_ReservationOfNode(CHeapTreeNode *_pNode) noexcept
		{
			return reinterpret_cast<CHeapReservation *>(_pNode);
		}
		inline CHeapReservation *fg_LowestReservation(CHeapTree const &_Tree) noexcept
		{
			return fg_ReservationOfNode(CHeapAddressTree::fs_Lowest(_Tree));
		}
		inline CHeapReservation *fg_HighestReservation(CHeapTree const &_Tree) noexcept
		{
			return fg_ReservationOfNode(CHeapAddressTree::fs_Highest(_Tree));
		}
	}

	template <typename t_CWord, typename t_CPolicy>
	void TCHeapCore<t_CWord, t_CPolicy>::f_Setup(CHeapTree *_pChunkTree, CHeapVirtualMemory *_pVirtualMemory, uint64_t _RegionSize,
		uint64_t _CutFactor) noexcept
	{
		m_pChunkTree = _pChunkTree;
		m_pVirtualMemory = _pVirtualMemory;
		m_RegionUnit = _RegionSize;
		m_RegionSize = fg_RoundUp(_RegionSize, mc_HeapGranularity);
		m_CutFactor = _CutFactor;
		m_ReservationPool.m_Source.m_pVirtualMemory = _pVirtualMemory;
		m_ChunkPool.m_Source.m_pVirtualMemory = _pVirtualMemory;
	}

	// Free index

	template <typename t_CWord, typename t_CPolicy>
	CHeapFreeRecord *TCHeapCore<t_CWord, t_CPolicy>::fp_FindRecord(uint64_t _Key) const noexcept
	{
		if (_Key <= mc_ClassMaxKey)
			return m_SizeLists[_Key / 16 - 1];
		if constexpr (CFormat::mc_HasBigBlocks)
		{
			if (_Key == CFormat::mc_BigSize)
				return m_pBigRecord;
		}
		return NHeapDetail::fg_RecordOfNode(CHeapSizeTree::fs_Find(m_SizeTree, _Key));
	}

	template <typename t_CWord, typename t_CPolicy>
	CHeapFreeRecord *TCHeapCore<t_CWord, t_CPolicy>::fp_FindFit(uint64_t _Block) const noexcept
	{
		if (_Block <= mc_ClassMaxKey)
		{
			uint32_t Class = uint32_t(_Block / 16 - 1);
			if (_Block <= mc_SizeListMaxKey)
			{
				if (m_SizeLists[Class])
					return m_SizeLists[Class];
				Class = mc_SizeListMaxKey / 16; // no exact fit: the best fit among keys above 512
			}
			if (CHeapFreeRecord *pRecord = fp_NextClass(Class))
				return pRecord;
		}
		return NHeapDetail::fg_RecordOfNode(CHeapSizeTree::fs_FindAtLeast(m_SizeTree, _Block));
	}

	template <typename t_CWord, typename t_CPolicy>
	void TCHeapCore<t_CWord, t_CPolicy>::fp_IndexInsert(CHeapFreeRecord *_pRecord) noexcept
	{
		if (uint64_t Key = _pRecord->m_Key; Key <= mc_ClassMaxKey)
		{
			uint32_t Class = uint32_t(Key / 16 - 1);
			m_SizeLists[Class] = _pRecord;
			m_ClassBits[Class / 64] |= uint64_t(1) << (Class % 64);
			m_ClassWordBits |= uint64_t(1) << (Class / 64);
		}
		else
		{
			CHeapSizeTree::fs_Insert(m_SizeTree, &_pRecord->m_Node);
			if (CFormat::mc_HasBigBlocks && _pRecord->m_Key == CFormat::mc_BigSize)
				m_pBigRecord = _pRecord;
		}
	}

	template <typename t_CWord, typename t_CPolicy>
	void TCHeapCore<t_CWord, t_CPolicy>::fp_IndexRemove(CHeapFreeRecord *_pRecord) noexcept
	{
		if (uint64_t Key = _pRecord->m_Key; Key <= mc_ClassMaxKey)
		{
			uint32_t Class = uint32_t(Key / 16 - 1);
			m_SizeLists[Class] = nullptr;
			if (!(m_ClassBits[Class / 64] &= ~(uint64_t(1) << (Class % 64))))
				m_ClassWordBits &= ~(uint64_t(1) << (Class / 64));
		}
		else
		{
			CHeapSizeTree::fs_Remove(m_SizeTree, &_pRecord->m_Node);
			if (_pRecord == m_pBigRecord)
				m_pBigRecord = nullptr;
		}
	}

	template <typename t_CWord, typename t_CPolicy>
	void TCHeapCore<t_CWord, t_CPolicy>::fp_DropRecord(CHeapFreeRecord *_pRecord) noexcept
	{
		fp_IndexRemove(_pRecord);
		_pRecord->m_Key = reinterpret_cast<uint64_t>(m_RecordPool.m_pFree);
		m_RecordPool.m_pFree = _pRecord;
	}

	// One more free record, for fp_ReserveRecord: the newest page's next, or the first of a new page.
	template <typename t_CWord, typename t_CPolicy>
	bool TCHeapCore<t_CWord, t_CPolicy>::fp_AddRecord() noexcept
	{
		CHeapRecordPool &Pool = m_RecordPool;
		if (Pool.m_pEnd - Pool.m_pUntouched < ptrdiff_t(sizeof(CHeapFreeRecord)))
		{
			uint64_t Size = CHeapRecordPool::mc_PageSize;
			uint8_t *pPage = static_cast<uint8_t *>(m_pVirtualMemory->f_Reserve(Size, 0, true));
			if (!pPage) [[unlikely]]
				return false;
			*reinterpret_cast<void **>(pPage) = Pool.m_pPages;
			Pool.m_pPages = pPage;
			Pool.m_pUntouched = pPage + 8;
			Pool.m_pEnd = pPage + Size;
		}
		auto *pRecord = reinterpret_cast<CHeapFreeRecord *>(Pool.m_pUntouched);
		Pool.m_pUntouched += sizeof(CHeapFreeRecord);
		pRecord->m_Key = 0;
		Pool.m_pFree = pRecord;
		return true;
	}

	template <typename t_CWord, typename t_CPolicy>
	void TCHeapCore<t_CWord, t_CPolicy>::fp_FileSlow(uint64_t _h, uint64_t _Key, CHeapFreeRecord *_pSpare) noexcept
	{
		CHeapFreeRecord *pRecord = fp_FindRecord(_Key);
		if (pRecord == _pSpare)
			_pSpare = nullptr;
		if (!pRecord)
		{
			if (_pSpare)
			{
				pRecord = _pSpare;
				_pSpare = nullptr;
				fp_IndexRemove(pRecord);
			}
			else
			{
				pRecord = m_RecordPool.m_pFree; // fp_ReserveRecord made sure of one
				m_RecordPool.m_pFree = reinterpret_cast<CHeapFreeRecord *>(pRecord->m_Key);
			}
			pRecord->m_Key = _Key;
			pRecord->m_ListHead = reinterpret_cast<uint64_t>(&pRecord->m_ListHead) | 1;
			fp_IndexInsert(pRecord);
		}
		NHeapDetail::fg_ListPushFront(reinterpret_cast<uint64_t>(&pRecord->m_ListHead), _h + CFormat::mc_LinkOffset);
		if (_pSpare)
			fp_DropRecord(_pSpare);
	}

	template <typename t_CWord, typename t_CPolicy>
	inline CHeapFreeRecord *TCHeapCore<t_CWord, t_CPolicy>::fp_UnlinkChecked(uint64_t _h) noexcept
	{
		uint64_t Head = NHeapDetail::fg_ListUnlink(_h + CFormat::mc_LinkOffset, [](uint64_t _Bad) { fsp_DamagedFree(_Bad - CFormat::mc_LinkOffset); });
		return Head ? NHeapDetail::fg_RecordOfHead(Head) : nullptr;
	}

	template <typename t_CWord, typename t_CPolicy>
	CHeapFreeRecord *TCHeapCore<t_CWord, t_CPolicy>::fp_UnlinkFreeBlock(CHeapChunk const *_pChunk, uint64_t _h) noexcept
	{
		(void)fp_FreeBlockSize(_pChunk, _h);
		return fp_UnlinkChecked(_h);
	}

	template <typename t_CWord, typename t_CPolicy>
	void TCHeapCore<t_CWord, t_CPolicy>::fp_RemoveFreeBlock(CHeapChunk const *_pChunk, uint64_t _h) noexcept
	{
		if (CHeapFreeRecord *pEmptied = fp_UnlinkFreeBlock(_pChunk, _h))
			fp_DropRecord(pEmptied);
	}

	template <typename t_CWord, typename t_CPolicy>
	void TCHeapCore<t_CWord, t_CPolicy>::fp_InitFreeBlock(uint64_t _hFirst, uint64_t _hNext, uint64_t _hPrev) noexcept
	{
		uint64_t Size = _hNext - _hFirst;
		CFormat::fs_InitFree(_hFirst, _hPrev, _hFirst - _hPrev, Size);
		CFormat::fs_SetPrev(_hNext, _hFirst, Size);
		fp_File(_hFirst, CFormat::fs_IndexKey(Size), nullptr);
	}

	// Allocation

	template <typename t_CWord, typename t_CPolicy>
	uint64_t TCHeapCore<t_CWord, t_CPolicy>::fp_AllocSlow(uint64_t &_Block) noexcept
	{
		uint64_t a = _Block;
		if (a > CFormat::mc_MaxSlowBlock)
			return 0;
		if (a > mc_FlushLookasideAbove)
			f_FlushLookaside();
		if (!fp_ReserveRecord()) [[unlikely]]
			return 0;
		bool const bAlone = fp_PlacesAlone(a);
		CHeapFreeRecord *pRecord = fp_FindFit(a);
		if (pRecord && bAlone)
		{
			// A wholly free region serves it alone; a span behind or before other blocks does not.
			uint64_t const hFit = fsp_FrontBlock(pRecord);
			CHeapChunk const *pChunk = fg_FindChunk(*m_pChunkTree, hFit);
			if (!pChunk || hFit != CLayout::fs_FirstHeader(pChunk->m_Base) || !fp_IsWhollyFree(pChunk) || !CHeapAddressTree::fs_HasOneNode(pChunk->m_Reservations))
				pRecord = nullptr;
		}
		if (!pRecord)
		{
			uint64_t RegionSize = fp_RegionSizeFor(a);
			if (!RegionSize)
				return 0;
			// A region that will never join another goes to the lowest free range, where the last one like it
			// was given back: addresses that climb would keep writing fresh pages of the address map.
			uint64_t Placement = bAlone ? 1 : t_CPolicy::mc_PlaceAfterLastRegion ? m_LastRegionEnd : 0;
			uint64_t Address = reinterpret_cast<uint64_t>(m_pVirtualMemory->f_Reserve(RegionSize, Placement, !t_CPolicy::mc_CommitOnUse));
			if (!Address && f_ReleaseRetained()) // the address space this core kept may be what is missing
				Address = reinterpret_cast<uint64_t>(m_pVirtualMemory->f_Reserve(RegionSize, Placement, !t_CPolicy::mc_CommitOnUse));
			if (!Address || !fp_AddRegion(Address, RegionSize)) [[unlikely]]
				return 0;
			if (!bAlone)
				m_LastRegionEnd = Address + RegionSize;
			// A block placed alone takes the new region's block, which was filed last, even where a span found
			// above fits it more tightly.
			pRecord = bAlone ? fp_FindRecord(CFormat::fs_IndexKey(CFormat::fs_Size(CLayout::fs_FirstHeader(Address)))) : fp_FindFit(a);
			if (!pRecord)
				return 0;
		}

		uint64_t h = fsp_FrontBlock(pRecord);
		// Its links are followed and the header after it rewritten: a write past the block before it, or into it
		// once freed, is found here rather than followed.
		uint64_t g = fp_FreeBlockSize(fp_ChunkHolding(h), h);
		uint64_t hNext = h + g;
		uint64_t Diff = g - a;
		if (Diff >= CFormat::mc_KeepRemainderBelow)
			__builtin_prefetch(reinterpret_cast<void const *>(hNext), 1); // its tag changes; fetched while the lists are unlinked
		// Every byte handed out or written (the remainder's header and links) leaves the pending set. A pending
		// page of this free block starts at or after the page boundary past its first 24 bytes.
		if (uint64_t Written = Diff < CFormat::mc_KeepRemainderBelow ? g : a + 32; m_pArena && h + Written > fg_RoundUp(h + 24, mc_HeapPageSize))
			m_pArena->f_Undefer(h, Written);
		if (Diff < CFormat::mc_KeepRemainderBelow)
		{
			if constexpr (t_CPolicy::mc_CommitOnUse)
			{
				uint64_t From = fg_RoundUp(h + 32, mc_HeapPageSize), To = fg_RoundDown(hNext, mc_HeapPageSize);
				if (From < To && !fp_CommitPages(fp_ChunkOf(h), From, To - From, true)) [[unlikely]]
					return 0;
			}
			if (CHeapFreeRecord *pEmptied = fp_UnlinkChecked(h))
				fp_DropRecord(pEmptied);
			a = g; // the next block's tag names this block and size already
		}
		else
		{
			uint64_t hRest = h + a;
			if constexpr (t_CPolicy::mc_CommitOnUse)
			{
				uint64_t From = fg_RoundUp(h + 32, mc_HeapPageSize), To = fg_RoundUp(hRest + 32, mc_HeapPageSize);
				if (From < To && !fp_CommitPages(fp_ChunkOf(h), From, To - From, true)) [[unlikely]]
					return 0;
			}
			CHeapFreeRecord *pEmptied = fp_UnlinkChecked(h);
			CFormat::fs_InitFree(hRest, h, a, Diff);
			CFormat::fs_SetPrev(hNext, hRest, Diff);
			fp_File(hRest, CFormat::fs_IndexKey(Diff), pEmptied); // a big remainder stays in the shared big record
		}
		CFormat::fs_WriteUsed(h, a);
		m_InUseBytes += a;
		_Block = a;
		return h;
	}

	template <typename t_CWord, typename t_CPolicy>
	void TCHeapCore<t_CWord, t_CPolicy>::f_FlushLookaside() noexcept
	{
		if (!m_LookasideFlag)
			return;
		for (uint64_t &Head : m_Lookaside)
		{
			while (Head)
			{
				// A block stays listed until its free is sure to go through.
				if (!fp_ReserveRecord()) [[unlikely]]
					return;
				uint64_t h = Head;
				Head = fg_LoadWord(h + CFormat::mc_LookasideLinkOffset);
				f_Free(fp_ChunkOf(h), h);
			}
		}
		m_LookasideFlag = 0;
	}

	// Resize in place

	template <typename t_CWord, typename t_CPolicy>
	inline bool TCHeapCore<t_CWord, t_CPolicy>::fp_ResizeInPlace(CChunk *_pChunk, uint64_t _h, uint64_t &_Block) noexcept
	{
		uint64_t a = _Block;
		uint64_t const g = CFormat::fs_Size(_h);
		uint64_t const hNext = _h + g;
		if (a <= g)
		{
			// Shrink: a tail worth a block of its own is split off and freed (merging with a free neighbour).
			if (!fs_KeepsWhole(a, g))
			{
				uint64_t hRest = _h + a;
				CFormat::fs_WriteUsed(_h, a);
				CFormat::fs_InitUsed(hRest, _h, a, g - a);
				CFormat::fs_SetPrev(hNext, hRest, g - a);
				f_Free(_pChunk, hRest);
			}
			else
				a = g;
			_Block = a;
			return true;
		}
		// Grow into a free next neighbour when it is large enough.
		if (!CFormat::fs_IsFree(hNext))
			return false;
		// The header after the neighbour is checked once the growth is sure, with the writes that read it anyway.
		uint64_t const hAfter = hNext + fp_FreeBlockSpan(_pChunk, hNext);
		uint64_t const Total = hAfter - _h;
		if (Total < a)
			return false;
		if constexpr (mc_GrowHeadroom)
		{
			uint64_t Roomy = fg_RoundUp(a + a / 4, 16);
			Roomy = Roomy < CFormat::mc_MaxSlowBlock ? Roomy : CFormat::mc_MaxSlowBlock;
			a = Roomy < Total ? (Roomy > a ? Roomy : a) : Total;
		}
		bool const bWhole = Total - a < CFormat::mc_KeepRemainderBelow;
		if (bWhole)
			a = Total;
		if (a > CFormat::mc_MaxSlowBlock)
			return false;
		// Everything that can fail first: a record for the remainder, the pages taken over.
		if (!fp_ReserveRecord()) [[unlikely]]
			return false;
		if constexpr (t_CPolicy::mc_CommitOnUse)
		{
			// The neighbour's first 24 bytes never left committed memory: pages from the boundary past them on.
			uint64_t From = fg_RoundUp(hNext + 24, mc_HeapPageSize), To = fg_RoundUp(bWhole ? hAfter : _h + a + 32, mc_HeapPageSize);
			if (From < To && !fp_CommitPages(_pChunk, From, To - From)) [[unlikely]]
				return false;
		}
		fs_CheckNamedBy(hNext, hAfter);
		CHeapFreeRecord *pEmptied = fp_UnlinkChecked(hNext);
		CFormat::fs_WriteUsed(_h, a);
		m_InUseBytes += a - g;
		if (bWhole)
		{
			CFormat::fs_SetPrev(hAfter, _h, a);
			if (pEmptied)
				fp_DropRecord(pEmptied);
		}
		else
		{
			uint64_t hRest = _h + a, Rest = Total - a;
			CFormat::fs_InitFree(hRest, _h, a, Rest);
			CFormat::fs_SetPrev(hAfter, hRest, Rest);
			fp_File(hRest, CFormat::fs_IndexKey(Rest), pEmptied);
		}
		_Block = a;
		return true;
	}

	template <typename t_CWord, typename t_CPolicy>
	uint64_t TCHeapCore<t_CWord, t_CPolicy>::fp_ResizeRegion(CChunk *_pChunk, uint64_t _h, uint64_t &_Block) noexcept
	{
		if constexpr (sizeof(t_CWord) != 8 || !t_CPolicy::mc_CommitOnUse)
			return 0;
		else
		{
			uint64_t a = _Block;
			uint64_t const g = CFormat::fs_Size(_h);
			uint64_t const Base = _pChunk->m_Base, Size = _pChunk->m_Size, P = mc_HeapPageSize;
			if (!m_pArena || a == g)
				return 0;
			if (_h != CLayout::fs_FirstHeader(Base) || !CHeapAddressTree::fs_HasOneNode(_pChunk->m_Reservations))
				return a > g ? fp_GrowChunkEnd(_pChunk, _h, _Block) : 0;
			// Alone: what follows the block is the end sentinel, or a free block up to it.
			uint64_t const hTail = _h + g, hEnd = CLayout::fs_EndSentinel(Base + Size);
			bool const bTail = hTail != hEnd;
			if (bTail && !(CFormat::fs_IsFree(hTail) && hTail + CFormat::fs_Size(hTail) == hEnd))
				return 0;
			// A shrink gives back whole units of the region only, and none while the core keeps its reservations
			// (the freed end then stays for the next round, by the pending set's rules), but for a block placed
			// alone: a block placed in its freed end would keep it from growing where it is.
			uint64_t NewSize = fp_RegionSizeFor(a);
			if (!NewSize || (a > g ? NewSize <= Size : NewSize >= Size || (fp_Retains() && !fp_PlacesAlone(g))) || !fp_ReserveRecord())
				return 0;
			uint64_t const TailSize = bTail ? CFormat::fs_Size(hTail) : 0;
			if (a < g)
			{
				// The pages past the new end go with the reservation's end in one call.
				if (!fp_CommitPage(Base + NewSize - P)) // the new end sentinel's
					return 0;
				CHeapFreeRecord *pEmptied = bTail ? fp_UnlinkFreeBlock(_pChunk, hTail) : nullptr;
				// The end leaves the address map first: once the system has it back, another arena's reservation
				// may take it at once, and its entries must stay as that arena wrote them. Refused, the region is
				// mapped again whole (its pending pages then stay committed until reused).
				m_pArena->f_UnmapReservation(Base + NewSize, Size - NewSize);
				if (!m_pVirtualMemory->f_Resize(Base, Size, NewSize))
				{
					m_pArena->f_UnmapReservation(Base, NewSize);
					m_pArena->f_MapReservation(Base, Size, m_MapKind);
					if (bTail)
						fp_File(hTail, CFormat::fs_IndexKey(TailSize), pEmptied);
					return 0;
				}
				m_RegionBytes -= Size - NewSize;
				NHeapDetail::fg_LowestReservation(_pChunk->m_Reservations)->m_Size = NewSize;
				_pChunk->m_Size = NewSize;
				fp_LayOutAlone(_pChunk, _h, a, g, pEmptied);
				_Block = CFormat::fs_Size(_h);
				return _h;
			}
			// Grown where it is when the address space after it is free, else moved to a reservation of the new size.
			// Everything that can fail first: the leaves of the address map, the pages the block takes over (the
			// old tail's, where they are now; those past the old end and the new end sentinel's, at the new place).
			uint64_t const OldFrom = fg_RoundUp(hTail + 24, P);
			if (!NHeapMap::fg_Prepare(Base, NewSize) || (OldFrom < Base + Size && !fp_CommitPages(_pChunk, OldFrom, Base + Size - OldFrom)))
				return 0;
			auto fCommitNew = [&](uint64_t _NewBase) {
				uint64_t const hNew = _NewBase + (_h - Base), hNewEnd = CLayout::fs_EndSentinel(_NewBase + NewSize);
				uint64_t const NewFrom = _NewBase + Size, NewTo = fg_RoundUp((hNewEnd - hNew - a < CFormat::mc_KeepRemainderBelow ? hNewEnd : hNew + a) + 32, P);
				return (NewFrom >= NewTo || m_pVirtualMemory->f_Commit(NewFrom, std::min(NewTo, _NewBase + NewSize) - NewFrom)) && (NewTo >= _NewBase + NewSize || m_pVirtualMemory->f_Commit(_NewBase + NewSize - P, P));
			};
			uint64_t NewBase = Base;
			if (m_pVirtualMemory->f_Resize(Base, Size, NewSize))
			{
				if (!fCommitNew(Base))
				{
					// Given back as it was; should even that fail, the grown part stays reserved, unused.
					(void)m_pVirtualMemory->f_Resize(Base, NewSize, Size);
					return 0;
				}
			}
			else
			{
				// Low in the address space, where the space after a reservation is mostly free: the next growth
				// then takes it where it is.
				NewBase = reinterpret_cast<uint64_t>(m_pVirtualMemory->f_Reserve(NewSize, 1, false));
				if (!NewBase)
					return 0;
				if (!NHeapMap::fg_Prepare(NewBase, NewSize) || !fCommitNew(NewBase))
				{
					(void)m_pVirtualMemory->f_Release(NewBase, NewSize);
					return 0;
				}
			}
			// The tail's list words point into the region (at itself, when alone on its list): unlinked before the
			// pages move, filed again where they were if the move fails.
			// The old range leaves the address map before the move gives it back, as a shrink's end does.
			CHeapFreeRecord *pEmptied = bTail ? fp_UnlinkFreeBlock(_pChunk, hTail) : nullptr;
			m_pArena->f_UnmapReservation(Base, Size);
			if (NewBase != Base && !m_pVirtualMemory->f_Move(Base, Size, NewBase, NewSize))
			{
				m_pArena->f_MapReservation(Base, Size, m_MapKind);
				if (bTail)
					fp_File(hTail, CFormat::fs_IndexKey(TailSize), pEmptied);
				return 0;
			}
			m_pArena->f_MapReservation(NewBase, NewSize, m_MapKind);
			m_RegionBytes += NewSize - Size;
			CHeapAddressTree::fs_Remove(*m_pChunkTree, &_pChunk->m_Node);
			auto *pReservation = NHeapDetail::fg_LowestReservation(_pChunk->m_Reservations);
			CHeapAddressTree::fs_Remove(_pChunk->m_Reservations, &pReservation->m_Node);
			pReservation->m_Address = NewBase;
			pReservation->m_Size = NewSize;
			CHeapAddressTree::fs_Insert(_pChunk->m_Reservations, &pReservation->m_Node);
			_pChunk->m_Base = NewBase;
			_pChunk->m_Size = NewSize;
			CHeapAddressTree::fs_Insert(*m_pChunkTree, &_pChunk->m_Node);
			uint64_t const hNew = NewBase + (_h - Base);
			fp_LayOutAlone(_pChunk, hNew, a, g, pEmptied);
			_Block = CFormat::fs_Size(hNew);
			return hNew;
		}
	}

	template <typename t_CWord, typename t_CPolicy>
	uint64_t TCHeapCore<t_CWord, t_CPolicy>::fp_GrowChunkEnd(CChunk *_pChunk, uint64_t _h, uint64_t &_Block) noexcept
	{
		uint64_t const a = _Block, g = CFormat::fs_Size(_h);
		uint64_t const End = _pChunk->m_Base + _pChunk->m_Size, P = mc_HeapPageSize;
		uint64_t const hTail = _h + g, hEnd = CLayout::fs_EndSentinel(End);
		bool const bTail = hTail != hEnd;
		if (a > CFormat::mc_MaxSlowBlock || _h + a + 32 < _h || (bTail && !(CFormat::fs_IsFree(hTail) && hTail + CFormat::fs_Size(hTail) == hEnd)))
			return 0;
		uint64_t const NewEnd = fg_RoundUp(_h + a + 32, mc_HeapGranularity), Added = NewEnd - End;
		CHeapReservation *pLast = NHeapDetail::fg_HighestReservation(_pChunk->m_Reservations);
		// Everything that can fail first, as fp_ResizeRegion: a record for the rest, the leaves of the address map,
		// the old tail's pages the block takes over, the space after the chunk, the new pages and end sentinel's.
		uint64_t const OldFrom = fg_RoundUp(hTail + 24, P);
		if (NewEnd < End || !fp_ReserveRecord() || !NHeapMap::fg_Prepare(End, Added) || (OldFrom < End && !fp_CommitPages(_pChunk, OldFrom, End - OldFrom)))
			return 0;
		if (!m_pVirtualMemory->f_Resize(pLast->m_Address, pLast->m_Size, pLast->m_Size + Added))
			return 0;
		uint64_t const hNewEnd = CLayout::fs_EndSentinel(NewEnd), NewTo = fg_RoundUp((hNewEnd - _h - a < CFormat::mc_KeepRemainderBelow ? hNewEnd : _h + a) + 32, P);
		if ((End < NewTo && !m_pVirtualMemory->f_Commit(End, std::min(NewTo, NewEnd) - End)) || (NewTo < NewEnd && !m_pVirtualMemory->f_Commit(NewEnd - P, P)))
		{
			// Given back as it was; should even that fail, the grown part stays reserved, unused.
			(void)m_pVirtualMemory->f_Resize(pLast->m_Address, pLast->m_Size + Added, pLast->m_Size);
			return 0;
		}
		CHeapFreeRecord *pEmptied = bTail ? fp_UnlinkFreeBlock(_pChunk, hTail) : nullptr;
		m_pArena->f_MapReservation(End, Added, m_MapKind, false);
		m_RegionBytes += Added;
		pLast->m_Size += Added;
		_pChunk->m_Size += Added;
		if (m_LastRegionEnd == End)
			m_LastRegionEnd = NewEnd;
		fp_LayOutAlone(_pChunk, _h, a, g, pEmptied);
		_Block = CFormat::fs_Size(_h);
		return _h;
	}

	template <typename t_CWord, typename t_CPolicy>
	bool TCHeapCore<t_CWord, t_CPolicy>::fp_GiveBackKeptAfter(CChunk *_pChunk, uint64_t _h, uint64_t _Block) noexcept
	{
		if (m_MapKind < 2 || !m_pArena || !m_pArena->f_CachedBytes()) // the small core's blocks are never kept
			return false;
		// A block whose free key is there (as every kept one's is) is taken for kept here; the arena's lists say
		// whether it is. Each give-back merges free room and may cut the chunk's end: read again after each.
		auto fNextKept = [&](uint64_t _hAt, uint64_t _hEnd) -> uint64_t {
			if (_hAt == _hEnd || CFormat::fs_IsFree(_hAt))
				return 0;
			uint64_t const Size = CFormat::fs_Size(_hAt), p = _hAt + mc_HeaderSize;
			if (Size < CHeapArenaBase::mc_CacheFromBlock || Size > _hEnd - _hAt || fg_LoadWord(p + CHeapArenaBase::mc_FreedKeyOffset) != (p ^ CHeapArenaBase::mc_FreedKey))
				return 0;
			return Size;
		};
		auto fPastFree = [&](uint64_t _hAt, uint64_t _hEnd) { return _hAt != _hEnd && CFormat::fs_IsFree(_hAt) ? _hAt + fp_FreeBlockSpan(_pChunk, _hAt) : _hAt; };
		// Looked at first: nothing goes back unless that makes the room.
		uint64_t hEnd = CLayout::fs_EndSentinel(_pChunk->m_Base + _pChunk->m_Size);
		for (uint64_t hAt = fPastFree(_h + CFormat::fs_Size(_h), hEnd); hAt - _h < _Block;)
		{
			uint64_t const Size = fNextKept(hAt, hEnd);
			if (!Size)
				return false;
			hAt = fPastFree(hAt + Size, hEnd);
		}
		bool bAny = false;
		for (;;)
		{
			hEnd = CLayout::fs_EndSentinel(_pChunk->m_Base + _pChunk->m_Size);
			uint64_t const hAt = fPastFree(_h + CFormat::fs_Size(_h), hEnd);
			uint64_t const Size = hAt - _h < _Block ? fNextKept(hAt, hEnd) : 0;
			if (!Size || !m_pArena->f_GiveBackKept(hAt + mc_HeaderSize, Size, m_MapKind))
				return bAny;
			bAny = true;
		}
	}

	template <typename t_CWord, typename t_CPolicy>
	void TCHeapCore<t_CWord, t_CPolicy>::fp_LayOutAlone(CChunk *_pChunk, uint64_t _h, uint64_t _Block, uint64_t _OldBlock, CHeapFreeRecord *_pSpare) noexcept
	{
		uint64_t a = _Block;
		uint64_t const hEnd = CLayout::fs_EndSentinel(_pChunk->m_Base + _pChunk->m_Size);
		if (hEnd - _h - a < CFormat::mc_KeepRemainderBelow)
			a = hEnd - _h;
		CFormat::fs_WriteUsed(_h, a);
		CFormat::fs_WriteEndSentinel(hEnd);
		m_InUseBytes += a - _OldBlock;
		if (_h + a == hEnd)
		{
			CFormat::fs_SetPrev(hEnd, _h, a);
			if (_pSpare)
				fp_DropRecord(_pSpare);
			return;
		}
		uint64_t const hRest = _h + a, Rest = hEnd - hRest;
		CFormat::fs_InitFree(hRest, _h, a, Rest);
		CFormat::fs_SetPrev(hEnd, hRest, Rest);
		fp_File(hRest, CFormat::fs_IndexKey(Rest), _pSpare);
		// A shrunk block's pages past its new end hold memory: they go back as a free block's do.
		if (_OldBlock > a)
			fp_DecommitFree(_pChunk, hRest, hEnd, hRest, std::min(_h + _OldBlock, hEnd));
	}

	// General free

	template <typename t_CWord, typename t_CPolicy>
	void TCHeapCore<t_CWord, t_CPolicy>::f_Free(CChunk *_pChunk, uint64_t _h) noexcept
	{
		// The freed block may need a record of its own. Without one it stays in use: memory is lost, no data.
		if (!fp_ReserveRecord()) [[unlikely]]
			return;
		uint64_t hFirst = _h;
		uint64_t const FreedSize = CFormat::fs_Size(_h);
		uint64_t hNext = _h + FreedSize;
		// The header after the block names it as the one before: else the block's own header was written over
		// (a block an arena kept for reuse comes here unchecked). Read below anyway.
		if (FreedSize > _pChunk->m_Base + _pChunk->m_Size - _h || CFormat::fs_PrevHeader(hNext) != _h) [[unlikely]]
			fg_HeapFault(EHeapFault_DamagedHeader, _h + mc_HeaderSize, 0);
		m_InUseBytes -= FreedSize;
		CHeapFreeRecord *pSpare = nullptr;
		uint64_t hPrev = CFormat::fs_PrevHeader(_h);
		if (hPrev >= _h || hPrev < CLayout::fs_StartSentinel(_pChunk->m_Base)) [[unlikely]]
			fg_HeapFault(EHeapFault_DamagedHeader, _h + mc_HeaderSize, 0);
		if (CFormat::fs_IsFree(hPrev))
		{
			pSpare = fp_UnlinkFreeBlock(_pChunk, hPrev);
			hFirst = hPrev;
		}
		if (CFormat::fs_IsFree(hNext))
		{
			uint64_t const NextSize = fp_FreeBlockSize(_pChunk, hNext);
			CHeapFreeRecord *pSpareNext = fp_UnlinkChecked(hNext);
			hNext += NextSize;
			if (pSpareNext)
			{
				if (pSpare)
				{
					// Both neighbours emptied their records: keep the larger key for reuse.
					if (pSpareNext->m_Key > pSpare->m_Key)
						std::swap(pSpare, pSpareNext);
					fp_DropRecord(pSpareNext);
				}
				else
					pSpare = pSpareNext;
			}
		}
		uint64_t Size = hNext - hFirst;
		CFormat::fs_WriteFree(hFirst, Size);
		CFormat::fs_SetPrev(hNext, hFirst, Size);
		fp_File(hFirst, CFormat::fs_IndexKey(Size), pSpare);
		fp_DecommitFree(_pChunk, hFirst, hNext, _h, _h + FreedSize);
		fp_RegionPolicy(_pChunk, hFirst, hNext);
	}

	template <typename t_CWord, typename t_CPolicy>
	void TCHeapCore<t_CWord, t_CPolicy>::fp_DecommitFree(
		CChunk *_pChunk, uint64_t _hFirst, uint64_t _hNext, uint64_t _hFreed, uint64_t _hFreedEnd) noexcept
	{
		if constexpr (t_CPolicy::mc_CommitOnUse)
		{
			uint64_t Size = _hNext - _hFirst;
			uint64_t Skip = CFormat::mc_HasBigBlocks && Size < CFormat::mc_BigSize ? CFormat::mc_DecommitSkip : 32;
			uint64_t From = fg_RoundUp(_hFirst + Skip, mc_HeapPageSize);
			uint64_t To = fg_RoundDown(CFormat::fs_DecommitLimit(_hNext, Size), mc_HeapPageSize);
			// Note: a merged neighbour kept at most its first 32 and last 8 bytes committed; every page
			// further from the freed part was decommitted when that neighbour was freed. Decommitting the
			// whole merged block again would cost a system call over the whole wilderness on every free.
			constexpr uint64_t c_NeighbourMargin = 64;
			From = std::max(From, fg_RoundDown(_hFreed - c_NeighbourMargin, mc_HeapPageSize));
			To = std::min(To, fg_RoundUp(_hFreedEnd + c_NeighbourMargin, mc_HeapPageSize));
			if (From < To)
				fp_DecommitPages(_pChunk, From, To - From);
		}
	}

	template <typename t_CWord, typename t_CPolicy>
	void TCHeapCore<t_CWord, t_CPolicy>::f_DestroyCore()
	{
		m_ChunkPool.f_FreeAll();
		m_ReservationPool.f_FreeAll();
		while (void *pPage = m_RecordPool.m_pPages)
		{
			m_RecordPool.m_pPages = *static_cast<void **>(pPage);
			(void)m_pVirtualMemory->f_Release(reinterpret_cast<uint64_t>(pPage), CHeapRecordPool::mc_PageSize);
		}
		m_RecordPool.m_pFree = nullptr;
		m_RecordPool.m_pUntouched = m_RecordPool.m_pEnd = nullptr;
		CHeapTree::fs_Clear(m_SizeTree);
		m_pBigRecord = nullptr;
		for (auto &pSlot : m_SizeLists)
			pSlot = nullptr;
		for (auto &Bits : m_ClassBits)
			Bits = 0;
		m_ClassWordBits = 0;
		for (auto &Head : m_Lookaside)
			Head = 0;
		m_LookasideFlag = 0;
		m_pKeptRegion = nullptr;
		m_LastRegionEnd = 0;
		m_RegionBytes = 0;
		m_InUseBytes = 0;
	}

	// Regions

	namespace NHeapDetail
	{
		// Applies a commit or decommit to a page-aligned range, one call per reservation it touches;
		// a range of one page needs no search.
		// A call that returns false stops the walk, and the walk returns false.
		template <typename t_FCall>
		bool fg_ForEachReservationPiece(CHeapTree const &_Reservations, uint64_t _Address, uint64_t _Size, t_FCall &&_fCall) noexcept
		{
			if (_Size <= mc_HeapPageSize)
				return _fCall(_Address, _Size);
			CHeapTreeNode *pNode = CHeapAddressTree::fs_FindAtMost(_Reservations, _Address);
			while (_Size)
			{
				CHeapReservation *pReservation = fg_ReservationOfNode(pNode);
				uint64_t End = pReservation->m_Address + pReservation->m_Size;
				uint64_t Piece = End - _Address < _Size ? End - _Address : _Size;
				if (!_fCall(_Address, Piece))
					return false;
				_Address += Piece;
				_Size -= Piece;
				if (_Size)
					pNode = CHeapAddressTree::fs_Find(_Reservations, _Address);
			}
			return true;
		}
	}

	template <typename t_CWord, typename t_CPolicy>
	bool TCHeapCore<t_CWord, t_CPolicy>::fp_CommitPages(CChunk *_pChunk, uint64_t _Address, uint64_t _Size, bool _bUndeferred) noexcept
	{
		if constexpr (t_CPolicy::mc_CommitOnUse)
		{
			if (m_pArena && !_bUndeferred)
				m_pArena->f_Undefer(_Address, _Size);
			return NHeapDetail::fg_ForEachReservationPiece(_pChunk->m_Reservations, _Address, _Size,
				[this](uint64_t _Piece, uint64_t _PieceSize) { return m_pVirtualMemory->f_Commit(_Piece, _PieceSize); });
		}
		return true;
	}

	template <typename t_CWord, typename t_CPolicy>
	void TCHeapCore<t_CWord, t_CPolicy>::fp_DecommitPages(CChunk *_pChunk, uint64_t _Address, uint64_t _Size) noexcept
	{
		if constexpr (t_CPolicy::mc_CommitOnUse)
			(void)NHeapDetail::fg_ForEachReservationPiece(_pChunk->m_Reservations, _Address, _Size, [this](uint64_t _Piece, uint64_t _PieceSize) {
				if (m_pArena)
					fp_DecommitResident(_Piece, _PieceSize);
				else
					(void)m_pVirtualMemory->f_Decommit(_Piece, _PieceSize);
				return true;
			});
	}

	template <typename t_CWord, typename t_CPolicy>
	void TCHeapCore<t_CWord, t_CPolicy>::fp_DecommitResident(uint64_t _Address, uint64_t _Size) noexcept
	{
		if (_Size < mc_ResidencyFromPages * mc_HeapPageSize)
		{
			m_pArena->f_Decommit(_Address, _Size);
			return;
		}
		// Each stretch of resident pages as one range; pages nobody touched have nothing to give back. Past a
		// few stretches or the budget, the rest of the span goes as one range: a block written here and there
		// would otherwise cost a call per stretch.
		uint64_t const End = _Address + _Size;
		uint64_t nStretches = 0, Pended = 0;
		fg_ForEachResidencyStretch(*m_pVirtualMemory, _Address, End, [&](uint64_t _Start, uint64_t _End, bool _bResident) {
			if (!_bResident)
				return true;
			if (nStretches == mc_ResidencyStretches || Pended + (_End - _Start) > m_pArena->f_DecommitBudget())
			{
				m_pArena->f_Decommit(_Start, End - _Start);
				return false;
			}
			m_pArena->f_Decommit(_Start, _End - _Start);
			++nStretches;
			Pended += _End - _Start;
			return true;
		});
	}

	template <typename t_CWord, typename t_CPolicy>
	bool TCHeapCore<t_CWord, t_CPolicy>::fp_AddRegion(uint64_t _Address, uint64_t _Size) noexcept
	{
		uint64_t const A = _Address, S = _Size, P = mc_HeapPageSize;
		CChunk *pNewChunk = nullptr;
		CChunk *pFront = nullptr;
		CChunk *pBehind = nullptr;
		// Everything that can fail comes first, so a failure leaves the core as it was.
		auto *pReservation = static_cast<CHeapReservation *>(m_ReservationPool.f_Alloc());
		bool bReady = pReservation && (!m_pArena || NHeapMap::fg_Prepare(A, S));
		if (bReady)
		{
			// Neighbours may belong to other cores of the heap: compare before taking them as ours.
			CHeapChunk *pAtLeast = CHeapChunk::fs_FromNode(CHeapAddressTree::fs_FindAtLeast(*m_pChunkTree, A));
			CHeapChunk *pAtMost = CHeapChunk::fs_FromNode(CHeapAddressTree::fs_FindAtMost(*m_pChunkTree, A));
			// A reservation made for one very large block stays a region of its own, so the block grows and shrinks
			// with it (fp_ResizeRegion) instead of being copied. Smaller ones join: freed, they make one free span
			// that the next round's blocks of another size fit in.
			uint64_t const OwnFrom = mc_OwnRegionUnits * m_RegionSize;
			bool const bJoins = S < OwnFrom;
			if (bJoins && pAtLeast && pAtLeast->m_Base == A + S && pAtLeast->m_pCore == this && NHeapDetail::fg_LowestReservation(pAtLeast->m_Reservations)->m_Size < OwnFrom)
				pFront = static_cast<CChunk *>(pAtLeast);
			else if (bJoins && pAtMost && pAtMost->m_Base + pAtMost->m_Size == A && pAtMost->m_pCore == this && NHeapDetail::fg_HighestReservation(pAtMost->m_Reservations)->m_Size < OwnFrom)
				pBehind = static_cast<CChunk *>(pAtMost);
			else
				bReady = (pNewChunk = static_cast<CChunk *>(m_ChunkPool.f_Alloc())) != nullptr;
		}
		if constexpr (t_CPolicy::mc_CommitOnUse)
			bReady = bReady && m_pVirtualMemory->f_Commit(A, P) && (S <= P || pFront || m_pVirtualMemory->f_Commit(A + S - P, P));
		if (!bReady) [[unlikely]]
		{
			if (pReservation)
				m_ReservationPool.f_Free(pReservation);
			if (pNewChunk)
				m_ChunkPool.f_Free(pNewChunk);
			(void)m_pVirtualMemory->f_Release(A, S);
			return false;
		}
		pReservation->m_Address = A;
		pReservation->m_Size = S;
		m_RegionBytes += S;
		if (m_pArena)
			m_pArena->f_MapReservation(A, S, m_MapKind);

		CChunk *pChunk;
		uint64_t hFirst, hNext, hPrev;
		bool bMergedFree = false;
		if (pFront)
		{
			pChunk = pFront;
			CHeapAddressTree::fs_Remove(*m_pChunkTree, &pChunk->m_Node);
			CHeapAddressTree::fs_Insert(pChunk->m_Reservations, &pReservation->m_Node);
			uint64_t hOldFirst = CLayout::fs_FirstHeader(A + S);
			hNext = hOldFirst;
			if (CFormat::fs_IsFree(hOldFirst))
			{
				hNext = hOldFirst + CFormat::fs_Size(hOldFirst);
				fp_RemoveFreeBlock(pFront, hOldFirst);
				bMergedFree = true;
			}
			pChunk->m_Base = A;
			pChunk->m_Size += S;
			hPrev = CLayout::fs_StartSentinel(A);
			CFormat::fs_WriteStartSentinel(hPrev);
			hFirst = CLayout::fs_FirstHeader(A);
		}
		else if (pBehind)
		{
			pChunk = pBehind;
			CHeapAddressTree::fs_Remove(*m_pChunkTree, &pChunk->m_Node);
			CHeapAddressTree::fs_Insert(pChunk->m_Reservations, &pReservation->m_Node);
			uint64_t hOldEnd = CLayout::fs_EndSentinel(A);
			hFirst = hOldEnd;
			hPrev = CFormat::fs_PrevHeader(hOldEnd);
			if (CFormat::fs_IsFree(hPrev))
			{
				hFirst = hPrev;
				hPrev = CFormat::fs_PrevHeader(hFirst);
				fp_RemoveFreeBlock(pBehind, hFirst);
				bMergedFree = true;
			}
			pChunk->m_Size += S;
			hNext = CLayout::fs_EndSentinel(A + S);
			CFormat::fs_WriteEndSentinel(hNext);
		}
		else
		{
			pChunk = new (pNewChunk) CChunk;
			pChunk->m_Base = A;
			pChunk->m_Size = S;
			pChunk->m_pCore = this;
			CHeapAddressTree::fs_Insert(pChunk->m_Reservations, &pReservation->m_Node);
			hPrev = CLayout::fs_StartSentinel(A);
			CFormat::fs_WriteStartSentinel(hPrev);
			hFirst = CLayout::fs_FirstHeader(A);
			hNext = CLayout::fs_EndSentinel(A + S);
			CFormat::fs_WriteEndSentinel(hNext);
		}
		CHeapAddressTree::fs_Insert(*m_pChunkTree, &pChunk->m_Node);
		fp_InitFreeBlock(hFirst, hNext, hPrev);
		if (bMergedFree)
			fp_DecommitFree(pChunk, hFirst, hNext, hFirst, hNext);
		return true;
	}

	template <typename t_CWord, typename t_CPolicy>
	bool TCHeapCore<t_CWord, t_CPolicy>::fp_IsWhollyFree(CHeapChunk const *_pChunk) const noexcept
	{
		uint64_t hFirst = CLayout::fs_FirstHeader(_pChunk->m_Base);
		return CFormat::fs_IsFree(hFirst) && CFormat::fs_IsEndSentinel(hFirst + CFormat::fs_Size(hFirst));
	}

	template <typename t_CWord, typename t_CPolicy>
	void TCHeapCore<t_CWord, t_CPolicy>::fp_ApplyRegionPolicy(CChunk *_pChunk, uint64_t _hFirst, uint64_t _hNext, bool _bMayRetain) noexcept
	{
		if (!fp_ReserveRecord()) // the block is filed again under its new size
			return;
		uint64_t Size = _hNext - _hFirst;
		bool bAtStart = _hFirst == CLayout::fs_FirstHeader(_pChunk->m_Base);
		bool bAtEnd = CFormat::fs_IsEndSentinel(_hNext);
		bool const bRetain = _bMayRetain && fp_Retains();
		if (bAtStart && bAtEnd)
		{
			if (bRetain)
			{
				// Left whole, as the next round of large blocks will want it; the kept one unless that is another
				// region still wholly free. Use falls only when nothing of the core is in use: a region falling
				// free while others are in use (blocks freed in random order) says nothing, and its free pages go
				// back by the pending set's rules as any others.
				if (!m_pKeptRegion || !fp_IsWhollyFree(m_pKeptRegion))
					m_pKeptRegion = _pChunk;
				if (!m_InUseBytes)
					m_pArena->f_RegionIdle(_pChunk->m_Base, _pChunk->m_Size);
				return;
			}
			if (m_pKeptRegion && m_pKeptRegion != _pChunk && fp_IsWhollyFree(m_pKeptRegion))
			{
				fp_DestroyRegion(_pChunk);
				return;
			}
			fp_ShrinkKeptRegion(_pChunk, _hFirst);
			m_pKeptRegion = _pChunk;
			if (m_pArena) // nothing of the region is in use: past a small reserve, its pending pages go back now
				m_pArena->f_RegionIdle(_pChunk->m_Base, _pChunk->m_Size);
			return;
		}
		if (Size <= m_CutFactor * m_RegionSize || bRetain)
			return;
		if (bAtEnd && Size >= NHeapDetail::fg_HighestReservation(_pChunk->m_Reservations)->m_Size + CFormat::mc_CutEndMargin)
			fp_CutRegionEnd(_pChunk, _hFirst);
		else if (bAtStart && Size >= NHeapDetail::fg_LowestReservation(_pChunk->m_Reservations)->m_Size + CFormat::mc_CutStartMargin)
			fp_CutRegionStart(_pChunk, _hFirst, _hNext);
	}

	template <typename t_CWord, typename t_CPolicy>
	bool TCHeapCore<t_CWord, t_CPolicy>::f_ReleaseRetained() noexcept
	{
		uint64_t const Before = m_RegionBytes;
		if (!m_pArena || !m_pArena->f_DecommitBudget()) // nothing retained: the region policy gave everything back
			return false;
		// By address: a cut or a release leaves every region above the one at hand where it was.
		for (uint64_t From = 0;;)
		{
			CHeapChunk *pFound = CHeapChunk::fs_FromNode(CHeapAddressTree::fs_FindAtLeast(*m_pChunkTree, From));
			if (!pFound)
				break;
			From = pFound->m_Base + pFound->m_Size;
			if (pFound->m_pCore != this)
				continue;
			auto *pChunk = static_cast<CChunk *>(pFound);
			uint64_t const hFirst = CLayout::fs_FirstHeader(pChunk->m_Base);
			uint64_t const hEnd = CLayout::fs_EndSentinel(From);
			uint64_t const hLast = CFormat::fs_PrevHeader(hEnd);
			if (CFormat::fs_IsFree(hLast))
				fp_ApplyRegionPolicy(pChunk, hLast, hEnd, false); // a wholly free region may be gone after this
			if (hLast != hFirst && CFormat::fs_IsFree(hFirst))
				fp_ApplyRegionPolicy(pChunk, hFirst, hFirst + CFormat::fs_Size(hFirst), false);
		}
		return m_RegionBytes != Before;
	}

	template <typename t_CWord, typename t_CPolicy>
	void TCHeapCore<t_CWord, t_CPolicy>::fp_ShrinkKeptRegion(CChunk *_pChunk, uint64_t _hFree) noexcept
	{
		using namespace NHeapDetail;
		CHeapReservation *pKeep = CFormat::mc_ShrinkKeepsLowest ? fg_LowestReservation(_pChunk->m_Reservations)
																: fg_HighestReservation(_pChunk->m_Reservations);
		bool bReleases = pKeep->m_Size != _pChunk->m_Size;
		if constexpr (t_CPolicy::mc_CommitOnUse)
		{
			// The pages of the sentinel and header at the end that moves
			if (bReleases && !fp_CommitPage(CFormat::mc_ShrinkKeepsLowest ? pKeep->m_Address + pKeep->m_Size - mc_HeapPageSize : pKeep->m_Address))
				return;
		}
		fp_RemoveFreeBlock(_pChunk, _hFree);
		CHeapAddressTree::fs_Remove(*m_pChunkTree, &_pChunk->m_Node);
		while (!CHeapAddressTree::fs_HasOneNode(_pChunk->m_Reservations))
		{
			CHeapReservation *pFar = CFormat::mc_ShrinkKeepsLowest ? fg_HighestReservation(_pChunk->m_Reservations)
																   : fg_LowestReservation(_pChunk->m_Reservations);
			CHeapAddressTree::fs_Remove(_pChunk->m_Reservations, &pFar->m_Node);
			_pChunk->m_Size -= pFar->m_Size;
			fp_ReleaseReservation(pFar->m_Address, pFar->m_Size);
			m_ReservationPool.f_Free(pFar);
		}
		_pChunk->m_Base = pKeep->m_Address;
		CHeapAddressTree::fs_Insert(*m_pChunkTree, &_pChunk->m_Node);
		uint64_t hStart = CLayout::fs_StartSentinel(_pChunk->m_Base);
		uint64_t hEnd = CLayout::fs_EndSentinel(_pChunk->m_Base + _pChunk->m_Size);
		CFormat::fs_WriteStartSentinel(hStart);
		CFormat::fs_WriteEndSentinel(hEnd);
		fp_InitFreeBlock(CLayout::fs_FirstHeader(_pChunk->m_Base), hEnd, hStart);
	}

	template <typename t_CWord, typename t_CPolicy>
	void TCHeapCore<t_CWord, t_CPolicy>::fp_CutRegionEnd(CChunk *_pChunk, uint64_t _hFree) noexcept
	{
		using namespace NHeapDetail;
		uint64_t hPrev = CFormat::fs_PrevHeader(_hFree);
		uint64_t NewEnd = _pChunk->m_Base + _pChunk->m_Size;
		for (CHeapReservation *pHigh = fg_HighestReservation(_pChunk->m_Reservations); pHigh->m_Address > _hFree + CFormat::mc_CutEndMargin;)
		{
			NewEnd = pHigh->m_Address;
			CHeapTreeNode *pBelow = CHeapAddressTree::fs_FindAtMost(_pChunk->m_Reservations, pHigh->m_Address - 1);
			if (!pBelow)
				break;
			pHigh = fg_ReservationOfNode(pBelow);
		}
		if constexpr (t_CPolicy::mc_CommitOnUse)
		{
			if (!fp_CommitPage(NewEnd - mc_HeapPageSize))
				return;
		}
		fp_RemoveFreeBlock(_pChunk, _hFree);
		while (true)
		{
			CHeapReservation *pHigh = fg_HighestReservation(_pChunk->m_Reservations);
			if (pHigh->m_Address < NewEnd)
				break;
			CHeapAddressTree::fs_Remove(_pChunk->m_Reservations, &pHigh->m_Node);
			_pChunk->m_Size -= pHigh->m_Size;
			fp_ReleaseReservation(pHigh->m_Address, pHigh->m_Size);
			m_ReservationPool.f_Free(pHigh);
		}
		uint64_t hEnd = CLayout::fs_EndSentinel(NewEnd);
		CFormat::fs_WriteEndSentinel(hEnd);
		fp_InitFreeBlock(_hFree, hEnd, hPrev);
	}

	template <typename t_CWord, typename t_CPolicy>
	void TCHeapCore<t_CWord, t_CPolicy>::fp_CutRegionStart(CChunk *_pChunk, uint64_t _hFree, uint64_t _hNext) noexcept
	{
		using namespace NHeapDetail;
		uint64_t NewBase = _pChunk->m_Base;
		for (CHeapReservation *pLow = fg_LowestReservation(_pChunk->m_Reservations);
			 pLow->m_Address + pLow->m_Size + CFormat::mc_CutStartMargin < _hNext;)
		{
			NewBase = pLow->m_Address + pLow->m_Size;
			CHeapTreeNode *pAbove = CHeapAddressTree::fs_Find(_pChunk->m_Reservations, NewBase);
			if (!pAbove)
				break;
			pLow = fg_ReservationOfNode(pAbove);
		}
		if constexpr (t_CPolicy::mc_CommitOnUse)
		{
			if (!fp_CommitPage(NewBase))
				return;
		}
		fp_RemoveFreeBlock(_pChunk, _hFree);
		CHeapAddressTree::fs_Remove(*m_pChunkTree, &_pChunk->m_Node);
		while (true)
		{
			CHeapReservation *pLow = fg_LowestReservation(_pChunk->m_Reservations);
			if (pLow->m_Address >= NewBase)
				break;
			CHeapAddressTree::fs_Remove(_pChunk->m_Reservations, &pLow->m_Node);
			_pChunk->m_Size -= pLow->m_Size;
			fp_ReleaseReservation(pLow->m_Address, pLow->m_Size);
			m_ReservationPool.f_Free(pLow);
		}
		_pChunk->m_Base = NewBase;
		CHeapAddressTree::fs_Insert(*m_pChunkTree, &_pChunk->m_Node);
		uint64_t hStart = CLayout::fs_StartSentinel(NewBase);
		CFormat::fs_WriteStartSentinel(hStart);
		fp_InitFreeBlock(CLayout::fs_FirstHeader(NewBase), _hNext, hStart);
	}

	template <typename t_CWord, typename t_CPolicy>
	void TCHeapCore<t_CWord, t_CPolicy>::fp_DestroyRegion(CChunk *_pChunk) noexcept
	{
		if (m_pKeptRegion == _pChunk)
			m_pKeptRegion = nullptr;
		if (m_ppChunkCache && *m_ppChunkCache == _pChunk)
			*m_ppChunkCache = nullptr;
		for (uint64_t h = CLayout::fs_FirstHeader(_pChunk->m_Base); !CFormat::fs_IsEndSentinel(h);)
		{
			uint64_t Size = CFormat::fs_Size(h);
			if (CFormat::fs_IsFree(h))
				fp_RemoveFreeBlock(_pChunk, h);
			else
				m_InUseBytes -= Size; // dropped with the region (the heap's release of everything)
			h += Size;
		}
		CHeapAddressTree::fs_Remove(*m_pChunkTree, &_pChunk->m_Node);
		while (CHeapTreeNode *pNode = _pChunk->m_Reservations.f_GetRoot())
		{
			CHeapReservation *pReservation = NHeapDetail::fg_ReservationOfNode(pNode);
			CHeapAddressTree::fs_Remove(_pChunk->m_Reservations, pNode);
			fp_ReleaseReservation(pReservation->m_Address, pReservation->m_Size);
			m_ReservationPool.f_Free(pReservation);
		}
		_pChunk->~CChunk();
		m_ChunkPool.f_Free(_pChunk);
	}

	// Chunk operations

	template <typename t_CCore>
	void *TCHeapChunk<t_CCore>::f_Realloc(void *_pBlock, uint64_t &_Size)
	{
		return f_Resize(_pBlock, _Size);
	}

	template <typename t_CCore>
	void *TCHeapChunk<t_CCore>::f_Resize(void *_pBlock, uint64_t &_Size)
	{
		if (_Size > mc_HeapMaxRequest)
			return nullptr;
		t_CCore *pCore = f_Core();
		if (_pBlock)
		{
			uint64_t Block = t_CCore::fs_BlockSize(_Size);
			uint64_t const h = reinterpret_cast<uint64_t>(_pBlock) - t_CCore::mc_HeaderSize;
			// A shrink gives back the region's end where it can, a growth takes the free neighbour first.
			uint64_t const Have = CFormat::fs_Size(h);
			uint64_t hResized = Block < Have ? pCore->fp_ResizeRegion(this, h, Block) : 0;
			if (!hResized && pCore->fp_ResizeInPlace(this, h, Block))
				hResized = h;
			if (!hResized && Block > Have && pCore->fp_GiveBackKeptAfter(this, h, Block) && pCore->fp_ResizeInPlace(this, h, Block))
				hResized = h;
			if (!hResized && Block > Have)
				hResized = pCore->fp_ResizeRegion(this, h, Block);
			if (hResized)
			{
				_Size = Block - t_CCore::mc_HeaderSize;
				return reinterpret_cast<void *>(hResized + t_CCore::mc_HeaderSize);
			}
		}
		void *pNew = pCore->f_Alloc(_Size);
		if (!pNew)
			return nullptr;
		if (_pBlock)
		{
			uint64_t Old = t_CCore::fs_UsableSize(_pBlock);
			std::memcpy(pNew, _pBlock, Old < _Size ? Old : _Size);
			pCore->f_FreeBlock(this, _pBlock);
		}
		return pNew;
	}
}

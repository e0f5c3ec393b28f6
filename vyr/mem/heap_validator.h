/*
 * Walks the heap's own structures and compares what it finds with the counters and links the heap
 * keeps. Separate entry points check a core, an arena's runs and a thread's record; each returns
 * the text of the first violation it met, or empty text. Within each, cheap bounds and range
 * checks come before the loads that depend on them, and list walks are bounded by a count, so that
 * a damaged list ends in a message and not in an endless loop. The core check also adds up bytes
 * and free blocks and compares the totals at the end.
 */
#pragma once
// Checks a heap core against the invariants of heap_layout.h: region chains and boundary tags, the free
// index against the free blocks of the regions, the lookaside lists, and (given a way to ask) the commit
// state; an arena's runs (heap_run.h) against their records, free lists, headers and map entries; and a
// thread's deferred frees. Tests run it after every step; it allocates nothing, so it can watch the heap
// that serves malloc.
// Call it with the owning heap's lock held or the heap idle.

#include "vyr/mem/heap_core_imp.h"
#include "vyr/mem/heap_run.h"
#include "vyr/mem/heap_thread.h"

#include <cstdarg>
#include <cstdio>

namespace NVyr::NMem
{
	// Empty text = no violation found.
	struct CHeapValidation
	{
		char m_Text[256] = {};

		[[nodiscard]] bool f_IsValid() const noexcept { return m_Text[0] == 0; }
		// Keeps the first message and ignores later ones, since follow-on failures say less than
		// the cause. It returns false in both cases, so a check can fail and leave in one
		// statement. The format indexes start at 2 because the hidden this is argument 1; text
		// past 255 characters is cut.
		bool f_Fail(char const *_pFormat, ...) noexcept __attribute__((format(printf, 2, 3)))
		{
			if (m_Text[0])
				return false;
			va_list Args;
			va_start(Args, _pFormat);
			std::vsnprintf(m_Text, sizeof(m_Text), _pFormat, Args);
			va_end(Args);
			return false;
		}
	};

	// Answers whether the page holding an address is committed; null = do not check commit state.
	using FHeapIsCommitted = bool (*)(void *_pContext, uint64_t _Address);

	// Visits a heap tree in key order with an explicit stack; false when the tree is too deep to be sound.
	template <typename t_FVisit>
	bool fg_WalkHeapTree(CHeapTree const &_Tree, t_FVisit &&_fVisit)
	{
		// Holds the nodes whose left subtree is being walked. A loop through left links fills it
		// and ends the walk; a loop through right links does not deepen it, and is stopped by
		// visitors that insist on rising keys.
		CHeapTreeNode *Stack[96];
		int Depth = 0;
		for (CHeapTreeNode *pNode = _Tree.f_GetRoot(); pNode || Depth;)
		{
			if (pNode)
			{
				if (Depth == 96)
					return false;
				Stack[Depth++] = pNode;
				pNode = pNode->m_pChild[0];
				continue;
			}
			pNode = Stack[--Depth];
			// A visitor that stops the walk still yields true: the result speaks only of the
			// depth, and the visitor reports its own failure.
			if (!_fVisit(pNode))
				return true;
			pNode = pNode->m_pChild[1];
		}
		return true;
	}

	// Checks one core, which it holds by reference and which must outlive it. The totals start at
	// zero on construction and are not reset, so an object serves for a single f_Validate.
	template <typename t_CCore>
	class TCHeapValidator
	{
	public:
		using CFormat = typename t_CCore::CFormat;
		using CLayout = typename t_CCore::CLayout;

		TCHeapValidator(t_CCore const &_Core, FHeapIsCommitted _fIsCommitted = nullptr, void *_pContext = nullptr)
			: m_Core(_Core)
			, m_fIsCommitted(_fIsCommitted)
			, m_pContext(_pContext)
		{
		}

		[[nodiscard]] CHeapValidation f_Validate()
		{
			// Regions first: once their commit state holds, every header the other checks read is readable.
			fp_CheckRegions();
			if (m_Result.f_IsValid())
				fp_CheckLookaside();
			if (m_Result.f_IsValid())
				fp_CheckIndex();
			// The index check proves that listed blocks are free and on the right list, but not
			// that each free block is listed. Comparing the two counts finds a free block the
			// index has lost.
			if (m_Result.f_IsValid() && m_FreeInRegions != m_FreeInIndex)
				m_Result.f_Fail("%llu free blocks in regions but %llu in the index", (unsigned long long)m_FreeInRegions,
					(unsigned long long)m_FreeInIndex);
			// fp_CheckRegion sets m_bKeptFound when it passes the kept region, so a pointer to a
			// region that left the chunk tree, or belongs to another core, shows up here.
			if (m_Result.f_IsValid() && m_Core.m_pKeptRegion && !m_bKeptFound)
				m_Result.f_Fail("kept region %p is not a region of the core", (void *)m_Core.m_pKeptRegion);
			if (m_Result.f_IsValid() && m_Core.m_ppChunkCache && *m_Core.m_ppChunkCache)
			{
				CHeapChunk const *pCached = *m_Core.m_ppChunkCache;
				// Asks for an address just inside the cached chunk; the tree must answer with that
				// very chunk, or lookups through the cache and through the tree would disagree.
				if (fg_FindChunk(*m_Core.m_pChunkTree, pCached->m_Base + 1) != pCached)
					m_Result.f_Fail("cached chunk %p is not in the chunk tree", (void const *)pCached);
			}
			if (m_Result.f_IsValid() && m_UsedBytes != m_Core.m_InUseBytes)
				m_Result.f_Fail("%llu bytes in use in regions, but the core counts %llu", (unsigned long long)m_UsedBytes,
					(unsigned long long)m_Core.m_InUseBytes);
			if (m_Result.f_IsValid() && m_RegionBytes != m_Core.m_RegionBytes)
				m_Result.f_Fail("regions hold %llu bytes, but the core counts %llu", (unsigned long long)m_RegionBytes,
					(unsigned long long)m_Core.m_RegionBytes);
			// Both are null when no record with the big key is in the tree; the core's shortcut
			// must appear and disappear together with that record.
			if (m_Result.f_IsValid() && m_Core.m_pBigRecord != m_pBigInTree)
				m_Result.f_Fail("big record %p, but the size tree holds %p", (void *)m_Core.m_pBigRecord, (void *)m_pBigInTree);
			return m_Result;
		}

		// These totals are filled by f_Validate and stay readable afterwards; after a failure they
		// cover only what was walked before it.
		uint64_t m_Regions = 0;
		CHeapFreeRecord const *m_pBigInTree = nullptr;
		uint64_t m_UsedBytes = 0; // blocks in use, lookaside blocks included
		uint64_t m_RegionBytes = 0;

	private:
		// Bound that tells a looping list from a long one: 2^28 elements, which as blocks of 32
		// bytes would already cover 8 GiB.
		static constexpr uint64_t mc_MaxChain = uint64_t(1) << 28;

		bool fp_CheckCommitted(uint64_t _From, uint64_t _To, char const *_pWhat, uint64_t _h)
		{
			if (!m_fIsCommitted || !t_CCore::CPolicy::mc_CommitOnUse)
				return true;
			// Asks about each page that the range touches, even partly. With pages of 4096 bytes,
			// 0x1ff0 to 0x2010 asks about 0x1000 and 0x2000. Without a callback, or with a policy
			// that does not commit on use, the range passes unasked.
			for (uint64_t Page = fg_RoundDown(_From, mc_HeapPageSize); Page < _To; Page += mc_HeapPageSize)
			{
				if (!m_fIsCommitted(m_pContext, Page))
					return m_Result.f_Fail("%s of block %#llx: page %#llx not committed", _pWhat, (unsigned long long)_h, (unsigned long long)Page);
			}
			return true;
		}

		void fp_CheckLookaside()
		{
			bool bAny = false;
			for (uint32_t i = 0; i < mc_LookasideLists; ++i)
			{
				uint64_t Count = 0;
				for (uint64_t h = m_Core.m_Lookaside[i]; h; h = fg_LoadWord(h + CFormat::mc_LookasideLinkOffset))
				{
					bAny = true;
					if (++Count > mc_MaxChain)
						return (void)m_Result.f_Fail("lookaside list %u loops", i);
					// Lookaside blocks keep their in-use header while they wait, so the region
					// walk counts them as used and they must not appear free here.
					if (CFormat::fs_IsFree(h) || CFormat::fs_IsSentinel(h))
						return (void)m_Result.f_Fail("lookaside block %#llx is not marked in use", (unsigned long long)h);
					// Each list holds one exact size: list 0 has blocks of 32 bytes, list 2 blocks
					// of 64.
					if (CFormat::fs_Size(h) != 32 + 16 * i)
						return (void)m_Result.f_Fail("lookaside block %#llx of %llu bytes on the list of %u", (unsigned long long)h,
							(unsigned long long)CFormat::fs_Size(h), 32 + 16 * i);
				}
			}
			// The flag may stay set over empty lists; only the reverse, blocks waiting while the
			// flag is clear, is a violation.
			if (bAny && !m_Core.m_LookasideFlag)
				m_Result.f_Fail("lookaside lists hold blocks but the flag is clear");
		}

		void fp_CheckRecord(CHeapFreeRecord const *_pRecord)
		{
			uint64_t Head = reinterpret_cast<uint64_t>(&_pRecord->m_ListHead);
			uint64_t HeadWord = _pRecord->m_ListHead;
			// The head word is the first element's address with bit 0 set. A head that names
			// itself would be an empty list, and a record without blocks must not stay in the
			// index.
			if (!(HeadWord & 1) || HeadWord == (Head | 1))
				return (void)m_Result.f_Fail("record of key %llu is empty or has a bad head", (unsigned long long)_pRecord->m_Key);
			uint64_t First = HeadWord & ~uint64_t(1);
			uint64_t Prev = fg_LoadWord(First + 8); // the last element
			uint64_t Count = 0;
			// The next link is the first word of an element and the back link the second. For A,
			// B, C the head holds A|1, C leads back to the untagged head address, B and C point
			// back to A and B, and A points back to C.
			for (uint64_t Link = First; Link != Head; Link = fg_LoadWord(Link))
			{
				if (++Count > mc_MaxChain)
					return (void)m_Result.f_Fail("free list of key %llu loops", (unsigned long long)_pRecord->m_Key);
				uint64_t h = Link - CFormat::mc_LinkOffset;
				if (!CFormat::fs_IsFree(h))
					return (void)m_Result.f_Fail("block %#llx on the free list of key %llu is not free", (unsigned long long)h,
						(unsigned long long)_pRecord->m_Key);
				if (CFormat::fs_IndexKey(CFormat::fs_Size(h)) != _pRecord->m_Key)
					return (void)m_Result.f_Fail("block %#llx of %llu bytes on the free list of key %llu", (unsigned long long)h,
						(unsigned long long)CFormat::fs_Size(h), (unsigned long long)_pRecord->m_Key);
				// The first element is left out because its back link names the last one, which is
				// known only after the loop and compared there.
				if (Link != First && fg_LoadWord(Link + 8) != Prev)
					return (void)m_Result.f_Fail("free list of key %llu: bad back link at %#llx", (unsigned long long)_pRecord->m_Key,
						(unsigned long long)h);
				Prev = Link;
			}
			if (fg_LoadWord(First + 8) != Prev)
				return (void)m_Result.f_Fail("free list of key %llu: first element's back link is not the last", (unsigned long long)_pRecord->m_Key);
			m_FreeInIndex += Count;
		}

		void fp_CheckIndex()
		{
			for (uint32_t i = 0; i < t_CCore::mc_SizeClasses; ++i)
			{
				CHeapFreeRecord const *pRecord = m_Core.m_SizeLists[i];
				// Keys up to mc_ClassMaxKey are found by index and not through the tree. List 70
				// holds key 16 * 71 = 1136, and its bit is bit 6 of word 1; a wrong bit would hide
				// a filled list or lead to an empty one.
				bool bBit = (m_Core.m_ClassBits[i / 64] >> (i % 64)) & 1;
				if (bBit != (pRecord != nullptr))
					return (void)m_Result.f_Fail("size list %u %s a record but its bit is %s", i, pRecord ? "holds" : "lacks", bBit ? "set" : "clear");
				if (pRecord)
				{
					if (pRecord->m_Key != 16 * (i + 1))
						return (void)m_Result.f_Fail("size list %u holds the record of key %llu", i, (unsigned long long)pRecord->m_Key);
					fp_CheckRecord(pRecord);
				}
			}
			for (uint32_t w = 0; w < t_CCore::mc_ClassWords; ++w)
			{
				// The summary has one bit per word of class bits, set exactly when that word is
				// not zero.
				if (((m_Core.m_ClassWordBits >> w) & 1) != (m_Core.m_ClassBits[w] != 0))
					return (void)m_Result.f_Fail("size list word %u: summary bit disagrees", w);
			}
			// Starting from the largest class key makes the first comparison reject a key that
			// belongs in the size lists; after that the same comparison rejects duplicates and
			// wrong order.
			uint64_t LastKey = t_CCore::mc_ClassMaxKey;
			bool bSound = fg_WalkHeapTree(m_Core.m_SizeTree, [&](CHeapTreeNode *_pNode) {
				auto *pRecord = NHeapDetail::fg_RecordOfNode(_pNode);
				if (pRecord->m_Key <= LastKey)
					return m_Result.f_Fail("size tree key %llu out of order", (unsigned long long)pRecord->m_Key);
				LastKey = pRecord->m_Key;
				if (CFormat::mc_HasBigBlocks && pRecord->m_Key == CFormat::mc_BigSize)
					m_pBigInTree = pRecord;
				fp_CheckRecord(pRecord);
				return m_Result.f_IsValid();
			});
			if (!bSound)
				m_Result.f_Fail("size tree too deep");
		}

		void fp_CheckRegion(CHeapChunk const *_pChunk)
		{
			++m_Regions;
			m_RegionBytes += _pChunk->m_Size;
			if (_pChunk == m_Core.m_pKeptRegion)
				m_bKeptFound = true;
			uint64_t Base = _pChunk->m_Base, End = Base + _pChunk->m_Size;
			// Reservations: adjacent, covering [base, end)
			uint64_t Expected = Base;
			// Follows the reservations by looking up the exact address where the last one ended.
			// For a region from 0x10000 to 0x40000, reservations of 0x10000 and 0x20000 bytes move
			// Expected to 0x20000 and then 0x40000. A gap ends the walk early, and the comparison
			// with End reports it.
			for (CHeapTreeNode *pNode = CHeapAddressTree::fs_Lowest(_pChunk->m_Reservations); pNode;)
			{
				auto *pReservation = NHeapDetail::fg_ReservationOfNode(pNode);
				if (pReservation->m_Address != Expected)
					return (void)m_Result.f_Fail("region %#llx: reservation at %#llx, expected %#llx", (unsigned long long)Base,
						(unsigned long long)pReservation->m_Address, (unsigned long long)Expected);
				Expected += pReservation->m_Size;
				pNode = CHeapAddressTree::fs_Find(_pChunk->m_Reservations, Expected);
			}
			if (Expected != End)
				return (void)m_Result.f_Fail("region %#llx: reservations end at %#llx, region at %#llx", (unsigned long long)Base,
					(unsigned long long)Expected, (unsigned long long)End);

			uint64_t hStart = CLayout::fs_StartSentinel(Base);
			// Commit state is asked before the header is read, here and for the blocks below,
			// since reading a page that is not committed could fault.
			if (!fp_CheckCommitted(hStart, hStart + t_CCore::mc_HeaderSize, "start sentinel", hStart))
				return;
			if (!CFormat::fs_IsStartSentinel(hStart))
				return (void)m_Result.f_Fail("region %#llx: no start sentinel", (unsigned long long)Base);
			uint64_t hEnd = CLayout::fs_EndSentinel(End);
			uint64_t hPrev = hStart;
			// The start sentinel is not free, so the first block may be free without counting as a
			// second free neighbour.
			bool bPrevFree = false;
			uint64_t h = CLayout::fs_FirstHeader(Base);
			while (h != hEnd)
			{
				// Sizes lead from header to header, so a wrong one can step over the end sentinel;
				// this stops the walk before it reads beyond the region.
				if (h > hEnd)
					return (void)m_Result.f_Fail("region %#llx: blocks run past the end sentinel", (unsigned long long)Base);
				if (!fp_CheckCommitted(h, h + t_CCore::mc_HeaderSize, "header", h))
					return;
				// A free block needs only its first 32 bytes committed, for the header and links;
				// the rest of it may have been given back.
				if (CFormat::fs_IsFree(h) && !fp_CheckCommitted(h, h + 32, "first 32 bytes", h))
					return;
				if (CFormat::fs_IsSentinel(h))
					return (void)m_Result.f_Fail("region %#llx: sentinel inside at %#llx", (unsigned long long)Base, (unsigned long long)h);
				// The boundary tag must name the block the walk just came from, because merging
				// with the block before relies on it.
				if (CFormat::fs_PrevHeader(h) != hPrev)
					return (void)m_Result.f_Fail("block %#llx: boundary tag names %#llx, previous is %#llx", (unsigned long long)h,
						(unsigned long long)CFormat::fs_PrevHeader(h), (unsigned long long)hPrev);
				uint64_t Size = CFormat::fs_Size(h);
				// Also keeps the walk moving: a size of 0 would visit the same header for ever.
				if (Size < 32 || Size % 16)
					return (void)m_Result.f_Fail("block %#llx: bad size %llu", (unsigned long long)h, (unsigned long long)Size);
				bool bFree = CFormat::fs_IsFree(h);
				if (bFree)
				{
					// Free neighbours are merged when a block is freed, so two in a row mean a
					// missed merge.
					if (bPrevFree)
						return (void)m_Result.f_Fail("block %#llx: two free neighbours", (unsigned long long)h);
					if (CFormat::fs_IsBig(h) != (Size >= CFormat::mc_BigSize))
						return (void)m_Result.f_Fail("block %#llx: big format does not match size %llu", (unsigned long long)h,
							(unsigned long long)Size);
					if (!fg_LoadWord(h + CFormat::mc_LinkOffset))
						return (void)m_Result.f_Fail("free block %#llx is on no list", (unsigned long long)h);
					++m_FreeInRegions;
					// A big free block also uses its last 8 bytes, for a back pointer, so that far
					// end must be committed too. The result is picked up by the validity check
					// below.
					if (Size >= CFormat::mc_BigSize)
						fp_CheckCommitted(h + Size - 8, h + Size, "back pointer", h);
				}
				else
				{
					if (Size > CFormat::mc_MaxBlock)
						return (void)m_Result.f_Fail("block %#llx: in use with %llu bytes", (unsigned long long)h, (unsigned long long)Size);
					m_UsedBytes += Size;
					// A block in use must be committed over its whole length, unlike a free one,
					// since its user may touch any byte of it.
					fp_CheckCommitted(h, h + Size, "in-use block", h);
				}
				if (!m_Result.f_IsValid())
					return;
				bPrevFree = bFree;
				hPrev = h;
				h += Size;
			}
			if (!fp_CheckCommitted(hEnd, hEnd + t_CCore::mc_HeaderSize, "end sentinel", hEnd))
				return;
			// The end sentinel's tag names the last block, or the start sentinel when the region
			// has no blocks.
			if (!CFormat::fs_IsEndSentinel(hEnd) || CFormat::fs_PrevHeader(hEnd) != hPrev)
				return (void)m_Result.f_Fail("region %#llx: bad end sentinel", (unsigned long long)Base);
		}

		void fp_CheckRegions()
		{
			uint64_t LastEnd = 0;
			bool bSound = fg_WalkHeapTree(*m_Core.m_pChunkTree, [&](CHeapTreeNode *_pNode) {
				CHeapChunk const *pChunk = CHeapChunk::fs_FromNode(_pNode);
				// The overlap test covers the chunks of all cores in the tree, while only this
				// core's own are walked inside. Chunks that touch are fine: a base equal to
				// LastEnd passes.
				if (pChunk->m_Base < LastEnd)
					return m_Result.f_Fail("region %#llx overlaps the one before", (unsigned long long)pChunk->m_Base);
				LastEnd = pChunk->m_Base + pChunk->m_Size;
				if (pChunk->m_pCore == &m_Core)
					fp_CheckRegion(pChunk);
				return m_Result.f_IsValid();
			});
			if (!bSound)
				m_Result.f_Fail("chunk tree too deep");
		}

		t_CCore const &m_Core;
		FHeapIsCommitted m_fIsCommitted;
		void *m_pContext;
		CHeapValidation m_Result;
		uint64_t m_FreeInRegions = 0;
		uint64_t m_FreeInIndex = 0;
		bool m_bKeptFound = false;
	};

	// Checks a core in one call with a validator made for it. Without _fIsCommitted the commit
	// checks are skipped and the rest still runs.
	template <typename t_CCore>
	[[nodiscard]] CHeapValidation fg_ValidateHeapCore(t_CCore const &_Core, FHeapIsCommitted _fIsCommitted = nullptr, void *_pContext = nullptr)
	{
		return TCHeapValidator<t_CCore>(_Core, _fIsCommitted, _pContext).f_Validate();
	}

	// An arena's runs: every run holding blocks on the list its state names, inside a batch of the arena, its
	// granules marked in the address map as the arena's, of the core its block size belongs to; every block
	// handed out or on its free list carrying a header of the run's size, in use or marked free, each free block once, inside
	// the carved part, on the block grid; every empty run inside its batch's cut part, a kept one with no page
	// pending or given back and together as many bytes as the arena counts kept; each
	// batch's count of runs holding blocks right. _pUsedBytes (if given) grows by the bytes of the blocks out of the runs
	// (front caches included).
	[[nodiscard]] inline CHeapValidation fg_ValidateHeapRuns(CHeapRuns const &_Runs, CHeapArenaBase const &_Arena, uint64_t *_pUsedBytes = nullptr)
	{
		CHeapValidation Result;
		// The owner word in the map is the arena's address with the kind in its low 3 bits, which
		// is why comparisons mask with ~7.
		uint64_t const Owner = reinterpret_cast<uint64_t>(&_Arena);
		uint32_t nLive[CHeapRuns::mc_MaxBatches] = {};
		uint32_t nRuns = 0;
		uint64_t Kept = 0;
		// Granule i of the run at _Base names the run, the arena and (for a run holding blocks) the core.
		auto fMapped = [&](uint64_t _Base, uint32_t _nGranules, uint64_t _Block) {
			// Granules are numbered from 1 in the map, so granule 0 of a run must read 1. A _Block
			// of 0 stands for an empty run and leaves out the tests of kind and block size.
			for (uint32_t i = 0; i < _nGranules; ++i)
			{
				CHeapMapEntry const *pEntry = NHeapMap::fg_Find(_Base + i * CHeapRuns::mc_Granule);
				uint64_t Word = pEntry ? pEntry->m_Owner.load(std::memory_order_relaxed) : 0;
				if (!pEntry || pEntry->m_RunGranule.load(std::memory_order_relaxed) != i + 1 || (Word & ~uint64_t(7)) != Owner || (_Block && ((Word & CHeapMapEntry::mc_KindMask) != CHeapRuns::fs_MapKind(_Block) || pEntry->f_RunBlock() != _Block)))
					return Result.f_Fail("run %#llx: map entry of granule %u does not name the run, its arena, its core or its block size", (unsigned long long)_Base, i);
			}
			return true;
		};
		auto fInBatch = [&](uint64_t _Base, uint32_t _nGranules, uint32_t _Batch) {
			// An index out of range is replaced by 0 just to form a valid reference; the condition
			// below still fails on the index itself.
			CHeapRuns::CBatch const &Batch = _Runs.f_Batch(_Batch < CHeapRuns::mc_MaxBatches ? _Batch : 0);
			if (_Batch >= CHeapRuns::mc_MaxBatches || !Batch.m_Base || _Base < Batch.m_Base || (_Base - Batch.m_Base) % CHeapRuns::mc_Granule || _Base + _nGranules * CHeapRuns::mc_Granule > Batch.m_Base + Batch.m_Carved * CHeapRuns::mc_Granule || Batch.m_Carved > CHeapRuns::mc_BatchGranules)
				return Result.f_Fail("run %#llx: not in the cut part of batch %u", (unsigned long long)_Base, _Batch);
			return true;
		};
		for (uint32_t List = 0; List < CHeapRuns::mc_Lists && Result.f_IsValid(); ++List)
		{
			CHeapRun const *pPrev = nullptr;
			for (CHeapRun const *pRun = _Runs.f_List(List); pRun; pPrev = pRun, pRun = pRun->m_pNext)
			{
				uint64_t const Base = CHeapRuns::fs_Base(pRun);
				// Runs owned by threads are on no list, so the lists may hold the live runs less
				// the owned ones. Counting across all lists also ends a walk round a loop.
				if (++nRuns > _Runs.f_LiveRuns() - _Runs.f_OwnedRuns())
					return Result.f_Fail("run lists hold more than the %u runs counted (or loop)", _Runs.f_LiveRuns()), Result;
				if (reinterpret_cast<uint64_t>(pRun) != Base + CHeapRuns::fs_RecordOffset(Base))
					return Result.f_Fail("run %#llx: record at %p, not at its offset", (unsigned long long)Base, static_cast<void const *>(pRun)), Result;
				if (pRun->m_List != List || pRun->m_pPrev != pPrev)
					return Result.f_Fail("run %#llx: on list %u, records list %u or a bad back link", (unsigned long long)Base, List, pRun->m_List),
						   Result;
				uint64_t const Block = pRun->m_Block;
				// A full run may have blocks of any class, since full runs share one list;
				// elsewhere the list must follow from the block size. The size must also be a
				// class of its own, not one that rounds up to another.
				if (Block < CHeapRuns::mc_MinBlock || Block > CHeapRuns::mc_MaxBlock || Block % 16 || (List != CHeapRuns::mc_FullList && List != CHeapRuns::fs_List(Block)) || CHeapRuns::fs_ClassBlock(Block) != Block || CHeapRuns::fs_Granules(Block) != pRun->m_nGranules)
					return Result.f_Fail("run %#llx: blocks of %llu bytes on list %u", (unsigned long long)Base, (unsigned long long)Block, List), Result;
				if (!fInBatch(Base, pRun->m_nGranules, pRun->m_Batch) || !fMapped(Base, pRun->m_nGranules, Block))
					return Result;
				// fInBatch has just proved the batch index to be in range, so it can index the
				// array.
				++nLive[pRun->m_Batch];
				uint64_t const First = CHeapRuns::fs_FirstHeader(pRun), End = Base + CHeapRuns::fs_Size(pRun);
				// m_Limit is set so that m_Bump < m_Limit means one more block fits. With blocks
				// of 64 bytes and 700 bytes from First to End, the limit lies at 637: after ten
				// blocks m_Bump is at 640, and the 60 bytes left are too few.
				if (pRun->m_Bump < First || (pRun->m_Bump - First) % Block || pRun->m_Bump > End || pRun->m_Limit != End - Block + 1)
					return Result.f_Fail("run %#llx: carved to %#llx, limit %#llx", (unsigned long long)Base, (unsigned long long)pRun->m_Bump,
							   (unsigned long long)pRun->m_Limit),
						   Result;
				uint64_t const nCarved = (pRun->m_Bump - First) / Block;
				for (uint64_t h = First; h < pRun->m_Bump; h += Block)
				{
					// Handed out, or marked free.
					uint32_t const Word = Block <= CHeapRuns::mc_SmallMaxBlock ? TCBlockFormat<uint16_t>::fs_Word(h) : TCBlockFormat<uint32_t>::fs_Word(h);
					// Masking the free mark accepts both states. The mark alone cannot tell
					// whether the run has the block back, since a block in a front cache is marked
					// free too while the run still counts it as used.
					bool bInUse = (Word & ~CHeapRuns::fs_FreeMark(Block)) == CHeapRuns::fs_UsedWord(Block);
					if (!bInUse)
						return Result.f_Fail("run %#llx: block %#llx has no in-use header of %llu bytes", (unsigned long long)Base, (unsigned long long)h,
								   (unsigned long long)Block),
							   Result;
				}
				uint64_t nFree = 0;
				for (uint64_t h = pRun->m_FreeList; h; h = fg_LoadWord(h + CHeapRuns::mc_LinkOffset))
				{
					// The position is checked before the next link is read. A block listed twice
					// makes the chain loop, so the count passes nCarved and reports it.
					if (++nFree > nCarved || h < First || h >= pRun->m_Bump || (h - First) % Block)
						return Result.f_Fail("run %#llx: free list holds %#llx, out of the carved blocks or looping", (unsigned long long)Base,
								   (unsigned long long)h),
							   Result;
				}
				bool const bFull = !pRun->m_FreeList && pRun->m_Bump >= pRun->m_Limit;
				// Carved blocks are either on the free list or counted used: 10 carved with 3 free
				// must show 7 used. A run with none used belongs among the empty ones, and the
				// full list takes exactly the runs with nothing free and no room to carve.
				if (nFree + pRun->m_nUsed != nCarved || !pRun->m_nUsed || bFull != (List == CHeapRuns::mc_FullList))
					return Result.f_Fail("run %#llx: %llu carved, %llu free, %u in use, on list %u", (unsigned long long)Base, (unsigned long long)nCarved,
							   (unsigned long long)nFree, pRun->m_nUsed, List),
						   Result;
				if (_pUsedBytes)
					*_pUsedBytes += pRun->m_nUsed * Block;
			}
		}
		// Runs threads own are off the lists, counted apart.
		if (Result.f_IsValid() && nRuns + _Runs.f_OwnedRuns() != _Runs.f_LiveRuns())
			return Result.f_Fail("%u runs holding blocks on the lists and %u owned, %u counted", nRuns, _Runs.f_OwnedRuns(), _Runs.f_LiveRuns()), Result;
		for (uint32_t i = 0; i < _Runs.f_EmptyRuns() && Result.f_IsValid(); ++i)
		{
			uint64_t Entry = _Runs.f_Empty(i);
			uint32_t nGranules = CHeapRuns::fs_EmptyGranules(Entry);
			if (nGranules < 1 || nGranules > CHeapRuns::mc_MaxGranules)
				return Result.f_Fail("empty run %#llx of %u granules", (unsigned long long)CHeapRuns::fs_EmptyBase(Entry), nGranules), Result;
			// The block size is passed as 0 because an empty run is not tied to a core until it is
			// used again.
			if (!fInBatch(CHeapRuns::fs_EmptyBase(Entry), nGranules, CHeapRuns::fs_EmptyBatch(Entry)) || !fMapped(CHeapRuns::fs_EmptyBase(Entry), nGranules, 0))
				return Result;
			if (!(Entry & CHeapRuns::mc_EmptyKept))
				continue;
			// A kept run's pages never left use: none pending, none given back.
			Kept += nGranules * CHeapRuns::mc_Granule;
			for (uint32_t g = 0; g < nGranules; ++g)
			{
				CHeapMapEntry const &MapEntry = NHeapMap::fg_Get(CHeapRuns::fs_EmptyBase(Entry) + g * CHeapRuns::mc_Granule);
				if (MapEntry.m_Pending || MapEntry.m_Given)
					return Result.f_Fail("kept run %#llx: granule %u has pages pending (%#x) or given back (%#x)",
							   (unsigned long long)CHeapRuns::fs_EmptyBase(Entry), g, MapEntry.m_Pending, MapEntry.m_Given),
						   Result;
			}
		}
		// Compared only after all empty runs passed, since an early stop would leave the sum
		// short.
		if (Result.f_IsValid() && Kept != _Arena.f_KeptBytes())
			return Result.f_Fail("kept runs hold %llu bytes, the arena counts %llu", (unsigned long long)Kept, (unsigned long long)_Arena.f_KeptBytes()),
				   Result;
		for (uint32_t i = 0; i < CHeapRuns::mc_MaxBatches && Result.f_IsValid(); ++i)
		{
			// A batch's count includes runs owned by threads, which the lists lack. With owned
			// runs about, 5 counted against 3 listed is accepted but 2 against 3 is not; with none
			// owned the numbers must be equal.
			if (_Runs.f_Batch(i).m_nLive < nLive[i] || (!_Runs.f_OwnedRuns() && _Runs.f_Batch(i).m_nLive != nLive[i]))
				Result.f_Fail("batch %u counts %u runs holding blocks, the lists %u", i, _Runs.f_Batch(i).m_nLive, nLive[i]);
		}
		return Result;
	}

	// The calling thread's record (heap_thread.h): an arena once it has a heap; its deferred frees as many as
	// counted, within the bound, each once, and each an in-use block of the small or medium core of an arena
	// of at most the bound's size. Its own thread, so no lock is needed.
	[[nodiscard]] inline CHeapValidation fg_ValidateHeapThread(CHeapThread const &_Thread)
	{
		CHeapValidation Result;
		if (_Thread.m_pHeap && _Thread.m_pHeap != CHeapThread::mc_Exited && !_Thread.m_pArena)
			return Result.f_Fail("thread of a heap without an arena"), Result;
		// Count and list must be zero together or set together. The bound is tested first because
		// it also keeps the index into Seen in range.
		if (_Thread.m_nDeferred > CHeapThread::mc_DeferredMax || !_Thread.m_nDeferred != !_Thread.m_Deferred)
			return Result.f_Fail("%u deferred frees, list %#llx", _Thread.m_nDeferred, (unsigned long long)_Thread.m_Deferred), Result;
		uint64_t Seen[CHeapThread::mc_DeferredMax];
		uint64_t p = _Thread.m_Deferred;
		// p is the block's address as the caller had it, not its header, and the link lies in its
		// first word. It is followed only after the block has passed the checks in the body.
		for (uint32_t i = 0; i < _Thread.m_nDeferred; ++i, p = fg_LoadWord(p))
		{
			CHeapMapEntry const *pEntry = NHeapMap::fg_Find(p);
			uint64_t const Owner = pEntry ? pEntry->m_Owner.load(std::memory_order_relaxed) : 0;
			uint64_t const Kind = Owner & CHeapMapEntry::mc_KindMask;
			bool bInUse = false;
			if (p && p % 16 == 0 && (Owner & ~uint64_t(7)) && Kind == 1)
			{
				uint64_t const h = p - TCBlockFormat<uint16_t>::mc_HeaderSize;
				// The kind in the map picks the header format, 1 for small and 2 for medium. A
				// header that reads as a sentinel is accepted only when the map says the block
				// lies in a run.
				bInUse = !TCBlockFormat<uint16_t>::fs_IsFree(h) && (!TCBlockFormat<uint16_t>::fs_IsSentinel(h) || pEntry->f_RunBlock());
			}
			else if (p && p % 16 == 0 && (Owner & ~uint64_t(7)) && Kind == 2)
			{
				uint64_t const h = p - TCBlockFormat<uint32_t>::mc_HeaderSize;
				bInUse = !TCBlockFormat<uint32_t>::fs_IsFree(h) && (!TCBlockFormat<uint32_t>::fs_IsSentinel(h) || pEntry->f_RunBlock())
					&& TCBlockFormat<uint32_t>::fs_Size(h) <= CHeapThread::mc_DeferMaxBlock;
			}
			if (!bInUse)
				return Result.f_Fail("deferred free %u: %#llx is no in-use small or medium block of an arena", i, (unsigned long long)p), Result;
			// Compares with the blocks already seen; at 16 entries that is at most 120
			// comparisons, and it needs no memory beyond the array.
			for (uint32_t j = 0; j < i; ++j)
			{
				if (Seen[j] == p)
					return Result.f_Fail("deferred free %u: %#llx is on the list twice", i, (unsigned long long)p), Result;
			}
			Seen[i] = p;
		}
		// After the counted steps the last link must be 0, or blocks would hang on the list that
		// the count does not know of.
		if (p)
			return Result.f_Fail("deferred list goes on past its %u blocks", _Thread.m_nDeferred), Result;
		return Result;
	}
}

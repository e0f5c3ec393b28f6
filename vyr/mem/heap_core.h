#pragma once
// One sub-heap: carves blocks of one header format (heap_layout.h) out of regions, keeps freed blocks in an
// index by size, merges free neighbours, gives free pages back, and keeps small freed blocks on lookaside
// lists. The owning heap's lock is held for every call. Layout: heap_layout.h; bodies: heap_core_imp.h.

#include "vyr/mem/heap_arena.h"
#include "vyr/mem/heap_fault.h"
#include "vyr/mem/heap_layout.h"
#include "vyr/mem/heap_virtual_memory.h"
#include "vyr/mem/node_pool.h"

#include <cstdint>

namespace NVyr::NMem
{
	namespace NHeapDetail
	{
		// The free lists are one-word-head linked lists whose words sit at unaligned addresses.
		// Element at L: {next, prev}. Head word H: first | 1, or H | 1 when empty. Last.next = H, first.prev = last.
		inline void fg_ListPushFront(uint64_t _Head, uint64_t _Link) noexcept
		{
			uint64_t HeadWord = fg_LoadWord(_Head);
			if (HeadWord == (_Head | 1))
			{
				fg_StoreWord(_Link, _Head);
				fg_StoreWord(_Link + 8, _Link);
			}
			else
			{
				uint64_t First = HeadWord & ~uint64_t(1);
				fg_StoreWord(_Link, First);
				fg_StoreWord(_Link + 8, fg_LoadWord(First + 8));
				fg_StoreWord(First + 8, _Link);
			}
			fg_StoreWord(_Head, _Link | 1);
		}

		// Returns the head's address when the list became empty, else 0. The words it reads are checked before
		// any is written through, each read once: its own links and what its neighbours hold must be addresses,
		// and a next element must name it as its prev; else _fBad (which does not return) gets the link of the
		// element whose words are written over.
		template <typename t_FBad>
		[[gnu::always_inline]] inline uint64_t fg_ListUnlink(uint64_t _Link, t_FBad &&_fBad) noexcept
		{
			auto fIsAddress = [](uint64_t _Word) { return _Word - mc_HeapGranularity < (uint64_t(1) << 47) - mc_HeapGranularity; };
			uint64_t const Next = fg_LoadWord(_Link), Prev = fg_LoadWord(_Link + 8);
			if (!fIsAddress(Next) || !fIsAddress(Prev)) [[unlikely]]
				_fBad(_Link);
			uint64_t const PrevNext = fg_LoadWord(Prev), NextWord = fg_LoadWord(Next);
			if (!fIsAddress(PrevNext)) [[unlikely]]
				_fBad(Prev);
			if (!fIsAddress(NextWord & ~uint64_t(1))) [[unlikely]]
				_fBad(Next);
			uint64_t Emptied = 0;
			if (PrevNext != _Link) // first element: prev is the last one, whose next is the head
			{
				if (Prev == _Link)
				{
					fg_StoreWord(Next, Next | 1);
					Emptied = Next;
				}
				else
				{
					fg_StoreWord(Next + 8, Prev);
					fg_StoreWord(PrevNext, Next | 1);
				}
			}
			else if (NextWord & 1) // last element: next is the head
			{
				fg_StoreWord((NextWord & ~uint64_t(1)) + 8, Prev);
				fg_StoreWord(Prev, Next);
			}
			else
			{
				if (fg_LoadWord(Next + 8) != _Link) [[unlikely]]
					_fBad(Next);
				fg_StoreWord(Next + 8, Prev);
				fg_StoreWord(Prev, Next);
			}
			fg_StoreWord(_Link, 0);
			fg_StoreWord(_Link + 8, 0);
			return Emptied;
		}
	}

	// One region's record, in the heap's chunk tree by base address. The heap finds a block's chunk there and
	// sizes, frees or reallocates the block through it.
	class CHeapChunk
	{
	public:
		CHeapChunk() = default;
		CHeapChunk(CHeapChunk const &) = delete;
		CHeapChunk &operator=(CHeapChunk const &) = delete;
		virtual ~CHeapChunk() { CHeapTree::fs_Clear(m_Reservations); }

		// Tears the region down: free blocks leave the index, reservations are released, the record is returned.
		virtual void f_Destroy(CHeapTree &_ChunkTree) { CHeapAddressTree::fs_Remove(_ChunkTree, &m_Node); }
		[[nodiscard]] virtual uint64_t f_GetBlockSize(void *_pBlock) const = 0;
		[[nodiscard]] virtual uint64_t f_GetBlockSizeAndHeap(void *_pBlock, void *&_pCore) const = 0;
		[[nodiscard]] virtual float f_GetHeaderOverhead() const = 0;
		virtual void f_Free(void *_pBlock) noexcept = 0;
		// A block of the new size from the same core. The new block is taken before the old one goes, so a
		// failure (null: the owner's lock is held, the owner raises) leaves the old block and its content as
		// they were.
		[[nodiscard]] virtual void *f_Realloc(void *_pBlock, uint64_t &_Size) = 0;
		// Resizes in place where the block or its free next neighbour allows; else allocates from the same core,
		// copies min(old, new usable size) bytes and frees the old block. Null as f_Realloc.
		[[nodiscard]] virtual void *f_Resize(void *_pBlock, uint64_t &_Size) = 0;
		[[nodiscard]] virtual void *f_GetBlockAddress(void *_pAddress) const { return _pAddress; }
		[[nodiscard]] virtual void *f_GetHeap() const = 0;
		[[nodiscard]] bool f_Contains(uint64_t _Address) const noexcept { return m_Base < _Address && _Address < m_Base + m_Size; }

		// Note: the chunk tree keys by the word after the node, so m_Base must follow m_Node.
		[[nodiscard]] static CHeapChunk *fs_FromNode(CHeapTreeNode *_pNode) noexcept
		{
			return _pNode ? reinterpret_cast<CHeapChunk *>(reinterpret_cast<uint8_t *>(_pNode) - sizeof(void *)) : nullptr;
		}

		CHeapTreeNode m_Node;
		uint64_t m_Base = 0;
		uint64_t m_Size = 0;
		void *m_pCore = nullptr;
		CHeapTree m_Reservations;
	};
	static_assert(sizeof(CHeapChunk) == 64); // the payload of a 72-byte pool node

	// Finds the chunk of a block: the chunk with the greatest base at most the address.
	[[nodiscard]] inline CHeapChunk *fg_FindChunk(CHeapTree const &_ChunkTree, uint64_t _Address) noexcept
	{
		return CHeapChunk::fs_FromNode(CHeapAddressTree::fs_FindAtMost(_ChunkTree, _Address));
	}

	template <typename t_CCore>
	class TCHeapChunk;

	// 40-byte free-size records, 64 KiB pages from virtual memory, released only with the core. A page's records
	// are taken from its untouched rest one at a time, so a core that files few sizes keeps one page of it resident.
	struct CHeapRecordPool
	{
		void *m_pPages = nullptr; // chain through each page's first word
		CHeapFreeRecord *m_pFree = nullptr; // chain through m_Key
		uint8_t *m_pUntouched = nullptr; // the newest page's records never handed out, up to m_pEnd
		uint8_t *m_pEnd = nullptr;
		uint32_t m_NumaNode = uint32_t(-1);

		static constexpr uint64_t mc_PageSize = 65536 * (5127 / 65536 + 1);
	};

	template <typename t_CWord, typename t_CPolicy>
	class TCHeapCore
	{
	public:
		using CFormat = TCBlockFormat<t_CWord>;
		using CLayout = TCRegionLayout<CFormat>;
		using CChunk = TCHeapChunk<TCHeapCore>;
		using CPolicy = t_CPolicy;
		static constexpr uint64_t mc_HeaderSize = CFormat::mc_HeaderSize;
		// Keys up to mc_ClassMaxKey have a direct slot each (the big key of the narrow formats stays in the tree).
		static constexpr uint64_t mc_ClassMaxKey = CFormat::mc_BigSize - 16 < mc_SizeClassMaxKey ? CFormat::mc_BigSize - 16 : mc_SizeClassMaxKey;
		static constexpr uint32_t mc_SizeClasses = uint32_t(mc_ClassMaxKey / 16);
		static constexpr uint32_t mc_ClassWords = (mc_SizeClasses + 63) / 64;
		static_assert(mc_ClassWords <= 64 && mc_ClassMaxKey > mc_SizeListMaxKey);

		constexpr TCHeapCore() = default;
		TCHeapCore(TCHeapCore const &) = delete;
		TCHeapCore &operator=(TCHeapCore const &) = delete;

		// Set by the owning heap before the first allocation. _RegionSize is rounded up to the granularity.
		void f_Setup(CHeapTree *_pChunkTree, CHeapVirtualMemory *_pVirtualMemory, uint64_t _RegionSize, uint64_t _CutFactor) noexcept;

		// max(32, round16(n + header)); n must be at most mc_HeapMaxRequest.
		[[nodiscard]] static constexpr uint64_t fs_BlockSize(uint64_t _Size) noexcept
		{
			uint64_t Block = (_Size + mc_HeaderSize + 15) & ~uint64_t(15);
			return Block < 32 ? 32 : Block;
		}

		// Size in: requested; out: usable. Null for a block above the largest the slow path serves, or when
		// memory cannot be had (nothing raises here: the owning heap holds its lock).
		[[nodiscard]] void *f_Alloc(uint64_t &_Size)
		{
			uint64_t Block = fs_BlockSize(_Size);
			if (Block <= mc_LookasideMaxBlock)
			{
				uint64_t &Head = m_Lookaside[Block / 16 - 2];
				if (Head)
				{
					uint64_t h = Head;
					Head = fg_LoadWord(h + CFormat::mc_LookasideLinkOffset);
					_Size = Block - mc_HeaderSize;
					return reinterpret_cast<void *>(h + mc_HeaderSize);
				}
			}
			uint64_t h = fp_AllocSlow(Block);
			if (!h)
				return nullptr;
			_Size = Block - mc_HeaderSize;
			return reinterpret_cast<void *>(h + mc_HeaderSize);
		}

		// The chunk's free: blocks of at most 80 bytes go on a lookaside list, larger ones to the general free.
		void f_FreeBlock(CChunk *_pChunk, void *_pBlock) noexcept
		{
			uint64_t h = reinterpret_cast<uint64_t>(_pBlock) - mc_HeaderSize;
			uint64_t Size = CFormat::fs_Size(h);
			if (Size <= mc_LookasideMaxBlock)
			{
				uint64_t &Head = m_Lookaside[Size / 16 - 2];
				fg_StoreWord(h + CFormat::mc_LookasideLinkOffset, Head);
				Head = h;
				m_LookasideFlag = 1;
				return;
			}
			f_Free(_pChunk, h);
		}

		[[nodiscard]] static uint64_t fs_UsableSize(void *_pBlock) noexcept
		{
			return CFormat::fs_Size(reinterpret_cast<uint64_t>(_pBlock) - mc_HeaderSize) - mc_HeaderSize;
		}
		// A medium block grown in place takes a quarter more than asked where its free neighbour has the room, and
		// a resize that would leave at most a quarter of it unused keeps it whole, so a block grown by small steps
		// takes the arena's lock once per quarter instead of once per step (f_Resize of the combined heap answers
		// the other steps from the header alone).
		static constexpr bool mc_GrowHeadroom = sizeof(t_CWord) == 4;
		// True when a resize of a block of _Have bytes to one of _Want (at most _Have) keeps the block whole.
		[[nodiscard]] static constexpr bool fs_KeepsWhole(uint64_t _Want, uint64_t _Have) noexcept
		{
			uint64_t const Spare = _Have - _Want;
			return Spare < CFormat::mc_KeepRemainderBelow || (mc_GrowHeadroom && Spare * 4 <= _Have);
		}

		// General free of an in-use block that is not on a lookaside list. Never fails: when no free-size
		// record can be had the block stays in use, and a region step that cannot commit is left out.
		void f_Free(CChunk *_pChunk, uint64_t _h) noexcept;
		// Takes the lookaside blocks back into the free index.
		void f_FlushLookaside() noexcept;
		// Gives back what this core retains: every free region end is cut and every wholly free region kept or
		// released as the region policy does without retaining. True when a reservation was released.
		bool f_ReleaseRetained() noexcept;
		// Returns the record pools' pages; run by the owning heap after every region is gone.
		void f_DestroyCore();

	private:
		friend CChunk;

		// Block size in and out: shrinks by splitting off the tail, grows into a free next neighbour. False
		// when neither can serve the new size or memory cannot be had (nothing changed then).
		// Inline in the chunk's resize, its one caller: a realloc that grows step by step comes here under the lock.
		[[nodiscard, gnu::always_inline]] bool fp_ResizeInPlace(CChunk *_pChunk, uint64_t _h, uint64_t &_Block) noexcept;
		// Block size in and out: resizes a block alone in a region of one reservation with its region, so nothing is
		// copied: grows the reservation where it is, or moves its pages to a larger one; a shrink by a unit or more
		// gives back the reservation's end. The block's new header, or 0 when the block is not alone, the region
		// would not change or memory cannot be had (nothing changed then).
		[[nodiscard]] uint64_t fp_ResizeRegion(CChunk *_pChunk, uint64_t _h, uint64_t &_Block) noexcept;
		// fp_ResizeRegion's growth of a block that is not alone: when only free room lies after it, the chunk's
		// highest reservation grows where it is, so the block grows in place instead of being copied (a block
		// grown step by step into a chunk's free end, as realloc's doubling does, reaches that end). The block's
		// new header, or 0 as fp_ResizeRegion (the space after the chunk is taken, say).
		[[nodiscard]] uint64_t fp_GrowChunkEnd(CChunk *_pChunk, uint64_t _h, uint64_t &_Block) noexcept;
		// A growth to _Block bytes that fp_ResizeInPlace refused: when blocks the arena keeps for reuse (and free
		// room) are all that lies between the block and enough room, they go back to the core, so the block grows
		// into them instead of being copied (a block freed and kept after the first of a series of growths would
		// else stand in the way of every later one). True when any went back.
		[[nodiscard]] bool fp_GiveBackKeptAfter(CChunk *_pChunk, uint64_t _h, uint64_t _Block) noexcept;
		// The chunk's end after a block resized with it (alone in its region, or grown with the chunk's end): the
		// block's header (of _OldBlock bytes before, _Block now, or the whole when the rest is too small), its free
		// rest filed with _pSpare, the end sentinel.
		void fp_LayOutAlone(CChunk *_pChunk, uint64_t _h, uint64_t _Block, uint64_t _OldBlock, CHeapFreeRecord *_pSpare) noexcept;
		// Block size in and out (the whole free block when the remainder would be too small); 0 = none, or
		// memory could not be had (nothing changed then).
		[[nodiscard]] uint64_t fp_AllocSlow(uint64_t &_BlockSize) noexcept;
		// The size of a new region for a block of _Block bytes; 0 when it cannot be had below 2^64.
		[[nodiscard]] uint64_t fp_RegionSizeFor(uint64_t _Block) const noexcept
		{
			if (_Block <= m_RegionSize - 32)
				return m_RegionSize;
			// Alone, with no room after it that another block could take.
			if (fp_PlacesAlone(_Block))
				return _Block <= ~uint64_t(0) - 2 * mc_HeapGranularity ? fg_RoundUp(_Block + 32, mc_HeapGranularity) : 0;
			// Note: unit × (floor((a + 31) / unit) + 1) must not wrap for requests near 2^64.
			uint64_t Units = (_Block + 31) / m_RegionUnit + 1;
			if (Units > ~uint64_t(0) / m_RegionUnit || Units * m_RegionUnit > ~uint64_t(0) - mc_HeapGranularity)
				return 0;
			return fg_RoundUp(Units * m_RegionUnit, mc_HeapGranularity);
		}
		// A free block of _pChunk leaves its list (its record, when that emptied, is returned): its header checked
		// first (fp_FreeBlockSize), its links as the unlink reads them.
		void fp_RemoveFreeBlock(CHeapChunk const *_pChunk, uint64_t _h) noexcept;
		[[nodiscard]] CHeapFreeRecord *fp_UnlinkFreeBlock(CHeapChunk const *_pChunk, uint64_t _h) noexcept;
		// fp_UnlinkFreeBlock of a block whose header was checked already: a list word written over is found
		// before anything is written through it (NHeapDetail::fg_ListUnlink).
		[[nodiscard, gnu::always_inline]] CHeapFreeRecord *fp_UnlinkChecked(uint64_t _h) noexcept;
		// The size of the free block at _h, once it reads as a free block of _pChunk (null: none holds it): marked
		// free, its size within the chunk and the header after it naming it. Asked before the core trusts its
		// size, follows its links or rewrites the header after it; else the heap stops: written past the end of
		// the block before it, or after its free.
		[[nodiscard, gnu::always_inline]] uint64_t fp_FreeBlockSize(CHeapChunk const *_pChunk, uint64_t _h) const noexcept
		{
			uint64_t const Size = fp_FreeBlockSpan(_pChunk, _h);
			fs_CheckNamedBy(_h, _h + Size);
			return Size;
		}
		// fp_FreeBlockSize but for the header after the block, which the caller checks (fs_CheckNamedBy) before it
		// follows the block's links or rewrites that header: the size is trusted as far as the chunk's end.
		[[nodiscard, gnu::always_inline]] uint64_t fp_FreeBlockSpan(CHeapChunk const *_pChunk, uint64_t _h) const noexcept
		{
			uint64_t Size = 0;
			if (_pChunk)
			{
				uint64_t const First = CLayout::fs_FirstHeader(_pChunk->m_Base), End = CLayout::fs_EndSentinel(_pChunk->m_Base + _pChunk->m_Size);
				if (_h - First < End - First)
					Size = CFormat::fs_FreeSize(_h);
				if (Size < 32 || Size % 16 || Size > End - _h)
					Size = 0;
			}
			if (!Size) [[unlikely]]
				fsp_DamagedFree(_h);
			return Size;
		}
		[[gnu::always_inline]] static void fs_CheckNamedBy(uint64_t _h, uint64_t _hNext) noexcept
		{
			if (CFormat::fs_PrevHeader(_hNext) != _h) [[unlikely]]
				fsp_DamagedFree(_h);
		}
		[[noreturn, gnu::cold, gnu::noinline]] static void fsp_DamagedFree(uint64_t _h) noexcept
		{
			fg_HeapFault(EHeapFault_DamagedFree, _h + mc_HeaderSize, 0);
		}
		void fp_InitFreeBlock(uint64_t _hFirst, uint64_t _hNext, uint64_t _hPrev) noexcept;

		// Regions. Every step that can fail comes first and returns false (or leaves the step out) with the
		// core unchanged; the shrink and the cuts make their commits, then take the free block out of the index.
		// The reservation at _Address is released when it cannot join.
		[[nodiscard]] bool fp_AddRegion(uint64_t _Address, uint64_t _Size) noexcept;
		// _bUndeferred: the caller took the range out of the pending set already.
		[[nodiscard]] bool fp_CommitPages(CChunk *_pChunk, uint64_t _Address, uint64_t _Size, bool _bUndeferred = false) noexcept;
		void fp_DecommitPages(CChunk *_pChunk, uint64_t _Address, uint64_t _Size) noexcept;
		void fp_ShrinkKeptRegion(CChunk *_pChunk, uint64_t _hFree) noexcept;
		void fp_CutRegionEnd(CChunk *_pChunk, uint64_t _hFree) noexcept;
		void fp_CutRegionStart(CChunk *_pChunk, uint64_t _hFree, uint64_t _hNext) noexcept;
		void fp_DestroyRegion(CChunk *_pChunk) noexcept;
		[[nodiscard]] bool fp_IsWhollyFree(CHeapChunk const *_pChunk) const noexcept;

	public:
		// Record (Part of the free index)
		uint32_t m_LookasideFlag = 0;
		uint64_t m_Lookaside[mc_LookasideLists] = {}; // header addresses of 32, 48, 64, 80-byte blocks
		CHeapFreeRecord *m_SizeLists[mc_SizeClasses] = {}; // record of key 16 (i + 1)
		uint64_t m_ClassBits[mc_ClassWords] = {}; // bit i: m_SizeLists[i] holds a record
		uint64_t m_ClassWordBits = 0; // bit w: m_ClassBits[w] is not zero
		CHeapTree m_SizeTree; // records with keys above mc_ClassMaxKey
		CHeapFreeRecord *m_pBigRecord = nullptr; // the shared record of the big free blocks, also in m_SizeTree
		CHeapTree *m_pChunkTree = nullptr; // the owning heap's chunk tree
		CHeapChunk **m_ppChunkCache = nullptr; // the owning heap's last chunk looked up, if it keeps one
		CHeapRecordPool m_RecordPool;
		TCNodePool<mc_ReservationNodeSize, CNodePoolSource_Virtual> m_ReservationPool;
		TCNodePool<mc_ChunkNodeSize, CNodePoolSource_Virtual> m_ChunkPool;
		CHeapChunk *m_pKeptRegion = nullptr;
		// The arena of a heap with arenas: its address map learns the core's reservations and its pending set
		// takes the core's decommits. Null: decommits go straight to virtual memory.
		CHeapArenaBase *m_pArena = nullptr;
		uint64_t m_MapKind = 0;
		uint64_t m_RegionBytes = 0; // reserved by the core's regions
		uint64_t m_InUseBytes = 0; // blocks in use, lookaside blocks included

		// A core whose arena defers decommits also keeps the reservations that the region policy would give
		// back (free region ends, wholly free regions) while its regions hold at most this much address space:
		// a workload that frees its large blocks and allocates them again then finds its regions in place
		// instead of paying mmap, munmap and fresh page tables per round. Their free pages go back by the
		// pending set's rules; a reservation refused meanwhile gives them back (f_ReleaseRetained) first, and then the
		// heap has every other core give back its own (TCHeap_Combined::f_ReleaseRetained) before the request fails.
		static constexpr uint64_t mc_RetainedRegionBytes = uint64_t(2048) << 20;
		// A decommit of at least this many pages asks which of them hold memory, and only those go pending or
		// back: the free interior of a large block is mostly pages nobody touched. Smaller ones go as they are,
		// which costs less than the question (a buffer grown to 64 KiB and freed in a loop). calloc asks from
		// as many pages on too (crt_allocation.h).
		static constexpr uint64_t mc_ResidencyFromPages = 64;
		// A reservation of this many regions or more holds one block and never joins another region.
		static constexpr uint64_t mc_OwnRegionUnits = 8;
		// A block that large, in the large core of a heap with arenas, takes a wholly free region the core keeps
		// or a reservation of its own sized to it, never a span beside other blocks: alone in its region, it grows
		// and shrinks by moving or extending its pages (fp_ResizeRegion) instead of being copied.
		[[nodiscard]] bool fp_PlacesAlone(uint64_t _Block) const noexcept
		{
			return sizeof(t_CWord) == 8 && t_CPolicy::mc_CommitOnUse && m_pArena && _Block >= mc_OwnRegionUnits * m_RegionSize;
		}
		static constexpr uint64_t mc_ResidencyStretches = 8; // stretches of resident pages pended one by one at most

		// Set up by the owning heap
		CHeapVirtualMemory *m_pVirtualMemory = nullptr;
		uint64_t m_RegionSize = 0; // R, rounded up to the granularity
		uint64_t m_RegionUnit = 0; // the heap's region size: unit of the regions of large requests
		uint64_t m_CutFactor = 2;
		uint64_t m_LastRegionEnd = 0; // placement hint for the next reservation

	private:
		[[nodiscard]] CHeapFreeRecord *fp_FindRecord(uint64_t _Key) const noexcept;
		[[nodiscard]] CHeapFreeRecord *fp_FindFit(uint64_t _Block) const noexcept;
		// The header of the block at the front of a record's list (the last one filed).
		[[nodiscard]] static uint64_t fsp_FrontBlock(CHeapFreeRecord const *_pRecord) noexcept
		{
			return (fg_LoadWord(reinterpret_cast<uint64_t>(&_pRecord->m_ListHead)) & ~uint64_t(1)) - CFormat::mc_LinkOffset;
		}
		// The record in the lowest slot from _Class on, or null.
		[[nodiscard]] CHeapFreeRecord *fp_NextClass(uint32_t _Class) const noexcept
		{
			uint32_t Word = _Class / 64;
			uint64_t Bits = m_ClassBits[Word] & (~uint64_t(0) << (_Class % 64));
			if (!Bits)
			{
				uint64_t Words = m_ClassWordBits & (~uint64_t(0) << Word) << 1;
				if (!Words)
					return nullptr;
				Word = uint32_t(__builtin_ctzll(Words));
				Bits = m_ClassBits[Word];
			}
			return m_SizeLists[Word * 64 + uint32_t(__builtin_ctzll(Bits))];
		}
		void fp_IndexInsert(CHeapFreeRecord *_pRecord) noexcept;
		void fp_IndexRemove(CHeapFreeRecord *_pRecord) noexcept;
		void fp_DropRecord(CHeapFreeRecord *_pRecord) noexcept;
		// Links a free block under its key; _pSpare is a record this operation emptied (still in the index).
		void fp_File(uint64_t _h, uint64_t _Key, CHeapFreeRecord *_pSpare) noexcept
		{
			// Most blocks go to a direct slot or the big record that exists already.
			CHeapFreeRecord *pRecord = nullptr;
			if (_Key <= mc_ClassMaxKey)
				pRecord = m_SizeLists[_Key / 16 - 1];
			else if (CFormat::mc_HasBigBlocks && _Key == CFormat::mc_BigSize)
				pRecord = m_pBigRecord;
			if (pRecord && (!_pSpare || _pSpare == pRecord)) [[likely]]
			{
				NHeapDetail::fg_ListPushFront(reinterpret_cast<uint64_t>(&pRecord->m_ListHead), _h + CFormat::mc_LinkOffset);
				return;
			}
			fp_FileSlow(_h, _Key, _pSpare);
		}
		void fp_FileSlow(uint64_t _h, uint64_t _Key, CHeapFreeRecord *_pSpare) noexcept;
		// Makes sure one record is free, so that no step after a core operation has started can fail.
		[[nodiscard]] bool fp_ReserveRecord() noexcept
		{
			if (m_RecordPool.m_pFree) [[likely]]
				return true;
			return fp_AddRecord();
		}
		[[nodiscard]] bool fp_AddRecord() noexcept;
		// A page of a region about to be written as a header or sentinel; it leaves the pending set first.
		[[nodiscard]] bool fp_CommitPage(uint64_t _Address) noexcept
		{
			if (m_pArena)
				m_pArena->f_Undefer(_Address, mc_HeapPageSize);
			return m_pVirtualMemory->f_Commit(_Address, mc_HeapPageSize);
		}
		void fp_ReleaseReservation(uint64_t _Address, uint64_t _Size) noexcept
		{
			if (m_pArena)
				m_pArena->f_UnmapReservation(_Address, _Size);
			m_RegionBytes -= _Size;
			(void)m_pVirtualMemory->f_Release(_Address, _Size);
		}
		[[nodiscard]] bool fp_Retains() const noexcept
		{
			return m_pArena && m_pArena->f_DecommitBudget() && m_RegionBytes <= mc_RetainedRegionBytes;
		}
		// The arena's decommit of a page range, for the pages of it that hold memory.
		void fp_DecommitResident(uint64_t _Address, uint64_t _Size) noexcept;
		// Decommits the interior pages of the free block [_hFirst, _hNext) that may still be committed: only
		// those near the freed part [_hFreed, _hFreedEnd), as the merged neighbours' interiors already are.
		void fp_DecommitFree(CChunk *_pChunk, uint64_t _hFirst, uint64_t _hNext, uint64_t _hFreed, uint64_t _hFreedEnd) noexcept;
		void fp_RegionPolicy(CChunk *_pChunk, uint64_t _hFirst, uint64_t _hNext) noexcept
		{
			uint64_t Size = _hNext - _hFirst;
			// Only a wholly free region (the free block spans base + 32 - H to the end sentinel at end - H) or
			// a span above the cut size has anything to do: decided without touching the region's ends.
			if (Size <= m_CutFactor * m_RegionSize && Size != _pChunk->m_Size - 32) [[likely]]
				return;
			// Every step commits before it changes anything: one that cannot is left out, the region stays.
			fp_ApplyRegionPolicy(_pChunk, _hFirst, _hNext, true);
		}
		void fp_ApplyRegionPolicy(CChunk *_pChunk, uint64_t _hFirst, uint64_t _hNext, bool _bMayRetain) noexcept;
		[[nodiscard]] CChunk *fp_ChunkOf(uint64_t _h) const noexcept
		{
			return static_cast<CChunk *>(fg_FindChunk(*m_pChunkTree, _h));
		}
		// fp_ChunkOf, asking the owning heap's last chunk first; null when no chunk of this core holds _h.
		[[nodiscard]] CChunk *fp_ChunkHolding(uint64_t _h) const noexcept
		{
			CHeapChunk *pChunk = m_ppChunkCache ? *m_ppChunkCache : nullptr;
			if (!pChunk || !pChunk->f_Contains(_h))
				pChunk = fg_FindChunk(*m_pChunkTree, _h);
			return pChunk && pChunk->m_pCore == this ? static_cast<CChunk *>(pChunk) : nullptr;
		}
	};

	template <typename t_CCore>
	class TCHeapChunk final : public CHeapChunk
	{
	public:
		using CFormat = typename t_CCore::CFormat;

		[[nodiscard]] t_CCore *f_Core() const noexcept { return static_cast<t_CCore *>(m_pCore); }

		void f_Destroy(CHeapTree &) override { f_Core()->fp_DestroyRegion(this); }
		[[nodiscard]] uint64_t f_GetBlockSize(void *_pBlock) const override { return t_CCore::fs_UsableSize(_pBlock); }
		[[nodiscard]] uint64_t f_GetBlockSizeAndHeap(void *_pBlock, void *&_pCore) const override
		{
			_pCore = m_pCore;
			return t_CCore::fs_UsableSize(_pBlock);
		}
		[[nodiscard]] float f_GetHeaderOverhead() const override { return CFormat::mc_HeaderOverhead; }
		// No vptr check: the sanitizer reads the object through a pipe to check it, which a full descriptor table
		// refuses, and frees must work there too.
		__attribute__((no_sanitize("vptr"))) void f_Free(void *_pBlock) noexcept override
		{
			if (_pBlock)
				f_Core()->f_FreeBlock(this, _pBlock);
		}
		[[nodiscard]] void *f_Realloc(void *_pBlock, uint64_t &_Size) override;
		[[nodiscard]] void *f_Resize(void *_pBlock, uint64_t &_Size) override;
		[[nodiscard]] void *f_GetHeap() const override { return m_pCore; }
	};

	// Raises the memory failure of a request above the largest a heap takes.
	[[noreturn]] void fg_ThrowHeapTooBig(char const *_pFunction, uint32_t _Line);
}

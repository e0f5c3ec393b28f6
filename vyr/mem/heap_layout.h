#pragma once
// The heap's memory layout in one place: block formats, free index records, chunk and reservation records,
// thresholds, and the invariants that the validator (heap_validator.h) checks.
//
// Main structures
//   region       a span of reserved address space: start sentinel, blocks without gaps, end sentinel.
//                It may be made of several adjacent reservations of the same core.
//   block        header + user data; every user address is a multiple of 16, the header sits right before it.
//   free block   a block on the core's free index: its first 32 bytes hold the header and two list words.
//   lookaside    a block of 32, 48, 64 or 80 bytes that was freed but keeps its in-use header; one word of its
//                user data links it on a per-size singly linked list. Never merged until flushed.
//   free record  CHeapFreeRecord, one per distinct index key, holding a list of the free blocks of that key.
//                Keys up to 8 KiB (below the format's big size) hang in direct slots, one per 16-byte class,
//                with a bitmap of the slots in use; larger keys in the size tree.
//   chunk        CHeapChunk, one per region, in the heap's chunk tree by base address; knows its core.
//   reservation  CHeapReservation, one per reservation of the VM layer, in the chunk's reservation tree.
//
// Invariants (checked by the validator)
//   region:   first header = base + 32 - H; end sentinel header = base + size - H (H = header bytes)
//             next header = header + block size, the chain reaches the end sentinel exactly
//   tags:     prev(next(h)) = h for every block h (boundary tags / back pointers agree)
//   merge:    no two free blocks are neighbours (lookaside blocks count as in use)
//   index:    sum over records of their list lengths = number of free blocks in all regions;
//             a record's blocks all have key(size) = record key; no record is empty;
//             a slot's bit is set exactly when the slot holds a record
//   lookaside: every block on list i has size 32 + 16 i and is in use; the flag is set when a list is non-empty
//   commit:   in-use blocks (header to next header) lie in committed pages; the first 32 bytes of every
//             free block, every header and sentinel, and the 8 bytes before the header after a big free
//             block are committed
//
// Cores and sizes (n = requested bytes; block sizes are multiples of 16, at least 32)
//   core                   header   block for n              serves n            big free block from
//   small  (default heap)  16 bit   max(32, round16(n + 2))  0 .. 1998           2048 (one shared key)
//   medium (default heap)  32 bit   max(32, round16(n + 4))  1999 .. 524236      524288 (one shared key)
//   large, stand-alone     2 × 64   max(32, round16(n + 16)) up to 2^64 - 80     none
//   usable size = block - header. A split remainder below 24 (32 for 64-bit headers) stays with the block.
//   Slow path: a > 256 flushes lookaside; keys up to 512 take exact fits only, else (and larger ones) the
//   best fit among keys above 512: the next set bit of the slot bitmap, then the size tree.
//
// Regions (R = the heap's region size rounded up to 64 KiB: 4 MiB default and private, 64 KiB non-tracked)
//   new region       R, or unit × (floor((a + 31) / unit) + 1) for a block a > R - 32 (unit = the heap's
//                    region size); raises CExceptionMemory instead of wrapping near 2^64
//   wholly free      kept as the core's one kept region (shrunk to one reservation), or released when the
//                    kept region is another one and still wholly free
//   cut              a free span E > 2R at an end, E >= that end's reservation + margin (see the formats)
//   kept reservations a core of an arena with a decommit budget skips the cut and the wholly free step while
//                    its regions hold at most mc_RetainedRegionBytes (heap_core.h)
//   own region       a reservation of 8 R or more (made for one block) never joins another region
//   resized          a large block alone in a region of one reservation grows with it (where it is, or by moving
//                    its pages) and gives back whole units of its end when it shrinks
//   merge            a reservation adjacent to a region of the same core joins it in front or behind
//   chunk record     64 bytes: {vtable; tree node; base; size; core; reservation tree}, from a 72-byte node pool
//
// Lock rule: a core has no lock; its heap's lock (in the default heap, its arena's lock) covers the core, its
// lookaside lists, its free index, its record pools and every virtual-memory call the core makes. Outside
// the lock, only the owner of an in-use block reads that block's header.
//
// Default heap only: blocks on a thread's front cache (heap_thread.h) are in use for the validator; pages
// pending decommit (heap_arena.h) are committed and lie inside free blocks past their first 24 bytes; blocks an
// arena keeps for reuse (heap_arena.h) are in use for their core.

#include "vyr/mem/heap_tree_access.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace NVyr::NMem
{
	inline constexpr uint64_t mc_HeapPageSize = 4096; // commit/decommit unit
	inline constexpr uint64_t mc_HeapGranularity = 65536; // reservation unit
	inline constexpr uint64_t mc_HeapMaxRequest = ~uint64_t(0) - 79; // 2^64 - 80: the largest request a heap takes
	inline constexpr uint64_t mc_LookasideMaxBlock = 80; // blocks of 32..80 bytes go on lookaside lists
	inline constexpr uint32_t mc_LookasideLists = 4;
	inline constexpr uint64_t mc_SizeListMaxKey = 512; // keys up to this take exact fits only
	inline constexpr uint64_t mc_SizeClassMaxKey = 8192; // keys up to this (below the big size) live in direct slots
	inline constexpr uint64_t mc_FlushLookasideAbove = 256; // a slow-path request above this flushes lookaside

	[[nodiscard]] constexpr uint64_t fg_RoundUp(uint64_t _Value, uint64_t _Unit) noexcept
	{
		return (_Value + _Unit - 1) & ~(_Unit - 1);
	}
	[[nodiscard]] constexpr uint64_t fg_RoundDown(uint64_t _Value, uint64_t _Unit) noexcept
	{
		return _Value & ~(_Unit - 1);
	}

	// Note: the 16- and 32-bit formats put 64-bit words at addresses that are only 2- or 4-byte aligned
	// (and may straddle a page), so every header-relative word goes through these.
	[[nodiscard]] inline uint64_t fg_LoadWord(uint64_t _Address) noexcept
	{
		uint64_t Value;
		std::memcpy(&Value, reinterpret_cast<void const *>(_Address), sizeof(Value));
		return Value;
	}
	inline void fg_StoreWord(uint64_t _Address, uint64_t _Value) noexcept
	{
		std::memcpy(reinterpret_cast<void *>(_Address), &_Value, sizeof(_Value));
	}
	// Fetches the line at _p to be written: owned at once, so a locked instruction on it later waits on no
	// other core. The compiler's write prefetch is a plain fetch unless built for the instruction, which
	// processors without it run as a no-op.
	inline void fg_PrefetchForWrite(void const *_p) noexcept
	{
		asm volatile("prefetchw %0" : : "m"(*static_cast<char const *>(_p)));
	}

	/* Block formats. A block is addressed by its header address h; user address = h + mc_HeaderSize.

	   16-bit (small core) / 32-bit (medium core), header word w of B = 7 / 15 class bits:
	     bits [0, B)       class = block size / 16 (0 for a big free block, 1 for the start sentinel)
	     bits [B, 2B)      class of the previous block; 0 = previous is a big free block whose header address
	                       is stored in the 8 bytes at h - 8
	     bit 2B            free
	     bit 2B+1          special: with free = big free block (size >= mc_BigSize, end pointer at h + 24
	                       = address of the next header), without free = sentinel (class 1 start, 0 end)
	     free block:       h + 8 next link, h + 16 prev link, (big) h + 24 next header address
	     lookaside block:  h + 8 list link
	   64-bit (large core, stand-alone heaps), two words:
	     word 0            size / 8, bit 0 = free (start sentinel: 2, end sentinel: 0)
	     word 1            previous block's size / 8, bit 0 = this block is a sentinel
	     free block:       h + 16 next link, h + 24 prev link
	     lookaside block:  h + 16 list link
	*/
	template <typename t_CWord>
	struct TCBlockFormat;

	template <typename t_CWord, uint32_t t_ClassBits>
	struct TCBlockFormatNarrow
	{
		static constexpr uint64_t mc_HeaderSize = sizeof(t_CWord);
		static constexpr uint32_t mc_ClassBits = t_ClassBits;
		static constexpr t_CWord mc_ClassMask = t_CWord((1u << t_ClassBits) - 1);
		static constexpr t_CWord mc_PrevMask = t_CWord(mc_ClassMask << t_ClassBits);
		static constexpr t_CWord mc_FreeBit = t_CWord(1u << (2 * t_ClassBits));
		static constexpr t_CWord mc_SpecialBit = t_CWord(1u << (2 * t_ClassBits + 1));
		static constexpr t_CWord mc_StartSentinel = t_CWord(mc_SpecialBit | 1);
		static constexpr t_CWord mc_EndSentinel = mc_SpecialBit;
		static constexpr bool mc_HasBigBlocks = true;
		static constexpr uint64_t mc_BigSize = uint64_t(mc_ClassMask + 1) * 16; // 2048 / 524288: big format from here
		static constexpr uint64_t mc_MaxBlock = uint64_t(mc_ClassMask) * 16; // 2032 / 524272
		// Note: one class below the largest, so that a block taken whole (remainder of 16 bytes) still has a
		// class; the heaps never ask above 2000 / 524240.
		static constexpr uint64_t mc_MaxSlowBlock = mc_MaxBlock - 16;
		static constexpr uint64_t mc_KeepRemainderBelow = 24;
		static constexpr uint64_t mc_LinkOffset = 8;
		static constexpr uint64_t mc_BigEndOffset = 24;
		static constexpr uint64_t mc_LookasideLinkOffset = 8;
		static constexpr uint64_t mc_DecommitSkip = 24; // normal free blocks keep their first 24 bytes
		static constexpr uint64_t mc_DecommitSkipBig = 32;

		// Headers are aligned to their width (the user address is a multiple of 16). The owner of an in-use
		// block reads its class bits without the lock while the lock holder may rewrite the word's
		// previous-block bits, so the word is read and written whole, as a relaxed atomic (a plain move).
		[[nodiscard]] static t_CWord fs_Word(uint64_t _h) noexcept
		{
			return __atomic_load_n(reinterpret_cast<t_CWord const *>(_h), __ATOMIC_RELAXED);
		}
		static void fs_SetWord(uint64_t _h, t_CWord _Word) noexcept
		{
			__atomic_store_n(reinterpret_cast<t_CWord *>(_h), _Word, __ATOMIC_RELAXED);
		}

		[[nodiscard]] static bool fs_IsFree(uint64_t _h) noexcept { return fs_Word(_h) & mc_FreeBit; }
		[[nodiscard]] static bool fs_IsBig(uint64_t _h) noexcept
		{
			return (fs_Word(_h) & (mc_FreeBit | mc_SpecialBit)) == (mc_FreeBit | mc_SpecialBit);
		}
		[[nodiscard]] static bool fs_IsSentinel(uint64_t _h) noexcept
		{
			return (fs_Word(_h) & (mc_FreeBit | mc_SpecialBit)) == mc_SpecialBit;
		}
		[[nodiscard]] static bool fs_IsEndSentinel(uint64_t _h) noexcept
		{
			return fs_IsSentinel(_h) && (fs_Word(_h) & mc_ClassMask) == 0;
		}
		[[nodiscard]] static bool fs_IsStartSentinel(uint64_t _h) noexcept
		{
			return fs_IsSentinel(_h) && (fs_Word(_h) & mc_ClassMask) == 1;
		}
		// Size of an in-use or free block (not of the end sentinel).
		[[nodiscard]] static uint64_t fs_Size(uint64_t _h) noexcept
		{
			if (fs_IsBig(_h))
				return fg_LoadWord(_h + mc_BigEndOffset) - _h;
			return uint64_t(fs_Word(_h) & mc_ClassMask) * 16;
		}
		// The size of the block at _h when it is marked free, else 0: its header read once.
		[[nodiscard]] static uint64_t fs_FreeSize(uint64_t _h) noexcept
		{
			t_CWord const Word = fs_Word(_h);
			if (!(Word & mc_FreeBit))
				return 0;
			if (Word & mc_SpecialBit)
				return fg_LoadWord(_h + mc_BigEndOffset) - _h;
			return uint64_t(Word & mc_ClassMask) * 16;
		}
		[[nodiscard]] static uint64_t fs_PrevHeader(uint64_t _h) noexcept
		{
			uint64_t PrevClass = (fs_Word(_h) & mc_PrevMask) >> t_ClassBits;
			if (PrevClass == 0)
				return fg_LoadWord(_h - 8);
			return _h - PrevClass * 16;
		}
		// Records in the header at _h (and before it) that the block before it is _hPrev of _PrevSize bytes.
		static void fs_SetPrev(uint64_t _h, uint64_t _hPrev, uint64_t _PrevSize) noexcept
		{
			t_CWord Word = t_CWord(fs_Word(_h) & ~mc_PrevMask);
			if (_PrevSize >= mc_BigSize)
				fg_StoreWord(_h - 8, _hPrev);
			else
				Word = t_CWord(Word | t_CWord(_PrevSize / 16) << t_ClassBits);
			fs_SetWord(_h, Word);
		}
		static void fs_WriteUsed(uint64_t _h, uint64_t _Size) noexcept
		{
			fs_SetWord(_h, t_CWord((fs_Word(_h) & mc_PrevMask) | t_CWord(_Size / 16)));
		}
		static void fs_WriteFree(uint64_t _h, uint64_t _Size) noexcept { fsp_SetFree(_h, t_CWord(fs_Word(_h) & mc_PrevMask), _Size); }
		// A whole header written over arbitrary bytes, with the tag of the block before it. The old word is not
		// read: a new header mostly lands on a line that is not in the cache, and a store does not wait for it.
		static void fs_InitUsed(uint64_t _h, uint64_t _hPrev, uint64_t _PrevSize, uint64_t _Size) noexcept
		{
			fs_SetWord(_h, t_CWord(fsp_PrevBits(_h, _hPrev, _PrevSize) | t_CWord(_Size / 16)));
		}
		static void fs_InitFree(uint64_t _h, uint64_t _hPrev, uint64_t _PrevSize, uint64_t _Size) noexcept
		{
			fsp_SetFree(_h, fsp_PrevBits(_h, _hPrev, _PrevSize), _Size);
		}
		static void fs_WriteStartSentinel(uint64_t _h) noexcept { fs_SetWord(_h, mc_StartSentinel); }
		static void fs_WriteEndSentinel(uint64_t _h) noexcept { fs_SetWord(_h, mc_EndSentinel); }
		[[nodiscard]] static uint64_t fs_IndexKey(uint64_t _Size) noexcept { return _Size < mc_BigSize ? _Size : mc_BigSize; }
		[[nodiscard]] static uint64_t fs_DecommitLimit(uint64_t _hNext, uint64_t _Size) noexcept
		{
			return _Size >= mc_BigSize ? _hNext - 8 : _hNext;
		}

	private:
		[[nodiscard]] static t_CWord fsp_PrevBits(uint64_t _h, uint64_t _hPrev, uint64_t _PrevSize) noexcept
		{
			if (_PrevSize >= mc_BigSize)
			{
				fg_StoreWord(_h - 8, _hPrev);
				return 0;
			}
			return t_CWord(t_CWord(_PrevSize / 16) << t_ClassBits);
		}
		static void fsp_SetFree(uint64_t _h, t_CWord _Prev, uint64_t _Size) noexcept
		{
			if (_Size >= mc_BigSize)
			{
				fs_SetWord(_h, t_CWord(_Prev | mc_FreeBit | mc_SpecialBit));
				fg_StoreWord(_h + mc_BigEndOffset, _h + _Size);
			}
			else
				fs_SetWord(_h, t_CWord(_Prev | mc_FreeBit | t_CWord(_Size / 16)));
		}
	};

	template <>
	struct TCBlockFormat<uint16_t> : TCBlockFormatNarrow<uint16_t, 7>
	{
		// Region end margins: a cut leaves at least these bytes between the free header and the cut.
		static constexpr uint64_t mc_CutEndMargin = 42;
		static constexpr uint64_t mc_CutStartMargin = 70;
		static constexpr bool mc_ShrinkKeepsLowest = true;
		static constexpr float mc_HeaderOverhead = 2.0f;
	};

	template <>
	struct TCBlockFormat<uint32_t> : TCBlockFormatNarrow<uint32_t, 15>
	{
		static constexpr uint64_t mc_CutEndMargin = 44;
		static constexpr uint64_t mc_CutStartMargin = 68;
		static constexpr bool mc_ShrinkKeepsLowest = false;
		static constexpr float mc_HeaderOverhead = 4.0f;
	};

	template <>
	struct TCBlockFormat<uint64_t>
	{
		static constexpr uint64_t mc_HeaderSize = 16;
		static constexpr bool mc_HasBigBlocks = false;
		static constexpr uint64_t mc_BigSize = ~uint64_t(0); // never
		static constexpr uint64_t mc_MaxBlock = ~uint64_t(0) - 17; // 2^64 - 18
		static constexpr uint64_t mc_MaxSlowBlock = mc_MaxBlock;
		static constexpr uint64_t mc_KeepRemainderBelow = 32;
		static constexpr uint64_t mc_LinkOffset = 16;
		static constexpr uint64_t mc_LookasideLinkOffset = 16;
		static constexpr uint64_t mc_DecommitSkip = 32;
		static constexpr uint64_t mc_CutEndMargin = 48;
		static constexpr uint64_t mc_CutStartMargin = 48;
		static constexpr bool mc_ShrinkKeepsLowest = true;
		static constexpr float mc_HeaderOverhead = 16.0f;

		[[nodiscard]] static uint64_t &fs_Word0(uint64_t _h) noexcept { return reinterpret_cast<uint64_t *>(_h)[0]; }
		[[nodiscard]] static uint64_t &fs_Word1(uint64_t _h) noexcept { return reinterpret_cast<uint64_t *>(_h)[1]; }

		[[nodiscard]] static bool fs_IsFree(uint64_t _h) noexcept { return fs_Word0(_h) & 1; }
		[[nodiscard]] static bool fs_IsBig(uint64_t) noexcept { return false; }
		[[nodiscard]] static bool fs_IsSentinel(uint64_t _h) noexcept { return fs_Word1(_h) & 1; }
		[[nodiscard]] static bool fs_IsEndSentinel(uint64_t _h) noexcept { return fs_IsSentinel(_h) && fs_Word0(_h) == 0; }
		[[nodiscard]] static bool fs_IsStartSentinel(uint64_t _h) noexcept { return fs_IsSentinel(_h) && fs_Word0(_h) == 2; }
		[[nodiscard]] static uint64_t fs_Size(uint64_t _h) noexcept { return (fs_Word0(_h) & ~uint64_t(1)) * 8; }
		[[nodiscard]] static uint64_t fs_FreeSize(uint64_t _h) noexcept
		{
			uint64_t const Word = fs_Word0(_h);
			return Word & 1 ? (Word & ~uint64_t(1)) * 8 : 0;
		}
		[[nodiscard]] static uint64_t fs_PrevHeader(uint64_t _h) noexcept { return _h - (fs_Word1(_h) & ~uint64_t(1)) * 8; }
		static void fs_SetPrev(uint64_t _h, uint64_t, uint64_t _PrevSize) noexcept
		{
			fs_Word1(_h) = (fs_Word1(_h) & 1) | (_PrevSize / 8);
		}
		static void fs_WriteUsed(uint64_t _h, uint64_t _Size) noexcept { fs_Word0(_h) = _Size / 8; }
		static void fs_WriteFree(uint64_t _h, uint64_t _Size) noexcept { fs_Word0(_h) = _Size / 8 | 1; }
		static void fs_InitUsed(uint64_t _h, uint64_t, uint64_t _PrevSize, uint64_t _Size) noexcept
		{
			fs_Word1(_h) = _PrevSize / 8;
			fs_WriteUsed(_h, _Size);
		}
		static void fs_InitFree(uint64_t _h, uint64_t, uint64_t _PrevSize, uint64_t _Size) noexcept
		{
			fs_Word1(_h) = _PrevSize / 8;
			fs_WriteFree(_h, _Size);
		}
		static void fs_WriteStartSentinel(uint64_t _h) noexcept
		{
			fs_Word0(_h) = 2;
			fs_Word1(_h) = 1;
		}
		static void fs_WriteEndSentinel(uint64_t _h) noexcept
		{
			fs_Word0(_h) = 0;
			fs_Word1(_h) |= 1;
		}
		[[nodiscard]] static uint64_t fs_IndexKey(uint64_t _Size) noexcept { return _Size; }
		[[nodiscard]] static uint64_t fs_DecommitLimit(uint64_t _hNext, uint64_t) noexcept { return _hNext; }
	};

	// Region geometry shared by all formats: the first user address is base + 32.
	template <typename t_CFormat>
	struct TCRegionLayout
	{
		[[nodiscard]] static constexpr uint64_t fs_StartSentinel(uint64_t _Base) noexcept { return _Base + 16 - t_CFormat::mc_HeaderSize; }
		[[nodiscard]] static constexpr uint64_t fs_FirstHeader(uint64_t _Base) noexcept { return _Base + 32 - t_CFormat::mc_HeaderSize; }
		[[nodiscard]] static constexpr uint64_t fs_EndSentinel(uint64_t _End) noexcept { return _End - t_CFormat::mc_HeaderSize; }
	};

	static_assert(TCBlockFormat<uint16_t>::mc_BigSize == 2048 && TCBlockFormat<uint16_t>::mc_MaxBlock == 2032);
	static_assert(TCBlockFormat<uint32_t>::mc_BigSize == 524288 && TCBlockFormat<uint32_t>::mc_MaxBlock == 524272);
	static_assert(TCBlockFormat<uint16_t>::mc_StartSentinel == 0x8001 && TCBlockFormat<uint16_t>::mc_EndSentinel == 0x8000);
	static_assert(TCBlockFormat<uint32_t>::mc_StartSentinel == 0x80000001u && TCBlockFormat<uint32_t>::mc_EndSentinel == 0x80000000u);
	static_assert(TCRegionLayout<TCBlockFormat<uint16_t>>::fs_FirstHeader(0) == 30);
	static_assert(TCRegionLayout<TCBlockFormat<uint32_t>>::fs_StartSentinel(0) == 12);
	static_assert(TCRegionLayout<TCBlockFormat<uint64_t>>::fs_FirstHeader(0) == 16);

	/* Free-size record, 40 bytes: {key; size-tree node; list head}. The head is a one-word linked-list head
	   (bit 0 set = head): it holds first | 1, or its own address | 1 when empty. Free blocks link as
	   {next, prev}; the last block's next is the head's address and the first block's prev is the last block,
	   so the only block of a record leads back to the record (head address - 32). */
	struct CHeapFreeRecord
	{
		uint64_t m_Key;
		CHeapTreeNode m_Node;
		uint64_t m_ListHead;
	};
	static_assert(sizeof(CHeapFreeRecord) == 40);
	static_assert(offsetof(CHeapFreeRecord, m_Node) == 8 && offsetof(CHeapFreeRecord, m_ListHead) == 32);

	// One reservation of the VM layer, keyed by address (the word after the node). 40 bytes payload.
	struct CHeapReservation
	{
		CHeapTreeNode m_Node;
		uint64_t m_Address;
		uint64_t m_Size;
	};
	static_assert(sizeof(CHeapReservation) == 40 && offsetof(CHeapReservation, m_Address) == 24);

	// Node sizes of the core's record pools (payload + the page pointer before each node).
	inline constexpr uint64_t mc_ReservationNodeSize = 48;
	inline constexpr uint64_t mc_ChunkNodeSize = 72;
	inline constexpr uint64_t mc_FreeRecordSize = 40;
}

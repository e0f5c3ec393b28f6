#pragma once
// Runs: 64 KiB granules (one to nine) carved into blocks of one size, for the front cache's lists of 32 to
// 256 bytes and the size classes above, up to 64 KiB (heap_combined.h), cut side by side from batches,
// reservations of mc_BatchGranules granules. A run's blocks carry the in-use header of the core their size
// belongs to (small up to 2000-byte blocks, medium above) and the address map names that core, so sizes,
// usable sizes and the front cache read them as any block; the map's run mark leads a free, a resize or a
// flush to the run instead of the chunk tree. A block goes back to its run's free list: no split, merge,
// boundary tag or page marking per block. A run whose blocks are all back is empty: it leaves the lists for
// the table of empty runs and waits for another size of the same granule count (or its own, whose blocks it
// then hands out as they are). Its pages stay committed as the arena's kept bytes while they fit in its
// decommit budget (a run that refills then costs no page marking), else they go to the arena's pending set,
// where runs emptied side by side are given back in one call; kept runs join that set whenever the arena
// gives pending pages back. A batch whose runs are all empty is released once mc_KeepEmpty other empty runs
// wait. All of it is under the owning arena's lock, but for a run a thread owns (CHeapOwnedRuns): off the
// arena's lists, its blocks taken and returned by that thread alone, other threads' frees on its remote list.

#include "vyr/mem/heap_arena.h"
#include "vyr/mem/heap_layout.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace NVyr::NMem
{
	struct CHeapOwnedRuns;

	// The record of a run that holds blocks, near its base (CHeapRuns::fs_RecordOffset); its blocks follow it.
	// The first line is the run's own state: under the arena's lock, or its owner's alone while a thread owns
	// the run (CHeapOwnedRuns). The second is what other threads touch while a thread owns it.
	struct alignas(64) CHeapRun
	{
		CHeapRun *m_pNext; // the arena's list, or the owner's
		CHeapRun *m_pPrev;
		uint64_t m_FreeList; // header addresses of returned blocks, linked at header + mc_LinkOffset
		uint64_t m_Bump; // header of the first block never handed out
		uint64_t m_Limit; // a header below this has room for a whole block
		uint64_t m_Block;
		uint32_t m_nUsed; // blocks out of the run (front caches and remote frees not yet collected included)
		uint16_t m_List; // the arena's list the run is on: partial ones by block size, full, or owned
		uint8_t m_nGranules;
		uint8_t m_Batch;
		// The header word of a handed block (CHeapRuns::fs_UsedWord of m_Block): the owner's take and free read it
		// on this line instead of building it from the size.
		uint32_t m_Handed;
		// Blocks freed by threads other than the owner, linked as the free list: the last one's header in the low
		// 48 bits, how many in the high 16 (CHeapRuns::mc_RemoteOne), so the owner takes them whole without
		// walking lines other cores wrote. CHeapRuns::mc_RemoteClosed while no thread owns the run: such frees
		// take the arena's lock.
		alignas(64) std::atomic<uint64_t> m_Remote;
		std::atomic<CHeapOwnedRuns *> m_pOwner;
		bool m_bFull; // the owner's: on its full list
	};
	// The record's fields end before its last 4 bytes, where a first block's header may lie.
	static_assert(sizeof(CHeapRun) == 128 && offsetof(CHeapRun, m_bFull) < 124 && offsetof(CHeapRun, m_Handed) < 64);

	class CHeapRuns
	{
	public:
		static constexpr uint64_t mc_MinBlock = 32; // the smallest block: every front cache list fills from runs
		static constexpr uint64_t mc_MaxBlock = 65552; // requests up to 65548 bytes
		static constexpr uint64_t mc_SmallMaxBlock = 2000; // the small core's largest block (1998-byte requests)
		static constexpr uint64_t mc_LinkOffset = 8;
		static constexpr uint64_t mc_Granule = mc_HeapGranularity;
		static constexpr uint32_t mc_MaxGranules = 9;
		static constexpr uint32_t mc_KeepEmpty = 128;
		static constexpr uint32_t mc_SameSizeLook = 64; // empty runs of the granule count looked at for one of the size
		static constexpr uint32_t mc_BatchGranules = 64; // 4 MiB, as the cores' regions
		static constexpr uint32_t mc_MaxBatches = 32; // 128 MiB of runs per arena; beyond, the cores serve
		static_assert(mc_MaxBatches <= 256); // an empty run's entry and the record keep the batch in 8 bits
		static constexpr uint32_t mc_SizeClasses = 32;
		static constexpr uint64_t mc_ClassMinBlock = 272;
		static constexpr uint32_t mc_SmallLists = uint32_t((mc_ClassMinBlock - mc_MinBlock) / 16); // 32 to 256 bytes, by 16
		static constexpr uint32_t mc_FullList = mc_SmallLists + mc_SizeClasses;
		static constexpr uint32_t mc_Lists = mc_FullList + 1;
		static constexpr uint16_t mc_OwnedList = mc_Lists; // m_List of a run a thread owns
		static constexpr uint64_t mc_RemoteClosed = 1; // m_Remote of a run no thread owns (a header address is even)
		static constexpr uint64_t mc_RemoteOne = uint64_t(1) << 48; // one block in m_Remote's count
		static constexpr uint64_t mc_RemoteHead = mc_RemoteOne - 1;

		// Size classes above the front cache's 16-byte lists: four to a power of two (the small core's format
		// up to 2000 bytes, the medium core's above), so that mixed sizes share few runs and a thread that owns
		// runs (CHeapOwnedRuns) needs few of them.
		// A power of two's class takes 16 bytes more, for a request of that size with the medium core's header.
		static constexpr uint64_t mc_ClassBlocks[mc_SizeClasses] = {320, 384, 448, 512, 640, 768, 896, 1024, 1280, 1536, 1792, 2000, 2560,
			3072, 3584, 4112, 5120, 6144, 7168, 8208, 10240, 12288, 14336, 16400, 20480, 24576, 28672, 32784, 40960, 49152, 57344, 65552};
		// The class of a block size from mc_ClassMinBlock to mc_MaxBlock (a multiple of 16): one load, on the
		// paths of every allocation and every string commit.
		[[nodiscard]] static constexpr uint32_t fs_Class(uint64_t _Block) noexcept { return mc_ClassOf[(_Block - 1) / 16]; }
		// The smallest class whose block holds each 16-byte size, by (block - 1) / 16.
		static constexpr auto mc_ClassOf = [] {
			std::array<uint8_t, (mc_MaxBlock - 1) / 16 + 1> Classes{};
			uint32_t Class = 0;
			for (uint64_t i = (mc_ClassMinBlock - 1) / 16; i < Classes.size(); ++i)
			{
				while (mc_ClassBlocks[Class] < i * 16 + 16)
					++Class;
				Classes[i] = uint8_t(Class);
			}
			return Classes;
		}();
		// The block a block size of up to mc_MaxBlock takes in a run: its own below mc_ClassMinBlock, its class's above.
		[[nodiscard]] static constexpr uint64_t fs_ClassBlock(uint64_t _Block) noexcept
		{
			return _Block < mc_ClassMinBlock ? _Block : mc_ClassBlocks[fs_Class(_Block)];
		}

		struct CBatch
		{
			uint64_t m_Base; // 0: slot unused
			uint32_t m_Carved; // granules cut into runs so far, from the base up
			uint32_t m_nLive; // runs holding blocks
		};
		// An empty run in the table: base | kept | batch << 4 | granules; kept: its pages are committed and
		// counted as the arena's kept bytes, not pending.
		static constexpr uint64_t mc_EmptyKept = uint64_t(1) << 12;
		[[nodiscard]] static constexpr uint64_t fs_EmptyEntry(uint64_t _Base, bool _bKept, uint32_t _Batch, uint32_t _nGranules) noexcept
		{
			return _Base | (_bKept ? mc_EmptyKept : 0) | uint64_t(_Batch) << 4 | _nGranules;
		}
		[[nodiscard]] static constexpr uint64_t fs_EmptyBase(uint64_t _Entry) noexcept { return _Entry & ~(mc_Granule - 1); }
		[[nodiscard]] static constexpr uint32_t fs_EmptyBatch(uint64_t _Entry) noexcept { return uint32_t(_Entry >> 4) & 0xff; }
		[[nodiscard]] static constexpr uint32_t fs_EmptyGranules(uint64_t _Entry) noexcept { return uint32_t(_Entry & 15); }
		static_assert(mc_MaxGranules <= 15);

		// The partial-run list of a block size (a class's above the 16-byte sizes).
		[[nodiscard]] static constexpr uint32_t fs_List(uint64_t _Block) noexcept
		{
			return _Block < mc_ClassMinBlock ? uint32_t(_Block / 16 - mc_MinBlock / 16) : mc_SmallLists + fs_Class(_Block);
		}
		[[nodiscard]] static constexpr uint64_t fs_HeaderSize(uint64_t _Block) noexcept { return _Block <= mc_SmallMaxBlock ? 2 : 4; }
		[[nodiscard]] static constexpr uint64_t fs_MapKind(uint64_t _Block) noexcept { return _Block <= mc_SmallMaxBlock ? 1 : 2; }
		// At least 15 blocks to a run up to 8 KiB, 8 above, beside the record at its furthest offset.
		[[nodiscard]] static constexpr uint32_t fs_Granules(uint64_t _Block) noexcept
		{
			return uint32_t(((_Block <= 8208 ? 15 : 8) * _Block + sizeof(CHeapRun) + 7 * 64 + mc_FirstUserOffset + mc_Granule - 1) / mc_Granule);
		}
		// The first block's user address lies this far into a cache line: the header before it shares the line
		// with its first bytes, which a free and the next allocation read and write anyway (for every block of
		// a size that is a multiple of 64 bytes; a free that read the header on the line before would touch a
		// line of the block before it).
		static constexpr uint64_t mc_FirstUserOffset = 16;
		// The record sits 0 to 7 cache lines into the run, by the run's address: runs start on granule
		// boundaries, so records at their very start would all fall on the same cache sets.
		[[nodiscard]] static constexpr uint64_t fs_RecordOffset(uint64_t _Base) noexcept { return (_Base / mc_Granule & 7) * 64; }
		[[nodiscard]] static uint64_t fs_Base(CHeapRun const *_pRun) noexcept { return fg_RoundDown(reinterpret_cast<uint64_t>(_pRun), mc_Granule); }
		// The first block starts right after the record plus a number of cache lines that differs from run to
		// run, within what the run's blocks leave over, so the blocks of the runs of a size spread over the
		// cache sets too.
		[[nodiscard]] static uint64_t fs_FirstHeader(CHeapRun const *_pRun) noexcept
		{
			uint64_t const Record = reinterpret_cast<uint64_t>(_pRun), Base = fs_Base(_pRun);
			uint64_t const Room = Base + fs_Size(_pRun) - Record - sizeof(CHeapRun) - mc_FirstUserOffset;
			uint64_t const Lines = (Room - Room / _pRun->m_Block * _pRun->m_Block) / 64 + 1;
			return Record + sizeof(CHeapRun) + mc_FirstUserOffset + (Base / mc_Granule * 7 % Lines) * 64 - fs_HeaderSize(_pRun->m_Block);
		}
		// The base and the run of an address whose map entry carries the run mark.
		[[nodiscard]] static uint64_t fs_BaseOf(uint64_t _Address, CHeapMapEntry const &_Entry) noexcept
		{
			return fg_RoundDown(_Address, mc_Granule) - (uint64_t(_Entry.m_RunGranule.load(std::memory_order_relaxed)) - 1) * mc_Granule;
		}
		[[nodiscard]] static CHeapRun *fs_RunOf(uint64_t _Address, CHeapMapEntry const &_Entry) noexcept
		{
			uint64_t const Base = fs_BaseOf(_Address, _Entry);
			return reinterpret_cast<CHeapRun *>(Base + fs_RecordOffset(Base));
		}
		[[nodiscard]] static uint64_t fs_Size(CHeapRun const *_pRun) noexcept { return _pRun->m_nGranules * mc_Granule; }

		constexpr CHeapRuns() noexcept = default;
		CHeapRuns(CHeapRuns const &) = delete;
		CHeapRuns &operator=(CHeapRuns const &) = delete;

		// Links up to _n blocks of _Block bytes (mc_MinBlock to mc_MaxBlock) on the list at _Head through
		// header + mc_LinkOffset; returns how many (0 when no run could be had).
		[[nodiscard]] uint32_t f_Take(CHeapArenaBase &_Arena, uint64_t _Block, uint64_t &_Head, uint32_t _n) noexcept;
		// A block of a run of this arena, by header address: to the run, or to its remote list while a thread owns
		// it (the lock keeps a run from changing hands).
		void f_Return(CHeapArenaBase &_Arena, CHeapRun *_pRun, uint64_t _h) noexcept
		{
			if (!fs_TryFreeRemote(_pRun, _h))
				f_ReturnList(_Arena, _pRun, _h, _h, 1);
		}
		// _n blocks of a run no thread owns, already linked from header _First to header _Last through header + mc_LinkOffset:
		// the list joins the run's free list whole.
		void f_ReturnList(CHeapArenaBase &_Arena, CHeapRun *_pRun, uint64_t _First, uint64_t _Last, uint32_t _n) noexcept;
		// A run of _Block bytes (a class's) with blocks to hand out, off the arena's lists, now _pOwner's: only
		// its owner takes and returns its blocks, without the lock; null when no run can be had.
		[[nodiscard]] CHeapRun *f_TakeRun(CHeapArenaBase &_Arena, uint64_t _Block, CHeapOwnedRuns *_pOwner) noexcept;
		// A run its owner gives back, off the owner's lists: the blocks other threads freed join its free list,
		// and it goes on the arena's lists, or empty.
		void f_GiveRun(CHeapArenaBase &_Arena, CHeapRun *_pRun) noexcept;
		// Without a lock, by a thread that does not own the run: the block goes on the run's remote list while a
		// thread owns the run; false when none does (the arena's lock then frees it).
		[[nodiscard]] static bool fs_TryFreeRemote(CHeapRun *_pRun, uint64_t _h) noexcept { return fs_TryFreeRemoteList(_pRun, _h, _h, 1); }
		// fs_TryFreeRemote for _n blocks linked from header _First to header _Last, with one exchange.
		[[nodiscard]] static bool fs_TryFreeRemoteList(CHeapRun *_pRun, uint64_t _First, uint64_t _Last, uint32_t _n) noexcept
		{
			uint64_t Word = _pRun->m_Remote.load(std::memory_order_relaxed);
			do
			{
				if (Word == mc_RemoteClosed)
					return false;
				fg_StoreWord(_Last + mc_LinkOffset, Word & mc_RemoteHead);
			} while (!_pRun->m_Remote.compare_exchange_weak(
				Word, ((Word & ~mc_RemoteHead) + _n * mc_RemoteOne) | _First, std::memory_order_release, std::memory_order_relaxed));
			return true;
		}
		// The owner, or the arena's lock holder when it closes the run, while a thread owns it: the remote list
		// joins the free list, walked only when the free list has blocks (at most as many blocks as are out are
		// counted, so a block freed twice cannot make the count wrap). _Closed: what m_Remote becomes.
		static void fs_CollectRemote(CHeapRun *_pRun, uint64_t _Closed) noexcept
		{
			uint64_t const Word = _pRun->m_Remote.exchange(_Closed, std::memory_order_acquire);
			uint64_t const First = Word & mc_RemoteHead;
			if (!First)
				return;
			uint32_t const n = std::min(uint32_t(Word / mc_RemoteOne), _pRun->m_nUsed);
			if (_pRun->m_FreeList)
			{
				uint64_t Last = First;
				for (uint32_t i = 1; i < n; ++i)
					Last = fg_LoadWord(Last + mc_LinkOffset);
				fg_StoreWord(Last + mc_LinkOffset, _pRun->m_FreeList);
			}
			_pRun->m_FreeList = First;
			_pRun->m_nUsed -= n;
		}
		// A run block's header is its core's in-use header (the block before it of the same size) while a user
		// holds it, and that with the core's special bit, which no in-use block of a core carries, while it is free:
		// on its run's lists, a front cache or deferred. A free finds a block freed twice, or an address that is
		// not a block's, by the header before it sooner than by the lists, which other threads may hold.
		[[nodiscard]] static constexpr uint32_t fs_UsedWord(uint64_t _Block) noexcept
		{
			uint32_t const Class = uint32_t(_Block / 16);
			return _Block <= mc_SmallMaxBlock ? Class | Class << TCBlockFormat<uint16_t>::mc_ClassBits
											  : Class | Class << TCBlockFormat<uint32_t>::mc_ClassBits;
		}
		[[nodiscard]] static constexpr uint32_t fs_FreeMark(uint64_t _Block) noexcept
		{
			return _Block <= mc_SmallMaxBlock ? TCBlockFormat<uint16_t>::mc_SpecialBit : TCBlockFormat<uint32_t>::mc_SpecialBit;
		}
		// The header of a free block of the run at _h.
		static void fs_InitHeader(uint64_t _h, uint64_t _Block) noexcept { fsp_SetHeader(_h, _Block, fs_UsedWord(_Block) | fs_FreeMark(_Block)); }
		// The block at _h goes to a user.
		[[gnu::always_inline]] static void fs_Handed(uint64_t _h, uint64_t _Block) noexcept { fsp_SetHeader(_h, _Block, fs_UsedWord(_Block)); }
		// A user frees the block at user address _p of a run of _Block bytes: its header must be a handed block's
		// (else the heap stops, fg_HeapFault), and is marked free. Its header's address.
		[[gnu::always_inline]] static uint64_t fs_TakeBack(uint64_t _p, uint64_t _Block) noexcept
		{
			// One branch on the width: the used word of each is two operations on the class.
			if (_Block <= mc_SmallMaxBlock)
				return fsp_TakeBackOf<TCBlockFormat<uint16_t>>(_p, _Block, fs_UsedWord(_Block));
			return fsp_TakeBackOf<TCBlockFormat<uint32_t>>(_p, _Block, fs_UsedWord(_Block));
		}
		// fs_TakeBack of a block of a run the caller owns, whose record is at hand: its handed word is read there.
		[[gnu::always_inline]] static uint64_t fs_TakeBackOwn(uint64_t _p, uint64_t _Block, CHeapRun const *_pRun) noexcept
		{
			if (_Block <= mc_SmallMaxBlock)
				return fsp_TakeBackOf<TCBlockFormat<uint16_t>>(_p, _Block, _pRun->m_Handed);
			return fsp_TakeBackOf<TCBlockFormat<uint32_t>>(_p, _Block, _pRun->m_Handed);
		}
		// fs_Handed of a block of a run the caller owns.
		[[gnu::always_inline]] static void fs_HandedOwn(uint64_t _h, uint64_t _Block, CHeapRun const *_pRun) noexcept
		{
			fsp_SetHeader(_h, _Block, _pRun->m_Handed);
		}
		// What is wrong with a block fs_TakeBack refused; ends the process.
		[[noreturn, gnu::cold, gnu::noinline]] static void fs_BadFree(uint64_t _p, uint64_t _Block) noexcept;
		// The next blocks of the run's room onto its free list: those whose headers lie before the page boundary
		// _Bytes past the first (at least one), or what is left. A carve ends at a page boundary, so the run's
		// pages are written one at a time as its blocks are needed, not one ahead.
		static void fs_Carve(CHeapRun *_pRun, uint64_t _Bytes) noexcept
		{
			uint64_t const h = _pRun->m_Bump, Block = _pRun->m_Block;
			uint64_t const Stop = std::max(fg_RoundDown(h + _Bytes, mc_HeapPageSize), h + 1);
			uint64_t const End = h + std::min((Stop - h + Block - 1) / Block, (_pRun->m_Limit - h + Block - 1) / Block) * Block;
			uint64_t Link = _pRun->m_FreeList;
			for (uint64_t b = End; b > h;)
			{
				b -= Block;
				fs_InitHeader(b, Block);
				fg_StoreWord(b + mc_LinkOffset, Link);
				Link = b;
			}
			_pRun->m_Bump = End;
			_pRun->m_FreeList = Link;
		}
		// Every run, in use or not (teardown).
		void f_ReleaseAll(CHeapArenaBase &_Arena) noexcept;
		// Every kept empty run's pages join the arena's pending set.
		void f_PendKept(CHeapArenaBase &_Arena) noexcept;
		// The arena's sweep: the most runs in use of late halves towards the runs in use now.
		void f_Decay() noexcept { m_LivePeak = m_LivePeak / 2 > m_nLive ? m_LivePeak / 2 : m_nLive; }
		// The arena's threads went idle: the runs in use now are all that is needed, and batches of empty runs
		// go while mc_KeepEmpty others wait.
		void f_Idle(CHeapArenaBase &_Arena) noexcept;

		[[nodiscard]] CHeapRun *f_List(uint32_t _List) const noexcept { return m_pLists[_List]; }
		[[nodiscard]] uint32_t f_LiveRuns() const noexcept { return m_nLive; }
		[[nodiscard]] uint32_t f_OwnedRuns() const noexcept { return m_nOwned; }
		[[nodiscard]] uint32_t f_EmptyRuns() const noexcept { return m_nEmpty; }
		[[nodiscard]] uint64_t f_Empty(uint32_t _i) const noexcept { return m_Empty[_i]; }
		[[nodiscard]] CBatch const &f_Batch(uint32_t _i) const noexcept { return m_Batches[_i]; }

	private:
		template <typename t_CFormat>
		[[gnu::always_inline]] static uint64_t fsp_TakeBackOf(uint64_t _p, uint64_t _Block, uint32_t _Used) noexcept
		{
			using CWord = decltype(t_CFormat::fs_Word(0));
			uint64_t const h = _p - t_CFormat::mc_HeaderSize;
			CWord const Used = CWord(_Used);
			if (((_p & 15) | uint64_t(t_CFormat::fs_Word(h) ^ Used)) != 0) [[unlikely]]
				fs_BadFree(_p, _Block);
			t_CFormat::fs_SetWord(h, CWord(Used | t_CFormat::mc_SpecialBit));
			return h;
		}
		[[gnu::always_inline]] static void fsp_SetHeader(uint64_t _h, uint64_t _Block, uint32_t _Word) noexcept
		{
			if (_Block <= mc_SmallMaxBlock)
				TCBlockFormat<uint16_t>::fs_SetWord(_h, uint16_t(_Word));
			else
				TCBlockFormat<uint32_t>::fs_SetWord(_h, _Word);
		}
		void fp_Push(CHeapRun *_pRun, uint32_t _List) noexcept
		{
			_pRun->m_List = uint16_t(_List);
			_pRun->m_pPrev = nullptr;
			_pRun->m_pNext = m_pLists[_List];
			if (_pRun->m_pNext)
				_pRun->m_pNext->m_pPrev = _pRun;
			m_pLists[_List] = _pRun;
		}
		void fp_Unlink(CHeapRun *_pRun) noexcept
		{
			if (_pRun->m_pNext)
				_pRun->m_pNext->m_pPrev = _pRun->m_pPrev;
			(_pRun->m_pPrev ? _pRun->m_pPrev->m_pNext : m_pLists[_pRun->m_List]) = _pRun->m_pNext;
		}
		[[nodiscard]] CHeapRun *fp_NewRun(CHeapArenaBase &_Arena, uint64_t _Block) noexcept;
		// A run's place: an empty one of the granule count, else cut from a batch; 0 when none can be had.
		// _bIntact: a kept run of the same block size, whose blocks are all carved and on its free list.
		[[nodiscard]] uint64_t fp_Place(CHeapArenaBase &_Arena, uint64_t _Block, uint32_t _nGranules, uint32_t &_Batch, bool &_bIntact) noexcept;
		void fp_Emptied(CHeapArenaBase &_Arena, CHeapRun *_pRun) noexcept;
		void fp_ReleaseBatch(CHeapArenaBase &_Arena, uint32_t _Batch) noexcept;

		CHeapRun *m_pLists[mc_Lists] = {}; // partial runs by block size, then full runs
		uint32_t m_nLive = 0; // owned runs included
		uint32_t m_nOwned = 0;
		uint32_t m_nEmpty = 0;
		uint32_t m_LivePeak = 0; // the most runs in use since the sweeps last halved it
		uint32_t m_CutBatch = mc_MaxBatches; // the batch runs are cut from; mc_MaxBatches: none
		CBatch m_Batches[mc_MaxBatches] = {};
		uint64_t m_Empty[mc_MaxBatches * mc_BatchGranules] = {}; // room for every run the batches can hold
	};

	static_assert(CHeapRuns::fs_Class(272) == 0 && CHeapRuns::fs_Class(321) == 1 && CHeapRuns::fs_Class(2000) == 11 && CHeapRuns::fs_Class(2016) == 12
		&& CHeapRuns::fs_Class(4112) == 15 && CHeapRuns::fs_Class(4128) == 16 && CHeapRuns::fs_Class(8208) == 19 && CHeapRuns::fs_Class(8224) == 20
		&& CHeapRuns::fs_Class(65552) == 31);
	// The in-use word is the one the cores write for a block after one of its size; the free mark is no class bit.
	static_assert(CHeapRuns::fs_UsedWord(2000) == (125 | 125 << 7) && CHeapRuns::fs_UsedWord(65552) == (4097 | 4097u << 15)
		&& !(CHeapRuns::fs_FreeMark(2000) & 0x3fff) && !(CHeapRuns::fs_FreeMark(65552) & 0x3fffffff));
	static_assert(CHeapRuns::fs_Granules(CHeapRuns::mc_MaxBlock) <= CHeapRuns::mc_MaxGranules && CHeapRuns::fs_Granules(8208) == 2);
	// A run's blocks fit m_Remote's 16-bit count (header addresses, below 2^47 from mmap, fit its 48 bits).
	static_assert(CHeapRuns::mc_MaxGranules * CHeapRuns::mc_Granule / CHeapRuns::mc_MinBlock < 65536);

	// The runs a thread owns, one pair of circular lists per block size: runs with blocks to hand out (the
	// head is the one allocations come from) and full ones, which blocks freed by other threads may bring back
	// (looked at a few at a time when the class runs out). The owner takes and returns their blocks with no
	// lock and no atomic instruction; other threads free to a run's remote list. Only the owner touches this.
	struct CHeapOwnedRuns
	{
		static constexpr uint32_t mc_KeepEmptied = 2; // emptied head runs kept in a row; past that the thread is draining
		static constexpr uint32_t mc_FullLooks = 4;
		static constexpr uint64_t mc_CarveBytes = 4096; // a run's blocks carved at a time, onto its free list, where the inline path takes them

		static void fs_Push(CHeapRun *&_pHead, CHeapRun *_pRun) noexcept
		{
			if (CHeapRun *pHead = _pHead)
			{
				_pRun->m_pNext = pHead;
				_pRun->m_pPrev = pHead->m_pPrev;
				pHead->m_pPrev->m_pNext = _pRun;
				pHead->m_pPrev = _pRun;
			}
			else
				_pRun->m_pNext = _pRun->m_pPrev = _pRun;
			_pHead = _pRun;
		}
		// Last in the list's turn: before the head.
		static void fs_PushBack(CHeapRun *&_pHead, CHeapRun *_pRun) noexcept
		{
			CHeapRun *pHead = _pHead;
			fs_Push(_pHead, _pRun);
			if (pHead)
				_pHead = pHead;
		}
		static void fs_Unlink(CHeapRun *&_pHead, CHeapRun *_pRun) noexcept
		{
			if (_pRun->m_pNext == _pRun)
				_pHead = nullptr;
			else
			{
				_pRun->m_pNext->m_pPrev = _pRun->m_pPrev;
				_pRun->m_pPrev->m_pNext = _pRun->m_pNext;
				if (_pHead == _pRun)
					_pHead = _pRun->m_pNext;
			}
		}

		// Takes the run's first free block, at header _h: the count of blocks out, and a run going from empty to
		// used ends a row of emptied ones. The next block's line, last written where it was freed (maybe another
		// core), is on its way by the next take.
		[[gnu::always_inline]] void f_TakeHead(CHeapRun *_pRun, uint64_t _h) noexcept
		{
			uint64_t const Next = fg_LoadWord(_h + CHeapRuns::mc_LinkOffset);
			_pRun->m_FreeList = Next;
			__builtin_prefetch(reinterpret_cast<void const *>(Next + CHeapRuns::mc_LinkOffset), 1);
			if (_pRun->m_nUsed++ == 0) [[unlikely]]
				m_nEmptiedInRow = 0;
		}

		// By the arena's list of the block size (CHeapRuns::fs_List): the front cache's sizes, whose
		// lists fill from these runs, then the size classes.
		CHeapRun *m_pAvail[CHeapRuns::mc_FullList] = {};
		CHeapRun *m_pFull[CHeapRuns::mc_FullList] = {};
		uint32_t m_nEmptiedInRow = 0; // runs emptied since a run last went from empty to used
	};

	inline void CHeapRuns::f_ReturnList(CHeapArenaBase &_Arena, CHeapRun *_pRun, uint64_t _First, uint64_t _Last, uint32_t _n) noexcept
	{
		fg_StoreWord(_Last + mc_LinkOffset, _pRun->m_FreeList);
		_pRun->m_FreeList = _First;
		if ((_pRun->m_nUsed -= _n) == 0) [[unlikely]]
			fp_Emptied(_Arena, _pRun);
		else if (_pRun->m_List == mc_FullList)
		{
			fp_Unlink(_pRun);
			fp_Push(_pRun, fs_List(_pRun->m_Block));
		}
	}
}

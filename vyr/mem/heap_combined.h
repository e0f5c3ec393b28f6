#pragma once
// The default heap: several arenas, each a complete heap of its own (a lock, a chunk tree and three cores
// that differ in the width of their block headers, chosen by the requested size: small up to 1998 bytes,
// medium up to 524236, large above). A thread allocates from the arena it was given, and moves to another
// when it finds that one held (fp_LockContended); a block is freed, sized and resized in the arena that
// owns it, found through the address map (heap_arena.h) without a lock. Blocks move to a larger core when
// resized past their core's limit, never to a smaller one. Blocks of 32 to 65552 bytes come from runs
// (heap_run.h): blocks of the small or medium core's format, carved from granules of one size; above 256
// bytes, of a size class, and from runs the thread owns once it allocates many of them. The lock
// type named in the parameters is not used: every arena holds a CHeapLock (heap_lock.h).

#include "vyr/mem/heap_core.h"
#include "vyr/mem/heap_fault.h"
#include "vyr/mem/heap_params.h"
#include "vyr/mem/heap_run.h"
#include "vyr/mem/heap_thread.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace NVyr::NMem
{
	namespace NHeapDetail
	{
		// What an empty note points at: never equal to the count it holds.
		inline constinit std::atomic<uint64_t> const g_NoteNeverValid{1};
	}

	// A block of the medium core that kept its place for a resize, and the requests [m_Least, m_Least + m_Span]
	// it keeps its place and size for, as TCHeap_Combined::f_TryResizeInPlace would answer them. Valid while
	// the count of its arena's medium block changes has not moved: every free of a medium block and every
	// resize under the arena's lock moves it, so the block freed (by any thread, at once or deferred) and
	// another one made at its address, or its size changed, ends the note. Kept per thread by its user.
	struct CHeapResizeNote
	{
		[[nodiscard, gnu::always_inline]] bool f_Keeps(void const *_pBlock, uint64_t _Size) const noexcept
		{
			return _pBlock == m_pBlock && _Size - m_Least <= m_Span && m_pChanges->load(std::memory_order_relaxed) == m_Changes;
		}

		void const *m_pBlock = nullptr;
		uint64_t m_Least = 0;
		uint64_t m_Span = 0;
		std::atomic<uint64_t> const *m_pChanges = &NHeapDetail::g_NoteNeverValid;
		uint64_t m_Changes = 0;
	};

	template <typename t_CParams, typename t_CParamsLarge>
	class TCHeap_Combined
	{
	public:
		using CLock = CHeapLock;
		using CSmallCore = TCHeapCore<uint16_t, typename t_CParams::CVirtual>;
		using CMediumCore = TCHeapCore<uint32_t, typename t_CParams::CVirtual>;
		using CLargeCore = TCHeapCore<uint64_t, typename t_CParamsLarge::CVirtual>;

		static constexpr uint64_t mc_SmallMax = 1998;
		static constexpr uint64_t mc_MediumMax = 524236;
		static constexpr uint32_t mc_MaxArenas = 16;
		// The largest request of a run size: the front cache's lists, the size classes and the runs serve them.
		static constexpr uint64_t mc_RunMaxRequest = CHeapRuns::mc_MaxBlock - CMediumCore::mc_HeaderSize;
		static_assert(CHeapRuns::mc_SmallMaxBlock == CSmallCore::fs_BlockSize(mc_SmallMax));
		static_assert(CHeapRuns::mc_ClassBlocks[11] == CHeapRuns::mc_SmallMaxBlock); // no class holds both formats
		static_assert(CHeapRuns::mc_ClassMinBlock == CHeapThread::mc_CacheMaxBlock + 16);
		static_assert(CHeapRuns::mc_LinkOffset == CHeapThread::mc_LinkOffset); // a cache flush hands its list to a run as it is
		static_assert(CHeapRuns::mc_MinBlock == CSmallCore::fs_BlockSize(0)); // every list fills from runs

		// One complete heap; its lock covers its cores, its chunk tree and its pending decommits.
		class CArena : public CHeapArenaBase
		{
		public:
			// A run's block (_Owner its map entry's owner word): its block and header size.
			// A block marked free (heap_run.h) ends the process: a resize of a block freed before.
			static void fs_RunBlockOf(void *_pBlock, uint64_t _Owner, uint64_t &_Block, uint64_t &_Header) noexcept
			{
				bool const bSmall = (_Owner & CHeapMapEntry::mc_KindMask) == 1;
				_Header = bSmall ? CSmallCore::mc_HeaderSize : CMediumCore::mc_HeaderSize;
				uint64_t const h = reinterpret_cast<uint64_t>(_pBlock) - _Header;
				uint32_t const Word = bSmall ? CSmallCore::CFormat::fs_Word(h) : CMediumCore::CFormat::fs_Word(h);
				_Block = (Word & (bSmall ? CSmallCore::CFormat::mc_ClassMask : CMediumCore::CFormat::mc_ClassMask)) * uint64_t(16);
				if (Word & (bSmall ? CSmallCore::CFormat::mc_SpecialBit : CMediumCore::CFormat::mc_SpecialBit)) [[unlikely]]
					fg_HeapFault(EHeapFault_FreedTwice, reinterpret_cast<uint64_t>(_pBlock), _Block);
			}
			// fs_RunBlockOf, and true when the new size takes a block of the run's size, or of a smaller one of the
			// same class (run blocks never change size).
			[[nodiscard]] static bool fs_RunBlockFits(void *_pBlock, uint64_t _Size, uint64_t _Owner, uint64_t &_Block, uint64_t &_Header) noexcept
			{
				fs_RunBlockOf(_pBlock, _Owner, _Block, _Header);
				bool const bSmall = _Header == CSmallCore::mc_HeaderSize;
				uint64_t const Wanted = bSmall ? (_Size <= mc_SmallMax ? CSmallCore::fs_BlockSize(_Size) : 0)
											   : (_Size > mc_SmallMax && _Size <= mc_RunMaxRequest ? CMediumCore::fs_BlockSize(_Size) : 0);
				return Wanted <= _Block && Wanted && CHeapRuns::fs_ClassBlock(Wanted) >= _Block;
			}

			// Moved under the lock whenever a medium block of the arena is freed or resized (CHeapResizeNote). On a
			// line of its own: realloc reads it at every step, the runs' lines change at every allocation. Before
			// the cores, a few lines past the lock word: a load at a multiple of 4 KiB from a store still in
			// flight (the lock's exchange, just before) waits for that store, as if it were to the same address.
			alignas(64) std::atomic<uint64_t> m_nMediumChanges{0};
			CSmallCore m_Small;
			CMediumCore m_Medium;
			CLargeCore m_Large;
			CHeapRuns m_Runs;

		private:
			// The heap runs the arena's work under its lock.
			friend class TCHeap_Combined;

			// Lock held.
			void fp_MediumChanged() noexcept { m_nMediumChanges.store(m_nMediumChanges.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

			// Lock held. Chooses the core by the requested size; null when memory cannot be had (raised by the
			// caller once the lock is released).
			[[nodiscard]] void *fp_Alloc(uint64_t &_Size) noexcept;
			[[nodiscard]] CHeapChunk *fp_ChunkOf(void *_pBlock) noexcept
			{
				uint64_t Address = reinterpret_cast<uint64_t>(_pBlock);
				if (CHeapChunk *pChunk = m_pLastChunk; pChunk && pChunk->f_Contains(Address)) [[likely]]
					return pChunk;
				m_pLastChunk = fg_FindChunk(m_ChunkTree, Address);
				return m_pLastChunk;
			}
			// True when a block of this core must move up to serve _Size.
			[[nodiscard]] bool fp_MustMoveUp(void *_pCore, uint64_t _Size) const noexcept
			{
				return (_pCore == &m_Small && _Size > mc_SmallMax) || (_pCore == &m_Medium && _Size > mc_MediumMax);
			}
			void fp_ReleaseAll() noexcept;
			// Lock held. A block of this arena goes back to its run, or through its chunk to its core.
			void fp_FreeBlock(void *_pBlock, CHeapMapEntry const &_Entry) noexcept
			{
				uint64_t p = reinterpret_cast<uint64_t>(_pBlock);
				if (_Entry.m_RunGranule.load(std::memory_order_relaxed))
				{
					bool const bSmall = (_Entry.m_Owner.load(std::memory_order_relaxed) & CHeapMapEntry::mc_KindMask) == 1;
					uint64_t const Header = bSmall ? CSmallCore::mc_HeaderSize : CMediumCore::mc_HeaderSize;
					m_Runs.f_Return(*this, CHeapRuns::fs_RunOf(p, _Entry), p - Header);
					return;
				}
				// Kept only while the core's regions are within what it would keep anyway, so the address space
				// held never grows past that.
				uint64_t const Kind = _Entry.m_Owner.load(std::memory_order_relaxed) & CHeapMapEntry::mc_KindMask;
				bool bKeyed;
				uint64_t const Size = fp_CheckCoreBlock(p, Kind, bKeyed);
				bool const bKeepable = fs_Keepable(Size, Kind);
				if (bKeepable)
					fg_StoreWord(p + mc_FreedKeyOffset, p ^ mc_FreedKey);
				if (Kind == 2)
					fp_MediumChanged();
				if (bKeepable
					&& (Kind == 3 ? m_Large.m_RegionBytes <= CLargeCore::mc_RetainedRegionBytes
								  : m_Medium.m_RegionBytes <= CMediumCore::mc_RetainedRegionBytes)
					&& f_CacheBlock(p, Size, Kind))
					return;
				if (bKeepable)
					fp_CheckNeighbours(p, Kind, Size, bKeyed);
				fp_ChunkOf(_pBlock)->f_Free(_pBlock);
			}
			// A kept block taken for a request smaller than the block: the pages past the request go back. Earlier
			// users wrote their own last pages there; taken again and again for other sizes, a kept block would hold
			// those pages resident though nobody uses them. One call per reservation the range lies in, each
			// committed again at once (free on this system). _p the user address, _Usable the block's usable
			// size; false when the pages could not be committed again.
			[[nodiscard, gnu::always_inline]] bool fp_TrimTaken(uint64_t _p, uint64_t _Requested, uint64_t _Usable) noexcept
			{
				// No whole page past the request: nothing to give back (most takes, asked without a call).
				return _Usable - std::max(_Requested, mc_FreedKeyOffset + 8) < mc_HeapPageSize || fp_TrimTakenPages(_p, _Requested, _Usable);
			}
			[[nodiscard, gnu::noinline]] bool fp_TrimTakenPages(uint64_t _p, uint64_t _Requested, uint64_t _Usable) noexcept
			{
				uint64_t const From = fg_RoundUp(_p + std::max(_Requested, mc_FreedKeyOffset + 8), mc_HeapPageSize);
				uint64_t const To = fg_RoundDown(_p + _Usable, mc_HeapPageSize);
				if (From >= To)
					return true;
				// The pages right past the request resident nearly throughout: a user of about this size wrote the
				// block whole, as the next one will (a kept block serves requests up to a quarter smaller), and given
				// back they would fault in again at the next larger take. They stay. Earlier users' last pages lie
				// scattered: those go back.
				uint8_t Pages[mc_TrimSamplePages];
				uint64_t const nSample = std::min((To - From) / mc_HeapPageSize, mc_TrimSamplePages);
				if (m_pVirtualMemory->f_Residency(From, nSample * mc_HeapPageSize, Pages))
				{
					uint64_t nResident = 0;
					for (uint64_t i = 0; i < nSample; ++i)
						nResident += Pages[i] & 1;
					if (4 * nResident >= 3 * nSample)
						return true;
				}
				for (uint64_t a = From; a < To;)
				{
					uint64_t b = fg_RoundUp(a + 1, mc_HeapGranularity);
					while (b < To && !(NHeapMap::fg_Get(b).m_Owner.load(std::memory_order_relaxed) & CHeapMapEntry::mc_ReservationStart))
						b += mc_HeapGranularity;
					b = std::min(b, To);
					if (m_pVirtualMemory->f_Decommit(a, b - a) && !m_pVirtualMemory->f_Commit(a, b - a)) [[unlikely]]
						return false;
					a = b;
				}
				return true;
			}
			static constexpr uint64_t mc_TrimSamplePages = 64; // past the request, asked whether they hold memory
			[[nodiscard]] static bool fs_Keepable(uint64_t _Size, uint64_t _Kind) noexcept { return _Kind != 1 && _Size >= mc_CacheFromBlock; }
			// Lock held. A core's block handed back must start a block of the core in use that the arena does not
			// keep for reuse, and the header after it must name it as the block before (fp_CheckNeighbours);
			// else the heap stops. Its block size, and in _bKeyed whether the free of a block the arena may keep
			// was there before. The header after a block the arena may keep is read only when
			// the block goes to its core (fp_CheckNeighbours): it lies half a MiB or more away, on a line nothing
			// else here reads.
			[[gnu::always_inline]] uint64_t fp_CheckCoreBlock(uint64_t _p, uint64_t _Kind, bool &_bKeyed) noexcept
			{
				if (_Kind == 1)
					return fp_CheckCoreBlockOf(m_Small, _p, _Kind, _bKeyed);
				if (_Kind == 2)
					return fp_CheckCoreBlockOf(m_Medium, _p, _Kind, _bKeyed);
				return fp_CheckCoreBlockOf(m_Large, _p, _Kind, _bKeyed);
			}
			// The check of a block in use as its core wrote it, on the lines the free reads anyway; anything else (a
			// block the arena may keep whose free was there before included) is looked at in full by
			// fp_CheckCoreBlockSlow, which says what is wrong.
			template <typename t_CCore>
			[[gnu::always_inline]] uint64_t fp_CheckCoreBlockOf(t_CCore &_Core, uint64_t _p, uint64_t _Kind, bool &_bKeyed) noexcept
			{
				using CFormat = typename t_CCore::CFormat;
				using CLayout = TCRegionLayout<CFormat>;
				CHeapChunk const *pChunk = fp_ChunkOf(reinterpret_cast<void *>(_p));
				uint64_t const h = _p - CFormat::mc_HeaderSize;
				if (pChunk && pChunk->m_pCore == &_Core && !(_p & 15)) [[likely]]
				{
					uint64_t const First = CLayout::fs_FirstHeader(pChunk->m_Base);
					uint64_t const End = CLayout::fs_EndSentinel(pChunk->m_Base + pChunk->m_Size);
					if (h - First < End - First) [[likely]]
					{
						// In use and no sentinel: the size is the class bits' (never a big block's, which is free).
						uint64_t Size;
						bool bOdd;
						if constexpr (CFormat::mc_HeaderSize == 16)
						{
							Size = CFormat::fs_Word0(h) * 8;
							bOdd = (CFormat::fs_Word0(h) | CFormat::fs_Word1(h)) & 1;
						}
						else
						{
							auto const Word = CFormat::fs_Word(h);
							Size = uint64_t(Word & CFormat::mc_ClassMask) * 16;
							bOdd = Word & (CFormat::mc_FreeBit | CFormat::mc_SpecialBit);
						}
						if (!bOdd && Size >= 32 && Size <= End - h) [[likely]]
						{
							_bKeyed = false;
							if (fs_Keepable(Size, _Kind) ? fg_LoadWord(_p + mc_FreedKeyOffset) != (_p ^ mc_FreedKey) : CFormat::fs_PrevHeader(h + Size) == h)
								return Size;
						}
					}
				}
				return fp_CheckCoreBlockSlow(_Core, _p, _Kind, _bKeyed);
			}
			// fp_CheckCoreBlockOf in full: ends the process naming what is wrong, or returns the block size of a block
			// the arena may keep that it does not keep now.
			template <typename t_CCore>
			[[gnu::noinline, gnu::cold]] uint64_t fp_CheckCoreBlockSlow(t_CCore &_Core, uint64_t _p, uint64_t _Kind, bool &_bKeyed) noexcept
			{
				using CFormat = typename t_CCore::CFormat;
				using CLayout = TCRegionLayout<CFormat>;
				CHeapChunk *pChunk = fp_ChunkOf(reinterpret_cast<void *>(_p));
				if (!pChunk || !pChunk->f_Contains(_p) || pChunk->m_pCore != &_Core || (_p & 15))
					fg_HeapFault(EHeapFault_NotABlock, _p, 0);
				uint64_t const h = _p - CFormat::mc_HeaderSize;
				uint64_t const End = CLayout::fs_EndSentinel(pChunk->m_Base + pChunk->m_Size);
				if (h < CLayout::fs_FirstHeader(pChunk->m_Base) || h >= End)
					fg_HeapFault(EHeapFault_NotABlock, _p, 0);
				uint64_t const Size = CFormat::fs_Size(h);
				// A free block's size may be that of the free room it merged into, and a size that does not fit the
				// chunk is no header's: neither is the block's.
				if (CFormat::fs_IsFree(h))
					fg_HeapFault(Size > End - h || Size % 16 ? EHeapFault_DamagedHeader : EHeapFault_FreedTwice, _p, 0);
				bool const bKeyed = _bKeyed = fs_Keepable(Size, _Kind) && Size <= End - h && fg_LoadWord(_p + mc_FreedKeyOffset) == (_p ^ mc_FreedKey);
				if (bKeyed && f_IsCached(_p, Size, _Kind))
					fg_HeapFault(EHeapFault_FreedTwice, _p, Size);
				// A header inside a block that merged with the one before it, or any bytes taken for one.
				if (CFormat::fs_IsSentinel(h) || Size < 32 || Size % 16 || Size > End - h
					|| (!fs_Keepable(Size, _Kind) && CFormat::fs_PrevHeader(h + Size) != h))
					fg_HeapFault(bKeyed ? EHeapFault_FreedTwice : EHeapFault_NotABlock, _p, 0);
				return Size;
			}
			// Lock held. The header after a block of _Size bytes that fp_CheckCoreBlock passed must name it as the
			// block before; else the heap stops (_bKeyed as fp_CheckCoreBlock gave it).
			void fp_CheckNeighbours(uint64_t _p, uint64_t _Kind, uint64_t _Size, bool _bKeyed) noexcept
			{
				uint64_t const h = _p - (_Kind == 2 ? CMediumCore::mc_HeaderSize : CLargeCore::mc_HeaderSize);
				bool const bAgree = _Kind == 2 ? CMediumCore::CFormat::fs_PrevHeader(h + _Size) == h : CLargeCore::CFormat::fs_PrevHeader(h + _Size) == h;
				if (!bAgree) [[unlikely]]
					fg_HeapFault(_bKeyed ? EHeapFault_FreedTwice : EHeapFault_NotABlock, _p, 0);
			}

			// Lock held. A run's block whose new size needs another block (f_Resize asked f_TryResizeInPlace first)
			// moves to its core (or a larger one) as a block of the core would. Null as fp_Alloc.
			[[nodiscard]] void *fp_ResizeRunBlock(void *_pBlock, uint64_t &_Size, CHeapMapEntry const &_Entry) noexcept;
			// f_Resize's work under the lock (taken here); null as fp_Alloc, the block as it was.
			[[nodiscard]] void *fp_Resize(void *_pBlock, uint64_t &_Size, CHeapMapEntry const &_Entry) noexcept;
		};

		// _nArenas 0: two per processor the process may run on, at most mc_MaxArenas (threads that meet on
		// one move to another, heap_lock.h). _DecommitBudget: bytes of
		// wholly free pages an arena keeps committed (0: decommitted at once). _bProcessHeap: the heap behind
		// malloc, whose threads are counted per arena and keep a front cache (heap_thread.h).
		explicit TCHeap_Combined(CHeapVirtualMemory &_VirtualMemory = fg_SystemHeapVirtualMemory(), uint32_t _nArenas = 0,
			uint64_t _DecommitBudget = 0, bool _bProcessHeap = false) noexcept;
		~TCHeap_Combined()
		{
			f_ReleaseAll();
			for (uint32_t i = 0; i < m_nArenas; ++i)
			{
				CArena &Arena = m_Arenas[i];
				Arena.m_Large.f_DestroyCore();
				Arena.m_Medium.f_DestroyCore();
				Arena.m_Small.f_DestroyCore();
				CHeapTree::fs_Clear(Arena.m_ChunkTree);
			}
		}
		TCHeap_Combined(TCHeap_Combined const &) = delete;
		TCHeap_Combined &operator=(TCHeap_Combined const &) = delete;

		// Size in: requested; out: usable. Raises CExceptionMemory, never returns null.
		[[nodiscard, gnu::always_inline]] void *f_Alloc(uint64_t &_Size)
		{
			// A copy for the fast path, so that it stays in a register although the slow path takes the size's address.
			uint64_t Size = _Size;
			if (void *pBlock = f_TryAllocCached(Size)) [[likely]]
			{
				_Size = Size;
				return pBlock;
			}
			return f_AllocUncached(_Size);
		}
		// A block of the calling thread's front cache (usable size in _Size), or null: f_AllocUncached then
		// decides. Inline in the callers that allocate most (malloc, new): the slow paths stay out of line, so a
		// cached block costs no call and no frame.
		[[nodiscard, gnu::always_inline]] void *f_TryAllocCached(uint64_t &_Size) noexcept
		{
			CHeapThread &Thread = NHeapDetail::t_HeapThread;
			if (Thread.m_pHeap != this || _Size > mc_RunMaxRequest) [[unlikely]]
				return nullptr;
			uint64_t Block = fs_CoreBlock(_Size);
			if (Block <= CHeapThread::mc_CacheMaxBlock)
			{
				uint64_t const h = Thread.f_Take(uint32_t(Block / 16 - 2), Block);
				if (!h) [[unlikely]]
					return nullptr;
				_Size = Block - CSmallCore::mc_HeaderSize;
				return reinterpret_cast<void *>(h + CSmallCore::mc_HeaderSize);
			}
			// A class block from the head run of the thread's own runs of the class.
			CHeapOwnedRuns *pOwned = Thread.m_pOwned;
			if (!pOwned) [[unlikely]]
				return nullptr;
			uint32_t const Class = CHeapRuns::fs_Class(Block);
			CHeapRun *pRun = pOwned->m_pAvail[CHeapRuns::mc_SmallLists + Class];
			if (!pRun) [[unlikely]]
				return nullptr;
			uint64_t const h = pRun->m_FreeList;
			if (!h) [[unlikely]]
				return nullptr;
			pOwned->f_TakeHead(pRun, h);
			Block = CHeapRuns::mc_ClassBlocks[Class];
			CHeapRuns::fs_HandedOwn(h, Block, pRun);
			uint64_t const Header = CHeapRuns::fs_HeaderSize(Block);
			_Size = Block - Header;
			return reinterpret_cast<void *>(h + Header);
		}
		// f_Alloc once f_TryAllocCached found nothing: fills the front cache, or allocates from the arena.
		[[nodiscard, gnu::noinline]] void *f_AllocUncached(uint64_t &_Size)
		{
			// A failure an earlier request recovered from (a retry, a copy instead of a move) is not this one's.
			fg_HeapVirtualFailure() = {};
			CHeapThread &Thread = NHeapDetail::t_HeapThread;
			// A thread's first request takes its arena, so its block is of the size its class takes.
			if (!Thread.m_pHeap && m_bProcessHeap) [[unlikely]]
				(void)fp_ChooseArena(Thread);
			if (Thread.m_pHeap == this && _Size <= mc_RunMaxRequest) [[likely]]
			{
				uint64_t const Block = fs_CachedBlock(_Size);
				// From the thread's own runs once it has taken enough blocks of run sizes from its arena's: a small
				// list fills from them, a class block comes from them; before that a small list fills from the arena.
				bool const bList = Block <= CHeapThread::mc_CacheMaxBlock;
				bool const bOwned = Thread.m_pOwned || ++Thread.m_nSharedTakes >= CHeapThread::mc_TakesBeforeOwning;
				if (bList || bOwned)
				{
					auto fAlloc = [&] {
						if (!bOwned)
							return fp_AllocAndFillCache(Thread, _Size);
						return bList ? fp_FillFromOwned(Thread, _Size) : fp_AllocOwned(Thread, _Size);
					};
					uint64_t const Requested = _Size;
					if (void *pBlock = fAlloc()) [[likely]]
						return pBlock;
					if (f_ReleaseRetained())
					{
						_Size = Requested;
						if (void *pBlock = fAlloc())
							return pBlock;
					}
					fg_ThrowHeapFailure(__PRETTY_FUNCTION__, __LINE__);
				}
			}
			// Raised before any lock is taken: the exception's own allocation may need other arenas' locks.
			if (_Size > mc_HeapMaxRequest) [[unlikely]]
				fg_ThrowHeapTooBig(__PRETTY_FUNCTION__, __LINE__);
			uint64_t const Requested = _Size;
			void *pBlock = Thread.m_pHeap == this ? fp_AllocOwnArena(Thread, _Size) : fp_AllocOtherThread(_Size);
			if (!pBlock && f_ReleaseRetained()) [[unlikely]]
			{
				_Size = Requested;
				pBlock = Thread.m_pHeap == this ? fp_AllocOwnArena(Thread, _Size) : fp_AllocOtherThread(_Size);
			}
			// Raised once the lock is released: the exception's own allocation may need this arena.
			if (!pBlock) [[unlikely]]
				fg_ThrowHeapFailure(__PRETTY_FUNCTION__, __LINE__);
			return pBlock;
		}
		// A block freed twice, or an address that is no block's of this heap, ends the process (heap_fault.h):
		// for a run's block by its header, here or, for another thread's run, when the deferred frees are done;
		// always for an address outside the heap's reservations; for a core's
		// block when it is found on the thread's deferred frees, free in its core, kept for reuse, or with a
		// header its neighbours contradict (under the arena's lock, heap_fault.h).
		[[gnu::always_inline]] void f_Free(void *_pBlock) noexcept
		{
			if (!_pBlock)
				return;
			uint64_t const p = reinterpret_cast<uint64_t>(_pBlock);
			CHeapMapEntry *pEntry = NHeapMap::fg_Find(p);
			if (!pEntry) [[unlikely]]
				fg_HeapFault(EHeapFault_NotABlock, p, 0);
			CHeapMapEntry &Entry = *pEntry;
			uint64_t const Owner = Entry.m_Owner.load(std::memory_order_acquire);
			uint64_t const RunBlock = Entry.f_RunBlock();
			CHeapThread &Thread = NHeapDetail::t_HeapThread;
			if (Thread.m_pHeap == this) [[likely]]
			{
				// A small run block of the thread's own arena goes on its cache. Another arena's is not kept: a
				// thread of that arena takes it again, and its line would move between the two threads' cores at
				// each free and each take. Nor a core's block: a take writes a run block's header. The arena is
				// asked first: a thread that frees other threads' blocks of mixed sizes then takes one branch
				// whatever the size.
				if ((Owner & ~CHeapMapEntry::mc_ReservationStart) == (reinterpret_cast<uint64_t>(Thread.m_pArena) | 1)
					&& RunBlock - 1 < CHeapThread::mc_CacheMaxBlock) [[likely]]
				{
					CHeapRuns::fs_TakeBack(p, RunBlock);
					uint32_t const List = uint32_t(RunBlock / 16 - 2);
					Thread.f_Keep(List, p - CSmallCore::mc_HeaderSize, RunBlock);
					if (Thread.m_CacheBytes > Thread.m_CacheLimit) [[unlikely]]
						fp_TrimCache(Thread, List);
					return;
				}
				// A block of a run the thread owns is checked and marked free, and goes back to it. Another run's is
				// deferred, so that a flush hands each run its blocks with one exchange on its remote list while
				// another thread owns it, or under one hold of its arena's lock. Which it is is not asked here: that
				// word shares its line with the owner's collection and the other freeing threads' exchanges. A
				// deferred block is checked and marked when the deferred frees are done (fsp_FlushDeferred,
				// fsp_DrainDeferredSlow), before it joins a list: its header is on a line the thread that took it
				// wrote last, and a free that read it here would wait for that line.
				if (RunBlock)
				{
					if (CHeapOwnedRuns *pOwned = Thread.m_pOwned)
					{
						CHeapRun *pRun = CHeapRuns::fs_RunOf(p, Entry);
						if (pRun->m_pOwner.load(std::memory_order_relaxed) == pOwned)
						{
							uint64_t const h = CHeapRuns::fs_TakeBackOwn(p, RunBlock, pRun);
							fsp_ReturnOwn(*pOwned, pRun, h, h, 1);
							return;
						}
					}
					// A second free right after the first, or an address off the 16-byte grid, is found here, at the
					// call; with other frees between, when the deferred frees are done (a walk of the list at every
					// free made the hand-off of blocks between threads a fifth to a third slower). Only calls that do
					// not return here: any other call would give the fast paths a frame.
					if (p & 15) [[unlikely]]
						fg_HeapFault(EHeapFault_NotABlock, p, 0);
					if (p == Thread.m_Deferred) [[unlikely]]
						fg_HeapFault(EHeapFault_FreedTwice, p, RunBlock);
					fsp_Defer(Thread, p);
					return;
				}
			}
			else if (RunBlock)
				CHeapRuns::fs_TakeBack(p, RunBlock);
			fp_FreeSlow(_pBlock, Entry, Owner);
		}
		// The block's header tells its size; its core's kind comes from the address map, so no lock is taken.
		[[nodiscard]] uint64_t f_GetBlockSize(void *_pBlock) const noexcept
		{
			if (!_pBlock)
				return 0;
			switch (NHeapMap::fg_Get(reinterpret_cast<uint64_t>(_pBlock)).m_Owner.load(std::memory_order_acquire) & CHeapMapEntry::mc_KindMask)
			{
			case 1:
				return CSmallCore::fs_UsableSize(_pBlock);
			case 2:
				return CMediumCore::fs_UsableSize(_pBlock);
			default:
				return CLargeCore::fs_UsableSize(_pBlock);
			}
		}
		// A block of the new size. The new block is taken and the content copied before the old one goes, so a
		// failure leaves the old block as it was.
		[[nodiscard]] void *f_Realloc(void *_pBlock, uint64_t &_Size) { return f_Resize(_pBlock, _Size); }
		// The old content up to the smaller usable size, in place where the block's core allows, else in a new
		// block (the old one is freed only after the copy).
		[[nodiscard]] void *f_Resize(void *_pBlock, uint64_t &_Size);
		// True, with the usable size in _Size, when the block (not null, _Size within the heap's limit) keeps its
		// place and size for the new size, answered from its header without a lock: a run's block the size
		// needs as it is (run blocks never change size), or a medium block the size would leave whole
		// (CMediumCore::fs_KeepsWhole; only its owner changes its size). Inline for realloc's hot path.
		[[nodiscard, gnu::always_inline]] bool f_TryResizeInPlace(void *_pBlock, uint64_t &_Size) const noexcept
		{
			return fp_TryResizeInPlace(_pBlock, _Size, nullptr);
		}
		// f_TryResizeInPlace, and a medium block that keeps its place is noted in _Note, so that the next resize
		// of it within its room is answered from the note alone.
		[[nodiscard, gnu::always_inline]] bool f_TryResizeInPlace(void *_pBlock, uint64_t &_Size, CHeapResizeNote &_Note) const noexcept
		{
			return fp_TryResizeInPlace(_pBlock, _Size, &_Note);
		}
		// The usable size a request of _Size bytes (at most mc_RunMaxRequest) gets: its size class's block, or the
		// core's block of the request below the classes. What string code weighs giving back room against.
		[[nodiscard]] static constexpr uint64_t fs_UsableSizeOfRequest(uint64_t _Size) noexcept
		{
			uint64_t const Block = fs_CachedBlock(_Size);
			return Block - CHeapRuns::fs_HeaderSize(Block);
		}

		// The arena the calling thread allocates from.
		[[nodiscard]] CArena &f_ThreadArena() noexcept
		{
			CHeapThread &Thread = NHeapDetail::t_HeapThread;
			if (Thread.m_pHeap == this) [[likely]]
				return *static_cast<CArena *>(Thread.m_pArena);
			return fp_ChooseArena(Thread);
		}
		// The arena that owns a block of this heap.
		[[nodiscard]] static CArena &f_ArenaOf(void *_pBlock) noexcept
		{
			return fs_ArenaOf(NHeapMap::fg_Get(reinterpret_cast<uint64_t>(_pBlock)).m_Owner.load(std::memory_order_acquire));
		}
		// The arena named by an address-map owner word.
		[[nodiscard]] static CArena &fs_ArenaOf(uint64_t _Owner) noexcept { return *reinterpret_cast<CArena *>(_Owner & ~uint64_t(7)); }
		// Gives back every arena's pending pages.
		void f_DecommitPending() noexcept;
		// With no lock held, after a request was refused: every core of every arena gives back the reservations
		// it keeps (a core gives back only its own when refused), each arena under its lock in turn. True when
		// any was released, so the request is worth asking again.
		[[nodiscard]] bool f_ReleaseRetained() noexcept;
		// Around fork: every arena's lock is taken, in order, and made new in the child.
		void f_ForkPrepare() noexcept;
		void f_ForkParent() noexcept;
		void f_ForkChild() noexcept;

		// Every arena's regions go back to the system, blocks in use or not: for the heap's end and for tests.
		void f_ReleaseAll() noexcept;
		// Returns the calling thread's front cache to the arenas.
		void f_FlushThreadCache() noexcept
		{
			CHeapThread &Thread = NHeapDetail::t_HeapThread;
			if (Thread.m_pHeap == this)
			{
				fsp_FlushDeferred(Thread);
				fp_FlushCache(Thread, 0, CHeapThread::mc_CacheLists);
			}
		}
		// Gives the calling thread's own runs back to their arenas; the thread shares its arena's runs again
		// until it has taken as many blocks as it did before it owned any.
		void f_GiveBackOwnedRuns() noexcept
		{
			CHeapThread &Thread = NHeapDetail::t_HeapThread;
			if (Thread.m_pHeap == this && Thread.m_pOwned)
				fp_GiveBackOwnedRuns(Thread);
		}

		// The calling thread goes idle after a burst of allocations: its front cache, deferred frees and own runs
		// go back, and its arena keeps no more free pages committed than an idle one (CHeapArenaBase::f_ThreadIdle).
		void f_TrimThread() noexcept
		{
			CHeapThread &Thread = NHeapDetail::t_HeapThread;
			if (Thread.m_pHeap != this)
				return;
			f_FlushThreadCache();
			f_GiveBackOwnedRuns();
			CArena &Arena = *static_cast<CArena *>(Thread.m_pArena);
			NThread::TCLock<CLock> Lock(Arena.m_Lock);
			Arena.f_ThreadIdle();
		}

		uint32_t m_nArenas = 1;
		bool m_bProcessHeap = false;
		CArena m_Arenas[mc_MaxArenas];
		std::atomic<int64_t> m_NextSweep{0}; // the arenas' next sweep (CHeapArenaBase::f_Tick)

	private:
		// f_TryResizeInPlace; a medium block that keeps its place is noted in *_pNote when given.
		[[nodiscard, gnu::always_inline]] bool fp_TryResizeInPlace(void *_pBlock, uint64_t &_Size, CHeapResizeNote *_pNote) const noexcept
		{
			CHeapMapEntry const &Entry = NHeapMap::fg_Get(reinterpret_cast<uint64_t>(_pBlock));
			uint64_t const Owner = Entry.m_Owner.load(std::memory_order_acquire);
			if (Entry.m_RunGranule.load(std::memory_order_relaxed))
			{
				uint64_t Block, Header;
				if (!CArena::fs_RunBlockFits(_pBlock, _Size, Owner, Block, Header))
					return false;
				_Size = Block - Header;
				return true;
			}
			if ((Owner & CHeapMapEntry::mc_KindMask) != 2 || _Size > mc_MediumMax)
				return false;
			uint64_t const Have = CMediumCore::CFormat::fs_Size(reinterpret_cast<uint64_t>(_pBlock) - CMediumCore::mc_HeaderSize);
			uint64_t const Want = CMediumCore::fs_BlockSize(_Size);
			if (Want > Have || !CMediumCore::fs_KeepsWhole(Want, Have))
				return false;
			_Size = Have - CMediumCore::mc_HeaderSize;
			if (_pNote)
			{
				// The block sizes kept whole reach down to the largest spare fs_KeepsWhole allows; a request takes
				// a block of at least that size from 15 bytes and the header below it (every request at the
				// smallest block).
				uint64_t const Spare = std::max(fg_RoundDown(Have / 4, 16), fg_RoundDown(CMediumCore::CFormat::mc_KeepRemainderBelow - 1, 16));
				uint64_t const LeastBlock = Have - Spare;
				uint64_t const Least = LeastBlock > CMediumCore::fs_BlockSize(0) ? LeastBlock - CMediumCore::mc_HeaderSize - 15 : 0;
				CArena const &Arena = fs_ArenaOf(Owner);
				*_pNote = {_pBlock, Least, std::min(Have - CMediumCore::mc_HeaderSize, mc_MediumMax) - Least, &Arena.m_nMediumChanges,
					Arena.m_nMediumChanges.load(std::memory_order_relaxed)};
			}
			return true;
		}
		// f_AllocUncached's allocation under the arena's lock; null when memory cannot be had.
		[[nodiscard]] void *fp_AllocOwnArena(CHeapThread &_Thread, uint64_t &_Size) noexcept
		{
			CHold Hold(fp_LockThreadArena(_Thread));
			Hold.m_Arena.f_Tick();
			fsp_DrainDeferred(_Thread, Hold.m_Arena);
			// Blocks of run sizes come from runs: their free and allocation touch the block and its run only,
			// where the core splits, merges, files and marks pages on lines not in the cache.
			if (_Size <= mc_RunMaxRequest)
			{
				uint64_t const Block = fs_CachedBlock(_Size);
				uint64_t h = 0;
				if (Hold.m_Arena.m_Runs.f_Take(Hold.m_Arena, Block, h, 1))
				{
					CHeapRuns::fs_Handed(h, Block);
					uint64_t Header = CHeapRuns::fs_HeaderSize(Block);
					_Size = Block - Header;
					return reinterpret_cast<void *>(h + Header);
				}
			}
			return Hold.m_Arena.fp_Alloc(_Size);
		}
		[[nodiscard]] void *fp_AllocOtherThread(uint64_t &_Size) noexcept
		{
			CArena &Arena = f_ThreadArena();
			NThread::TCLock<CLock> Lock(Arena.m_Lock);
			Arena.f_Tick();
			return Arena.fp_Alloc(_Size);
		}
		// A block f_Free does not take inline (out of line, as f_AllocUncached): a deferred free when the thread's
		// own arena owns it and it is small enough, else freed at once under its arena's lock. A run's block comes
		// here only from a thread that has no arena of this heap: to the run's remote list while a thread owns it.
		[[gnu::noinline]] void fp_FreeSlow(void *_pBlock, CHeapMapEntry &_Entry, uint64_t _Owner) noexcept
		{
			CHeapThread &Thread = NHeapDetail::t_HeapThread;
			uint64_t const Kind = _Owner & CHeapMapEntry::mc_KindMask;
			uint64_t const p = reinterpret_cast<uint64_t>(_pBlock);
			// Inside no reservation of an arena.
			if (!(_Owner & ~uint64_t(7))) [[unlikely]]
				fg_HeapFault(EHeapFault_NotABlock, p, 0);
			bool const bRun = _Entry.m_RunGranule.load(std::memory_order_relaxed);
			if (bRun && CHeapRuns::fs_TryFreeRemote(CHeapRuns::fs_RunOf(p, _Entry), p - (Kind == 1 ? CSmallCore::mc_HeaderSize : CMediumCore::mc_HeaderSize)))
				return;
			if (Thread.m_pHeap == this && Kind != 3 && &fs_ArenaOf(_Owner) == Thread.m_pArena)
			{
				uint64_t const h = p - (Kind == 1 ? CSmallCore::mc_HeaderSize : CMediumCore::mc_HeaderSize);
				// A core's block is checked in full when the deferred frees are done, under the lock; the two
				// faults that would let it onto the list twice, or loop it, are caught here. A block too large
				// to defer, in use as its header says, is checked in full below; its size is read from the class
				// bits only then (a free block may keep its size elsewhere).
				uint32_t const Word = Kind == 1 ? CSmallCore::CFormat::fs_Word(h) : CMediumCore::CFormat::fs_Word(h);
				uint32_t const Odd = Kind == 1 ? CSmallCore::CFormat::mc_FreeBit | CSmallCore::CFormat::mc_SpecialBit
											   : CMediumCore::CFormat::mc_FreeBit | CMediumCore::CFormat::mc_SpecialBit;
				uint64_t const Size = (Word & (Kind == 1 ? CSmallCore::CFormat::mc_ClassMask : CMediumCore::CFormat::mc_ClassMask)) * uint64_t(16);
				if ((Word & Odd) || Size <= CHeapThread::mc_DeferMaxBlock)
				{
					if (!bRun)
						fsp_CheckDeferrable(Thread, p, h, Kind);
					if (Kind == 1)
						fsp_PrefetchNeighbours<typename CSmallCore::CFormat>(h, Size);
					else
						fsp_PrefetchNeighbours<typename CMediumCore::CFormat>(h, Size);
					fsp_Defer(Thread, p);
					return;
				}
			}
			CArena *pLocked = nullptr;
			fsp_Hold(fs_ArenaOf(_Owner), pLocked);
			pLocked->fp_FreeBlock(_pBlock, _Entry);
			fsp_Release(*pLocked);
		}
		// A core's block of the thread's arena about to be deferred: not free in its core, not a sentinel, not
		// deferred already.
		static void fsp_CheckDeferrable(CHeapThread &_Thread, uint64_t _p, uint64_t _h, uint64_t _Kind) noexcept
		{
			uint64_t const Word = _Kind == 1 ? CSmallCore::CFormat::fs_Word(_h) : CMediumCore::CFormat::fs_Word(_h);
			uint64_t const Free = _Kind == 1 ? CSmallCore::CFormat::mc_FreeBit : CMediumCore::CFormat::mc_FreeBit;
			uint64_t const Special = _Kind == 1 ? CSmallCore::CFormat::mc_SpecialBit : CMediumCore::CFormat::mc_SpecialBit;
			if (Word & Free)
				fg_HeapFault(EHeapFault_FreedTwice, _p, 0);
			if ((Word & Special) || (_p & 15))
				fg_HeapFault(EHeapFault_NotABlock, _p, 0);
			uint64_t const Size = _Kind == 1 ? CSmallCore::CFormat::fs_Size(_h) : CMediumCore::CFormat::fs_Size(_h);
			if (Size < 32 || Size % 16)
				fg_HeapFault(EHeapFault_NotABlock, _p, 0);
			fsp_CheckNotDeferred(_Thread, _p, Size);
		}
		// A block freed by this thread must not wait on its deferred frees already, and starts on a 16-byte
		// boundary; else the heap stops (_Block the block size reported).
		[[gnu::noinline]] static void fsp_CheckNotDeferred(CHeapThread &_Thread, uint64_t _p, uint64_t _Block) noexcept
		{
			if (_p & 15) [[unlikely]]
				fg_HeapFault(EHeapFault_NotABlock, _p, 0);
			uint64_t q = _Thread.m_Deferred;
			for (uint32_t n = _Thread.m_nDeferred; n; --n, q = fg_LoadWord(q))
			{
				if (q == _p) [[unlikely]]
					fg_HeapFault(EHeapFault_FreedTwice, _p, _Block);
			}
		}

		// And from runs: a list filled again right after its last fill (one size allocated in bulk) takes twice
		// as many as then, up to the most; a list filled after another takes the least, so a thread that
		// allocates many sizes whose frees do not come back to it (blocks handed to other threads) keeps few
		// of each ahead.
		static constexpr uint32_t mc_RunFillLeast = 8;
		static constexpr uint32_t mc_RunFillSteps = 2; // the most: 32

		// The core's block for a request of a run size: the small core's up to mc_SmallMax, the medium core's above.
		[[nodiscard]] static constexpr uint64_t fs_CoreBlock(uint64_t _Size) noexcept
		{
			return _Size <= mc_SmallMax ? CSmallCore::fs_BlockSize(_Size) : CMediumCore::fs_BlockSize(_Size);
		}
		// The block a request of a run size takes: the core's, rounded up to its size class above the small lists.
		[[nodiscard]] static constexpr uint64_t fs_CachedBlock(uint64_t _Size) noexcept { return CHeapRuns::fs_ClassBlock(fs_CoreBlock(_Size)); }
		[[nodiscard]] CArena &fp_ChooseArena(CHeapThread &_Thread) noexcept;
		// Unlocks an arena the calling thread holds at scope end.
		struct CHold
		{
			CArena &m_Arena;
			explicit CHold(CArena &_Arena) noexcept
				: m_Arena(_Arena)
			{
			}
			CHold(CHold const &) = delete;
			CHold &operator=(CHold const &) = delete;
			~CHold() { m_Arena.m_Lock.f_Unlock(); }
		};
		// Locks the calling thread's arena and returns it; when another thread holds it, the thread moves to
		// the first other arena found unlocked.
		[[nodiscard]] CArena &fp_LockThreadArena(CHeapThread &_Thread) noexcept
		{
			CArena &Arena = *static_cast<CArena *>(_Thread.m_pArena);
			if (Arena.m_Lock.f_TryLock()) [[likely]]
			{
				if (Arena.m_bReturning.load(std::memory_order_relaxed)) [[unlikely]]
					Arena.m_bReturning.store(false, std::memory_order_relaxed);
				return Arena;
			}
			return fp_LockContended(_Thread, Arena);
		}
		[[nodiscard]] CArena &fp_LockContended(CHeapThread &_Thread, CArena &_Arena) noexcept;
		// Lock of _Held held: the deferred frees of blocks of that arena are done.
		static void fsp_DrainDeferred(CHeapThread &_Thread, CArena &_Held) noexcept
		{
			if (_Thread.m_Deferred)
				fsp_DrainDeferredSlow(_Thread, _Held);
		}
		static void fsp_DrainDeferredSlow(CHeapThread &_Thread, CArena &_Held) noexcept;
		// The headers the deferred free of the block at _h will read and rewrite (its neighbours', for the
		// merge) are fetched while the caller goes on; the word is read unlocked, so an address may be stale.
		template <typename t_CFormat>
		static void fsp_PrefetchNeighbours(uint64_t _h, uint64_t _Size) noexcept
		{
			__builtin_prefetch(reinterpret_cast<void const *>(_h + _Size), 1);
			if (uint64_t PrevClass = (t_CFormat::fs_Word(_h) & t_CFormat::mc_PrevMask) >> t_CFormat::mc_ClassBits)
				__builtin_prefetch(reinterpret_cast<void const *>(_h - PrevClass * 16), 1);
		}
		// Every deferred free is done, each arena's share under one hold of its lock.
		[[gnu::noinline]] static void fsp_FlushDeferred(CHeapThread &_Thread) noexcept;
		// The block at _p waits on the thread's deferred frees, flushed once they are full.
		[[gnu::always_inline]] static void fsp_Defer(CHeapThread &_Thread, uint64_t _p) noexcept
		{
			fg_StoreWord(_p, _Thread.m_Deferred);
			_Thread.m_Deferred = _p;
			if (++_Thread.m_nDeferred >= CHeapThread::mc_DeferredMax) [[unlikely]]
				fsp_FlushDeferred(_Thread);
		}
		// Takes _Arena's lock unless it is _pLocked, whose lock is released then.
		static void fsp_Hold(CArena &_Arena, CArena *&_pLocked) noexcept
		{
			if (&_Arena != _pLocked)
			{
				if (_pLocked)
					fsp_Release(*_pLocked);
				_Arena.m_Lock.f_Lock();
				_Arena.m_bReturning.store(true, std::memory_order_relaxed);
				_pLocked = &_Arena;
			}
		}
		// Ends a hold of fsp_Hold.
		static void fsp_Release(CArena &_Arena) noexcept { _Arena.m_Lock.f_Unlock(); }
		// _n blocks of another thread's run, linked from header _First to header _Last: onto its remote list, or,
		// when no thread owns the run, to the run under its arena's lock (held as fsp_Hold does), which keeps it
		// from changing hands.
		static void fsp_ReturnStretch(CHeapRun *_pRun, uint64_t _First, uint64_t _Last, uint32_t _n, CArena *&_pLocked) noexcept
		{
			if (CHeapRuns::fs_TryFreeRemoteList(_pRun, _First, _Last, _n))
				return;
			CArena &Arena = fs_ArenaOf(NHeapMap::fg_Get(reinterpret_cast<uint64_t>(_pRun)).m_Owner.load(std::memory_order_acquire));
			fsp_Hold(Arena, _pLocked);
			if (!CHeapRuns::fs_TryFreeRemoteList(_pRun, _First, _Last, _n))
				Arena.m_Runs.f_ReturnList(Arena, _pRun, _First, _Last, _n);
		}
		// Frees a block in its arena, held as fsp_Hold does.
		static void fsp_FreeHolding(void *_pBlock, CArena *&_pLocked) noexcept
		{
			CHeapMapEntry &Entry = NHeapMap::fg_Get(reinterpret_cast<uint64_t>(_pBlock));
			CArena &Arena = fs_ArenaOf(Entry.m_Owner.load(std::memory_order_acquire));
			fsp_Hold(Arena, _pLocked);
			Arena.fp_FreeBlock(_pBlock, Entry);
		}
		// Null when memory cannot be had.
		[[nodiscard]] void *fp_AllocAndFillCache(CHeapThread &_Thread, uint64_t &_Size) noexcept;
		// A class block from the thread's own runs (made on its first call), taking a run from the thread's
		// arena when they have none to hand out, or a core's block when the arena has no run to give; null when
		// memory cannot be had.
		[[nodiscard, gnu::noinline]] void *fp_AllocOwned(CHeapThread &_Thread, uint64_t &_Size) noexcept;
		// A small list's fill from the thread's own runs of its size: no lock unless a run is taken.
		[[nodiscard]] void *fp_FillFromOwned(CHeapThread &_Thread, uint64_t &_Size) noexcept;
		// Blocks a list's fill from runs takes.
		[[nodiscard]] static uint32_t fsp_RunFill(CHeapThread &_Thread, uint32_t _List, uint64_t _Block) noexcept
		{
			uint64_t const Room = CHeapThread::mc_FillBytes > _Thread.m_CacheBytes ? (CHeapThread::mc_FillBytes - _Thread.m_CacheBytes) / _Block : 0;
			uint32_t const Step = (_Thread.m_LastFill & 15) == _List ? std::min<uint32_t>((_Thread.m_LastFill >> 4) + 1, mc_RunFillSteps) : 0;
			_Thread.m_LastFill = uint8_t(_List | Step << 4);
			return uint32_t(std::clamp<uint64_t>(Room, 1, mc_RunFillLeast << Step));
		}
		// The header of a block of the class from the thread's runs, without a lock, or 0.
		[[nodiscard]] static uint64_t fsp_TakeOwned(CHeapOwnedRuns &_Owned, uint32_t _List) noexcept;
		// A block of the run's free list or remote list, or 0.
		[[nodiscard]] static uint64_t fsp_TakeFree(CHeapOwnedRuns &_Owned, CHeapRun *_pRun) noexcept;
		// An owned run's block went back and the run was full or is now empty: a full run can hand out blocks
		// again; an empty one goes back to its arena unless it is the one allocations come from and the thread
		// has not been emptying runs in a row.
		[[gnu::noinline]] static void fp_FreeOwnedSlow(CHeapOwnedRuns &_Owned, CHeapRun *_pRun) noexcept;
		// _n blocks of a run the thread owns, linked from header _First to header _Last, back on its free list.
		[[gnu::always_inline]] static void fsp_ReturnOwn(CHeapOwnedRuns &_Owned, CHeapRun *_pRun, uint64_t _First, uint64_t _Last, uint32_t _n) noexcept
		{
			fg_StoreWord(_Last + CHeapRuns::mc_LinkOffset, _pRun->m_FreeList);
			_pRun->m_FreeList = _First;
			if ((_pRun->m_nUsed -= _n) == 0 || _pRun->m_bFull) [[unlikely]]
				fp_FreeOwnedSlow(_Owned, _pRun);
		}
		void fp_GiveBackOwnedRuns(CHeapThread &_Thread) noexcept;
		// Lists [_First, _End) go back to their blocks' arenas, each arena's share under one hold of its lock.
		void fp_FlushCache(CHeapThread &_Thread, uint32_t _First, uint32_t _End) noexcept;
		[[gnu::noinline]] void fp_TrimCache(CHeapThread &_Thread, uint32_t _List) noexcept
		{
			fp_FlushCache(_Thread, _List, _List + 1);
			if (_Thread.m_CacheBytes > _Thread.m_CacheLimit / 2)
				fp_FlushCache(_Thread, 0, CHeapThread::mc_CacheLists);
			// The bound starts again from the least: what the thread takes from now on raises it.
			_Thread.m_CacheLimit = CHeapThread::mc_ReleasingCacheBytes;
		}
		static void fsp_ThreadExit(CHeapThread &_Thread) noexcept
		{
			static_cast<TCHeap_Combined *>(_Thread.m_pHeap)->f_FlushThreadCache();
			static_cast<TCHeap_Combined *>(_Thread.m_pHeap)->f_GiveBackOwnedRuns();
			if (_Thread.m_pArena->f_RemoveThread())
			{
				NThread::TCLock<CLock> Lock(_Thread.m_pArena->m_Lock);
				_Thread.m_pArena->f_Idle();
			}
		}
	};

	template <typename t_CParams, typename t_CParamsLarge>
	void *TCHeap_Combined<t_CParams, t_CParamsLarge>::fp_AllocAndFillCache(CHeapThread &_Thread, uint64_t &_Size) noexcept
	{
		CHold Hold(fp_LockThreadArena(_Thread));
		CArena &Arena = Hold.m_Arena;
		Arena.f_Tick();
		fsp_DrainDeferred(_Thread, Arena);
		uint64_t const Block = CSmallCore::fs_BlockSize(_Size); // the list's size
		uint32_t const List = uint32_t(Block / 16 - 2);
		uint64_t &Head = _Thread.m_Cache[List];
		// A list fills from runs: the core would split each block off and merge it back when the cache overflows,
		// and other threads freeing its blocks would take the arena's lock; the core serves when no run can be had.
		uint32_t const n = fsp_RunFill(_Thread, List, Block);
		_Thread.f_Filled(n * Block);
		// Taken onto a list of its own, then joined to the cache's list.
		uint64_t Taken = 0;
		if (uint32_t nTaken = Arena.m_Runs.f_Take(Arena, Block, Taken, n)) [[likely]]
		{
			uint64_t const h = Taken;
			uint64_t Rest = fg_LoadWord(h + CHeapThread::mc_LinkOffset);
			if (Rest && Head) [[unlikely]]
			{
				uint64_t Tail = Rest;
				while (uint64_t Next = fg_LoadWord(Tail + CHeapThread::mc_LinkOffset))
					Tail = Next;
				fg_StoreWord(Tail + CHeapThread::mc_LinkOffset, Head);
			}
			if (Rest)
				Head = Rest;
			_Thread.m_CacheBytes += uint32_t((nTaken - 1) * Block);
			CHeapRuns::fs_Handed(h, Block);
			_Size = Block - CSmallCore::mc_HeaderSize;
			return reinterpret_cast<void *>(h + CSmallCore::mc_HeaderSize);
		}
		// No run to be had: the core serves this request alone (the cache holds run blocks only).
		return Arena.m_Small.f_Alloc(_Size);
	}

	template <typename t_CParams, typename t_CParamsLarge>
	void *TCHeap_Combined<t_CParams, t_CParamsLarge>::fp_AllocOwned(CHeapThread &_Thread, uint64_t &_Size) noexcept
	{
		uint64_t const Block = fs_CachedBlock(_Size);
		uint32_t const List = CHeapRuns::fs_List(Block);
		CHeapOwnedRuns *pOwned = _Thread.m_pOwned;
		uint64_t h = pOwned ? fsp_TakeOwned(*pOwned, List) : 0;
		if (!h)
		{
			CHeapRun *pRun;
			{
				CHold Hold(fp_LockThreadArena(_Thread));
				CArena &Arena = Hold.m_Arena;
				Arena.f_Tick();
				fsp_DrainDeferred(_Thread, Arena);
				if (!pOwned)
				{
					uint64_t Size = sizeof(CHeapOwnedRuns);
					void *p = Arena.fp_Alloc(Size);
					if (!p) [[unlikely]]
						return nullptr;
					_Thread.m_pOwned = pOwned = new (p) CHeapOwnedRuns;
				}
				pRun = Arena.m_Runs.f_TakeRun(Arena, Block, pOwned);
				// The arena's runs at their bound: its cores serve.
				if (!pRun) [[unlikely]]
					return Arena.fp_Alloc(_Size);
			}
			CHeapOwnedRuns::fs_Push(pOwned->m_pAvail[List], pRun);
			// A run taken has a block to hand out, or room.
			if (!pRun->m_FreeList)
				CHeapRuns::fs_Carve(pRun, CHeapOwnedRuns::mc_CarveBytes);
			h = fsp_TakeFree(*pOwned, pRun);
		}
		CHeapRuns::fs_Handed(h, Block);
		uint64_t const Header = CHeapRuns::fs_HeaderSize(Block);
		_Size = Block - Header;
		return reinterpret_cast<void *>(h + Header);
	}

	template <typename t_CParams, typename t_CParamsLarge>
	void *TCHeap_Combined<t_CParams, t_CParamsLarge>::fp_FillFromOwned(CHeapThread &_Thread, uint64_t &_Size) noexcept
	{
		uint64_t const Block = CSmallCore::fs_BlockSize(_Size); // the list's size
		uint32_t const List = uint32_t(Block / 16 - 2);
		uint64_t &Head = _Thread.m_Cache[List];
		// Blocks other threads freed to the head run, when it has none of its own: their list becomes the cache's
		// as it is (ended by its first push's link), walked by no one; they stay counted as out of the run.
		if (CHeapOwnedRuns *pOwned = _Thread.m_pOwned; pOwned && !Head)
		{
			CHeapRun *pRun = pOwned->m_pAvail[CHeapRuns::fs_List(Block)];
			if (pRun && !pRun->m_FreeList)
			{
				uint64_t Word = pRun->m_Remote.load(std::memory_order_relaxed);
				if ((Word & CHeapRuns::mc_RemoteHead) && _Thread.m_CacheBytes + Word / CHeapRuns::mc_RemoteOne * Block <= CHeapThread::mc_FillBytes)
				{
					Word = pRun->m_Remote.exchange(0, std::memory_order_acquire);
					_Thread.f_Filled(Word / CHeapRuns::mc_RemoteOne * Block);
					uint64_t const h = Word & CHeapRuns::mc_RemoteHead;
					uint64_t const Next = fg_LoadWord(h + CHeapThread::mc_LinkOffset);
					Head = Next;
					__builtin_prefetch(reinterpret_cast<void const *>(Next + CHeapThread::mc_LinkOffset), 1);
					_Thread.m_CacheBytes += uint32_t((Word / CHeapRuns::mc_RemoteOne - 1) * Block);
					CHeapRuns::fs_Handed(h, Block);
					_Size = Block - CSmallCore::mc_HeaderSize;
					return reinterpret_cast<void *>(h + CSmallCore::mc_HeaderSize);
				}
			}
		}
		void *pBlock = fp_AllocOwned(_Thread, _Size);
		CHeapOwnedRuns *pOwned = _Thread.m_pOwned;
		if (!pBlock || !pOwned) [[unlikely]]
			return pBlock;
		// The rest of the fill is cut from the head run's free list in one stretch: it is linked as the cache's
		// lists are.
		CHeapRun *pRun = pOwned->m_pAvail[CHeapRuns::fs_List(Block)];
		uint32_t const n = fsp_RunFill(_Thread, List, Block);
		_Thread.f_Filled(n * Block);
		if (!pRun || n < 2)
			return pBlock;
		if (!pRun->m_FreeList && pRun->m_Remote.load(std::memory_order_relaxed))
			CHeapRuns::fs_CollectRemote(pRun, 0);
		if (!pRun->m_FreeList && pRun->m_Bump < pRun->m_Limit)
			CHeapRuns::fs_Carve(pRun, CHeapOwnedRuns::mc_CarveBytes);
		uint64_t const First = pRun->m_FreeList;
		if (!First)
			return pBlock;
		uint64_t Last = First;
		uint32_t k = 1;
		for (uint64_t Next; k < n - 1 && (Next = fg_LoadWord(Last + CHeapRuns::mc_LinkOffset)); ++k)
			Last = Next;
		pRun->m_FreeList = fg_LoadWord(Last + CHeapRuns::mc_LinkOffset);
		if (pRun->m_nUsed == 0)
			pOwned->m_nEmptiedInRow = 0;
		pRun->m_nUsed += k;
		fg_StoreWord(Last + CHeapThread::mc_LinkOffset, Head);
		Head = First;
		_Thread.m_CacheBytes += uint32_t(k * Block);
		return pBlock;
	}

	template <typename t_CParams, typename t_CParamsLarge>
	uint64_t TCHeap_Combined<t_CParams, t_CParamsLarge>::fsp_TakeFree(CHeapOwnedRuns &_Owned, CHeapRun *_pRun) noexcept
	{
		uint64_t h = _pRun->m_FreeList;
		if (!h && _pRun->m_Remote.load(std::memory_order_relaxed))
		{
			CHeapRuns::fs_CollectRemote(_pRun, 0);
			h = _pRun->m_FreeList;
		}
		if (!h)
			return 0;
		_Owned.f_TakeHead(_pRun, h);
		return h;
	}

	template <typename t_CParams, typename t_CParamsLarge>
	uint64_t TCHeap_Combined<t_CParams, t_CParamsLarge>::fsp_TakeOwned(CHeapOwnedRuns &_Owned, uint32_t _List) noexcept
	{
		// Blocks given back before fresh ones, whose pages may never have been touched: the runs with blocks to
		// hand out, in turn from the head, the runs left with no room going to the full list behind the runs
		// that filled before them (whose blocks went out first and come back first).
		CHeapRun *&pAvail = _Owned.m_pAvail[_List];
		CHeapRun *pCarve = nullptr; // the first run met with room to carve
		while (CHeapRun *pRun = pAvail)
		{
			if (pRun == pCarve)
				break;
			if (uint64_t h = fsp_TakeFree(_Owned, pRun))
				return h;
			if (pRun->m_Bump < pRun->m_Limit)
			{
				if (!pCarve)
					pCarve = pRun;
				pAvail = pRun->m_pNext;
				continue;
			}
			CHeapOwnedRuns::fs_Unlink(pAvail, pRun);
			CHeapOwnedRuns::fs_PushBack(_Owned.m_pFull[_List], pRun);
			pRun->m_bFull = true;
		}
		// Full runs other threads freed into, the oldest first: one look while there is room to carve, a few
		// before a new run.
		for (uint32_t i = 0, nLooks = pCarve ? 1 : CHeapOwnedRuns::mc_FullLooks; i < nLooks && _Owned.m_pFull[_List]; ++i)
		{
			CHeapRun *pRun = _Owned.m_pFull[_List];
			if (pRun->m_Remote.load(std::memory_order_relaxed))
			{
				CHeapOwnedRuns::fs_Unlink(_Owned.m_pFull[_List], pRun);
				pRun->m_bFull = false;
				CHeapOwnedRuns::fs_Push(pAvail, pRun);
				return fsp_TakeFree(_Owned, pRun);
			}
			_Owned.m_pFull[_List] = pRun->m_pNext;
		}
		if (!pCarve)
			return 0;
		pAvail = pCarve;
		CHeapRuns::fs_Carve(pCarve, CHeapOwnedRuns::mc_CarveBytes);
		return fsp_TakeFree(_Owned, pCarve);
	}

	template <typename t_CParams, typename t_CParamsLarge>
	void TCHeap_Combined<t_CParams, t_CParamsLarge>::fp_FreeOwnedSlow(CHeapOwnedRuns &_Owned, CHeapRun *_pRun) noexcept
	{
		uint32_t const List = CHeapRuns::fs_List(_pRun->m_Block);
		CHeapRun *&pAvail = _Owned.m_pAvail[List];
		if (_pRun->m_bFull)
		{
			// Behind the runs allocations come from now: their blocks go first.
			CHeapOwnedRuns::fs_Unlink(_Owned.m_pFull[List], _pRun);
			_pRun->m_bFull = false;
			CHeapOwnedRuns::fs_PushBack(pAvail, _pRun);
		}
		if (_pRun->m_nUsed)
			return;
		if (_Owned.m_nEmptiedInRow++ < CHeapOwnedRuns::mc_KeepEmptied && pAvail == _pRun)
			return;
		CHeapOwnedRuns::fs_Unlink(pAvail, _pRun);
		CArena &Arena = fs_ArenaOf(NHeapMap::fg_Get(reinterpret_cast<uint64_t>(_pRun)).m_Owner.load(std::memory_order_acquire));
		NThread::TCLock<CLock> Lock(Arena.m_Lock);
		Arena.m_Runs.f_GiveRun(Arena, _pRun);
	}

	template <typename t_CParams, typename t_CParamsLarge>
	void TCHeap_Combined<t_CParams, t_CParamsLarge>::fp_GiveBackOwnedRuns(CHeapThread &_Thread) noexcept
	{
		CHeapOwnedRuns *pOwned = _Thread.m_pOwned;
		_Thread.m_pOwned = nullptr;
		_Thread.m_nSharedTakes = 0;
		CArena *pLocked = nullptr;
		for (uint32_t List = 0; List < CHeapRuns::mc_FullList; ++List)
		{
			for (CHeapRun **ppList : {&pOwned->m_pAvail[List], &pOwned->m_pFull[List]})
			{
				while (CHeapRun *pRun = *ppList)
				{
					CHeapOwnedRuns::fs_Unlink(*ppList, pRun);
					CArena &Arena = fs_ArenaOf(NHeapMap::fg_Get(reinterpret_cast<uint64_t>(pRun)).m_Owner.load(std::memory_order_acquire));
					fsp_Hold(Arena, pLocked);
					Arena.m_Runs.f_GiveRun(Arena, pRun);
				}
			}
		}
		fsp_FreeHolding(pOwned, pLocked);
		if (pLocked)
			fsp_Release(*pLocked);
	}

	template <typename t_CParams, typename t_CParamsLarge>
	void TCHeap_Combined<t_CParams, t_CParamsLarge>::fp_FlushCache(CHeapThread &_Thread, uint32_t _First, uint32_t _End) noexcept
	{
		CArena *pLocked = nullptr;
		for (uint32_t i = _First; i < _End; ++i)
		{
			uint64_t const Block = 32 + 16 * uint64_t(i);
			uint64_t const Header = CSmallCore::mc_HeaderSize;
			uint64_t const RunSize = CHeapRuns::fs_Granules(Block) * CHeapRuns::mc_Granule;
			while (uint64_t h = _Thread.m_Cache[i])
			{
				CHeapMapEntry &Entry = NHeapMap::fg_Get(h + Header);
				if (!Entry.m_RunGranule.load(std::memory_order_relaxed))
				{
					_Thread.m_Cache[i] = fg_LoadWord(h + CHeapThread::mc_LinkOffset);
					_Thread.m_CacheBytes -= uint32_t(Block);
					fsp_FreeHolding(reinterpret_cast<void *>(h + Header), pLocked);
					continue;
				}
				// The blocks that follow it in the list from the same run go back with it as they are linked: the
				// run's free list takes the same link word. The walk stops at the bytes cached, so a block cached
				// twice cannot make it loop.
				uint64_t const Base = CHeapRuns::fs_BaseOf(h + Header, Entry);
				uint64_t Last = h, Next, Bytes = Block;
				uint32_t n = 1;
				while ((Next = fg_LoadWord(Last + CHeapThread::mc_LinkOffset)) - Base < RunSize && Bytes < _Thread.m_CacheBytes)
				{
					Last = Next;
					Bytes += Block;
					++n;
				}
				_Thread.m_Cache[i] = Next;
				_Thread.m_CacheBytes -= uint32_t(Bytes);
				CHeapRun *pRun = CHeapRuns::fs_RunOf(h + Header, Entry);
				CHeapOwnedRuns *pOwned = _Thread.m_pOwned;
				if (pOwned && pRun->m_pOwner.load(std::memory_order_relaxed) == pOwned)
				{
					// The thread's own run: back as its frees go, with no lock (a run given back takes its arena's).
					if (pLocked)
						fsp_Release(*std::exchange(pLocked, nullptr));
					fsp_ReturnOwn(*pOwned, pRun, h, Last, n);
					continue;
				}
				fsp_ReturnStretch(pRun, h, Last, n, pLocked);
			}
		}
		if (pLocked)
			fsp_Release(*pLocked);
	}

	template <typename t_CParams, typename t_CParamsLarge>
	void TCHeap_Combined<t_CParams, t_CParamsLarge>::fsp_DrainDeferredSlow(CHeapThread &_Thread, CArena &_Held) noexcept
	{
		// Blocks of another arena (the thread moved since it freed them) wait for a flush. The walks go by the
		// count, so a block freed twice cannot make them loop.
		uint64_t Kept = 0;
		uint32_t nKept = 0;
		uint64_t p = _Thread.m_Deferred;
		for (uint32_t n = _Thread.m_nDeferred; n; --n)
		{
			uint64_t const Next = fg_LoadWord(p);
			CHeapMapEntry &Entry = NHeapMap::fg_Get(p);
			if (&fs_ArenaOf(Entry.m_Owner.load(std::memory_order_acquire)) == &_Held) [[likely]]
			{
				if (uint64_t const Block = Entry.f_RunBlock())
					CHeapRuns::fs_TakeBack(p, Block);
				_Held.fp_FreeBlock(reinterpret_cast<void *>(p), Entry);
			}
			else
			{
				fg_StoreWord(p, Kept);
				Kept = p;
				++nKept;
			}
			p = Next;
		}
		_Thread.m_Deferred = Kept;
		_Thread.m_nDeferred = uint8_t(nKept);
	}

	template <typename t_CParams, typename t_CParamsLarge>
	void TCHeap_Combined<t_CParams, t_CParamsLarge>::fsp_FlushDeferred(CHeapThread &_Thread) noexcept
	{
		uint64_t p = _Thread.m_Deferred;
		uint32_t n = _Thread.m_nDeferred;
		_Thread.m_Deferred = 0;
		_Thread.m_nDeferred = 0;
		// Run blocks go back a stretch per run, linked as the run's lists are; other blocks under their arena's lock.
		struct CStretch
		{
			CHeapRun *m_pRun;
			uint64_t m_First;
			uint64_t m_Last;
			uint32_t m_n;
		};
		CStretch Stretches[CHeapThread::mc_DeferredMax];
		uint32_t nStretches = 0;
		// A run's stretch found by its granule, with no walk: blocks of mixed sizes mostly start a stretch each.
		static constexpr uint32_t mc_Slots = 2 * CHeapThread::mc_DeferredMax;
		uint8_t Slots[mc_Slots] = {}; // 1 + the stretch of a run
		CArena *pLocked = nullptr;
		for (; n; --n)
		{
			uint64_t const Next = fg_LoadWord(p);
			CHeapMapEntry &Entry = NHeapMap::fg_Get(p);
			if (!Entry.m_RunGranule.load(std::memory_order_relaxed))
				fsp_FreeHolding(reinterpret_cast<void *>(p), pLocked);
			else
			{
				CHeapRuns::fs_TakeBack(p, Entry.f_RunBlock());
				bool const bSmall = (Entry.m_Owner.load(std::memory_order_relaxed) & CHeapMapEntry::mc_KindMask) == 1;
				uint64_t const h = p - (bSmall ? CSmallCore::mc_HeaderSize : CMediumCore::mc_HeaderSize);
				CHeapRun *pRun = CHeapRuns::fs_RunOf(p, Entry);
				uint32_t Slot = uint32_t(reinterpret_cast<uint64_t>(pRun) / CHeapRuns::mc_Granule) % mc_Slots;
				while (Slots[Slot] && Stretches[Slots[Slot] - 1].m_pRun != pRun)
					Slot = (Slot + 1) % mc_Slots;
				if (!Slots[Slot])
				{
					Stretches[nStretches++] = {pRun, h, h, 1};
					Slots[Slot] = uint8_t(nStretches);
				}
				else
				{
					CStretch &Stretch = Stretches[Slots[Slot] - 1];
					fg_StoreWord(h + CHeapRuns::mc_LinkOffset, Stretch.m_First);
					Stretch.m_First = h;
					++Stretch.m_n;
				}
			}
			p = Next;
		}
		// Each exchange waits on its run's remote word, a line the run's owner last wrote: fetched all at once
		// first, the transfers overlap.
		for (uint32_t i = 0; i < nStretches; ++i)
			fg_PrefetchForWrite(&Stretches[i].m_pRun->m_Remote);
		for (uint32_t i = 0; i < nStretches; ++i)
			fsp_ReturnStretch(Stretches[i].m_pRun, Stretches[i].m_First, Stretches[i].m_Last, Stretches[i].m_n, pLocked);
		if (pLocked)
			fsp_Release(*pLocked);
	}

	// Threads that meet on an arena spread out: the one that found it held moves to the next arena it can
	// lock at once (counted there from now on); when every arena is held it waits for its own.
	template <typename t_CParams, typename t_CParamsLarge>
	auto TCHeap_Combined<t_CParams, t_CParamsLarge>::fp_LockContended(CHeapThread &_Thread, CArena &_Arena) noexcept
		-> CArena &
	{
		// Held to take back blocks in bulk (other threads' frees, a flush): the hold is short, and a move would
		// leave the thread's blocks and runs spread over arenas.
		if (_Arena.m_bReturning.load(std::memory_order_relaxed))
		{
			_Arena.m_Lock.f_Lock();
			_Arena.m_bReturning.store(false, std::memory_order_relaxed);
			return _Arena;
		}
		uint32_t const Own = uint32_t(&_Arena - m_Arenas);
		for (uint32_t i = 1; i < m_nArenas; ++i)
		{
			CArena &Other = m_Arenas[(Own + i) % m_nArenas];
			if (Other.m_Lock.f_TryLock())
			{
				Other.f_AddThread();
				(void)_Arena.f_RemoveThread(); // left with no thread, it gives back at its budget's pace
				_Thread.m_pArena = &Other;
				return Other;
			}
		}
		_Arena.m_Lock.f_Lock();
		return _Arena;
	}

	template <typename t_CParams, typename t_CParamsLarge>
	TCHeap_Combined<t_CParams, t_CParamsLarge>::TCHeap_Combined(
		CHeapVirtualMemory &_VirtualMemory, uint32_t _nArenas, uint64_t _DecommitBudget, bool _bProcessHeap) noexcept
	{
		if (!_nArenas)
			_nArenas = 2 * fg_HeapProcessors();
		m_nArenas = _nArenas < mc_MaxArenas ? _nArenas : mc_MaxArenas;
		m_bProcessHeap = _bProcessHeap;
		for (uint32_t i = 0; i < m_nArenas; ++i)
		{
			CArena &Arena = m_Arenas[i];
			Arena.m_pVirtualMemory = &_VirtualMemory;
			Arena.f_SetDecommitBudget(_DecommitBudget);
			if (_DecommitBudget)
				Arena.f_JoinSweeps(&m_Arenas[(i + 1) % m_nArenas], &m_NextSweep);
			Arena.m_pRuns = &Arena.m_Runs;
			Arena.m_Small.f_Setup(&Arena.m_ChunkTree, &_VirtualMemory, t_CParams::mc_RegionSize, t_CParams::mc_CutFactor);
			Arena.m_Medium.f_Setup(&Arena.m_ChunkTree, &_VirtualMemory, t_CParams::mc_RegionSize, t_CParams::mc_CutFactor);
			Arena.m_Large.f_Setup(&Arena.m_ChunkTree, &_VirtualMemory, t_CParamsLarge::mc_RegionSize, t_CParamsLarge::mc_CutFactor);
			Arena.m_Small.m_pArena = &Arena;
			Arena.m_Small.m_MapKind = 1;
			Arena.m_Medium.m_pArena = &Arena;
			Arena.m_Medium.m_MapKind = 2;
			Arena.m_Large.m_pArena = &Arena;
			Arena.m_Large.m_MapKind = 3;
			Arena.m_Small.m_ppChunkCache = &Arena.m_pLastChunk;
			Arena.m_Medium.m_ppChunkCache = &Arena.m_pLastChunk;
			Arena.m_Large.m_ppChunkCache = &Arena.m_pLastChunk;
		}
	}

	template <typename t_CParams, typename t_CParamsLarge>
	auto TCHeap_Combined<t_CParams, t_CParamsLarge>::fp_ChooseArena(CHeapThread &_Thread) noexcept -> CArena &
	{
		if (m_bProcessHeap && !_Thread.m_pHeap)
		{
			// The least-loaded arena; the thread's exit (heap_thread.h) counts it off again.
			CArena *pBest = &m_Arenas[0];
			for (uint32_t i = 1; i < m_nArenas; ++i)
			{
				if (m_Arenas[i].m_nThreads.load(std::memory_order_relaxed) < pBest->m_nThreads.load(std::memory_order_relaxed))
					pBest = &m_Arenas[i];
			}
			pBest->f_AddThread();
			_Thread.m_pArena = pBest;
			_Thread.m_pHeap = this;
			_Thread.m_fExit = fsp_ThreadExit;
			fg_HeapThreadStarted(_Thread);
			return *pBest;
		}
		// Other heaps (and threads past their exit) spread by the thread's ordinal.
		return m_Arenas[fg_HeapThreadOrdinal(_Thread) % m_nArenas];
	}

	template <typename t_CParams, typename t_CParamsLarge>
	void *TCHeap_Combined<t_CParams, t_CParamsLarge>::CArena::fp_Alloc(uint64_t &_Size) noexcept
	{
		if (_Size <= mc_SmallMax)
			return m_Small.f_Alloc(_Size);
		if (_Size <= mc_MediumMax)
		{
			uint64_t Block = CMediumCore::fs_BlockSize(_Size);
			if (uint64_t p = f_TakeCached(Block, 2))
			{
				fg_StoreWord(p + mc_FreedKeyOffset, 0);
				if (fp_TrimTaken(p, _Size, Block - CMediumCore::mc_HeaderSize)) [[likely]]
				{
					_Size = Block - CMediumCore::mc_HeaderSize;
					return reinterpret_cast<void *>(p);
				}
				fp_ChunkOf(reinterpret_cast<void *>(p))->f_Free(reinterpret_cast<void *>(p)); // its core serves the request
			}
			return m_Medium.f_Alloc(_Size);
		}
		if (_Size <= mc_HeapMaxRequest)
		{
			uint64_t Block = CLargeCore::fs_BlockSize(_Size);
			if (uint64_t p = f_TakeCached(Block, 3))
			{
				fg_StoreWord(p + mc_FreedKeyOffset, 0);
				if (fp_TrimTaken(p, _Size, Block - CLargeCore::mc_HeaderSize)) [[likely]]
				{
					_Size = Block - CLargeCore::mc_HeaderSize;
					return reinterpret_cast<void *>(p);
				}
				fp_ChunkOf(reinterpret_cast<void *>(p))->f_Free(reinterpret_cast<void *>(p)); // its core serves the request
			}
			return m_Large.f_Alloc(_Size);
		}
		return nullptr;
	}

	template <typename t_CParams, typename t_CParamsLarge>
	void *TCHeap_Combined<t_CParams, t_CParamsLarge>::f_Resize(void *_pBlock, uint64_t &_Size)
	{
		if (!_pBlock)
			return f_Alloc(_Size);
		if (_Size > mc_HeapMaxRequest)
			fg_ThrowHeapTooBig(__PRETTY_FUNCTION__, __LINE__);
		if (f_TryResizeInPlace(_pBlock, _Size))
			return _pBlock;
		fg_HeapVirtualFailure() = {}; // as in f_AllocUncached
		CHeapMapEntry &Entry = NHeapMap::fg_Get(reinterpret_cast<uint64_t>(_pBlock));
		// A block this thread freed and has not handed back yet: its header is not marked free until then.
		if (CHeapThread &Thread = NHeapDetail::t_HeapThread; Thread.m_pHeap == this && Thread.m_nDeferred)
			fsp_CheckNotDeferred(Thread, reinterpret_cast<uint64_t>(_pBlock), Entry.f_RunBlock());
		CArena &Arena = fs_ArenaOf(Entry.m_Owner.load(std::memory_order_acquire));
		uint64_t const Requested = _Size;
		void *pNew = Arena.fp_Resize(_pBlock, _Size, Entry);
		if (!pNew && f_ReleaseRetained()) [[unlikely]]
		{
			_Size = Requested;
			pNew = Arena.fp_Resize(_pBlock, _Size, Entry);
		}
		// Raised once the lock is released; the old block is as it was.
		if (!pNew) [[unlikely]]
			fg_ThrowHeapFailure(__PRETTY_FUNCTION__, __LINE__);
		return pNew;
	}

	template <typename t_CParams, typename t_CParamsLarge>
	void *TCHeap_Combined<t_CParams, t_CParamsLarge>::CArena::fp_Resize(
		void *_pBlock, uint64_t &_Size, CHeapMapEntry const &_Entry) noexcept
	{
		NThread::TCLock<CLock> Lock(m_Lock);
		if (_Entry.m_RunGranule.load(std::memory_order_relaxed))
			return fp_ResizeRunBlock(_pBlock, _Size, _Entry);
		fp_MediumChanged();
		// A large block is checked as a free would check it (free in its core, kept for reuse); a smaller one only
		// for its free mark, on the line the resize reads anyway: the full check made a realloc that grows a block
		// step by step a fifth slower.
		uint64_t const p = reinterpret_cast<uint64_t>(_pBlock);
		if (uint64_t const Kind = _Entry.m_Owner.load(std::memory_order_relaxed) & CHeapMapEntry::mc_KindMask; Kind == 3)
		{
			bool bKeyed;
			(void)fp_CheckCoreBlock(p, Kind, bKeyed);
		}
		else if (Kind == 2 ? CMediumCore::CFormat::fs_IsFree(p - CMediumCore::mc_HeaderSize) : CSmallCore::CFormat::fs_IsFree(p - CSmallCore::mc_HeaderSize))
			fg_HeapFault(EHeapFault_FreedTwice, p, 0);
		CHeapChunk *pChunk = fp_ChunkOf(_pBlock);
		void *pCore = nullptr;
		uint64_t Old = pChunk->f_GetBlockSizeAndHeap(_pBlock, pCore);
		if (!fp_MustMoveUp(pCore, _Size))
			return pChunk->f_Resize(_pBlock, _Size);
		void *pNew = fp_Alloc(_Size);
		if (pNew)
		{
			std::memcpy(pNew, _pBlock, Old < _Size ? Old : _Size);
			fp_ChunkOf(_pBlock)->f_Free(_pBlock);
		}
		return pNew;
	}

	template <typename t_CParams, typename t_CParamsLarge>
	void *TCHeap_Combined<t_CParams, t_CParamsLarge>::CArena::fp_ResizeRunBlock(
		void *_pBlock, uint64_t &_Size, CHeapMapEntry const &_Entry) noexcept
	{
		uint64_t const p = reinterpret_cast<uint64_t>(_pBlock);
		uint64_t Block, Header;
		fs_RunBlockOf(_pBlock, _Entry.m_Owner.load(std::memory_order_relaxed), Block, Header);
		uint64_t const h = p - Header;
		bool const bSmall = Header == CSmallCore::mc_HeaderSize;
		void *pNew = !bSmall && _Size <= mc_MediumMax ? m_Medium.f_Alloc(_Size) : fp_Alloc(_Size);
		if (!pNew) [[unlikely]]
			return nullptr;
		std::memcpy(pNew, _pBlock, Block - Header < _Size ? Block - Header : _Size);
		CHeapRuns::fs_TakeBack(p, Block);
		m_Runs.f_Return(*this, CHeapRuns::fs_RunOf(p, _Entry), h);
		return pNew;
	}

	template <typename t_CParams, typename t_CParamsLarge>
	void TCHeap_Combined<t_CParams, t_CParamsLarge>::CArena::fp_ReleaseAll() noexcept
	{
		NThread::TCLock<CLock> Lock(m_Lock);
		fp_MediumChanged();
		f_DropCached();
		m_Runs.f_ReleaseAll(*this);
		m_Small.f_FlushLookaside();
		m_Medium.f_FlushLookaside();
		m_Large.f_FlushLookaside();
		while (CHeapTreeNode *pRoot = m_ChunkTree.f_GetRoot())
			CHeapChunk::fs_FromNode(pRoot)->f_Destroy(m_ChunkTree);
	}

	template <typename t_CParams, typename t_CParamsLarge>
	void TCHeap_Combined<t_CParams, t_CParamsLarge>::f_ReleaseAll() noexcept
	{
		for (uint32_t i = 0; i < m_nArenas; ++i)
			m_Arenas[i].fp_ReleaseAll();
	}

	template <typename t_CParams, typename t_CParamsLarge>
	void TCHeap_Combined<t_CParams, t_CParamsLarge>::f_DecommitPending() noexcept
	{
		for (uint32_t i = 0; i < m_nArenas; ++i)
		{
			NThread::TCLock<CLock> Lock(m_Arenas[i].m_Lock);
			m_Arenas[i].f_GiveBackCached();
			m_Arenas[i].CHeapArenaBase::f_DecommitPending();
		}
	}

	template <typename t_CParams, typename t_CParamsLarge>
	bool TCHeap_Combined<t_CParams, t_CParamsLarge>::f_ReleaseRetained() noexcept
	{
		bool bReleased = false;
		for (uint32_t i = 0; i < m_nArenas; ++i)
		{
			CArena &Arena = m_Arenas[i];
			NThread::TCLock<CLock> Lock(Arena.m_Lock);
			// Not short-circuited: every core gives back, the kept blocks first so their regions can go too.
			bReleased |= Arena.f_GiveBackCached();
			bReleased |= Arena.m_Large.f_ReleaseRetained();
			bReleased |= Arena.m_Medium.f_ReleaseRetained();
			bReleased |= Arena.m_Small.f_ReleaseRetained();
		}
		return bReleased;
	}

	template <typename t_CParams, typename t_CParamsLarge>
	void TCHeap_Combined<t_CParams, t_CParamsLarge>::f_ForkPrepare() noexcept
	{
		f_FlushThreadCache();
		for (uint32_t i = 0; i < m_nArenas; ++i)
			m_Arenas[i].m_Lock.f_Lock();
	}

	template <typename t_CParams, typename t_CParamsLarge>
	void TCHeap_Combined<t_CParams, t_CParamsLarge>::f_ForkParent() noexcept
	{
		for (uint32_t i = m_nArenas; i-- > 0;)
			m_Arenas[i].m_Lock.f_Unlock();
	}

	// The parent's other threads have no counterpart in the child: the locks start over as new, unlocked
	// ones, and only the forking thread is counted on its arena.
	template <typename t_CParams, typename t_CParamsLarge>
	void TCHeap_Combined<t_CParams, t_CParamsLarge>::f_ForkChild() noexcept
	{
		for (uint32_t i = 0; i < m_nArenas; ++i)
		{
			new (&m_Arenas[i].m_Lock) CLock;
			m_Arenas[i].m_nThreads.store(0, std::memory_order_relaxed);
		}
		CHeapThread &Thread = NHeapDetail::t_HeapThread;
		if (m_bProcessHeap)
			CHeapArenaBase::fs_ThreadsAfterFork(Thread.m_pHeap == this ? Thread.m_pArena : nullptr);
	}

	using CHeap_Default = TCHeap_Combined<CHeapParams_Default, CHeapParams_Default>;
	using CHeapChunk_Small = CHeap_Default::CSmallCore::CChunk;
	using CHeapChunk_Medium = CHeap_Default::CMediumCore::CChunk;
	using CHeapChunk_Large = CHeap_Default::CLargeCore::CChunk;
}

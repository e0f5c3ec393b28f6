#pragma once
// What a thread keeps for the default heap behind malloc: the arena it was given and its front cache. The
// record is thread-local storage of the initial-exec model, so reaching it costs one load and never
// allocates; a thread's exit counts it off its arena and returns its cache.

#include "vyr/mem/heap_arena.h"
#include "vyr/mem/heap_layout.h"

#include <cstdint>

namespace NVyr::NMem
{
	// Front cache: freed blocks kept with their in-use headers (the heap sees them in use) and linked through
	// the word at header + 8. One list per 16-byte size from 32 to 256 bytes (small core; from 96 bytes up they
	// fill from runs, heap_run.h), then one per size class up to mc_MaxBlock: four classes to a power of two
	// (the small core's format up to 2000 bytes, the medium core's above), so that mixed sizes find a block
	// of their class without the arena's lock and its runs stay few and full. A class list fills from runs
	// and flushes to them many blocks per lock hold. At most mc_CacheBytes per thread, plus
	// mc_RepeatRunBlocks blocks of one class the thread filled mc_FillsBeforeRuns times in a row
	// (m_RepeatBlock), so a large repeated size still fills and flushes many blocks per lock hold; returned
	// to their arenas when over, at thread exit and before fork.
	// Deferred frees: a block the thread frees to its own arena outside the cache waits on m_Deferred (still in
	// use for the heap) until the thread next holds that arena's lock for an allocation, so a free and the
	// allocation after it share one lock hold; the list holds at most mc_DeferredMax blocks of at most
	// mc_DeferMaxBlock bytes, and is returned at thread exit, before fork and when full.
	// The record stays small: modules loaded later take it from the little static TLS room the loader keeps.
	struct CHeapThread
	{
		static constexpr uint64_t mc_CacheMaxBlock = 256; // the last list of one 16-byte size
		static constexpr uint64_t mc_MaxBlock = 8208;	  // the largest class: requests up to 8204 bytes
		static constexpr uint32_t mc_FirstClassList = mc_CacheMaxBlock / 16 - 1;
		static constexpr uint32_t mc_Classes = 20;
		static constexpr uint32_t mc_CacheLists = mc_FirstClassList + mc_Classes;
		static constexpr uint64_t mc_ClassBlocks[mc_Classes] = {
			320, 384, 448, 512, 640, 768, 896, 1024, 1280, 1536, 1792, 2000, 2560, 3072, 3584, 4096, 5120, 6144, 7168, 8208};
		static constexpr uint64_t mc_CacheBytes = 131072;
		static constexpr uint64_t mc_LinkOffset = 8; // from the header
		static constexpr uint32_t mc_FillsBeforeRuns = 2;
		static constexpr uint32_t mc_RepeatRunBlocks = 64;
		static constexpr uint32_t mc_DeferredMax = 8;
		static constexpr uint64_t mc_DeferMaxBlock = 65536 + 256;
		static inline void *const mc_Exited = reinterpret_cast<void *>(uintptr_t(1));

		// The class of a block size above mc_CacheMaxBlock, up to mc_MaxBlock: the medium core's blocks up to
		// 2048 bytes go to the class above the small core's largest block.
		[[nodiscard]] static constexpr uint32_t fs_Class(uint64_t _Block) noexcept
		{
			if (_Block > 8192)
				return mc_Classes - 1;
			if (_Block > 2000 && _Block <= 2048)
				return 12;
			uint32_t const Log = 63 - uint32_t(__builtin_clzll(_Block - 1));
			return 4 * (Log - 8) + uint32_t((_Block - 1 - (uint64_t(1) << Log)) >> (Log - 2));
		}
		// The block size a cached block of _Block bytes takes: its own up to mc_CacheMaxBlock, its class's above.
		[[nodiscard]] static constexpr uint64_t fs_ClassBlock(uint64_t _Block) noexcept
		{
			return _Block <= mc_CacheMaxBlock ? _Block : mc_ClassBlocks[fs_Class(_Block)];
		}
		// The list of a block size fs_ClassBlock gave, and the block size of a list.
		[[nodiscard]] static constexpr uint32_t fs_List(uint64_t _Block) noexcept
		{
			return _Block <= mc_CacheMaxBlock ? uint32_t(_Block / 16 - 2) : mc_FirstClassList + fs_Class(_Block);
		}
		[[nodiscard]] static constexpr uint64_t fs_ListBlock(uint32_t _List) noexcept
		{
			return _List < mc_FirstClassList ? 32 + 16 * uint64_t(_List) : mc_ClassBlocks[_List - mc_FirstClassList];
		}

		void *m_pHeap = nullptr;			   // the process heap once the thread was given an arena; mc_Exited after exit
		CHeapArenaBase *m_pArena = nullptr;
		void (*m_fExit)(CHeapThread &) = nullptr; // the heap's part of the thread's exit
		uint32_t m_Ordinal = 0;					   // 1 + the thread's place in the order threads first asked
		uint16_t m_RepeatBlock = 0;				   // the class block of the last class list filled
		uint8_t m_RepeatFills = 0;				   // fills of that list in a row, less one
		uint8_t m_nDeferred = 0;
		uint64_t m_CacheBytes = 0;
		uint64_t m_Deferred = 0;			  // blocks of m_nDeferred frees, linked through their first word
		uint64_t m_Cache[mc_CacheLists] = {}; // header addresses of blocks of fs_ListBlock(i) bytes

		// The header address of a cached block of _Block bytes from _List, or 0 when the list is empty.
		[[nodiscard, gnu::always_inline]] uint64_t f_Take(uint32_t _List, uint64_t _Block) noexcept
		{
			uint64_t &Head = m_Cache[_List];
			uint64_t const h = Head;
			if (h) [[likely]]
			{
				Head = fg_LoadWord(h + mc_LinkOffset);
				m_CacheBytes -= _Block;
			}
			return h;
		}
		// Caches the block at header _h; the caller checks the bound.
		[[gnu::always_inline]] void f_Keep(uint32_t _List, uint64_t _h, uint64_t _Block) noexcept
		{
			uint64_t &Head = m_Cache[_List];
			fg_StoreWord(_h + mc_LinkOffset, Head);
			Head = _h;
			m_CacheBytes += _Block;
		}
		// The bytes the cache may hold now.
		[[nodiscard]] uint64_t f_CacheBound() const noexcept
		{
			return m_RepeatFills >= mc_FillsBeforeRuns ? mc_CacheBytes + mc_RepeatRunBlocks * uint64_t(m_RepeatBlock) : mc_CacheBytes;
		}
	};
	static_assert(CHeapThread::mc_MaxBlock <= UINT16_MAX);
	static_assert(CHeapThread::fs_Class(257) == 0 && CHeapThread::fs_Class(2000) == 11 && CHeapThread::fs_Class(2016) == 12 &&
				  CHeapThread::fs_Class(8192) == 19 && CHeapThread::fs_Class(8208) == 19);
	static_assert(sizeof(CHeapThread) == 328); // the room a module loaded later finds (see above)

	namespace NHeapDetail
	{
		extern constinit thread_local CHeapThread t_HeapThread __attribute__((tls_model("initial-exec")));
	}

	// Arranges for _Thread.m_fExit to run when the calling thread ends.
	void fg_HeapThreadStarted(CHeapThread &_Thread) noexcept;
	[[nodiscard]] uint32_t fg_HeapThreadOrdinal(CHeapThread &_Thread) noexcept;
	// Processors the process may run on (at least 1).
	[[nodiscard]] uint32_t fg_HeapProcessors() noexcept;
}

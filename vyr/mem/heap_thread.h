#pragma once
// What a thread keeps for the default heap behind malloc: the arena it was given and its front cache. The
// record is thread-local storage of the initial-exec model, so reaching it costs one load and never
// allocates; a thread's exit counts it off its arena and returns its cache.

#include "vyr/mem/heap_arena.h"
#include "vyr/mem/heap_layout.h"
#include "vyr/mem/heap_run.h"

#include <cstdint>

namespace NVyr::NMem
{
	struct CHeapOwnedRuns;

	// Front cache: freed blocks of the thread's arena's runs, kept with their headers marked free (heap_run.h) and
	// linked through the word at header + 8; never another arena's run blocks, nor a core's. One list per 16-byte size from 32 to 256 bytes
	// (small core's format; they fill from runs, heap_run.h), at most m_CacheLimit bytes per thread:
	// mc_ReleasingCacheBytes from its start and after a trim, raised by twice what each fill takes up to
	// mc_CacheBytes. A thread that allocates in bulk soon keeps as much as it frees again; one that mostly frees
	// blocks other threads allocated hands them back soon, so their owners reuse them rather than carve new
	// pages. Returned to their arenas when over, at thread exit and before fork.
	// Owned runs: blocks of run sizes (heap_run.h) come from runs the thread owns once it has
	// taken mc_TakesBeforeOwning of them from its arena under the lock; a thread that allocates little keeps
	// sharing its arena's runs. Other threads free to an owned run's remote list, without a lock. The runs go
	// back at thread exit and when the thread goes idle.
	// Deferred frees: a block the thread frees to its own arena outside the cache waits on m_Deferred (still in
	// use for the heap) until the thread next holds that arena's lock for an allocation, so a free and the
	// allocation after it share one lock hold; so does a block of a run the thread does not own (another
	// arena's of the cache's sizes too), so that a flush hands each run its blocks with one exchange. The list
	// holds at most mc_DeferredMax blocks of at most mc_DeferMaxBlock bytes, and is returned at thread exit,
	// before fork and when full.
	// The record stays small: modules loaded later take it from the little static TLS room the loader keeps.
	struct CHeapThread
	{
		static constexpr uint64_t mc_CacheMaxBlock = 256;
		static constexpr uint32_t mc_CacheLists = mc_CacheMaxBlock / 16 - 1;
		static_assert(mc_CacheLists <= 16); // m_LastFill keeps a list in 4 bits
		static constexpr uint32_t mc_CacheBytes = 131072;
		static constexpr uint32_t mc_FillBytes = mc_CacheBytes / 2; // a fill stops where the cache holds this much
		// The bound before fills raise it: a thread that frees more than it takes (blocks handed to it by other
		// threads) never reuses what it caches, so past this it goes back to the runs the other threads take from.
		static constexpr uint32_t mc_ReleasingCacheBytes = 16384;
		static constexpr uint64_t mc_LinkOffset = 8; // from the header
		static constexpr uint32_t mc_TakesBeforeOwning = 64;
		static constexpr uint32_t mc_DeferredMax = 16;
		static constexpr uint64_t mc_DeferMaxBlock = 65536 + 256;
		static inline void *const mc_Exited = reinterpret_cast<void *>(uintptr_t(1));

		void *m_pHeap = nullptr; // the process heap once the thread was given an arena; mc_Exited after exit
		CHeapArenaBase *m_pArena = nullptr;
		void (*m_fExit)(CHeapThread &) = nullptr; // the heap's part of the thread's exit
		uint32_t m_Ordinal = 0; // 1 + the thread's place in the order threads first asked
		uint16_t m_nSharedTakes = 0; // class blocks taken from the arena's runs while owning none
		uint8_t m_nDeferred = 0;
		uint8_t m_LastFill = 0; // the list the cache last filled from runs (low 4 bits) and its fill's step (high bits)
		CHeapOwnedRuns *m_pOwned = nullptr;
		uint32_t m_CacheBytes = 0;
		uint32_t m_CacheLimit = mc_ReleasingCacheBytes;
		uint64_t m_Deferred = 0; // blocks of m_nDeferred frees, linked through their first word
		uint64_t m_Cache[mc_CacheLists] = {}; // header addresses of blocks of 32 + 16 i bytes

		// The header address of a cached block of _Block bytes from _List, handed to the caller, or 0 when the
		// list is empty.
		[[nodiscard, gnu::always_inline]] uint64_t f_Take(uint32_t _List, uint64_t _Block) noexcept
		{
			uint64_t &Head = m_Cache[_List];
			uint64_t const h = Head;
			if (h) [[likely]]
			{
				uint64_t const Next = fg_LoadWord(h + mc_LinkOffset);
				Head = Next;
				CHeapRuns::fs_Handed(h, _Block);
				m_CacheBytes -= uint32_t(_Block);
				// The next block's line, last written where it was freed (maybe another core), is on its way by the
				// time the list is taken from again.
				__builtin_prefetch(reinterpret_cast<void const *>(Next + mc_LinkOffset), 1);
			}
			return h;
		}
		// A fill took _Bytes into the cache.
		void f_Filled(uint64_t _Bytes) noexcept
		{
			uint64_t const Limit = m_CacheLimit + 2 * _Bytes;
			m_CacheLimit = uint32_t(Limit < mc_CacheBytes ? Limit : mc_CacheBytes);
		}
		// Caches the block at header _h (a run's, marked free); the caller checks the bound.
		[[gnu::always_inline]] void f_Keep(uint32_t _List, uint64_t _h, uint64_t _Block) noexcept
		{
			uint64_t &Head = m_Cache[_List];
			fg_StoreWord(_h + mc_LinkOffset, Head);
			Head = _h;
			m_CacheBytes += uint32_t(_Block);
		}
	};
	static_assert(sizeof(CHeapThread) == 176); // the room a module loaded later finds (see above)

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

// The default heap's inline front door: blocks it takes and gives back are the blocks, sizes and cache
// counts the heap's own paths would give, either side may take over from the other, and it stays out of the
// way of threads without an arena, threads past their exit, other heaps and a cache at its bound.

#include "tests/common/child_process.h"
#include "tests/common/heap_test_support.h"
#include "vyr/mem/allocator.h"
#include "vyr/mem/heap_front.h"
#include "vyr/str/str.h"
#include "vyr/process_wide/system.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <thread>
#include <vector>

using namespace NVyr;
using namespace NVyr::NMem;
using namespace NVyr::NMem::NTest;

namespace
{
	static_assert(std::is_same_v<NHeapFront::CSmallCore, CHeap_Default::CSmallCore>);

	CHeapThread &fg_Record() { return NHeapDetail::t_HeapThread; }

	// A thread that says it idles starts the thread that sweeps the default heap, which then gives back what
	// the heap's arenas keep at any time: a test that says idle runs again in a process of its own, so the
	// tests after it find the heap as their own threads left it. True in that process, where the test runs.
	bool fg_AloneForIdle()
	{
		if (NVyrTest::fg_RunsOneTestAlone())
			return true;
		NVyrTest::CChildResult Result = NVyrTest::fg_RunCurrentTestAlone();
		EXPECT_TRUE(Result.f_Passed()) << Result.f_Text() << "\n"
									   << Result.m_Output;
		return false;
	}

	uint64_t fg_CachedBytes(CHeapThread const &_Thread)
	{
		uint64_t Bytes = 0;
		for (uint32_t i = 0; i < CHeapThread::mc_CacheLists; ++i)
		{
			for (uint64_t h = _Thread.m_Cache[i]; h; h = fg_LoadWord(h + CHeapThread::mc_LinkOffset))
				Bytes += 32 + 16 * uint64_t(i);
		}
		return Bytes;
	}

	// Each size both ways: a block the heap cached comes back inline with the heap's usable size, and a block
	// the heap handed out goes back inline where the heap's own allocation finds it.
	TEST(HeapFront, TakesAndGivesBackWhatTheHeapWould)
	{
		CHeap_Default &Heap = CSystem::fs_Get().m_DefaultHeap;
		for (uint64_t Request : {0, 1, 14, 15, 30, 31, 40, 78, 79, 95, 96, 200, 253, 254})
		{
			SCOPED_TRACE(Request);
			size_t Size = Request;
			void *p = CAllocator_Heap::fs_Alloc(Size);
			EXPECT_EQ(Size, CHeap_Default::CSmallCore::fs_BlockSize(Request) - 2);
			EXPECT_EQ(fg_Record().m_pHeap, &Heap); // the record names the heap CAllocator_Heap serves
			CAllocator_Heap::fs_Free(p);
			uint64_t const Cached = fg_Record().m_CacheBytes;

			size_t Inline = Request;
			void *q = fg_TryAllocFront<CAllocator_Heap>(Inline);
			EXPECT_EQ(q, p); // the list's last block
			EXPECT_EQ(Inline, Size);
			EXPECT_EQ(Heap.f_GetBlockSize(q), Size);
			EXPECT_EQ(fg_Record().m_CacheBytes, Cached - (Size + 2));
			std::memset(q, 0xA5, Inline);
			CAllocator_Heap::fs_Free(q);
			EXPECT_EQ(fg_Record().m_CacheBytes, Cached);

			q = CAllocator_Heap::fs_Alloc(Size);
			EXPECT_EQ(q, p);
			fg_FreeFront<CAllocator_Heap>(q);
			EXPECT_EQ(fg_Record().m_CacheBytes, Cached);
			size_t Again = Request;
			EXPECT_EQ(CAllocator_Heap::fs_Alloc(Again), p);
			EXPECT_EQ(Again, Size);
			CAllocator_Heap::fs_Free(p);
			EXPECT_EQ(fg_CachedBytes(fg_Record()), fg_Record().m_CacheBytes);
		}

		// Above the small lists the heap decides.
		size_t Size = 255;
		EXPECT_EQ(fg_TryAllocFront<CAllocator_Heap>(Size), nullptr);
		EXPECT_EQ(Size, 255u);
		void *p = CAllocator_Heap::fs_Alloc(Size);
		EXPECT_FALSE(NHeapFront::fg_TryFree(p));
		CAllocator_Heap::fs_Free(p);
		EXPECT_FALSE(NHeapFront::fg_TryFree(nullptr));
		EXPECT_TRUE(fg_HeapValid(Heap));
	}

	// Inline frees stop at the cache's bound; the heap's free takes the rest and trims.
	TEST(HeapFront, CacheBoundHolds)
	{
		constexpr uint64_t mc_Request = 254;
		uint64_t const nBlocks = 2 * CHeapThread::mc_CacheBytes / 256;
		std::vector<void *> Blocks;
		for (uint64_t i = 0; i < nBlocks; ++i)
		{
			size_t Size = mc_Request;
			Blocks.push_back(CAllocator_Heap::fs_Alloc(Size));
		}
		uint64_t nRefused = 0;
		for (void *p : Blocks)
		{
			if (!NHeapFront::fg_TryFree(p))
			{
				++nRefused;
				CAllocator_Heap::fs_Free(p);
			}
			ASSERT_LE(fg_Record().m_CacheBytes, CHeapThread::mc_CacheBytes);
		}
		EXPECT_GT(nRefused, 0u);
		EXPECT_EQ(fg_CachedBytes(fg_Record()), fg_Record().m_CacheBytes);
		EXPECT_TRUE(fg_HeapValid(CSystem::fs_Get().m_DefaultHeap));
	}

	// Another heap's blocks are never taken in, the non-tracked heap's strings never touch the cache.
	// A thread that allocated in a burst and now idles: the trim leaves nothing in its cache lists and nothing
	// on its deferred frees, and the blocks serve the heap again.
	TEST(HeapFront, TrimGivesTheCacheAndTheDeferredFreesBack)
	{
		if (!fg_AloneForIdle())
			return;
		bool bHeldBefore = false;
		bool bEmptyAfter = false;
		std::thread(
			[&] {
				std::vector<void *> Blocks;
				// Small lists, a run size, then a class size (of a thread that owns no runs yet) and a size above
				// the classes, which wait as deferred frees.
				for (size_t Size : {24, 200, 2000, 20000, 20000})
				{
					for (int i = 0; i < 4; ++i)
					{
						size_t Usable = Size;
						Blocks.push_back(CAllocator_Heap::fs_Alloc(Usable));
					}
				}
				for (void *pBlock : Blocks)
					CAllocator_Heap::fs_Free(pBlock);
				bHeldBefore = fg_Record().m_CacheBytes != 0 && fg_Record().m_nDeferred != 0;
				fg_HeapThreadIdle();
				bEmptyAfter = fg_Record().m_CacheBytes == 0 && fg_CachedBytes(fg_Record()) == 0 && fg_Record().m_nDeferred == 0
					&& fg_Record().m_Deferred == 0;
				size_t Usable = 200;
				CAllocator_Heap::fs_Free(CAllocator_Heap::fs_Alloc(Usable));
			})
			.join();
		EXPECT_TRUE(bHeldBefore);
		EXPECT_TRUE(bEmptyAfter);
	}

	// A burst that left its arena many free pages committed: once the thread says it idles, the arena keeps
	// no more than an idle one, and the pages serve again.
	TEST(HeapFront, IdleThreadLeavesItsArenaFewFreePages)
	{
		if (!fg_AloneForIdle())
			return;
		constexpr size_t c_Block = 48 * 1024;
		constexpr int c_nBlocks = 80; // 3.75 MiB
		uint64_t HeldBefore = 0;
		uint64_t HeldAfter = 0;
		std::thread(
			[&] {
				std::vector<void *> Blocks;
				for (int i = 0; i < c_nBlocks; ++i)
				{
					size_t Usable = c_Block;
					Blocks.push_back(CAllocator_Heap::fs_Alloc(Usable));
					std::memset(Blocks.back(), 1, c_Block);
				}
				// The first stays, so that its region does not fall wholly free (that alone gives pages back).
				for (size_t i = 1; i < Blocks.size(); ++i)
					CAllocator_Heap::fs_Free(Blocks[i]);
				auto &Arena = *static_cast<CHeap_Default::CArena *>(fg_Record().m_pArena);
				{
					NThread::TCLock<CHeapLock> Lock(Arena.m_Lock);
					HeldBefore = Arena.f_PendingBytes() + Arena.f_KeptBytes();
				}
				fg_HeapThreadIdle();
				{
					NThread::TCLock<CHeapLock> Lock(Arena.m_Lock);
					HeldAfter = Arena.f_PendingBytes() + Arena.f_KeptBytes();
				}
				size_t Usable = c_Block;
				void *pAgain = CAllocator_Heap::fs_Alloc(Usable);
				std::memset(pAgain, 2, c_Block);
				CAllocator_Heap::fs_Free(pAgain);
				CAllocator_Heap::fs_Free(Blocks[0]);
			})
			.join();
		EXPECT_GT(HeldBefore, 2 * CHeapArenaBase::mc_IdlePendingBytes);
		EXPECT_LE(HeldAfter, 2 * CHeapArenaBase::mc_IdlePendingBytes);
	}

	// Threads that worked in bursts on arenas of their own and now idle without saying so (an I/O thread, a
	// log writer): their arenas' free pages go back once other threads go on allocating for a while, however
	// much reuse raised the budgets during the bursts.
	TEST(HeapFront, ArenasOfIdleThreadsGiveBackTheirFreePages)
	{
		constexpr uint32_t c_nThreads = 8;
		constexpr size_t c_Block = 96 * 1024; // freed at once under the arena's lock, never deferred
		constexpr size_t c_nBlocks = 64; // 6 MiB
		auto fHeld = [](CHeapArenaBase &_Arena) {
			NThread::TCLock<CHeapLock> Lock(_Arena.m_Lock);
			return _Arena.f_PendingBytes() + _Arena.f_KeptBytes();
		};

		std::atomic<uint32_t> nReady{0};
		std::atomic<bool> bDone{false};
		CHeapArenaBase *Arenas[c_nThreads] = {};
		std::vector<std::thread> Threads;
		for (uint32_t t = 0; t < c_nThreads; ++t)
		{
			Threads.emplace_back(
				[&, t] {
					std::vector<void *> Blocks;
					for (size_t i = 0; i < c_nBlocks; ++i)
					{
						size_t Usable = c_Block;
						Blocks.push_back(CAllocator_Heap::fs_Alloc(Usable));
						std::memset(Blocks.back(), 1, c_Block);
					}
					// Half the blocks freed and taken again: the pages come back, so the budget grows.
					for (int Round = 0; Round < 4; ++Round)
					{
						for (size_t i = 1; i < Blocks.size(); i += 2)
							CAllocator_Heap::fs_Free(Blocks[i]);
						for (size_t i = 1; i < Blocks.size(); i += 2)
						{
							size_t Usable = c_Block;
							Blocks[i] = CAllocator_Heap::fs_Alloc(Usable);
							std::memset(Blocks[i], 2, c_Block);
						}
					}
					// Every sixteenth block stays, so that no region falls wholly free (that alone gives pages back).
					for (size_t i = 0; i < Blocks.size(); ++i)
					{
						if (i % 16)
							CAllocator_Heap::fs_Free(Blocks[i]);
					}
					Arenas[t] = fg_Record().m_pArena;
					nReady.fetch_add(1);
					while (!bDone.load())
						std::this_thread::sleep_for(std::chrono::milliseconds(5));
					for (size_t i = 0; i < Blocks.size(); i += 16)
						CAllocator_Heap::fs_Free(Blocks[i]);
				});
		}
		while (nReady.load() < c_nThreads)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));

		// The burst threads' arenas but the test thread's own, which goes on reusing pages.
		size_t Usable = 40;
		CAllocator_Heap::fs_Free(CAllocator_Heap::fs_Alloc(Usable));
		std::vector<CHeapArenaBase *> Idle;
		for (CHeapArenaBase *pArena : Arenas)
		{
			if (pArena != fg_Record().m_pArena && std::find(Idle.begin(), Idle.end(), pArena) == Idle.end())
				Idle.push_back(pArena);
		}
		uint64_t HeldBefore = 0;
		for (CHeapArenaBase *pArena : Idle)
			HeldBefore = std::max(HeldBefore, fHeld(*pArena));

		// Allocations of mixed sizes on the test thread, which miss its front cache and take its arena's lock.
		auto const Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		uint64_t HeldAfter = 0;
		do
		{
			for (int i = 0; i < 64; ++i)
			{
				for (size_t Size : {3000, 20000, 200000})
				{
					size_t Usable = Size;
					CAllocator_Heap::fs_Free(CAllocator_Heap::fs_Alloc(Usable));
				}
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
			HeldAfter = 0;
			for (CHeapArenaBase *pArena : Idle)
				HeldAfter = std::max(HeldAfter, fHeld(*pArena));
		} while (HeldAfter > CHeapArenaBase::mc_IdlePendingBytes && std::chrono::steady_clock::now() < Deadline);
		bDone.store(true);
		for (std::thread &Thread : Threads)
			Thread.join();

		ASSERT_FALSE(Idle.empty());
		EXPECT_GT(HeldBefore, 2 * CHeapArenaBase::mc_IdlePendingBytes) << "the bursts left few free pages committed";
		EXPECT_LE(HeldAfter, CHeapArenaBase::mc_IdlePendingBytes) << "an idle thread's arena keeps its free pages";
		EXPECT_TRUE(fg_HeapValid(CSystem::fs_Get().m_DefaultHeap));
	}

	TEST(HeapFront, OtherHeapsKeepTheirBlocks)
	{
		CHeap_Default Private;
		uint64_t Size = 40;
		void *p = Private.f_Alloc(Size);
		uint64_t const Cached = fg_Record().m_CacheBytes;
		EXPECT_FALSE(NHeapFront::fg_TryFree(p));
		EXPECT_EQ(fg_Record().m_CacheBytes, Cached);
		Private.f_Free(p);
		EXPECT_TRUE(fg_HeapValid(Private));

		uint64_t aHeads[CHeapThread::mc_CacheLists];
		std::memcpy(aHeads, fg_Record().m_Cache, sizeof(aHeads));
		{
			NStr::CStrNonTracked Text("a text of the non-tracked heap");
			Text += " grown";
		}
		EXPECT_EQ(std::memcmp(aHeads, fg_Record().m_Cache, sizeof(aHeads)), 0);
		EXPECT_EQ(fg_Record().m_CacheBytes, Cached);
	}

	// A thread that never allocated has no arena: the door takes nothing and gives nothing to it, and the
	// heap's free returns another thread's block to its owner.
	TEST(HeapFront, ThreadWithoutAnArena)
	{
		size_t Size = 60;
		void *p = CAllocator_Heap::fs_Alloc(Size);
		bool bFresh = false, bTook = true, bGave = true, bStillFresh = false, bOwnAfter = false;
		std::thread([&] {
			bFresh = fg_Record().m_pHeap == nullptr && fg_Record().m_pArena == nullptr;
			size_t Inline = Size;
			bTook = fg_TryAllocFront<CAllocator_Heap>(Inline) != nullptr;
			bGave = NHeapFront::fg_TryFree(p);
			fg_FreeFront<CAllocator_Heap>(p);
			bStillFresh = fg_Record().m_pHeap == nullptr && fg_Record().m_CacheBytes == 0;
			// Its first string takes an arena through the heap; the block then goes back inline.
			NStr::CStr Text("first words of a new thread");
			Text.f_Clear();
			bOwnAfter = fg_Record().m_pArena != nullptr && fg_Record().m_CacheBytes != 0;
		}).join();
		EXPECT_TRUE(bFresh);
		EXPECT_FALSE(bTook);
		EXPECT_FALSE(bGave);
		EXPECT_TRUE(bStillFresh);
		EXPECT_TRUE(bOwnAfter);
		EXPECT_TRUE(fg_HeapValid(CSystem::fs_Get().m_DefaultHeap));
	}

	// After the heap's part of a thread's exit ran, the cache is gone: strings made and dropped then go
	// through the heap to their arenas.
	struct CExitProbe
	{
		pthread_key_t m_Key;
		void *m_pBlock = nullptr;
		uint32_t m_nRounds = 0;
		std::atomic<bool> m_bExited{false}, m_bTook{true}, m_bGave{true}, m_bCacheEmpty{false};
	};
	CExitProbe g_Probe;

	void fg_ProbeExit(void *) noexcept
	{
		// Keys run in the order they were made, in rounds: wait for the heap's own key.
		if (fg_Record().m_pHeap != CHeapThread::mc_Exited && ++g_Probe.m_nRounds < 4)
		{
			pthread_setspecific(g_Probe.m_Key, &g_Probe);
			return;
		}
		g_Probe.m_bExited = fg_Record().m_pHeap == CHeapThread::mc_Exited;
		size_t Size = 40;
		g_Probe.m_bTook = fg_TryAllocFront<CAllocator_Heap>(Size) != nullptr;
		g_Probe.m_bGave = NHeapFront::fg_TryFree(g_Probe.m_pBlock);
		CAllocator_Heap::fs_Free(g_Probe.m_pBlock);
		{
			NStr::CStr Text("made after the exit");
			Text += " and dropped";
		}
		g_Probe.m_bCacheEmpty = fg_Record().m_CacheBytes == 0 && fg_CachedBytes(fg_Record()) == 0;
	}

	TEST(HeapFront, ThreadPastItsExit)
	{
		ASSERT_EQ(pthread_key_create(&g_Probe.m_Key, &fg_ProbeExit), 0);
		std::thread([] {
			size_t Size = 40;
			g_Probe.m_pBlock = CAllocator_Heap::fs_Alloc(Size);
			pthread_setspecific(g_Probe.m_Key, &g_Probe);
		}).join();
		pthread_key_delete(g_Probe.m_Key);
		EXPECT_TRUE(g_Probe.m_bExited);
		EXPECT_FALSE(g_Probe.m_bTook);
		EXPECT_FALSE(g_Probe.m_bGave);
		EXPECT_TRUE(g_Probe.m_bCacheEmpty);
		EXPECT_TRUE(fg_HeapValid(CSystem::fs_Get().m_DefaultHeap));
	}

	// Strings handed between threads: each side frees the other's blocks, inline into its own cache or
	// through the heap to their arena, and every text arrives whole.
	TEST(HeapFront, StringsHandedBetweenThreads)
	{
		constexpr int mc_Threads = 4;
		constexpr int mc_Steps = 20000;
		std::atomic<NStr::CStr *> aSlots[16] = {};
		std::atomic<int> Damaged{0};
		std::vector<std::thread> Threads;
		for (int t = 0; t < mc_Threads; ++t)
		{
			Threads.emplace_back([&, t] {
				for (int i = 0; i < mc_Steps; ++i)
				{
					int const Length = 1 + (i * 7 + t) % 200;
					auto *pText = new NStr::CStr;
					char aUnit[2] = {};
					for (int j = 0; j < Length; ++j)
					{
						aUnit[0] = char('a' + (Length + j) % 26);
						*pText += aUnit;
					}
					if (NStr::CStr *pOld = aSlots[(i + t) % 16].exchange(pText))
					{
						int const OldLength = int(pOld->f_GetLength());
						for (int j = 0; j < OldLength; ++j)
						{
							if (pOld->f_GetStr()[j] != char('a' + (OldLength + j) % 26))
							{
								++Damaged;
								break;
							}
						}
						delete pOld;
					}
				}
			});
		}
		for (auto &Thread : Threads)
			Thread.join();
		for (auto &Slot : aSlots)
			delete Slot.load();
		EXPECT_EQ(Damaged.load(), 0);
		EXPECT_TRUE(fg_HeapValid(CSystem::fs_Get().m_DefaultHeap));
	}
}

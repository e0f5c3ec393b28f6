// The process's default heap (its arenas, lock, front caches and deferred decommits) under eight threads
// that allocate random sizes from 1 byte to 1 MiB, resize, free and hand blocks to each other; every byte's
// pattern is checked before a block goes. Then every arena is validated, a thread's exit is seen to return
// its cache, and the exit list gives back every arena's pending pages.

#include "tests/common/heap_test_support.h"
#include "vyr/process_wide/system.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using namespace NVyr;
using namespace NVyr::NMem;
using namespace NVyr::NMem::NTest;

namespace
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
	constexpr int mc_Steps = 6000;
#else
	constexpr int mc_Steps = 40000;
#endif

	CHeap_Default &fg_Heap()
	{
		return CSystem::fs_Get().m_DefaultHeap;
	}

	struct CBlock
	{
		uint8_t *m_p = nullptr;
		uint64_t m_Size = 0;
		uint8_t m_Seed = 0;

		void f_Fill() const
		{
			for (uint64_t i = 0; i < m_Size; ++i)
				m_p[i] = uint8_t(m_Seed + i * 131);
		}
		[[nodiscard]] bool f_Holds(uint64_t _Bytes) const
		{
			for (uint64_t i = 0; i < _Bytes; ++i)
			{
				if (m_p[i] != uint8_t(m_Seed + i * 131))
					return false;
			}
			return true;
		}
	};

	// Mostly small blocks, some medium, a few up to 1 MiB.
	uint64_t fg_RandomSize(std::minstd_rand &_Random)
	{
		uint32_t Kind = _Random() % 100;
		uint64_t Max = Kind < 90 ? 512 : Kind < 99 ? 65536
												   : 1048576;
		return 1 + _Random() % Max;
	}

	// In-use bytes over every arena, runs included (front-cache blocks count as in use), each arena under its lock.
	uint64_t fg_UsedBytes(CHeap_Default &_Heap)
	{
		uint64_t Used = 0;
		for (uint32_t i = 0; i < _Heap.m_nArenas; ++i)
		{
			auto &Arena = _Heap.m_Arenas[i];
			NThread::TCLock<CHeap_Default::CLock> Lock(Arena.m_Lock);
			TCHeapValidator<CHeap_Default::CSmallCore> Small(Arena.m_Small);
			TCHeapValidator<CHeap_Default::CMediumCore> Medium(Arena.m_Medium);
			TCHeapValidator<CHeap_Default::CLargeCore> Large(Arena.m_Large);
			EXPECT_TRUE(Small.f_Validate().f_IsValid() && Medium.f_Validate().f_IsValid() && Large.f_Validate().f_IsValid());
			EXPECT_TRUE(fg_ValidateHeapRuns(Arena.m_Runs, Arena, &Used).f_IsValid());
			Used += Small.m_UsedBytes + Medium.m_UsedBytes + Large.m_UsedBytes;
		}
		return Used;
	}

	::testing::AssertionResult fg_ArenasValid(CHeap_Default &_Heap)
	{
		for (uint32_t i = 0; i < _Heap.m_nArenas; ++i)
		{
			NThread::TCLock<CHeap_Default::CLock> Lock(_Heap.m_Arenas[i].m_Lock);
			for (auto Result : {fg_CoreValid(_Heap.m_Arenas[i].m_Small, nullptr), fg_CoreValid(_Heap.m_Arenas[i].m_Medium, nullptr),
					 fg_CoreValid(_Heap.m_Arenas[i].m_Large, nullptr)})
			{
				if (!Result)
					return Result << " (arena " << i << ")";
			}
			if (CHeapValidation Runs = fg_ValidateHeapRuns(_Heap.m_Arenas[i].m_Runs, _Heap.m_Arenas[i]); !Runs.f_IsValid())
				return ::testing::AssertionFailure() << Runs.m_Text << " (runs of arena " << i << ")";
		}
		return ::testing::AssertionSuccess();
	}

	TEST(HeapStress, EightThreadsRandomSizesAcrossThreads)
	{
		CHeap_Default &Heap = fg_Heap();
		constexpr int mc_Threads = 8;
		constexpr size_t mc_Slots = 128;
		std::atomic<CBlock *> Exchange[mc_Slots] = {};
		std::atomic<int> Corrupted{0};
		std::vector<std::thread> Threads;
		for (int t = 0; t < mc_Threads; ++t)
		{
			Threads.emplace_back([&, t] {
				std::minstd_rand Random(t * 7919 + 1);
				std::vector<CBlock> Own;
				auto fCheckAndFree = [&](CBlock const &_Block) {
					if (!_Block.f_Holds(_Block.m_Size))
						++Corrupted;
					Heap.f_Free(_Block.m_p);
				};
				for (int Step = 0; Step < mc_Steps; ++Step)
				{
					uint32_t Op = Random() % 100;
					if (Own.size() < 300 && Op < 50)
					{
						uint64_t Size = fg_RandomSize(Random);
						CBlock Block{static_cast<uint8_t *>(Heap.f_Alloc(Size)), Size, uint8_t(Random())};
						Block.f_Fill();
						Own.push_back(Block);
					}
					else if (!Own.empty() && Op < 75)
					{
						size_t i = Random() % Own.size();
						CBlock Block = Own[i];
						Own[i] = Own.back();
						Own.pop_back();
						if (Op < 65)
							fCheckAndFree(Block);
						else // hand it to whichever thread takes the slot next; free or resize what was there
						{
							CBlock *pMine = new CBlock(Block);
							if (CBlock *pTheirs = Exchange[Random() % mc_Slots].exchange(pMine))
							{
								if (!pTheirs->f_Holds(pTheirs->m_Size))
									++Corrupted;
								else if (Op % 2)
									Heap.f_Free(pTheirs->m_p);
								else
									Own.push_back(*pTheirs);
								delete pTheirs;
							}
						}
					}
					else if (!Own.empty())
					{
						CBlock &Block = Own[Random() % Own.size()];
						uint64_t Size = Op < 90 ? fg_RandomSize(Random) : Block.m_Size + 1 + Random() % 4096;
						uint64_t Kept = Size < Block.m_Size ? Size : Block.m_Size;
						Block.m_p = static_cast<uint8_t *>(Heap.f_Realloc(Block.m_p, Size));
						if (!Block.f_Holds(Kept))
							++Corrupted;
						Block.m_Size = Size;
						Block.f_Fill();
					}
				}
				for (CBlock const &Block : Own)
					fCheckAndFree(Block);
				if (CHeapValidation Result = fg_ValidateHeapThread(NHeapDetail::t_HeapThread); !Result.f_IsValid())
					ADD_FAILURE() << Result.m_Text;
			});
		}
		for (auto &Thread : Threads)
			Thread.join();
		for (auto &Slot : Exchange)
		{
			if (CBlock *pBlock = Slot.load())
			{
				EXPECT_TRUE(pBlock->f_Holds(pBlock->m_Size));
				Heap.f_Free(pBlock->m_p);
				delete pBlock;
			}
		}
		EXPECT_EQ(Corrupted.load(), 0);
		Heap.f_FlushThreadCache();
		EXPECT_TRUE(fg_ArenasValid(Heap));
	}

	// The blocks a thread freed into its front cache go back to their arena when the thread ends.
	TEST(HeapStress, ThreadExitReturnsItsCache)
	{
		struct CCase
		{
			uint64_t m_Request;
			int m_nBlocks; // within the cache's byte bound, so none is trimmed before the exit
		};
		static constexpr CCase mc_Cases[] = {
			{198, 200}, // 200-byte blocks: front-cache size, not a core lookaside one
			{238, 300},
		};
		CHeap_Default &Heap = fg_Heap();
		for (CCase const &Case : mc_Cases)
		{
			SCOPED_TRACE(Case.m_Request);
			uint64_t UsedWithBlocks = 0, UsedAfterFree = 0;
			std::thread Thread([&] {
				std::vector<void *> Blocks(size_t(Case.m_nBlocks));
				for (void *&p : Blocks)
				{
					uint64_t Size = Case.m_Request;
					p = Heap.f_Alloc(Size);
				}
				UsedWithBlocks = fg_UsedBytes(Heap);
				for (void *p : Blocks)
					Heap.f_Free(p);
				UsedAfterFree = fg_UsedBytes(Heap);
			});
			Thread.join();
			uint64_t UsedAfterExit = fg_UsedBytes(Heap);
			EXPECT_GE(UsedAfterFree + 1000, UsedWithBlocks); // still cached, so still in use for the arenas
			EXPECT_LE(UsedAfterExit + uint64_t(Case.m_nBlocks) * (Case.m_Request + 2), UsedWithBlocks);
		}
	}

	// A free to the thread's own arena waits for the thread's next allocation under the lock, and goes back
	// earlier when the list is full, before fork and at the thread's exit; a block of another arena is freed at
	// once, unless it is a run's, which waits too (for a flush that hands each run its blocks together), even
	// of a size the thread's cache keeps.
	TEST(HeapStress, DeferredFreesWaitForTheNextHoldAndGoBackWhenDue)
	{
		CHeap_Default &Heap = fg_Heap();
		uint64_t Size = 4000, CoreSize = CHeapRuns::mc_MaxBlock + 1000, SmallSize = 100;
		void *pForeign = Heap.f_Alloc(Size); // the test thread's arena
		void *pForeignCore = Heap.f_Alloc(CoreSize);
		void *pForeignSmall = Heap.f_Alloc(SmallSize);
		uint64_t UsedBeforeExit = 0, ExitBytes = 0;
		std::thread Thread([&] {
			CHeapThread &Record = NHeapDetail::t_HeapThread;
			auto fValid = [&] {
				CHeapValidation Result = fg_ValidateHeapThread(Record);
				return Result.f_IsValid() ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << Result.m_Text;
			};
			// Medium blocks above the front cache's classes, from the arena's runs (the thread owns none).
			constexpr uint32_t mc_Max = CHeapThread::mc_DeferredMax;
			std::vector<void *> Blocks;
			for (uint64_t i = 0; i < 5 + mc_Max + 8; ++i)
			{
				uint64_t BlockSize = 10000 + 112 * i;
				Blocks.push_back(Heap.f_Alloc(BlockSize));
			}
			uint64_t const Used = fg_UsedBytes(Heap);
			for (int i = 0; i < 5; ++i)
				Heap.f_Free(Blocks[i]);
			EXPECT_EQ(uint32_t(Record.m_nDeferred), 5u);
			EXPECT_TRUE(fValid());
			EXPECT_EQ(fg_UsedBytes(Heap), Used); // still in use for the arena

			uint64_t Other = 9000;
			Blocks.push_back(Heap.f_Alloc(Other)); // the next hold does them
			EXPECT_EQ(uint32_t(Record.m_nDeferred), 0u);
			EXPECT_LT(fg_UsedBytes(Heap), Used);

			if (&Heap.f_ArenaOf(pForeign) != Record.m_pArena)
			{
				EXPECT_FALSE(fg_InRun(pForeignCore));
				Heap.f_Free(pForeignCore);
				EXPECT_EQ(uint32_t(Record.m_nDeferred), 0u);
				bool const bRun = fg_InRun(pForeign);
				Heap.f_Free(pForeign);
				EXPECT_EQ(uint32_t(Record.m_nDeferred), bRun ? 1u : 0u);
				// Kept by this thread, its line would go on bouncing between the two threads' cores.
				ASSERT_TRUE(fg_InRun(pForeignSmall));
				uint32_t const Cached = Record.m_CacheBytes;
				Heap.f_Free(pForeignSmall);
				EXPECT_EQ(Record.m_CacheBytes, Cached);
				EXPECT_EQ(uint32_t(Record.m_nDeferred), bRun ? 2u : 1u);
			}
			else
			{
				Heap.f_Free(pForeignCore); // one processor: the threads share the arena
				Heap.f_Free(pForeign);
				Heap.f_Free(pForeignSmall);
			}

			size_t i = 5;
			while (Record.m_nDeferred < mc_Max - 1 && i < 5 + mc_Max)
				Heap.f_Free(Blocks[i++]);
			EXPECT_EQ(uint32_t(Record.m_nDeferred), mc_Max - 1);
			EXPECT_TRUE(fValid());
			Heap.f_Free(Blocks[i++]); // the list is full
			EXPECT_EQ(uint32_t(Record.m_nDeferred), 0u);

			Heap.f_Free(Blocks[i++]);
			Heap.f_Free(Blocks[i++]);
			EXPECT_EQ(uint32_t(Record.m_nDeferred), 2u);
			Heap.f_ForkPrepare();
			EXPECT_EQ(uint32_t(Record.m_nDeferred), 0u);
			Heap.f_ForkParent();

			Heap.f_Free(Blocks[i]);
			Heap.f_Free(Blocks[i + 1]);
			EXPECT_EQ(uint32_t(Record.m_nDeferred), 2u);
			EXPECT_TRUE(fValid());
			ExitBytes = Heap.f_GetBlockSize(Blocks[i]) + Heap.f_GetBlockSize(Blocks[i + 1]);
			UsedBeforeExit = fg_UsedBytes(Heap);
			for (i += 2; i < Blocks.size(); ++i)
				Heap.f_Free(Blocks[i]);
		});
		Thread.join();
		EXPECT_LE(fg_UsedBytes(Heap) + ExitBytes, UsedBeforeExit);
		EXPECT_TRUE(fg_ArenasValid(Heap));
	}

	// A thread that finds its arena held moves to one it can take at once, and its blocks come from there;
	// with every arena held it waits for its own.
	TEST(HeapStress, ThreadFindingItsArenaHeldMovesToAnother)
	{
		CHeap_Default &Heap = fg_Heap();
		if (Heap.m_nArenas < 2)
			GTEST_SKIP() << "one arena";
		std::atomic<int> Step{0};
		auto fWaitFor = [&](int _Step) {
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
			while (Step.load() < _Step && std::chrono::steady_clock::now() < Deadline)
				std::this_thread::yield();
			return Step.load() >= _Step;
		};
		CHeapArenaBase *pFirst = nullptr, *pMoved = nullptr, *pBlockArena = nullptr, *pLast = nullptr;
		uint32_t nFirstBefore = 0;
		std::thread Thread([&] {
			uint64_t Size = 5000;
			void *pKept = Heap.f_Alloc(Size); // not freed yet: the front cache stays empty, so nothing needs a lock
			pFirst = &Heap.f_ThreadArena();
			Step = 1;
			fWaitFor(2);
			Size = 6000;
			void *p = Heap.f_Alloc(Size);
			pMoved = &Heap.f_ThreadArena();
			pBlockArena = &Heap.f_ArenaOf(p);
			Step = 3;
			fWaitFor(4);
			Size = 7000;
			void *pLastBlock = Heap.f_Alloc(Size);
			pLast = &Heap.f_ThreadArena();
			Step = 5;
			Heap.f_Free(pLastBlock);
			Heap.f_Free(p);
			Heap.f_Free(pKept);
		});
		ASSERT_TRUE(fWaitFor(1));
		pFirst->m_Lock.f_Lock();
		nFirstBefore = pFirst->m_nThreads.load();
		Step = 2;
		bool const bMoved = fWaitFor(3); // false: the thread waited for the held arena
		pFirst->m_Lock.f_Unlock();
		if (bMoved)
		{
			EXPECT_NE(pMoved, pFirst);
			EXPECT_EQ(pBlockArena, pMoved);
			EXPECT_EQ(pFirst->m_nThreads.load() + 1, nFirstBefore);
		}
		else
		{
			ADD_FAILURE() << "the thread waited for its held arena";
			fWaitFor(3);
		}

		for (uint32_t i = 0; i < Heap.m_nArenas; ++i)
			Heap.m_Arenas[i].m_Lock.f_Lock();
		Step = 4;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		EXPECT_EQ(Step.load(), 4); // it cannot allocate while every arena is held
		for (uint32_t i = Heap.m_nArenas; i-- > 0;)
			Heap.m_Arenas[i].m_Lock.f_Unlock();
		Thread.join();
		EXPECT_EQ(pLast, pMoved);
		EXPECT_TRUE(fg_ArenasValid(Heap));
	}

	// The exit list's final run gives back the free pages every arena kept committed.
	TEST(HeapStress, ExitListGivesBackEveryArenasPendingPages)
	{
		CHeap_Default &Heap = fg_Heap();
		std::vector<std::thread> Threads;
		for (int t = 0; t < 4; ++t)
		{
			Threads.emplace_back([&] {
				std::vector<void *> Blocks;
				for (int i = 0; i < 64; ++i)
				{
					uint64_t Size = 20000;
					Blocks.push_back(Heap.f_Alloc(Size));
				}
				for (size_t i = 0; i < Blocks.size(); i += 2)
					Heap.f_Free(Blocks[i]);
				for (size_t i = 1; i < Blocks.size(); i += 2)
					Heap.f_Free(Blocks[i]);
			});
		}
		for (auto &Thread : Threads)
			Thread.join();
		CSystem::fs_RunExitCallbacks();
		for (uint32_t i = 0; i < Heap.m_nArenas; ++i)
		{
			NThread::TCLock<CHeap_Default::CLock> Lock(Heap.m_Arenas[i].m_Lock);
			EXPECT_EQ(Heap.m_Arenas[i].f_PendingBytes(), 0u) << i;
		}
	}

	// An arena its last thread left gives back every pending page and every kept block.
	TEST(HeapStress, ArenaGivesBackWhenItsLastThreadLeaves)
	{
		CHeap_Default &Heap = fg_Heap();
		CHeapArenaBase *pArena = nullptr;
		uint64_t PendingBeforeExit = 0;
		std::thread Thread([&] {
			pArena = &Heap.f_ThreadArena();
			for (int i = 0; i < 8; ++i)
			{
				uint64_t Size = uint64_t(2) << 20;
				void *p = Heap.f_Alloc(Size);
				std::memset(p, 1, Size);
				Heap.f_Free(p);
			}
			NThread::TCLock<CHeap_Default::CLock> Lock(pArena->m_Lock);
			PendingBeforeExit = pArena->f_PendingBytes() + pArena->f_CachedBytes();
		});
		Thread.join();
		EXPECT_GE(PendingBeforeExit, uint64_t(2) << 20);
		NThread::TCLock<CHeap_Default::CLock> Lock(pArena->m_Lock);
		if (pArena->m_nThreads.load() == 0) // else another thread shares it (one processor)
		{
			EXPECT_EQ(pArena->f_PendingBytes(), 0u);
			EXPECT_EQ(pArena->f_CachedBytes(), 0u);
		}
	}
}

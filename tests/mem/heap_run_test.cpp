// Runs of one block size on the process's default heap: a thread that keeps asking for one size gets blocks
// carved from runs, with the sizes its core would give. Those blocks are freed and resized from another
// thread, every byte's pattern is checked, the validator passes at each step, and runs left empty are kept
// for reuse up to a bound and released beyond it.

#include "tests/common/heap_test_support.h"
#include "vyr/process_wide/system.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

using namespace NVyr;
using namespace NVyr::NMem;
using namespace NVyr::NMem::NTest;

namespace
{
	CHeap_Default &fg_Heap()
	{
		return CSystem::fs_Get().m_DefaultHeap;
	}

	// The run of a block, or null.
	CHeapRun *fg_RunOf(void *_pBlock)
	{
		uint64_t Address = reinterpret_cast<uint64_t>(_pBlock);
		CHeapMapEntry const &Entry = NHeapMap::fg_Get(Address);
		return Entry.m_RunGranule.load() ? CHeapRuns::fs_RunOf(Address, Entry) : nullptr;
	}

	// The tests' own sets take their 48-byte nodes from runs too, which may be cut where a run of the test's
	// sizes was; the helpers below count only runs of blocks above that.
	constexpr uint64_t mc_TestMinBlock = 96;

	// Blocks still out of these runs (a run given back since counts none; one cut anew counts its own), over
	// every arena's lock.
	uint32_t fg_BlocksOutOf(CHeap_Default &_Heap, std::set<CHeapRun *> const &_Runs)
	{
		for (uint32_t i = 0; i < _Heap.m_nArenas; ++i)
			_Heap.m_Arenas[i].m_Lock.f_Lock();
		uint32_t n = 0;
		for (CHeapRun *pRun : _Runs)
		{
			// A run's record sits in its first granule (a granule cut anew may be another run's second).
			if (CHeapMapEntry const *pEntry = NHeapMap::fg_Find(reinterpret_cast<uint64_t>(pRun));
				pEntry && pEntry->m_RunGranule.load() == 1 && pRun->m_Block >= mc_TestMinBlock)
				n += pRun->m_nUsed;
		}
		for (uint32_t i = _Heap.m_nArenas; i-- > 0;)
			_Heap.m_Arenas[i].m_Lock.f_Unlock();
		return n;
	}

	// The blocks of these runs that are out (carved and not on the free list), by user address, over every
	// arena's lock; runs cut anew since count their own blocks, runs a thread owns are left out.
	std::set<uint64_t> fg_BlocksOutOfRuns(CHeap_Default &_Heap, std::set<CHeapRun *> const &_Runs)
	{
		for (uint32_t i = 0; i < _Heap.m_nArenas; ++i)
			_Heap.m_Arenas[i].m_Lock.f_Lock();
		std::set<uint64_t> Out;
		for (CHeapRun *pRun : _Runs)
		{
			CHeapMapEntry const *pEntry = NHeapMap::fg_Find(reinterpret_cast<uint64_t>(pRun));
			// An empty run holds none (its record may read zero, its pages given back).
			if (!pEntry || pEntry->m_RunGranule.load() != 1 || pRun->m_pOwner.load() || !pRun->m_nUsed || pRun->m_Block < mc_TestMinBlock)
				continue;
			std::set<uint64_t> Free;
			for (uint64_t h = pRun->m_FreeList; h; h = fg_LoadWord(h + CHeapRuns::mc_LinkOffset))
				Free.insert(h);
			for (uint64_t h = CHeapRuns::fs_FirstHeader(pRun); h < pRun->m_Bump; h += pRun->m_Block)
			{
				if (!Free.count(h))
					Out.insert(h + CHeapRuns::fs_HeaderSize(pRun->m_Block));
			}
		}
		for (uint32_t i = _Heap.m_nArenas; i-- > 0;)
			_Heap.m_Arenas[i].m_Lock.f_Unlock();
		return Out;
	}

	struct CBlock
	{
		uint8_t *m_p;
		uint64_t m_Size;

		void f_Fill() const
		{
			for (uint64_t i = 0; i < m_Size; ++i)
				m_p[i] = uint8_t(reinterpret_cast<uint64_t>(m_p) / 16 + i * 7);
		}
		[[nodiscard]] bool f_Holds(uint8_t const *_pFrom, uint64_t _Bytes) const
		{
			for (uint64_t i = 0; i < _Bytes; ++i)
			{
				if (m_p[i] != uint8_t(reinterpret_cast<uint64_t>(_pFrom) / 16 + i * 7))
					return false;
			}
			return true;
		}
	};

	TEST(HeapRuns, OneSizeFromRunsFreedAndResizedByAnotherThread)
	{
		struct CCase
		{
			uint64_t m_Request;
			uint64_t m_Usable; // the block of the request's core (small up to 1998 bytes, medium above), or of its class
		};
		static constexpr CCase mc_Cases[] = {{79, 94}, {200, 206}, {255, 318}, {1998, 1998}, {1999, 2556}, {4096, 4108}, {8192, 8204}, {30000, 32780}};
		CHeap_Default &Heap = fg_Heap();
		for (CCase const &Case : mc_Cases)
		{
			SCOPED_TRACE(Case.m_Request);
			constexpr size_t mc_Blocks = 200;
			std::vector<CBlock> Blocks;
			Blocks.reserve(mc_Blocks);
			std::set<CHeapRun *> Runs;
			std::set<uint64_t> Held; // every address this case's blocks had
			std::thread Owner([&] {
				for (size_t i = 0; i < mc_Blocks; ++i)
				{
					uint64_t Size = Case.m_Request;
					auto *p = static_cast<uint8_t *>(Heap.f_Alloc(Size));
					EXPECT_EQ(Size, Case.m_Usable);
					EXPECT_EQ(Heap.f_GetBlockSize(p), Case.m_Usable);
					EXPECT_EQ(reinterpret_cast<uint64_t>(p) % 16, 0u);
					Blocks.push_back({p, Size});
					Blocks.back().f_Fill();
					Held.insert(reinterpret_cast<uint64_t>(p));
				}
			});
			Owner.join();
			size_t nInRuns = 0;
			for (CBlock const &Block : Blocks)
			{
				nInRuns += fg_InRun(Block.m_p);
				if (CHeapRun *pRun = fg_RunOf(Block.m_p))
					Runs.insert(pRun);
			}
			EXPECT_GE(nInRuns, mc_Blocks - 40); // the first fills come from the core
			EXPECT_TRUE(fg_HeapValid(Heap));

			// Another thread frees every second block and resizes the rest: to the same size (in place), smaller
			// and larger (moved, content kept up to the smaller size).
			std::thread Other([&] {
				for (size_t i = 0; i < Blocks.size(); ++i)
				{
					CBlock &Block = Blocks[i];
					EXPECT_TRUE(Block.f_Holds(Block.m_p, Block.m_Size)) << i;
					if (i % 2 == 0)
					{
						Heap.f_Free(Block.m_p);
						Block.m_p = nullptr;
						continue;
					}
					uint64_t Size = i % 3 == 0 ? Case.m_Request : i % 3 == 1 ? Case.m_Request / 2
																			 : Case.m_Request + 3000;
					uint8_t *pOld = Block.m_p;
					auto *p = static_cast<uint8_t *>(Heap.f_Resize(pOld, Size));
					if (i % 3 == 0)
					{
						EXPECT_EQ(p, pOld);
						EXPECT_EQ(Size, Case.m_Usable);
					}
					EXPECT_EQ(Heap.f_GetBlockSize(p), Size);
					Block.m_p = p;
					Held.insert(reinterpret_cast<uint64_t>(p));
					EXPECT_TRUE(Block.f_Holds(pOld, std::min(Size, Block.m_Size))) << i;
					Block.m_Size = Size;
					Block.f_Fill();
				}
			});
			Other.join();
			EXPECT_TRUE(fg_HeapValid(Heap));
			for (CBlock const &Block : Blocks)
			{
				if (Block.m_p)
				{
					EXPECT_TRUE(Block.f_Holds(Block.m_p, Block.m_Size));
					Heap.f_Free(Block.m_p);
				}
			}
			Heap.f_FlushThreadCache();
			EXPECT_TRUE(fg_HeapValid(Heap));
			// Both threads ended and returned their caches: no block of theirs is out of the runs they used. (The
			// process may have taken other blocks of those runs meanwhile: the C library keeps a record per thread.)
			for (uint64_t Out : fg_BlocksOutOfRuns(Heap, Runs))
				EXPECT_EQ(Held.count(Out), 0u) << Out;
		}
	}

	// Runs left empty wait for reuse, their pages pending decommit; batches of empty runs past the bound are
	// released, and their granules leave the address map.
	TEST(HeapRuns, EmptyRunsAreKeptUpToTheBoundAndReleasedBeyond)
	{
		CHeap_Default &Heap = fg_Heap();
		constexpr uint64_t mc_Request = 8000;
		uint64_t const Block = CHeapRuns::fs_ClassBlock(CHeap_Default::CMediumCore::fs_BlockSize(mc_Request));
		uint64_t const PerRun = (CHeapRuns::fs_Granules(Block) * CHeapRuns::mc_Granule - sizeof(CHeapRun)) / Block;
		size_t const nBlocks = size_t(PerRun * (CHeapRuns::mc_KeepEmpty + 40));
		std::vector<void *> Blocks;
		Blocks.reserve(nBlocks);
		CHeap_Default::CArena *pArena = nullptr;
		// Runs other threads left live in this arena (earlier tests' threads, the C library's records of them)
		// are not this test's.
		size_t nLiveBefore = 0;
		std::thread Thread([&] {
			pArena = &Heap.f_ThreadArena();
			{
				NThread::TCLock<CHeap_Default::CLock> Lock(pArena->m_Lock);
				nLiveBefore = pArena->m_Runs.f_LiveRuns();
			}
			for (size_t i = 0; i < nBlocks; ++i)
			{
				uint64_t Size = mc_Request;
				Blocks.push_back(Heap.f_Alloc(Size));
			}
			for (void *p : Blocks)
				Heap.f_Free(p);
		});
		Thread.join();
		size_t nReleased = 0;
		{
			NThread::TCLock<CHeap_Default::CLock> Lock(pArena->m_Lock);
			EXPECT_LE(pArena->m_Runs.f_LiveRuns(), nLiveBefore);
			EXPECT_GE(pArena->m_Runs.f_EmptyRuns(), CHeapRuns::mc_KeepEmpty / 2);
			EXPECT_LE(pArena->m_Runs.f_EmptyRuns(), CHeapRuns::mc_KeepEmpty + CHeapRuns::mc_BatchGranules);
			EXPECT_TRUE(fg_ValidateHeapRuns(pArena->m_Runs, *pArena).f_IsValid());
			for (void *p : Blocks)
			{
				CHeapMapEntry const *pEntry = NHeapMap::fg_Find(reinterpret_cast<uint64_t>(p));
				nReleased += !pEntry || !pEntry->m_RunGranule.load();
			}
		}
		EXPECT_GE(nReleased, PerRun * 30);
		EXPECT_TRUE(fg_HeapValid(Heap));
	}

	// An emptied run is cut again for whatever size of its granule count comes next, so the map's note of its
	// block size, which frees go by, follows: blocks of each size in turn (one-granule runs all) keep their
	// contents beside each other, go back to lists of their size, and leave the runs valid.
	TEST(HeapRuns, AnEmptiedRunServesTheNextSizeAtThatSize)
	{
		CHeap_Default &Heap = fg_Heap();
		std::thread Thread([&] {
			std::set<CHeapRun *> Before;
			bool bReused = false;
			for (uint64_t Request : {90, 200, 40, 250, 1000, 90})
			{
				uint64_t const Block = CHeapRuns::fs_ClassBlock(CHeap_Default::CSmallCore::fs_BlockSize(Request));
				ASSERT_EQ(CHeapRuns::fs_Granules(Block), 1u);
				size_t const nBlocks = size_t(CHeapRuns::mc_Granule / Block * 12);
				std::vector<CBlock> Blocks;
				std::set<CHeapRun *> Runs;
				for (size_t i = 0; i < nBlocks; ++i)
				{
					uint64_t Size = Request;
					CBlock Taken{static_cast<uint8_t *>(Heap.f_Alloc(Size)), Size};
					ASSERT_EQ(Heap.f_GetBlockSize(Taken.m_p), Size);
					Taken.f_Fill();
					Blocks.push_back(Taken);
					if (CHeapRun *pRun = fg_RunOf(Taken.m_p))
					{
						Runs.insert(pRun);
						bReused = bReused || Before.count(pRun);
					}
				}
				for (CBlock const &Taken : Blocks)
				{
					ASSERT_TRUE(Taken.f_Holds(Taken.m_p, Taken.m_Size)) << Request;
					Heap.f_Free(Taken.m_p);
				}
				Heap.f_FlushThreadCache();
				ASSERT_TRUE(fg_HeapValid(Heap)) << Request;
				Before = std::move(Runs);
			}
			EXPECT_TRUE(bReused);
		});
		Thread.join();
	}

	// An arena's runs stop at their bound (mc_MaxBatches batches); past it the smallest blocks come from the
	// small core into the same cache lists, and go back as any block. Every block keeps its contents, all go
	// back, and the runs serve again.
	TEST(HeapRuns, PastTheRunsBoundTheSmallCoreServes)
	{
		CHeap_Default &Heap = fg_Heap();
		constexpr uint64_t mc_Request = 30; // 32-byte blocks
		size_t const nMost = size_t(CHeapRuns::mc_MaxBatches * CHeapRuns::mc_BatchGranules * CHeapRuns::mc_Granule / 32 * 11 / 10);
		std::thread Thread([&] {
			std::vector<uint8_t *> Blocks;
			Blocks.reserve(nMost);
			size_t nOutside = 0;
			while (nOutside < 20000 && Blocks.size() < nMost)
			{
				uint64_t Size = mc_Request;
				auto *p = static_cast<uint8_t *>(Heap.f_Alloc(Size));
				ASSERT_EQ(Size, mc_Request);
				p[0] = uint8_t(Blocks.size());
				p[Size - 1] = uint8_t(Blocks.size() >> 8);
				nOutside += !fg_InRun(p);
				Blocks.push_back(p);
			}
			EXPECT_EQ(nOutside, 20000u) << Blocks.size() << " blocks";
			EXPECT_TRUE(fg_HeapValid(Heap));
			for (size_t i = 0; i < Blocks.size(); ++i)
			{
				ASSERT_EQ(Blocks[i][0], uint8_t(i)) << i;
				ASSERT_EQ(Blocks[i][mc_Request - 1], uint8_t(i >> 8)) << i;
				Heap.f_Free(Blocks[i]);
			}
			Heap.f_FlushThreadCache();
			EXPECT_TRUE(fg_HeapValid(Heap));
			uint64_t Size = mc_Request;
			void *p = Heap.f_Alloc(Size);
			EXPECT_TRUE(fg_InRun(p));
			Heap.f_Free(p);
		});
		Thread.join();
		EXPECT_TRUE(fg_HeapValid(Heap));
	}

	// The cache's flushes give each stretch of its list that lies in one run back to that run whole. Frees in
	// order (long stretches, runs side by side in memory), shuffled (stretches of one or two) and core blocks
	// among them: the runs' free lists and counts stay right, and every block is back once the cache is empty.
	// A carve puts on the free list, in address order and ahead of what the list held, the blocks whose headers
	// lie before the next page boundary: at least one, at most what the run has room for. A run's pages are
	// then written one at a time as its blocks are needed. Headers sit 2 (small format) or 4 bytes before a
	// 16-byte boundary.
	TEST(HeapRuns, ACarveEndsAtThePageBoundary)
	{
		struct CCase
		{
			uint64_t m_Block;
			uint64_t m_Offset; // of the first header in its page
			uint64_t m_Room; // from the first header to the run's limit (a header below the limit has room)
			uint32_t m_nCarved;
		};
		CCase const Cases[] = {
			{32, 14, 65536, 128}, // the smallest block: the last header at 4078
			{96, 14, 65536, 43}, // the last header at 4046
			{96, 4078, 65536, 1}, // the next would start the next page
			{256, 4094, 65536, 1}, // the very end of a page still gives one
			{640, 110, 65536, 7},
			{2560, 12, 65536, 2},
			{8208, 12, 65536, 1}, // blocks larger than a page: one at a time
			{256, 14, 257, 2}, // the run's room ends first
			{256, 14, 1, 1},
		};
		constexpr uint64_t mc_Page = mc_HeapPageSize;
		std::vector<uint8_t> Memory(24 * mc_Page);
		uint64_t const Page = fg_RoundDown(reinterpret_cast<uint64_t>(Memory.data()), mc_Page) + mc_Page;
		for (CCase const &Case : Cases)
		{
			SCOPED_TRACE(testing::Message() << Case.m_Block << " bytes from offset " << Case.m_Offset);
			uint64_t const h = Page + Case.m_Offset;
			uint64_t const Earlier = Page + 16 * mc_Page; // a block already on the free list
			CHeapRun Run{};
			Run.m_Block = Case.m_Block;
			Run.m_Bump = h;
			Run.m_Limit = h + Case.m_Room;
			Run.m_FreeList = Earlier;
			CHeapRuns::fs_Carve(&Run, CHeapOwnedRuns::mc_CarveBytes);
			EXPECT_EQ(Run.m_Bump, h + Case.m_nCarved * Case.m_Block);
			uint64_t Link = Run.m_FreeList;
			for (uint32_t i = 0; i < Case.m_nCarved; ++i)
			{
				ASSERT_EQ(Link, h + i * Case.m_Block);
				uint64_t const Size = Case.m_Block <= CHeapRuns::mc_SmallMaxBlock ? CHeap_Default::CSmallCore::CFormat::fs_Size(Link)
																				   : CHeap_Default::CMediumCore::CFormat::fs_Size(Link);
				EXPECT_EQ(Size, Case.m_Block);
				Link = fg_LoadWord(Link + CHeapRuns::mc_LinkOffset);
			}
			EXPECT_EQ(Link, Earlier);
		}
	}

	TEST(HeapRuns, FlushReturnsEachRunsStretchWhole)
	{
		CHeap_Default &Heap = fg_Heap();
		for (bool bShuffled : {false, true})
		{
			SCOPED_TRACE(bShuffled);
			std::set<CHeapRun *> Runs;
			std::thread Thread([&] {
				std::vector<void *> Blocks;
				for (int i = 0; i < 4000; ++i)
				{
					uint64_t Size = 200;
					Blocks.push_back(Heap.f_Alloc(Size));
					if (CHeapRun *pRun = fg_RunOf(Blocks.back()))
						Runs.insert(pRun);
				}
				if (bShuffled)
					std::shuffle(Blocks.begin(), Blocks.end(), std::minstd_rand(3));
				for (void *p : Blocks)
					Heap.f_Free(p);
				EXPECT_TRUE(fg_HeapValid(Heap));
				Heap.f_FlushThreadCache();
				EXPECT_EQ(NHeapDetail::t_HeapThread.m_CacheBytes, 0u);
			});
			Thread.join();
			EXPECT_GE(Runs.size(), 10u);
			EXPECT_EQ(fg_BlocksOutOf(Heap, Runs), 0u);
			EXPECT_TRUE(fg_HeapValid(Heap));
		}
	}

	// Blocks of mixed sizes that one thread allocates and another frees, shuffled, while the first still owns
	// their runs: the second's deferred frees go back a stretch per run, some 90 runs over batches' granules,
	// so that runs whose granules fall in one slot of the flush's table meet in one flush. Each block goes back
	// to its own run: none is left out once the owner has given its runs back.
	TEST(HeapRuns, AnotherThreadsFreesOfMixedSizesGoBackToTheirOwnRuns)
	{
		CHeap_Default &Heap = fg_Heap();
		std::vector<void *> Blocks;
		std::set<CHeapRun *> Runs;
		std::atomic<int> Step{0};
		std::thread Owner([&] {
			std::minstd_rand Random(5);
			for (int i = 0; i < 16000; ++i)
			{
				uint64_t Size = 94 + Random() % 434;
				Blocks.push_back(Heap.f_Alloc(Size));
				if (CHeapRun *pRun = fg_RunOf(Blocks.back()))
					Runs.insert(pRun);
			}
			Step = 1;
			while (Step != 2)
				std::this_thread::yield();
			EXPECT_TRUE(fg_HeapValid(Heap));
		});
		while (Step != 1)
			std::this_thread::yield();
		std::thread Freer([&] {
			uint64_t One = 16;
			Heap.f_Free(Heap.f_Alloc(One)); // a thread with no arena frees each block at once
			std::shuffle(Blocks.begin(), Blocks.end(), std::minstd_rand(7));
			for (void *p : Blocks)
				Heap.f_Free(p);
			EXPECT_TRUE(fg_HeapValid(Heap));
			Heap.f_FlushThreadCache();
			EXPECT_EQ(NHeapDetail::t_HeapThread.m_nDeferred, 0u);
		});
		Freer.join();
		Step = 2;
		Owner.join();
		EXPECT_GE(Runs.size(), 40u);
		EXPECT_EQ(fg_BlocksOutOf(Heap, Runs), 0u);
		EXPECT_TRUE(fg_HeapValid(Heap));
	}

	// A list of 96 to 256 bytes fills from runs: a thread that allocates one size in bulk takes more each time
	// its list runs dry (8, 16, then 32 at most), one that allocates sizes in turn (as one that hands its
	// blocks to other threads, whose frees never come back to its cache) keeps 8 of each ahead.
	TEST(HeapRuns, AListFillsMoreOnlyWhileItsSizeIsAllocatedInBulk)
	{
		struct CCase
		{
			char const *m_pName;
			std::vector<uint64_t> m_Sizes; // requested in turn
			std::vector<uint32_t> m_Cached; // blocks left on the list right after each fill
		};
		// 24 of one size (the blocks of a fill of 8 and one of 16), then one of another.
		std::vector<uint64_t> TwoFillsThenAnother(24, 104);
		TwoFillsThenAnother.push_back(232);
		CCase const Cases[] = {
			{"one size", {200}, {7, 15, 31, 31, 31}},
			{"two sizes in turn", {200, 120}, {7, 7, 7, 7, 7}},
			{"two fills of one size, then another size", TwoFillsThenAnother, {7, 15, 7, 15, 31}},
		};
		for (CCase const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pName);
			std::vector<uint32_t> Cached;
			std::vector<void *> Blocks;
			Blocks.reserve(4096); // no allocation of the test's own inside the thread
			Cached.reserve(64);
			std::thread Thread([&] {
				CHeap_Default &Heap = fg_Heap();
				CHeapThread &Record = NHeapDetail::t_HeapThread;
				auto fLength = [&](uint32_t _List) {
					uint32_t n = 0;
					for (uint64_t h = Record.m_Cache[_List]; h; h = fg_LoadWord(h + CHeapThread::mc_LinkOffset))
						++n;
					return n;
				};
				for (size_t i = 0; Cached.size() < Case.m_Cached.size() && Blocks.size() < Blocks.capacity(); ++i)
				{
					uint64_t const Request = Case.m_Sizes[i % Case.m_Sizes.size()];
					uint32_t const List = uint32_t(CHeap_Default::CSmallCore::fs_BlockSize(Request) / 16 - 2);
					bool const bFill = Record.m_pHeap != &Heap || !Record.m_Cache[List];
					uint64_t Size = Request;
					Blocks.push_back(Heap.f_Alloc(Size));
					// The case's first size's list (the others fill alike).
					if (bFill && Request == Case.m_Sizes[0])
						Cached.push_back(fLength(List));
				}
				for (void *p : Blocks)
					Heap.f_Free(p);
			});
			Thread.join();
			EXPECT_EQ(Cached, Case.m_Cached);
		}
		EXPECT_TRUE(fg_HeapValid(fg_Heap()));
	}

	// Sizes above the 16-byte lists take the block of their class, four to a power of two, in the format of the
	// core their class belongs to. At each edge of a class: the usable size is the class's, a resize to any size
	// of the class keeps the block in place, one past it moves the content, and a freed block serves the next
	// request of any size of its class.
	TEST(HeapRuns, SizesAboveTheSmallListsTakeTheirClass)
	{
		struct CCase
		{
			uint64_t m_Request;
			uint64_t m_Block; // the class's
			uint64_t m_Header; // 2: small core's format, 4: medium's
		};
		static constexpr CCase mc_Cases[] = {{255, 320, 2}, {318, 320, 2}, {319, 384, 2}, {510, 512, 2}, {511, 640, 2},
			{1790, 1792, 2}, {1791, 2000, 2}, {1998, 2000, 2}, {1999, 2560, 4}, {2044, 2560, 4}, {2556, 2560, 4},
			{2557, 3072, 4}, {4092, 4112, 4}, {4108, 4112, 4}, {4109, 5120, 4}, {7164, 7168, 4}, {7165, 8208, 4}, {8204, 8208, 4},
			{8205, 10240, 4}, {16396, 16400, 4}, {16397, 20480, 4}, {57341, 65552, 4}, {65548, 65552, 4}};
		CHeap_Default &Heap = fg_Heap();
		for (bool bOwning : {false, true})
		{
			SCOPED_TRACE(bOwning);
			std::thread Thread([&] {
				// Past the takes a thread shares, its class blocks come from runs of its own.
				std::vector<void *> Warm;
				for (uint32_t i = 0; bOwning && i < CHeapThread::mc_TakesBeforeOwning; ++i)
				{
					uint64_t Size = 1000;
					Warm.push_back(Heap.f_Alloc(Size));
				}
				ASSERT_EQ(NHeapDetail::t_HeapThread.m_pOwned != nullptr, bOwning);
				for (CCase const &Case : mc_Cases)
				{
					SCOPED_TRACE(Case.m_Request);
					uint64_t const Usable = Case.m_Block - Case.m_Header;
					uint64_t Size = Case.m_Request;
					auto *p = static_cast<uint8_t *>(Heap.f_Alloc(Size));
					ASSERT_EQ(Size, Usable);
					EXPECT_EQ(Heap.f_GetBlockSize(p), Usable);
					EXPECT_EQ(reinterpret_cast<uint64_t>(p) % 16, 0u);
					EXPECT_EQ(NHeapMap::fg_Get(reinterpret_cast<uint64_t>(p)).m_Owner.load() & CHeapMapEntry::mc_KindMask,
						Case.m_Header == 2 ? 1u : 2u);
					CBlock Block{p, Size};
					Block.f_Fill();
					for (uint64_t Within : {Usable, Usable - 15, Case.m_Request})
					{
						Size = Within;
						EXPECT_EQ(Heap.f_Resize(p, Size), p) << Within;
						EXPECT_EQ(Size, Usable);
					}
					EXPECT_TRUE(Block.f_Holds(p, Usable));
					Size = Usable + 1;
					Block.m_p = static_cast<uint8_t *>(Heap.f_Resize(p, Size));
					EXPECT_NE(Block.m_p, p);
					EXPECT_GE(Size, Usable + 1);
					EXPECT_TRUE(Block.f_Holds(p, Usable));
					Heap.f_Free(Block.m_p);

					Size = Case.m_Request;
					void *q = Heap.f_Alloc(Size);
					Heap.f_Free(q);
					Size = Usable;
					EXPECT_EQ(Heap.f_Alloc(Size), q);
					Heap.f_Free(q);
				}
				for (void *p : Warm)
					Heap.f_Free(p);
				EXPECT_TRUE(fg_HeapValid(Heap));
			});
			Thread.join();
			EXPECT_TRUE(fg_HeapValid(Heap));
		}
	}

	// Each block still holds its pattern; then it is freed.
	template <typename t_CBlocks>
	void fg_CheckAndFree(CHeap_Default &_Heap, t_CBlocks const &_Blocks)
	{
		for (CBlock const &Block : _Blocks)
		{
			EXPECT_TRUE(Block.f_Holds(Block.m_p, Block.m_Size));
			_Heap.f_Free(Block.m_p);
		}
	}

	// The runs of _Again that _Runs does not hold.
	size_t fg_NewRuns(std::set<CHeapRun *> const &_Again, std::set<CHeapRun *> const &_Runs)
	{
		size_t n = 0;
		for (CHeapRun *pRun : _Again)
			n += !_Runs.count(pRun);
		return n;
	}

	// The runs a thread owns, on its lists; 0 for a thread that owns none.
	uint32_t fg_OwnedRuns(CHeapThread const &_Record)
	{
		uint32_t n = 0;
		if (CHeapOwnedRuns const *pOwned = _Record.m_pOwned)
		{
			for (uint32_t List = 0; List < CHeapRuns::mc_FullList; ++List)
			{
				for (CHeapRun *pHead : {pOwned->m_pAvail[List], pOwned->m_pFull[List]})
				{
					for (CHeapRun *pRun = pHead; pRun; pRun = pRun->m_pNext == pHead ? nullptr : pRun->m_pNext)
					{
						EXPECT_EQ(pRun->m_pOwner.load(), pOwned);
						n += pRun->m_Block >= mc_TestMinBlock;
					}
				}
			}
		}
		return n;
	}

	// One thread allocates blocks of one class from its own runs, another frees them all (to the runs' remote
	// lists, no lock), and the owner's next round takes the same blocks back from the same runs, taking no new
	// run. The owner then frees everything: emptied runs go back to the arena but the few it allocates from.
	TEST(HeapOwnedRuns, BlocksFreedByAnotherThreadComeBackToTheOwner)
	{
		CHeap_Default &Heap = fg_Heap();
		constexpr size_t mc_Blocks = 2000;
		constexpr uint64_t mc_Request = 1500; // class of 1536-byte blocks: 42 to a run
		std::vector<CBlock> Blocks(mc_Blocks);
		std::set<CHeapRun *> Runs;
		std::thread Owner([&] {
			CHeapThread &Record = NHeapDetail::t_HeapThread;
			auto fAllocRound = [&](std::set<CHeapRun *> &_Runs) {
				for (CBlock &Block : Blocks)
				{
					uint64_t Size = mc_Request;
					Block = {static_cast<uint8_t *>(Heap.f_Alloc(Size)), Size};
					Block.f_Fill();
					_Runs.insert(fg_RunOf(Block.m_p));
				}
			};
			fAllocRound(Runs);
			ASSERT_NE(Record.m_pOwned, nullptr);
			EXPECT_GE(fg_OwnedRuns(Record), mc_Blocks / 42 - 2);
			std::thread Other([&] {
				fg_CheckAndFree(Heap, Blocks);
			});
			Other.join();
			EXPECT_TRUE(fg_HeapValid(Heap));
			// Only the shared blocks of the first takes come from elsewhere.
			std::set<CHeapRun *> Again;
			fAllocRound(Again);
			EXPECT_LE(fg_NewRuns(Again, Runs), 1u);
			fg_CheckAndFree(Heap, Blocks);
			EXPECT_LE(fg_OwnedRuns(Record), CHeapOwnedRuns::mc_KeepEmptied);
			EXPECT_TRUE(fg_HeapValid(Heap));
			Runs.insert(Again.begin(), Again.end());
		});
		Owner.join();
		EXPECT_EQ(fg_BlocksOutOf(Heap, Runs), 0u);
		EXPECT_TRUE(fg_HeapValid(Heap));
	}

	// A thread hands blocks of the small lists' run sizes to another that only frees them. The freeing thread,
	// which never takes them again, keeps little more than the releasing bound from the start; what it frees
	// reaches the owner's runs (their remote lists, no lock), so the owner's next round takes no run anew, and
	// its lists count the blocks they take from those remote lists whole.
	TEST(HeapOwnedRuns, SmallBlocksFreedByAnotherThreadComeBackToTheOwner)
	{
		CHeap_Default &Heap = fg_Heap();
		constexpr size_t mc_Blocks = 3000; // 200 of each of the 15 sizes: a run of each
		std::vector<CBlock> Blocks(mc_Blocks);
		std::set<CHeapRun *> Runs, Again;
		std::thread Owner([&] {
			auto fAllocRound = [&](std::set<CHeapRun *> &_Runs) {
				std::minstd_rand Random(9);
				for (CBlock &Block : Blocks)
				{
					uint64_t Size = 30 + Random() % 225; // blocks of 32 to 256 bytes
					Block = {static_cast<uint8_t *>(Heap.f_Alloc(Size)), Size};
					Block.f_Fill();
					_Runs.insert(fg_RunOf(Block.m_p));
				}
			};
			fAllocRound(Runs);
			ASSERT_NE(NHeapDetail::t_HeapThread.m_pOwned, nullptr);
			EXPECT_EQ(Runs.count(nullptr), 0u);
			std::thread Other([&] {
				CHeapThread &Record = NHeapDetail::t_HeapThread;
				// An allocation of its own gives the thread its arena; its one fill raises the cache's bound by a
				// few KiB, not to the most a thread that allocates in bulk keeps, so the owner's blocks go back
				// from the start and the owner reuses them rather than carve pages.
				uint64_t Size = 100;
				Heap.f_Free(Heap.f_Alloc(Size));
				uint32_t Most = 0, MostLater = 0;
				for (size_t i = 0; i < Blocks.size(); ++i)
				{
					EXPECT_TRUE(Blocks[i].f_Holds(Blocks[i].m_p, Blocks[i].m_Size));
					Heap.f_Free(Blocks[i].m_p);
					Most = std::max(Most, Record.m_CacheBytes);
					if (i >= Blocks.size() / 2)
						MostLater = std::max(MostLater, Record.m_CacheBytes);
				}
				EXPECT_LE(Most, 2 * CHeapThread::mc_ReleasingCacheBytes);
				EXPECT_LE(MostLater, CHeapThread::mc_ReleasingCacheBytes);
				EXPECT_TRUE(fg_HeapValid(Heap));
			});
			Other.join();
			fAllocRound(Again);
			EXPECT_EQ(fg_NewRuns(Again, Runs), 0u);
			fg_CheckAndFree(Heap, Blocks);
			// The owner's lists took the other thread's frees as they were linked: the bytes it counted are the
			// blocks it had.
			Heap.f_FlushThreadCache();
			EXPECT_EQ(NHeapDetail::t_HeapThread.m_CacheBytes, 0u);
		});
		Owner.join();
		Runs.insert(Again.begin(), Again.end());
		EXPECT_EQ(fg_BlocksOutOf(Heap, Runs), 0u);
		EXPECT_TRUE(fg_HeapValid(Heap));
	}

	// Runs change hands while other threads free into them: the owner gives its runs back (as a thread going
	// idle does) every few hundred blocks and takes new ones, while two threads free the blocks it hands them
	// - to a remote list, or under the arena's lock once the run is given back. The owner ends with blocks
	// still out, which are freed after its exit. Every block comes back once, whole.
	TEST(HeapOwnedRuns, RunsGivenBackWhileOtherThreadsFreeIntoThem)
	{
		CHeap_Default &Heap = fg_Heap();
		constexpr size_t mc_Blocks = 60000;
		std::mutex Mutex;
		std::vector<CBlock> Queue;
		std::atomic<bool> bDone{false};
		std::set<CHeapRun *> Runs;
		std::set<uint64_t> Handed;
		std::vector<CBlock> Left;
		std::thread Owner([&] {
			std::minstd_rand Random(5);
			for (size_t i = 0; i < mc_Blocks; ++i)
			{
				uint64_t Size = 300 + Random() % 7900;
				CBlock Block{static_cast<uint8_t *>(Heap.f_Alloc(Size)), Size};
				Block.f_Fill();
				Handed.insert(reinterpret_cast<uint64_t>(Block.m_p));
				if (CHeapRun *pRun = fg_RunOf(Block.m_p))
					Runs.insert(pRun);
				if (i % 3 == 0)
					Left.push_back(Block);
				else
				{
					std::lock_guard Lock(Mutex);
					Queue.push_back(Block);
				}
				if (i % 700 == 0)
					Heap.f_GiveBackOwnedRuns();
				if (Left.size() > 64)
				{
					EXPECT_TRUE(Left.front().f_Holds(Left.front().m_p, Left.front().m_Size));
					Heap.f_Free(Left.front().m_p);
					Left.erase(Left.begin());
				}
			}
			bDone = true;
		});
		auto fFreer = [&] {
			for (;;)
			{
				std::vector<CBlock> Taken;
				{
					std::lock_guard Lock(Mutex);
					Taken.swap(Queue);
				}
				fg_CheckAndFree(Heap, Taken);
				if (Taken.empty() && bDone)
				{
					std::lock_guard Lock(Mutex);
					if (Queue.empty())
						return;
				}
			}
		};
		std::thread Freer1(fFreer), Freer2(fFreer);
		Owner.join();
		Freer1.join();
		Freer2.join();
		fg_CheckAndFree(Heap, Left);
		// Other blocks may share the runs (blocks of other threads in a run the owner took from the arena), and
		// take the places of blocks freed: the lists' own go first.
		std::vector<CBlock>().swap(Left);
		std::vector<CBlock>().swap(Queue);
		Heap.f_FlushThreadCache();
		size_t nOut = 0;
		for (uint64_t p : fg_BlocksOutOfRuns(Heap, Runs))
			nOut += Handed.count(p);
		EXPECT_EQ(nOut, 0u);
		EXPECT_TRUE(fg_HeapValid(Heap));
	}

	// A thread that allocates a few class blocks shares its arena's runs; one that goes idle gives back the runs
	// it owns, and takes as many blocks again before it owns any.
	TEST(HeapOwnedRuns, OnlyABusyThreadOwnsRunsUntilItGoesIdle)
	{
		CHeap_Default &Heap = fg_Heap();
		std::thread Thread([&] {
			CHeapThread &Record = NHeapDetail::t_HeapThread;
			// Kept where the count of class blocks the thread takes sees it not.
			std::array<void *, 2 * CHeapThread::mc_TakesBeforeOwning> Blocks;
			size_t nBlocks = 0;
			for (int Round = 0; Round < 2; ++Round)
			{
				for (uint32_t i = 0; i + 1 < CHeapThread::mc_TakesBeforeOwning; ++i)
				{
					uint64_t Size = 400 + 100 * (i % 50);
					Blocks[nBlocks++] = Heap.f_Alloc(Size);
				}
				EXPECT_EQ(Record.m_pOwned, nullptr);
				uint64_t Size = 600;
				Blocks[nBlocks++] = Heap.f_Alloc(Size);
				EXPECT_NE(Record.m_pOwned, nullptr);
				EXPECT_EQ(fg_OwnedRuns(Record), 1u);
				Heap.f_TrimThread();
				EXPECT_EQ(Record.m_pOwned, nullptr);
				EXPECT_TRUE(fg_HeapValid(Heap));
			}
			for (size_t i = 0; i < nBlocks; ++i)
				Heap.f_Free(Blocks[i]);
		});
		Thread.join();
		EXPECT_TRUE(fg_HeapValid(Heap));
	}

	// Runs over the fake virtual memory, which faults on a page not committed. Runs place their first block
	// at different offsets. Emptied runs keep their pages committed, out of the pending set, while they fit
	// in the budget and come back without a commit; beyond it they are pending. Giving pending pages back takes the kept ones along, and a release of
	// every run drops what is kept.
	TEST(HeapRuns, EmptiedRunsKeepTheirPagesWithinTheBudget)
	{
		constexpr uint64_t mc_MiB = uint64_t(1) << 20;
		constexpr uint64_t mc_Block = 8208;
		// The process cap counts the pages the process's own heap keeps pending, left by earlier tests.
		fg_Heap().f_DecommitPending();
		CFakeVirtualMemory VirtualMemory;
		CHeapArenaBase Arena;
		Arena.m_pVirtualMemory = &VirtualMemory;
		Arena.f_SetDecommitBudget(4 * mc_MiB);
		auto pRuns = std::make_unique<CHeapRuns>();
		Arena.m_pRuns = pRuns.get();
		uint32_t const PerRun = uint32_t((CHeapRuns::fs_Granules(mc_Block) * CHeapRuns::mc_Granule - sizeof(CHeapRun)) / mc_Block);
		uint64_t const RunBytes = CHeapRuns::fs_Granules(mc_Block) * CHeapRuns::mc_Granule;
		auto fCount = [&](CFakeVirtualMemory::ECall _Call) { return VirtualMemory.f_Count(_Call); };
		auto fValid = [&] {
			CHeapValidation Result = fg_ValidateHeapRuns(*pRuns, Arena);
			EXPECT_TRUE(Result.f_IsValid()) << Result.m_Text;
		};
		// Blocks taken are written through, so a page handed out uncommitted faults.
		auto fTake = [&](uint32_t _nRuns) {
			std::set<uint64_t> Headers;
			uint64_t Head = 0;
			EXPECT_EQ(pRuns->f_Take(Arena, mc_Block, Head, _nRuns * PerRun), _nRuns * PerRun);
			for (uint64_t h = Head; h;)
			{
				uint64_t Next = fg_LoadWord(h + CHeapRuns::mc_LinkOffset);
				Headers.insert(h);
				std::memset(reinterpret_cast<void *>(h + 4), 0x5a, mc_Block - 4);
				h = Next;
			}
			fValid();
			return Headers;
		};
		auto fReturn = [&](std::set<uint64_t> const &_Headers) {
			for (uint64_t h : _Headers)
				pRuns->f_Return(Arena, CHeapRuns::fs_RunOf(h + 4, NHeapMap::fg_Get(h + 4)), h);
			fValid();
		};

		std::set<uint64_t> Blocks = fTake(8);
		fReturn(Blocks);
		EXPECT_EQ(Arena.f_KeptBytes(), 8 * RunBytes);
		EXPECT_EQ(Arena.f_PendingBytes(), 0u);
		EXPECT_EQ(fCount(CFakeVirtualMemory::ECall_Decommit), 0u);

		size_t const Commits = fCount(CFakeVirtualMemory::ECall_Commit);
		EXPECT_EQ(fTake(8), Blocks) << "the kept runs are carved again";
		EXPECT_EQ(Arena.f_KeptBytes(), 0u);
		EXPECT_EQ(fCount(CFakeVirtualMemory::ECall_Commit), Commits);
		fReturn(Blocks);

		// 48 runs (6 MiB) against a budget of 4: what does not fit is pending or given back.
		Blocks = fTake(48);
		// Their first blocks sit at different cache lines within the runs, so their blocks spread over the
		// cache sets instead of meeting on the same few.
		std::set<uint64_t> Offsets;
		for (uint64_t h : Blocks)
			Offsets.insert((h - CHeapRuns::fs_Base(CHeapRuns::fs_RunOf(h + 4, NHeapMap::fg_Get(h + 4)))) % mc_Block);
		EXPECT_GE(Offsets.size(), 16u); // without the offsets, one
		fReturn(Blocks);
		EXPECT_GT(Arena.f_KeptBytes(), 0u);
		EXPECT_LE(Arena.f_PendingBytes() + Arena.f_KeptBytes(), Arena.f_DecommitBudget());
		for (int Round = 0; Round < 3; ++Round)
		{
			Blocks = fTake(48);
			fReturn(Blocks);
		}

		Arena.f_DecommitPending();
		EXPECT_EQ(Arena.f_KeptBytes(), 0u);
		EXPECT_EQ(Arena.f_PendingBytes(), 0u);
		for (uint64_t h : Blocks)
			EXPECT_FALSE(VirtualMemory.f_IsCommitted(h + 16)) << h;
		fValid();
		fReturn(fTake(48));

		Arena.f_DecommitPending();
		fReturn(fTake(4));
		EXPECT_EQ(Arena.f_KeptBytes(), 4 * RunBytes);
		pRuns->f_ReleaseAll(Arena);
		EXPECT_EQ(Arena.f_KeptBytes(), 0u);
		EXPECT_EQ(Arena.f_PendingBytes(), 0u);
		EXPECT_EQ(VirtualMemory.f_Reservations(), 0u);
	}

	// A batch released with pages pending, its address mapped again by the same arena and pended again: the
	// pending bytes come back to zero when everything is given back (they were counted off twice).
	TEST(HeapRuns, ReservationMappedAgainByTheSameArenaKeepsThePendingCount)
	{
		CFakeVirtualMemory VirtualMemory;
		CHeapArenaBase Arena;
		Arena.m_pVirtualMemory = &VirtualMemory;
		Arena.f_SetDecommitBudget(uint64_t(64) << 20);
		uint64_t Size = CHeapRuns::mc_BatchGranules * CHeapRuns::mc_Granule;
		uint64_t Address = reinterpret_cast<uint64_t>(VirtualMemory.f_Reserve(Size, 0, true));
		ASSERT_TRUE(NHeapMap::fg_Prepare(Address, Size));
		Arena.f_MapReservation(Address, Size, 1);
		Arena.f_Decommit(Address, 2 * mc_HeapPageSize);
		Arena.f_UnmapReservation(Address, Size);
		EXPECT_EQ(Arena.f_PendingBytes(), 0u);
		Arena.f_MapReservation(Address, Size, 1);
		Arena.f_Decommit(Address, 2 * mc_HeapPageSize);
		Arena.f_Decommit(Address + CHeapRuns::mc_Granule, mc_HeapPageSize);
		EXPECT_EQ(Arena.f_PendingBytes(), 3 * mc_HeapPageSize);
		Arena.f_DecommitPending();
		EXPECT_EQ(Arena.f_PendingBytes(), 0u);
		Arena.f_UnmapReservation(Address, Size);
		(void)VirtualMemory.f_Release(Address, Size);
	}
}

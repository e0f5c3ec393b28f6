// Runs of one block size on the process's default heap: a thread that keeps asking for one size gets blocks
// carved from runs, with the sizes its core would give. Those blocks are freed and resized from another
// thread, every byte's pattern is checked, the validator passes at each step, and runs left empty are kept
// for reuse up to a bound and released beyond it.

#include "tests/mem/heap_test_support.h"
#include "vyr/process_wide/system.h"

#include <algorithm>
#include <cstring>
#include <memory>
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

	bool fg_InRun(void *_pBlock)
	{
		return NHeapMap::fg_Get(reinterpret_cast<uint64_t>(_pBlock)).m_RunGranule.load() != 0;
	}

	// The run of a block, or null.
	CHeapRun *fg_RunOf(void *_pBlock)
	{
		uint64_t Address = reinterpret_cast<uint64_t>(_pBlock);
		CHeapMapEntry const &Entry = NHeapMap::fg_Get(Address);
		return Entry.m_RunGranule.load() ? CHeapRuns::fs_RunOf(Address, Entry) : nullptr;
	}

	// Blocks still out of these runs (a run given back since counts none), over every arena's lock.
	uint32_t fg_BlocksOutOf(CHeap_Default &_Heap, std::set<CHeapRun *> const &_Runs)
	{
		for (uint32_t i = 0; i < _Heap.m_nArenas; ++i)
			_Heap.m_Arenas[i].m_Lock.f_Lock();
		uint32_t n = 0;
		for (CHeapRun *pRun : _Runs)
		{
			if (CHeapMapEntry const *pEntry = NHeapMap::fg_Find(reinterpret_cast<uint64_t>(pRun)); pEntry && pEntry->m_RunGranule.load())
				n += pRun->m_nUsed;
		}
		for (uint32_t i = _Heap.m_nArenas; i-- > 0;)
			_Heap.m_Arenas[i].m_Lock.f_Unlock();
		return n;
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
			uint64_t m_Usable; // what the request's core gives: small up to 1998 bytes, medium above
		};
		static constexpr CCase mc_Cases[] = {{79, 94}, {200, 206}, {255, 270}, {1998, 1998}, {1999, 2012}, {4096, 4108}, {8192, 8204}};
		CHeap_Default &Heap = fg_Heap();
		for (CCase const &Case : mc_Cases)
		{
			SCOPED_TRACE(Case.m_Request);
			constexpr size_t mc_Blocks = 200;
			std::vector<CBlock> Blocks;
			Blocks.reserve(mc_Blocks);
			std::set<CHeapRun *> Runs;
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
			// Both threads ended and returned their caches: every run they used is empty again. (Other threads
			// of the process may hold runs of their own meanwhile, so only these are counted.)
			EXPECT_EQ(fg_BlocksOutOf(Heap, Runs), 0u);
		}
	}

	// Runs left empty wait for reuse, their pages pending decommit; batches of empty runs past the bound are
	// released, and their granules leave the address map.
	TEST(HeapRuns, EmptyRunsAreKeptUpToTheBoundAndReleasedBeyond)
	{
		CHeap_Default &Heap = fg_Heap();
		constexpr uint64_t mc_Request = 8000;
		uint64_t const Block = CHeap_Default::CMediumCore::fs_BlockSize(mc_Request);
		uint64_t const PerRun = (CHeapRuns::fs_Granules(Block) * CHeapRuns::mc_Granule - 64) / Block;
		size_t const nBlocks = size_t(PerRun * (CHeapRuns::mc_KeepEmpty + 40));
		std::vector<void *> Blocks;
		Blocks.reserve(nBlocks);
		CHeap_Default::CArena *pArena = nullptr;
		std::thread Thread([&] {
			pArena = &Heap.f_ThreadArena();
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
			EXPECT_EQ(pArena->m_Runs.f_LiveRuns(), 0u);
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

	// The cache's flushes give each stretch of its list that lies in one run back to that run whole. Frees in
	// order (long stretches, runs side by side in memory), shuffled (stretches of one or two) and core blocks
	// among them: the runs' free lists and counts stay right, and every block is back once the cache is empty.
	TEST(HeapRuns, FlushReturnsEachRunsStretchWhole)
	{
		CHeap_Default &Heap = fg_Heap();
		for (bool bShuffled : {false, true})
		{
			SCOPED_TRACE(bShuffled);
			std::set<CHeapRun *> Runs;
			std::thread Thread([&] {
				std::vector<void *> Blocks;
				for (int i = 0; i < 400; ++i)
				{
					uint64_t Size = 8192;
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

	// A thread repeating one large size keeps more of its blocks in the cache than the byte bound of the
	// other sizes, never more than the bound for that size; another size brings the bound back.
	TEST(HeapRuns, ThreadCacheBoundScalesWithTheRepeatedSize)
	{
		CHeap_Default &Heap = fg_Heap();
		std::thread Thread([&] {
			CHeapThread &Record = NHeapDetail::t_HeapThread;
			std::vector<void *> Blocks;
			for (int i = 0; i < 300; ++i)
			{
				uint64_t Size = 8000;
				Blocks.push_back(Heap.f_Alloc(Size));
			}
			uint64_t Most = 0;
			for (void *p : Blocks)
			{
				Heap.f_Free(p);
				ASSERT_LE(Record.m_CacheBytes, Record.f_CacheBound());
				Most = std::max(Most, Record.m_CacheBytes);
			}
			uint64_t const Block = CHeap_Default::CMediumCore::fs_BlockSize(8000);
			EXPECT_EQ(Record.f_CacheBound(), CHeapThread::mc_CacheBytes + CHeapThread::mc_RepeatRunBlocks * Block);
			EXPECT_GT(Most, CHeapThread::mc_CacheBytes + CHeapThread::mc_RepeatRunBlocks * Block / 2);
			for (int i = 0; i < 2; ++i)
			{
				uint64_t Size = 3000;
				Heap.f_Free(Heap.f_Alloc(Size));
			}
			EXPECT_EQ(Record.f_CacheBound(), CHeapThread::mc_CacheBytes);
			EXPECT_LE(Record.m_CacheBytes, CHeapThread::mc_CacheBytes);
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
		uint32_t const PerRun = uint32_t((CHeapRuns::fs_Granules(mc_Block) * CHeapRuns::mc_Granule - 64) / mc_Block);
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

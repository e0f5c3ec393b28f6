// Regions through the fake virtual memory: merging reservations in front and behind, commits across
// reservations, the kept region, cuts at either end, release, and failures of the system calls.

#include "tests/common/heap_test_support.h"

#include <cstring>
#include <vector>

using namespace NVyr::NMem;
using namespace NVyr::NMem::NTest;

namespace
{
	class CHeapRegionTest : public CHeapTest
	{
	protected:
		static constexpr uint64_t mc_Block3M = 3 * mc_MiB - 16; // a 3 MiB large-core block

		uint64_t f_Base() const { return m_VirtualMemory.f_Arena() + 1024 * mc_MiB; }
		CHeapChunk *f_Chunk(void *_pBlock) { return fg_ChunkOf(m_Heap, reinterpret_cast<uint64_t>(_pBlock)); }
		size_t f_ReservationsOf(CHeapChunk *_pChunk)
		{
			size_t n = 0;
			for (auto pNode = CHeapAddressTree::fs_Lowest(_pChunk->m_Reservations); pNode;
				 pNode = CHeapAddressTree::fs_Find(_pChunk->m_Reservations, NHeapDetail::fg_ReservationOfNode(pNode)->m_Address + NHeapDetail::fg_ReservationOfNode(pNode)->m_Size))
				++n;
			return n;
		}
		// Four 3 MiB blocks in one region of four 4 MiB reservations laid out back to back from f_Base().
		void f_FourBlocks(void *(&_Blocks)[4])
		{
			m_VirtualMemory.f_PlaceNextAt(f_Base());
			for (auto &p : _Blocks)
			{
				uint64_t Size = mc_Block3M;
				p = f_Alloc(Size);
			}
			ASSERT_EQ(f_Chunk(_Blocks[0]), f_Chunk(_Blocks[3]));
			ASSERT_EQ(f_Chunk(_Blocks[0])->m_Size, 16 * mc_MiB);
			ASSERT_EQ(f_ReservationsOf(f_Chunk(_Blocks[0])), 4u);
		}
	};

	TEST_F(CHeapRegionTest, NewRegionCommitsItsFirstAndLastPage)
	{
		m_VirtualMemory.f_PlaceNextAt(f_Base());
		uint64_t Size = 30;
		void *p = f_Alloc(Size);
		EXPECT_EQ(reinterpret_cast<uint64_t>(p), f_Base() + 32);
		EXPECT_TRUE(m_VirtualMemory.f_IsCommitted(f_Base()));
		EXPECT_TRUE(m_VirtualMemory.f_IsCommitted(f_Base() + 4 * mc_MiB - 4096));
		EXPECT_FALSE(m_VirtualMemory.f_IsCommitted(f_Base() + 4096));
		f_Free(p);
	}

	TEST_F(CHeapRegionTest, ReservationBehindJoinsTheRegionAndABlockSpansTheBoundary)
	{
		m_VirtualMemory.f_PlaceNextAt(f_Base());
		uint64_t Size = mc_Block3M;
		void *pA = f_Alloc(Size);
		m_VirtualMemory.m_Calls.clear();
		Size = mc_Block3M;
		void *pB = f_Alloc(Size); // does not fit the 1 MiB left: a reservation at the region's end
		EXPECT_EQ(f_Chunk(pA), f_Chunk(pB));
		EXPECT_EQ(f_ReservationsOf(f_Chunk(pA)), 2u);
		EXPECT_EQ(reinterpret_cast<uint64_t>(pB), f_Base() + 3 * mc_MiB + 32);
		// The block's pages were committed in two calls, one per reservation.
		size_t CommitsAcross = 0;
		for (auto const &Call : m_VirtualMemory.m_Calls)
			if (Call.m_Call == CFakeVirtualMemory::ECall_Commit && Call.m_Size > 4096)
				++CommitsAcross;
		EXPECT_EQ(CommitsAcross, 2u);
		std::memset(pB, 1, Size); // all of it usable across the boundary
		f_Free(pB);
		f_Free(pA);
	}

	TEST_F(CHeapRegionTest, ReservationInFrontJoinsTheRegion)
	{
		m_VirtualMemory.f_PlaceNextAt(f_Base());
		uint64_t Size = mc_Block3M;
		void *pA = f_Alloc(Size);
		m_VirtualMemory.f_PlaceNextAt(f_Base() - 4 * mc_MiB);
		Size = mc_Block3M;
		void *pB = f_Alloc(Size);
		EXPECT_EQ(f_Chunk(pA), f_Chunk(pB));
		EXPECT_EQ(f_Chunk(pA)->m_Base, f_Base() - 4 * mc_MiB);
		EXPECT_EQ(reinterpret_cast<uint64_t>(pB), f_Base() - 4 * mc_MiB + 32);
		f_Free(pA);
		f_Free(pB);
	}

	TEST_F(CHeapRegionTest, RegionsOfOtherCoresDoNotMerge)
	{
		m_VirtualMemory.f_PlaceNextAt(f_Base());
		uint64_t Size = 100;
		void *pSmall = f_Alloc(Size);
		m_VirtualMemory.f_PlaceNextAt(f_Base() + 4 * mc_MiB);
		Size = 100000;
		void *pMedium = f_Alloc(Size);
		EXPECT_NE(f_Chunk(pSmall), f_Chunk(pMedium));
		f_Free(pSmall);
		f_Free(pMedium);
	}

	TEST_F(CHeapRegionTest, WhollyFreeRegionIsKeptOrReleased)
	{
		m_VirtualMemory.f_PlaceNextAt(f_Base());
		uint64_t Size = mc_Block3M;
		void *pA = f_Alloc(Size);
		m_VirtualMemory.f_PlaceNextAt(f_Base() + 64 * mc_MiB); // far away: no merge
		Size = mc_Block3M;
		void *pB = f_Alloc(Size);
		CHeapChunk *pChunkB = f_Chunk(pB);
		ASSERT_NE(f_Chunk(pA), pChunkB);
		f_Free(pB);
		EXPECT_EQ(m_Heap.f_ThreadArena().m_Large.m_pKeptRegion, pChunkB);
		size_t Before = m_VirtualMemory.f_Reservations();
		f_Free(pA); // the kept region is still wholly free: this one goes
		EXPECT_EQ(m_VirtualMemory.f_Reservations(), Before - 1);
		EXPECT_EQ(m_Heap.f_ThreadArena().m_Large.m_pKeptRegion, pChunkB);
		EXPECT_EQ(m_VirtualMemory.f_ReservationMap().count(f_Base()), 0u);

		// While the kept region is in use, the next wholly free region becomes the kept one instead.
		Size = mc_Block3M;
		void *pC = f_Alloc(Size);
		EXPECT_EQ(f_Chunk(pC), pChunkB);
		m_VirtualMemory.f_PlaceNextAt(f_Base());
		Size = mc_Block3M;
		void *pD = f_Alloc(Size);
		CHeapChunk *pChunkD = f_Chunk(pD);
		f_Free(pD);
		EXPECT_EQ(m_Heap.f_ThreadArena().m_Large.m_pKeptRegion, pChunkD);
		f_Free(pC);
		EXPECT_EQ(m_Heap.f_ThreadArena().m_Large.m_pKeptRegion, pChunkD);
	}

	TEST_F(CHeapRegionTest, KeptRegionShrinksToOneReservation)
	{
		void *Blocks[4];
		f_FourBlocks(Blocks);
		CHeapChunk *pChunk = f_Chunk(Blocks[0]);
		for (int i : {0, 3, 1, 2}) // no span at either end grows above 2 × R before the whole is free
			f_Free(Blocks[i]);
		EXPECT_EQ(m_VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Release), 3u);
		EXPECT_EQ(m_Heap.f_ThreadArena().m_Large.m_pKeptRegion, pChunk);
		EXPECT_EQ(pChunk->m_Base, f_Base()); // the lowest reservation stays for 64-bit headers
		EXPECT_EQ(pChunk->m_Size, 4 * mc_MiB);
		EXPECT_EQ(f_ReservationsOf(pChunk), 1u);
		EXPECT_EQ(m_VirtualMemory.f_RegionReservations().size() - m_VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Release), 1u);
	}

	// The medium core keeps the highest reservation of a wholly free region, the others the lowest.
	TEST_F(CHeapRegionTest, MediumKeptRegionShrinksToItsHighestReservation)
	{
		m_VirtualMemory.f_PlaceNextAt(f_Base());
		std::vector<void *> Blocks;
		for (int i = 0; i < 24; ++i)
		{
			uint64_t Size = 524236;
			Blocks.push_back(f_Alloc(Size));
		}
		CHeapChunk *pChunk = f_Chunk(Blocks[0]);
		ASSERT_EQ(f_Chunk(Blocks[23]), pChunk);
		ASSERT_EQ(f_ReservationsOf(pChunk), 3u);
		uint64_t Highest = f_Base() + 8 * mc_MiB;
		// Keep the middle block to last, so that no span at either end grows above 2 × R before the whole is free.
		for (int i = 0; i < 24; ++i)
			if (i != 12)
				f_Free(Blocks[i]);
		EXPECT_EQ(f_ReservationsOf(pChunk), 3u);
		f_Free(Blocks[12]);
		EXPECT_EQ(m_Heap.f_ThreadArena().m_Medium.m_pKeptRegion, pChunk);
		EXPECT_EQ(pChunk->m_Base, Highest);
		EXPECT_EQ(pChunk->m_Size, 4 * mc_MiB);
		uint64_t Size = 500000;
		void *p = f_Alloc(Size);
		EXPECT_EQ(f_Chunk(p), pChunk); // served from the kept region
		f_Free(p);
	}

	// For each core: a region of four reservations, freed from one end, is cut back at that end.
	TEST_F(CHeapRegionTest, EveryCoreCutsAtEitherEnd)
	{
		for (uint64_t Request : {1998u, 524236u, 3u << 20})
		{
			for (bool bFromEnd : {true, false})
			{
				CFakeVirtualMemory VirtualMemory;
				CHeap_Default Heap(VirtualMemory);
				VirtualMemory.f_PlaceNextAt(VirtualMemory.f_Arena() + 1024 * mc_MiB);
				std::vector<void *> Blocks;
				auto fChunk = [&](void *p) { return fg_ChunkOf(Heap, reinterpret_cast<uint64_t>(p)); };
				do
				{
					uint64_t Size = Request;
					Blocks.push_back(Heap.f_Alloc(Size));
				} while (f_ReservationsOf(fChunk(Blocks[0])) < 4);
				CHeapChunk *pChunk = fChunk(Blocks[0]);
				ASSERT_EQ(fChunk(Blocks.back()), pChunk);
				uint64_t const Size = pChunk->m_Size, Base = pChunk->m_Base;
				size_t i = 0;
				while (pChunk->m_Size == Size && i + 1 < Blocks.size())
				{
					Heap.f_Free(bFromEnd ? Blocks[Blocks.size() - 1 - i] : Blocks[i]);
					++i;
					ASSERT_TRUE(fg_HeapValid(Heap, &VirtualMemory)) << Request;
				}
				EXPECT_LT(pChunk->m_Size, Size) << Request << " " << bFromEnd;
				EXPECT_EQ(pChunk->m_Base == Base, bFromEnd) << Request;
				for (size_t j = i; j < Blocks.size(); ++j)
					Heap.f_Free(bFromEnd ? Blocks[Blocks.size() - 1 - j] : Blocks[j]);
				ASSERT_TRUE(fg_HeapValid(Heap, &VirtualMemory)) << Request;
			}
		}
	}

	TEST_F(CHeapRegionTest, LargeFreeSpanAtTheEndIsCut)
	{
		void *Blocks[4];
		f_FourBlocks(Blocks);
		CHeapChunk *pChunk = f_Chunk(Blocks[0]);
		f_Free(Blocks[3]); // 7 MiB free at the end: not above 2 × R
		EXPECT_EQ(pChunk->m_Size, 16 * mc_MiB);
		f_Free(Blocks[2]); // 10 MiB free at the end: the last two reservations go
		EXPECT_EQ(pChunk->m_Size, 8 * mc_MiB);
		EXPECT_EQ(f_ReservationsOf(pChunk), 2u);
		EXPECT_EQ(m_VirtualMemory.f_ReservationMap().count(f_Base() + 8 * mc_MiB), 0u);
		EXPECT_EQ(m_VirtualMemory.f_ReservationMap().count(f_Base() + 12 * mc_MiB), 0u);
		f_Free(Blocks[1]);
		f_Free(Blocks[0]);
	}

	TEST_F(CHeapRegionTest, LargeFreeSpanAtTheStartIsCut)
	{
		void *Blocks[4];
		f_FourBlocks(Blocks);
		CHeapChunk *pChunk = f_Chunk(Blocks[0]);
		f_Free(Blocks[0]);
		f_Free(Blocks[1]);
		EXPECT_EQ(pChunk->m_Base, f_Base());
		f_Free(Blocks[2]); // 9 MiB free at the start
		EXPECT_EQ(pChunk->m_Base, f_Base() + 8 * mc_MiB);
		EXPECT_EQ(pChunk->m_Size, 8 * mc_MiB);
		EXPECT_EQ(f_Chunk(Blocks[3]), pChunk);
		std::memset(Blocks[3], 2, mc_Block3M);
		f_Free(Blocks[3]);
	}

	TEST_F(CHeapRegionTest, DestroyReleasesEveryRegionAndRecordPage)
	{
		{
			CFakeVirtualMemory VirtualMemory;
			{
				CHeap_Default Heap(VirtualMemory);
				for (uint64_t Request : {10u, 40u, 5000u, 700000u, 9000000u})
				{
					uint64_t Size = Request;
					(void)Heap.f_Alloc(Size); // left in use on purpose
				}
				uint64_t Size = 40;
				Heap.f_Free(Heap.f_Alloc(Size)); // one on a lookaside list
				EXPECT_GT(VirtualMemory.f_Reservations(), 3u);
			}
			EXPECT_EQ(VirtualMemory.f_Reservations(), 0u);
		}
	}

	TEST_F(CHeapRegionTest, FailedReservationLeavesTheHeapAsItWas)
	{
		uint64_t Size = 100;
		void *p = f_Alloc(Size);
		size_t Before = m_VirtualMemory.f_Reservations();
		m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Reserve, 1);
		Size = 9 * mc_MiB;
		EXPECT_THROW((void)m_Heap.f_Alloc(Size), NVyr::NException::CExceptionMemory);
		EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory));
		EXPECT_EQ(m_VirtualMemory.f_Reservations(), Before);
		Size = 9 * mc_MiB;
		f_Free(f_Alloc(Size));
		f_Free(p);
	}

	// A commit fails at each step of a growing allocation in turn; the heap stays whole and nothing leaks.
	TEST_F(CHeapRegionTest, FailedCommitsLeaveTheHeapWhole)
	{
		for (uint32_t n = 1; n <= 4; ++n)
		{
			uint64_t Size = 100;
			void *p = f_Alloc(Size);
			m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Commit, n);
			Size = 9 * mc_MiB;
			void *q = nullptr;
			try
			{
				q = m_Heap.f_Alloc(Size);
			}
			catch (NVyr::NException::CExceptionMemory const &)
			{
			}
			m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Commit, 0);
			EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory)) << n;
			f_Free(q);
			f_Free(p);
		}
		m_Heap.f_ReleaseAll();
		EXPECT_EQ(m_VirtualMemory.f_RegionReservations().size(), m_VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Release));
	}

	// A free cannot fail: a refused decommit leaves pages committed, a refused release leaves the range reserved.
	TEST_F(CHeapRegionTest, RefusedDecommitsAndReleasesCostMemoryNotData)
	{
		void *Blocks[4];
		f_FourBlocks(Blocks);
		m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Decommit, 1);
		f_Free(Blocks[1]);
		m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Release, 1);
		f_Free(Blocks[3]);
		f_Free(Blocks[2]); // 13 MiB free from block 1 on: three reservations are cut, the first release is refused
		EXPECT_EQ(f_Chunk(Blocks[0])->m_Size, 4 * mc_MiB);
		size_t StillReserved = 0;
		for (auto const &[Address, Size] : m_VirtualMemory.f_ReservationMap())
			StillReserved += Address >= f_Base() + 4 * mc_MiB && Address < f_Base() + 16 * mc_MiB;
		EXPECT_EQ(StillReserved, 1u);
		std::memset(Blocks[0], 3, mc_Block3M);
		f_Free(Blocks[0]);
		uint64_t Size = mc_Block3M;
		f_Free(f_Alloc(Size));
	}

	TEST_F(CHeapRegionTest, NonTrackedRegionIsReleasedWhileTheKeptOneIsFree)
	{
		uint64_t Size = 60000;
		void *pA = m_NonTracked.f_Alloc(Size);
		Size = 60000;
		void *pB = m_NonTracked.f_Alloc(Size); // a second 64 KiB region
		size_t Before = m_NonTrackedMemory.f_Reservations();
		m_NonTracked.f_Free(pA); // kept
		EXPECT_EQ(m_NonTrackedMemory.f_Reservations(), Before);
		m_NonTracked.f_Free(pB); // released at once
		EXPECT_EQ(m_NonTrackedMemory.f_Reservations(), Before - 1);
	}

	TEST_F(CHeapRegionTest, PrivateHeapCommitsWholeRegionsAndNeverAgain)
	{
		CFakeVirtualMemory VirtualMemory;
		CHeap_Private Heap(VirtualMemory);
		std::vector<void *> Blocks;
		for (int i = 0; i < 200; ++i)
		{
			uint64_t Size = 1000 + 5000 * (i % 7);
			Blocks.push_back(Heap.f_Alloc(Size));
		}
		for (size_t i = 0; i < Blocks.size(); i += 2)
			Heap.f_Free(Blocks[i]);
		EXPECT_TRUE(fg_HeapValid(Heap, &VirtualMemory));
		for (size_t i = 1; i < Blocks.size(); i += 2)
			Heap.f_Free(Blocks[i]);
		EXPECT_TRUE(fg_HeapValid(Heap, &VirtualMemory));
		EXPECT_EQ(VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Commit), 0u);
		EXPECT_EQ(VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Decommit), 0u);
	}

	TEST_F(CHeapRegionTest, FreePagesAreDecommitted)
	{
		uint64_t Size = 600000;
		void *pGuard = f_Alloc(Size);
		Size = 600000;
		void *p = f_Alloc(Size);
		Size = 600000;
		void *pGuard2 = f_Alloc(Size);
		uint64_t Committed = m_VirtualMemory.f_CommittedPages();
		f_Free(p);
		EXPECT_LE(m_VirtualMemory.f_CommittedPages() + 600000 / 4096 - 2, Committed);
		f_Free(pGuard);
		f_Free(pGuard2);
	}
}

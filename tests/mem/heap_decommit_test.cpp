// The default heap's decommit budget through the fake virtual memory: it grows while freed pages come back
// into use and decays when they do not, a freed large block keeps its pages for the next one, and memory
// goes back as use falls.

#include "tests/mem/heap_test_support.h"

#include <cstring>
#include <vector>

using namespace NVyr::NMem;
using namespace NVyr::NMem::NTest;

namespace
{
	class CHeapDecommitTest : public ::testing::Test
	{
	protected:
		static constexpr uint64_t mc_MiB = uint64_t(1) << 20;
		static constexpr uint64_t mc_Floor = 4 * mc_MiB;

		void TearDown() override { EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory)); }

		void *f_Alloc(uint64_t _Size)
		{
			void *p = m_Heap.f_Alloc(_Size);
			std::memset(p, 0x5a, 64); // touches the block, so a page left uncommitted faults
			return p;
		}
		size_t f_Decommits() const { return m_VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Decommit); }
		uint64_t f_CommittedMiB() const { return m_VirtualMemory.f_CommittedPages() * mc_HeapPageSize / mc_MiB; }
		CHeap_Default::CArena &f_Arena() { return m_Heap.m_Arenas[0]; }

		CFakeVirtualMemory m_VirtualMemory;
		CHeap_Default m_Heap{m_VirtualMemory, 1, mc_Floor};
	};

	// 64 blocks of 256 KiB; every second one is freed and taken again. The budget grows until the freed half
	// stays committed, and the rounds stop decommitting. Freeing everything keeps at most the budget; the
	// arena going idle brings it back to its floor and the memory back to a few MiB.
	TEST_F(CHeapDecommitTest, BudgetFollowsTheWorkingSetAndDecaysBack)
	{
		std::vector<void *> Blocks;
		for (int i = 0; i < 64; ++i)
			Blocks.push_back(f_Alloc(256 * 1024));
		size_t DecommitsBefore = 0;
		for (int Round = 0; Round < 8; ++Round)
		{
			if (Round == 4)
				DecommitsBefore = f_Decommits();
			for (size_t i = 0; i < Blocks.size(); i += 2)
				m_Heap.f_Free(Blocks[i]);
			for (size_t i = 0; i < Blocks.size(); i += 2)
				Blocks[i] = f_Alloc(256 * 1024);
		}
		EXPECT_GT(f_Arena().f_DecommitBudget(), mc_Floor);
		EXPECT_LE(f_Arena().f_DecommitBudget(), CHeapArenaBase::mc_BudgetGrowth * mc_Floor);
		EXPECT_EQ(f_Decommits(), DecommitsBefore) << "rounds past the first ones refault what they gave back";

		for (void *p : Blocks)
			m_Heap.f_Free(p);
		EXPECT_LE(f_Arena().f_PendingBytes(), f_Arena().f_DecommitBudget());
		f_Arena().f_Idle();
		EXPECT_EQ(f_Arena().f_DecommitBudget(), mc_Floor);
		EXPECT_EQ(f_Arena().f_PendingBytes(), 0u);
		EXPECT_LE(f_CommittedMiB(), 1u);
	}

	// Every second block of 64 MiB freed, nothing taken again: the budget stays at its floor (the resident
	// size with half freed stays near what is in use).
	TEST_F(CHeapDecommitTest, FreeingWithoutReuseKeepsTheFloor)
	{
		std::vector<void *> Blocks;
		for (int i = 0; i < 256; ++i)
			Blocks.push_back(f_Alloc(256 * 1024));
		for (size_t i = 0; i < Blocks.size(); i += 2)
			m_Heap.f_Free(Blocks[i]);
		EXPECT_LE(f_Arena().f_PendingBytes(), 2 * mc_Floor);
		EXPECT_LE(f_CommittedMiB(), 32 + 2 * mc_Floor / mc_MiB + 1);
		for (size_t i = 1; i < Blocks.size(); i += 2)
			m_Heap.f_Free(Blocks[i]);
		EXPECT_LE(f_CommittedMiB(), 4u);
	}

	// A large block freed and allocated again in a loop (a new output each time) keeps its pages committed:
	// one set of decommits at most, however many rounds. A free of other memory without reuse then gives
	// them back.
	TEST_F(CHeapDecommitTest, FreedLargeBlockPagesAreReusedAndGivenBackWhenUseFalls)
	{
		uint64_t const Large = 2 * mc_MiB + 100;
		void *p = f_Alloc(Large);
		m_Heap.f_Free(p);
		size_t const Decommits = f_Decommits();
		uint64_t const Commits = m_VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Commit);
		for (int i = 0; i < 20; ++i)
		{
			void *q = f_Alloc(Large);
			EXPECT_EQ(q, p);
			std::memset(q, 1, Large);
			m_Heap.f_Free(q);
		}
		EXPECT_EQ(f_Decommits(), Decommits);
		EXPECT_GE(f_Arena().f_PendingBytes(), 2 * mc_MiB);
		EXPECT_GE(f_CommittedMiB(), 2u);
		EXPECT_GE(m_VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Commit), Commits + 20); // each reuse commits first

		// Use falls: medium blocks in regions of their own are freed with no allocation between.
		std::vector<void *> Blocks;
		for (int i = 0; i < 48; ++i)
			Blocks.push_back(f_Alloc(256 * 1024));
		for (int i = 0; i < 4; ++i)
			m_Heap.f_Free(f_Alloc(Large)); // demand and reuse in between, as before
		for (void *q : Blocks)
			m_Heap.f_Free(q);
		EXPECT_LE(f_Arena().f_PendingBytes(), 2 * CHeapArenaBase::mc_IdlePendingBytes);
		EXPECT_LE(f_CommittedMiB(), 4u);
	}
}

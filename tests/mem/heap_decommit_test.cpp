// The default heap's decommit budget through the fake virtual memory: it grows while freed pages come back
// into use and decays when they do not, a freed large block keeps its pages for the next one, memory goes
// back as use falls, and a granule on the pending list twice never leaves a block in use marked pending.

#include "tests/common/heap_test_support.h"

#include <algorithm>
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

	// A large block freed and allocated again in a loop (a new output each time) stays whole for reuse: no
	// decommit and no commit, however many rounds. A free of other memory without reuse then gives them back.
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
		EXPECT_GE(f_Arena().f_PendingBytes() + f_Arena().f_CachedBytes(), 2 * mc_MiB);
		EXPECT_GE(f_CommittedMiB(), 2u);
		EXPECT_EQ(m_VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Commit), Commits); // taken back whole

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

	// A free span larger than the budget goes back at once in one call that takes its pending pages with it: they
	// leave the pending count and are not given back a second time, while the pending pages of its first granule
	// that lie before it stay pending. The span's pending pages are found by granule, or through the pending list
	// when the span has more granules than the list (two pages pended in each of 160 granules).
	TEST_F(CHeapDecommitTest, ASpanOverTheBudgetTakesItsPendingPagesInOneCall)
	{
		struct CCase
		{
			char const *m_pName;
			uint64_t m_Size; // of the span, from page 3 of the first pended granule
			uint64_t m_PagesLeft; // pended pages outside it
		};
		// Page 2 of the first granule stays, and past 6 MiB page 3 of the 97th and the 63 granules after it.
		static CCase const c_Cases[] = {{"by granule", 6 * mc_MiB, 1 + 1 + 63 * 2}, {"through the list", 12 * mc_MiB, 1}};
		void *pKeep = f_Alloc(600000); // the region stays in use
		auto *p = static_cast<uint8_t *>(f_Alloc(14 * mc_MiB));
		m_Heap.f_Free(p);
		EXPECT_TRUE(f_Arena().f_GiveBackCached());
		m_Heap.f_DecommitPending();
		uint64_t const First = fg_RoundUp(reinterpret_cast<uint64_t>(p) + mc_HeapPageSize, mc_HeapGranularity);
		for (CCase const &Case : c_Cases)
		{
			SCOPED_TRACE(Case.m_pName);
			ASSERT_EQ(f_Arena().f_PendingBytes(), 0u);
			for (uint64_t g = First; g < First + 160 * mc_HeapGranularity; g += mc_HeapGranularity)
				f_Arena().f_Decommit(g + 8192, 2 * mc_HeapPageSize); // pages 2 and 3 of each granule
			ASSERT_EQ(f_Arena().f_PendingBytes(), 160 * 2 * mc_HeapPageSize);
			ASSERT_GT(Case.m_Size, f_Arena().f_DecommitBudget());
			size_t const Calls = m_VirtualMemory.m_Calls.size();
			uint64_t const From = First + 12288;
			f_Arena().f_Decommit(From, Case.m_Size);
			ASSERT_EQ(m_VirtualMemory.m_Calls.size(), Calls + 1);
			EXPECT_EQ(m_VirtualMemory.m_Calls.back().m_Call, CFakeVirtualMemory::ECall_Decommit);
			EXPECT_EQ(m_VirtualMemory.m_Calls.back().m_Address, From);
			EXPECT_EQ(m_VirtualMemory.m_Calls.back().m_Size, Case.m_Size);
			EXPECT_EQ(f_Arena().f_PendingBytes(), Case.m_PagesLeft * mc_HeapPageSize);
			m_Heap.f_DecommitPending();
		}
		m_Heap.f_Free(pKeep);
	}

	// A granule released with pages still pending and mapped again at the same address by the same arena
	// is listed twice. A walk over both copies once counted the granule's pages twice: the arena's count fell
	// below the pages marked, reached 0 with marks left, a block handed out over marked pages skipped the
	// pending set, and the next walk decommitted it in use. Medium-core blocks (4-byte headers, regions of
	// 4 MiB) laid out so that each freed block pends 8 pages of one granule.
	class CHeapDecommitRelistTest : public ::testing::Test
	{
	protected:
		static constexpr uint64_t mc_KiB = 1024;
		static constexpr uint64_t mc_Header = 4;
		static constexpr uint64_t mc_Hole = 40000; // pends pages 1..8 of the granule it starts in
		static constexpr uint64_t mc_Guard = 3008; // keeps a hole from merging
		static constexpr uint64_t mc_Filler = 524224; // eight fill a region

		void TearDown() override { EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory)); }

		// A block of _Block bytes (header included); its header address.
		uint64_t f_Block(uint64_t _Block)
		{
			uint64_t Size = _Block - mc_Header;
			return reinterpret_cast<uint64_t>(m_Heap.f_Alloc(Size)) - mc_Header;
		}
		void f_FreeBlock(uint64_t _h) { m_Heap.f_Free(reinterpret_cast<void *>(_h + mc_Header)); }
		void f_FillRegion(uint64_t _Base, uint64_t (&_Blocks)[8])
		{
			m_VirtualMemory.f_PlaceNextAt(_Base);
			for (uint64_t &h : _Blocks)
				h = f_Block(mc_Filler);
			ASSERT_EQ(_Blocks[0], _Base + 28);
		}
		// Pages the map marks pending in the arena's reservations: what its count must say.
		uint64_t f_MarkedBytes() const
		{
			uint64_t Bytes = 0;
			for (auto const &[Address, Size] : m_VirtualMemory.f_ReservationMap())
				for (uint64_t g = Address; g < Address + Size; g += mc_HeapGranularity)
					if (CHeapMapEntry const *pEntry = NHeapMap::fg_Find(g); pEntry && (pEntry->m_Owner.load() & ~uint64_t(7)) == m_Owner)
						Bytes += uint64_t(__builtin_popcount(pEntry->m_Pending)) * mc_HeapPageSize;
			return Bytes;
		}
		::testing::AssertionResult f_CountMatches() const
		{
			if (m_Heap.m_Arenas[0].f_PendingBytes() == f_MarkedBytes())
				return ::testing::AssertionSuccess();
			return ::testing::AssertionFailure() << "pending count " << m_Heap.m_Arenas[0].f_PendingBytes() << ", marked " << f_MarkedBytes();
		}

		CFakeVirtualMemory m_VirtualMemory;
		CHeap_Default m_Heap{m_VirtualMemory, 1, 128 * mc_KiB}; // three holes stay within it
		uint64_t const m_Owner = reinterpret_cast<uint64_t>(&m_Heap.m_Arenas[0]);
	};

	TEST_F(CHeapDecommitRelistTest, GranuleListedTwiceNeverLeavesALiveBlockPending)
	{
		uint64_t const A = m_VirtualMemory.f_Arena() + (uint64_t(64) << 20), B = A + (uint64_t(16) << 20);
		uint64_t Fill[8];
		ASSERT_NO_FATAL_FAILURE(f_FillRegion(A, Fill));
		m_VirtualMemory.f_PlaceNextAt(B);
		uint64_t Hole = f_Block(mc_Hole), Guard = f_Block(mc_Guard);
		ASSERT_EQ(Hole, B + 28);

		// The first region falls free and is kept; the pending set is emptied.
		for (uint64_t h : Fill)
			f_FreeBlock(h);
		m_Heap.f_DecommitPending();
		ASSERT_EQ(m_Heap.m_Arenas[0].f_PendingBytes(), 0u);

		// The second region pends pages of its first granule, falls free beside the kept one and is released
		// (once the core stops retaining it).
		f_FreeBlock(Hole);
		ASSERT_NE(NHeapMap::fg_Get(B).m_Pending, 0u);
		f_FreeBlock(Guard);
		EXPECT_TRUE(m_Heap.m_Arenas[0].m_Medium.f_ReleaseRetained());
		ASSERT_EQ(m_VirtualMemory.f_ReservationMap().count(B), 0u);
		EXPECT_TRUE(f_CountMatches());

		// A full first region sends the next blocks to a new one at the same address; holes in its granules
		// 0, 1 and 2 each pend 8 pages, granule 0 listed again.
		ASSERT_NO_FATAL_FAILURE(f_FillRegion(A, Fill));
		m_VirtualMemory.f_PlaceNextAt(B);
		uint64_t Holes[3], Guards[3];
		for (uint64_t i = 0; i < 3; ++i)
		{
			uint64_t Start = B + i * mc_HeapGranularity + 12;
			if (i)
				(void)f_Block(Start - (Guards[i - 1] + mc_Guard)); // a pad up to the granule's start
			Holes[i] = f_Block(mc_Hole);
			Guards[i] = f_Block(mc_Guard);
			ASSERT_EQ(Holes[i], i ? Start : B + 28);
		}
		for (uint64_t h : Holes)
			f_FreeBlock(h);
		EXPECT_TRUE(f_CountMatches());

		// The walk meets the first granule twice, and stops once it counted the granule's pages and granule 1's.
		m_Heap.f_DecommitPending();
		EXPECT_FALSE(m_VirtualMemory.f_IsCommitted(B + mc_HeapPageSize));
		EXPECT_TRUE(f_CountMatches());

		// Granule 2's hole is taken again (the last freed of its size): its pages leave the pending set.
		uint64_t const Taken = f_Block(mc_Hole);
		ASSERT_EQ(Taken, Holes[2]);
		EXPECT_EQ(NHeapMap::fg_Get(Taken).m_Pending, 0u) << "a block in use over pages marked pending";
		std::memset(reinterpret_cast<void *>(Taken + mc_Header), 0x5a, mc_Hole - mc_Header);

		// A free over the budget walks the list from its oldest entry, granule 2's.
		f_FreeBlock(Fill[0]);
		for (uint64_t Page = fg_RoundDown(Taken, mc_HeapPageSize); Page < Taken + mc_Hole; Page += mc_HeapPageSize)
			ASSERT_TRUE(m_VirtualMemory.f_IsCommitted(Page)) << "page " << std::hex << Page << " of a block in use decommitted";
		auto const *pBytes = reinterpret_cast<uint8_t const *>(Taken + mc_Header);
		EXPECT_TRUE(std::all_of(pBytes, pBytes + mc_Hole - mc_Header, [](uint8_t _Byte) { return _Byte == 0x5a; }));
		EXPECT_TRUE(f_CountMatches());
		m_Heap.f_DecommitPending();
		EXPECT_EQ(m_Heap.m_Arenas[0].f_PendingBytes(), 0u);
		EXPECT_TRUE(f_CountMatches());
	}
}

// Large blocks through the fake virtual memory: a block alone in its region grows by moving the region's
// pages (and falls back to a copy when it cannot), a heap that defers decommits keeps its regions' free
// reservations for the next round and gives them back when a reservation is refused or past its cap, and a
// freed span pends only the pages that hold memory.

#include "tests/mem/heap_test_support.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace NVyr::NMem;
using namespace NVyr::NMem::NTest;

namespace
{
	constexpr uint64_t c_MiB = uint64_t(1) << 20;

	// A pattern over every byte of a block.
	void fg_Fill(void *_pBlock, uint64_t _Size, uint8_t _Seed)
	{
		auto *p = static_cast<uint8_t *>(_pBlock);
		for (uint64_t i = 0; i < _Size; ++i)
			p[i] = uint8_t(_Seed + i + i / 4093);
	}
	[[nodiscard]] bool fg_Holds(void const *_pBlock, uint64_t _Size, uint8_t _Seed)
	{
		auto const *p = static_cast<uint8_t const *>(_pBlock);
		for (uint64_t i = 0; i < _Size; ++i)
		{
			if (p[i] != uint8_t(_Seed + i + i / 4093))
				return false;
		}
		return true;
	}

	class CHeapLargeMoveTest : public CHeapTest
	{
	protected:
		size_t f_Moves() const { return m_VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Move); }
		// Grows a filled block to _Request: the content is kept, the heap valid.
		void *f_Grow(void *_pBlock, uint64_t _Held, uint64_t _Request)
		{
			uint64_t Size = _Request;
			void *p = m_Heap.f_Resize(_pBlock, Size);
			EXPECT_GE(Size, _Request);
			EXPECT_TRUE(fg_Holds(p, _Held, 3)) << _Request;
			EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory)) << _Request;
			return p;
		}
	};

	// Each step grows past the block's region (a region of 4 MiB holds a block of R - 32 = 4194272 bytes at
	// most, one of 8 MiB twice that plus a unit's slack): the pages move to a reservation of the new size, the
	// old one goes, the region stays one reservation, nothing is copied.
	TEST_F(CHeapLargeMoveTest, ALoneBlockGrowsByMovingItsPages)
	{
		uint64_t Held = 1 * c_MiB;
		void *p = f_Alloc(Held);
		fg_Fill(p, Held, 3);
		for (uint64_t Request : {uint64_t(4194272 - 16), uint64_t(4194272 - 15), 8 * c_MiB - 48, 8 * c_MiB - 47, 64 * c_MiB})
		{
			uint64_t const OldBase = fg_ChunkOf(m_Heap, reinterpret_cast<uint64_t>(p))->m_Base;
			size_t const Moves = f_Moves();
			void *q = f_Grow(p, Held, Request);
			CHeapChunk *pChunk = fg_ChunkOf(m_Heap, reinterpret_cast<uint64_t>(q));
			bool const bInPlace = q == p;
			if (!bInPlace)
			{
				EXPECT_EQ(f_Moves(), Moves + 1) << Request;
				EXPECT_EQ(m_VirtualMemory.f_ReservationMap().count(OldBase), 0u) << Request;
				EXPECT_TRUE(CHeapAddressTree::fs_HasOneNode(pChunk->m_Reservations)) << Request;
				EXPECT_EQ(reinterpret_cast<uint64_t>(q), pChunk->m_Base + 32) << Request;
			}
			EXPECT_EQ(bInPlace, Request == 4194272 - 16 || Request == 8 * c_MiB - 48) << Request; // they fit the region they are in
			p = q;
			Held = Request;
			fg_Fill(p, Held, 3);
		}
		// Shrunk, the block stays where it is; its freed tail goes back as a region end does.
		uint64_t Size = 16;
		void *q = m_Heap.f_Resize(p, Size);
		EXPECT_EQ(q, p);
		EXPECT_TRUE(fg_Holds(q, 16, 3));
		f_Free(q);
	}

	// A block with a neighbour in use, a refused move and a refused commit before the move: the block is
	// copied into a new one instead, and a refused move leaves no reservation behind. Each in a heap of its own.
	TEST(CHeapLargeCopy, ABlockThatCannotMoveIsCopied)
	{
		struct CCase
		{
			char const *m_pName;
			bool m_bNeighbour;
			CFakeVirtualMemory::ECall m_Refused;
		};
		CCase const Cases[] = {
			{"neighbour in use", true, CFakeVirtualMemory::ECall_Reserve /* not refused */},
			{"move refused", false, CFakeVirtualMemory::ECall_Move},
			{"commit refused", false, CFakeVirtualMemory::ECall_Commit},
		};
		for (CCase const &Case : Cases)
		{
			CFakeVirtualMemory VirtualMemory;
			CHeap_Default Heap{VirtualMemory};
			uint64_t Held = 2 * c_MiB;
			void *p = Heap.f_Alloc(Held);
			fg_Fill(p, Held, 3);
			uint64_t NeighbourSize = 600000;
			void *pNeighbour = Case.m_bNeighbour ? Heap.f_Alloc(NeighbourSize) : nullptr;
			if (!Case.m_bNeighbour)
				VirtualMemory.f_FailAfter(Case.m_Refused, 1);
			size_t const Reservations = VirtualMemory.f_Reservations();
			uint64_t Size = 12 * c_MiB;
			void *q = Heap.f_Resize(p, Size);
			EXPECT_TRUE(fg_Holds(q, Held, 3)) << Case.m_pName;
			EXPECT_EQ(VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Move), 0u) << Case.m_pName;
			EXPECT_NE(q, p) << Case.m_pName;
			EXPECT_EQ(VirtualMemory.f_Reservations(), Reservations + 1) << Case.m_pName; // the new block's region only
			EXPECT_TRUE(fg_HeapValid(Heap, &VirtualMemory)) << Case.m_pName;
			Heap.f_Free(q);
			if (pNeighbour)
				Heap.f_Free(pNeighbour);
			EXPECT_TRUE(fg_HeapValid(Heap, &VirtualMemory)) << Case.m_pName;
		}
	}

	// Mended: a system call's failure that a request recovered from (the block copied instead of moved) stayed
	// on the thread, and a later request failing for another reason raised with that old call's text.
	TEST(CHeapLargeCopy, ARecoveredFailureDoesNotNameALaterOne)
	{
		struct CCase
		{
			char const *m_pName;
			CFakeVirtualMemory::ECall m_Refused;
		};
		CCase const Cases[] = {
			{"move refused", CFakeVirtualMemory::ECall_Move},
			{"larger reservation refused", CFakeVirtualMemory::ECall_Reserve},
		};
		for (CCase const &Case : Cases)
		{
			CFakeVirtualMemory VirtualMemory;
			CHeap_Default Heap{VirtualMemory};
			uint64_t Held = 2 * c_MiB;
			void *p = Heap.f_Alloc(Held);
			fg_Fill(p, Held, 3);
			VirtualMemory.f_FailAfter(Case.m_Refused, 1);
			uint64_t Size = 12 * c_MiB;
			void *q = Heap.f_Resize(p, Size);
			EXPECT_TRUE(fg_Holds(q, Held, 3)) << Case.m_pName;
			std::string Text = "no exception";
			try
			{
				uint64_t TooLarge = mc_HeapMaxRequest;
				(void)Heap.f_Alloc(TooLarge);
			}
			catch (NVyr::NException::CExceptionMemory const &Exception)
			{
				Text = Exception.f_GetMessageText();
			}
			EXPECT_EQ(Text, "Memory of size requested is bigger than heap supports") << Case.m_pName;
			Heap.f_Free(q);
			EXPECT_TRUE(fg_HeapValid(Heap, &VirtualMemory)) << Case.m_pName;
		}
	}

	// The process heap's arrangement: a decommit budget, so regions keep their free reservations.
	class CHeapRetainTest : public ::testing::Test
	{
	protected:
		void TearDown() override { EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory)); }
		void *f_Alloc(uint64_t _Size)
		{
			void *p = m_Heap.f_Alloc(_Size);
			std::memset(p, 0x5A, 64);
			return p;
		}
		// A round of blocks, freed in a shuffled order.
		void f_Round(uint64_t _Size, int _nBlocks, uint32_t _Seed)
		{
			std::vector<void *> Blocks;
			for (int i = 0; i < _nBlocks; ++i)
				Blocks.push_back(f_Alloc(_Size));
			std::shuffle(Blocks.begin(), Blocks.end(), std::minstd_rand(_Seed));
			for (void *p : Blocks)
				m_Heap.f_Free(p);
			EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory));
		}
		size_t f_Calls(CFakeVirtualMemory::ECall _Call) const { return m_VirtualMemory.f_Count(_Call); }
		CHeap_Default::CLargeCore &f_Large() { return m_Heap.m_Arenas[0].m_Large; }

		CFakeVirtualMemory m_VirtualMemory;
		CHeap_Default m_Heap{m_VirtualMemory, 1, 4 * c_MiB};
	};

	// Rounds of 4 MiB blocks freed in random order: the rounds after the first reserve and release nothing.
	TEST_F(CHeapRetainTest, RoundsOfLargeBlocksFindTheirRegionsInPlace)
	{
		f_Round(4 * c_MiB, 16, 1);
		size_t const Reserves = f_Calls(CFakeVirtualMemory::ECall_Reserve), Releases = f_Calls(CFakeVirtualMemory::ECall_Release);
		EXPECT_GE(f_Large().m_RegionBytes, 64 * c_MiB);
		for (uint32_t Seed = 2; Seed < 5; ++Seed)
			f_Round(4 * c_MiB, 16, Seed);
		EXPECT_EQ(f_Calls(CFakeVirtualMemory::ECall_Reserve), Reserves);
		EXPECT_EQ(f_Calls(CFakeVirtualMemory::ECall_Release), Releases);
	}

	// A reservation refused while free reservations are kept: they go back, and the request is served.
	TEST_F(CHeapRetainTest, ARefusedReservationGivesTheKeptOnesBack)
	{
		f_Round(4 * c_MiB, 16, 1);
		uint64_t const Kept = f_Large().m_RegionBytes;
		size_t const Releases = f_Calls(CFakeVirtualMemory::ECall_Release);
		m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Reserve, 1);
		void *p = f_Alloc(Kept); // more than the kept regions hold
		EXPECT_GT(f_Calls(CFakeVirtualMemory::ECall_Release), Releases);
		EXPECT_LT(f_Large().m_RegionBytes, 2 * Kept);
		m_Heap.f_Free(p);
		// Every failure: null (raised by the heap), nothing lost.
		m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Reserve, 1, 1);
		uint64_t Size = 1024 * c_MiB;
		EXPECT_THROW((void)m_Heap.f_Alloc(Size), NVyr::NException::CExceptionMemory);
		m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Reserve, 0);
	}

	// Past the cap a core gives its free reservations back as the region policy says.
	TEST_F(CHeapRetainTest, RegionsPastTheCapAreGivenBack)
	{
		uint64_t const Block = 200 * c_MiB;
		f_Round(Block, 3, 1);
		EXPECT_LE(f_Large().m_RegionBytes, CHeap_Default::CLargeCore::mc_RetainedRegionBytes);
		EXPECT_GE(f_Large().m_RegionBytes, Block);
	}

	// The fake's pages hold memory once written: a freed block pends the pages it wrote, not its whole span.
	TEST_F(CHeapRetainTest, AFreedSpanPendsThePagesThatHoldMemory)
	{
		m_VirtualMemory.m_bReportResidency = true;
		void *pKeep = f_Alloc(600000); // the region stays in use
		void *p = f_Alloc(16 * c_MiB);
		size_t const Decommits = f_Calls(CFakeVirtualMemory::ECall_Decommit);
		m_Heap.f_Free(p);
		EXPECT_LE(m_Heap.m_Arenas[0].f_PendingBytes(), 2 * mc_HeapPageSize);
		EXPECT_EQ(f_Calls(CFakeVirtualMemory::ECall_Decommit), Decommits);

		// Written through: every page goes (over the budget, at once).
		p = f_Alloc(16 * c_MiB);
		std::memset(p, 1, 16 * c_MiB);
		m_Heap.f_Free(p);
		EXPECT_GT(f_Calls(CFakeVirtualMemory::ECall_Decommit), Decommits);
		EXPECT_LE(m_VirtualMemory.f_CommittedPages() * mc_HeapPageSize, 2 * c_MiB);
		m_Heap.f_Free(pKeep);
	}
}

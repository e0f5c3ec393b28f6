// Large blocks through the fake virtual memory: a block alone in its region grows by moving the region's
// pages (and falls back to a copy when it cannot), a heap that defers decommits keeps its regions' free
// reservations for the next round and gives them back when a reservation is refused or past its cap, and a
// freed span pends only the pages that hold memory.

#include "tests/common/heap_test_support.h"
#include "tests/common/block_pattern.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <sys/mman.h>

using namespace NVyr::NMem;
using namespace NVyr::NMem::NTest;

namespace
{
	constexpr uint64_t c_MiB = uint64_t(1) << 20;

	constexpr NVyrTest::CBlockPattern c_Pattern = NVyrTest::CBlockPattern::fs_EveryByte();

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
			EXPECT_TRUE(c_Pattern.f_Holds(p, _Held, 3)) << _Request;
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
		c_Pattern.f_Fill(p, Held, 3);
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
			c_Pattern.f_Fill(p, Held, 3);
		}
		// Shrunk, the block stays where it is; its freed tail goes back as a region end does.
		uint64_t Size = 16;
		void *q = m_Heap.f_Resize(p, Size);
		EXPECT_EQ(q, p);
		EXPECT_TRUE(c_Pattern.f_Holds(q, 16, 3));
		f_Free(q);
	}

	// A block of a region of its own (eight regions' size or more) grows where it is while the address space after
	// it is free and moves when another such region, reserved right after it, takes that space (the two stay
	// apart); shrunk, it gives back its reservation's end. Nothing is copied.
	TEST_F(CHeapLargeMoveTest, AVeryLargeBlockResizesWithItsRegion)
	{
		uint64_t const At = m_VirtualMemory.f_Arena() + 1024 * c_MiB;
		m_VirtualMemory.f_PlaceNextAt(At);
		uint64_t Held = 40 * c_MiB;
		void *p = f_Alloc(Held);
		ASSERT_EQ(reinterpret_cast<uint64_t>(p), At + 32);
		c_Pattern.f_Fill(p, Held, 3);
		void *q = f_Grow(p, Held, 60 * c_MiB);
		EXPECT_EQ(q, p);
		EXPECT_EQ(f_Moves(), 0u);
		EXPECT_EQ(m_VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Resize), 1u);
		Held = 60 * c_MiB;
		c_Pattern.f_Fill(p, Held, 3);

		CHeapChunk *pChunk = fg_ChunkOf(m_Heap, reinterpret_cast<uint64_t>(p));
		m_VirtualMemory.f_PlaceNextAt(pChunk->m_Base + pChunk->m_Size);
		uint64_t NeighbourSize = 40 * c_MiB;
		void *pNeighbour = f_Alloc(NeighbourSize);
		EXPECT_EQ(reinterpret_cast<uint64_t>(pNeighbour), pChunk->m_Base + pChunk->m_Size + 32);
		EXPECT_NE(fg_ChunkOf(m_Heap, reinterpret_cast<uint64_t>(pNeighbour)), pChunk);
		q = f_Grow(p, Held, 100 * c_MiB);
		EXPECT_NE(q, p);
		EXPECT_EQ(f_Moves(), 1u);
		c_Pattern.f_Fill(q, 100 * c_MiB, 4);

		uint64_t Size = 10 * c_MiB;
		void *r = m_Heap.f_Resize(q, Size);
		EXPECT_EQ(r, q);
		EXPECT_TRUE(c_Pattern.f_Holds(r, 10 * c_MiB, 4));
		pChunk = fg_ChunkOf(m_Heap, reinterpret_cast<uint64_t>(r));
		EXPECT_LE(pChunk->m_Size, 16 * c_MiB);
		EXPECT_EQ(m_VirtualMemory.f_ReservationMap().at(pChunk->m_Base), pChunk->m_Size);
		EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory));
		f_Free(r);
		f_Free(pNeighbour);
	}

	// A block of eight regions' size or more takes a reservation of its own where the only room a kept region
	// has for it lies behind another block: there it could only grow by a copy; alone, its pages move.
	TEST_F(CHeapLargeMoveTest, AVeryLargeBlockTakesAReservationOfItsOwnBesideAKeptRegion)
	{
		uint64_t Size = 200 * c_MiB;
		void *pFreed = f_Alloc(Size);
		f_Free(pFreed);
		(void)m_Heap.m_Arenas[0].f_GiveBackCached();
		ASSERT_GE(m_Heap.m_Arenas[0].m_Large.m_RegionBytes, 200 * c_MiB); // kept, wholly free
		Size = 600000;
		void *pKeep = f_Alloc(Size);
		uint64_t Held = 40 * c_MiB;
		void *p = f_Alloc(Held);
		CHeapChunk *pChunk = fg_ChunkOf(m_Heap, reinterpret_cast<uint64_t>(p));
		EXPECT_NE(pChunk, fg_ChunkOf(m_Heap, reinterpret_cast<uint64_t>(pKeep)));
		EXPECT_EQ(reinterpret_cast<uint64_t>(p), pChunk->m_Base + 32);
		EXPECT_TRUE(CHeapAddressTree::fs_HasOneNode(pChunk->m_Reservations));
		c_Pattern.f_Fill(p, Held, 3);
		size_t const Moves = f_Moves(), Resizes = m_VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Resize);
		void *q = f_Grow(p, Held, 100 * c_MiB);
		EXPECT_EQ(f_Moves() + m_VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Resize), Moves + Resizes + 1);
		f_Free(q);
		f_Free(pKeep);
	}

	// The same where the span beside the other block would fit it more tightly than a reservation sized to it.
	TEST_F(CHeapLargeMoveTest, AVeryLargeBlockTakesItsReservationOverATighterSpanBesideAnother)
	{
		using CLargeCore = decltype(m_Heap)::CLargeCore;
		uint64_t Size = 200 * c_MiB;
		void *pFreed = f_Alloc(Size);
		f_Free(pFreed);
		(void)m_Heap.m_Arenas[0].f_GiveBackCached();
		Size = 600000;
		void *pKeep = f_Alloc(Size);
		uint64_t const hKeep = reinterpret_cast<uint64_t>(pKeep) - CLargeCore::mc_HeaderSize;
		uint64_t const hSpan = hKeep + CLargeCore::CFormat::fs_Size(hKeep);
		ASSERT_TRUE(CLargeCore::CFormat::fs_IsFree(hSpan));
		uint64_t Held = CLargeCore::CFormat::fs_Size(hSpan) - CLargeCore::mc_HeaderSize - 16;
		void *p = f_Alloc(Held);
		CHeapChunk *pChunk = fg_ChunkOf(m_Heap, reinterpret_cast<uint64_t>(p));
		EXPECT_NE(pChunk, fg_ChunkOf(m_Heap, reinterpret_cast<uint64_t>(pKeep)));
		EXPECT_EQ(reinterpret_cast<uint64_t>(p), pChunk->m_Base + 32);
		EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory));
		f_Free(p);
		f_Free(pKeep);
	}

	// A reservation for a block placed alone goes to the lowest free range (top-down in the fake) and leaves the
	// placement hint where the regions that join are: the next region still joins the last one.
	TEST_F(CHeapLargeMoveTest, AVeryLargeBlockLeavesTheNextRegionToJoinTheLastOne)
	{
		m_VirtualMemory.f_PlaceNextAt(m_VirtualMemory.f_Arena() + 1024 * c_MiB);
		uint64_t Size = 3 * c_MiB;
		void *pFirst = f_Alloc(Size);
		Size = 40 * c_MiB;
		void *pAlone = f_Alloc(Size);
		CHeapChunk *pChunk = fg_ChunkOf(m_Heap, reinterpret_cast<uint64_t>(pFirst));
		EXPECT_NE(fg_ChunkOf(m_Heap, reinterpret_cast<uint64_t>(pAlone))->m_Base, pChunk->m_Base + pChunk->m_Size);
		Size = 3 * c_MiB;
		void *pNext = f_Alloc(Size);
		EXPECT_EQ(fg_ChunkOf(m_Heap, reinterpret_cast<uint64_t>(pNext)), pChunk);
		EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory));
		for (void *p : {pFirst, pAlone, pNext})
			f_Free(p);
	}

	// The range a block's region gives back as it moves or shrinks is the system's at once: another thread's
	// arena may reserve it and write its entries of the address map before the resize returns. Those entries
	// stay its own, and the block's region is mapped where it now is; a refused move or shrink keeps it mapped.
	TEST_F(CHeapLargeMoveTest, ARangeGivenBackByAResizeMayBeAnotherArenasAtOnce)
	{
		CHeapArenaBase Other; // stands for another thread's arena
		uint64_t const OtherOwner = reinterpret_cast<uint64_t>(&Other) | 3;
		for (bool bRefused : {false, true})
		{
			SCOPED_TRACE(bRefused ? "refused" : "done");
			uint64_t const At = m_VirtualMemory.f_Arena() + 1024 * c_MiB;
			m_VirtualMemory.f_PlaceNextAt(At);
			uint64_t Held = 40 * c_MiB;
			void *p = f_Alloc(Held);
			ASSERT_EQ(reinterpret_cast<uint64_t>(p), At + 32);
			c_Pattern.f_Fill(p, Held, 3);
			// A neighbour right after the region: a growth moves.
			CHeapChunk *pChunk = fg_ChunkOf(m_Heap, reinterpret_cast<uint64_t>(p));
			m_VirtualMemory.f_PlaceNextAt(pChunk->m_Base + pChunk->m_Size);
			uint64_t NeighbourSize = 40 * c_MiB;
			void *pNeighbour = f_Alloc(NeighbourSize);

			uint64_t GivenAt = 0, GivenSize = 0;
			m_VirtualMemory.m_fGivenBack = [&](uint64_t _Address, uint64_t _Size) {
				GivenAt = _Address;
				GivenSize = _Size;
				Other.f_MapReservation(_Address, _Size, 3);
			};
			auto fOwner = [](uint64_t _Address) { return NHeapMap::fg_Get(_Address).m_Owner.load() & ~CHeapMapEntry::mc_ReservationStart; };
			// The other arena's entries as it wrote them; then the range goes back to no one.
			auto fCheckGivenBack = [&](char const *_pStep) {
				ASSERT_NE(GivenSize, 0u) << _pStep;
				for (uint64_t a = GivenAt; a < GivenAt + GivenSize; a += mc_HeapGranularity)
					ASSERT_EQ(fOwner(a), OtherOwner) << _pStep << std::hex << " at " << a;
				Other.f_UnmapReservation(GivenAt, GivenSize);
				GivenSize = 0;
			};
			// Every granule of the block's region names the test's arena.
			auto fCheckMapped = [&](void *_pBlock, char const *_pStep) {
				CHeapChunk *pIn = fg_ChunkOf(m_Heap, reinterpret_cast<uint64_t>(_pBlock));
				ASSERT_NE(pIn, nullptr) << _pStep;
				uint64_t const Owner = fOwner(reinterpret_cast<uint64_t>(_pBlock));
				EXPECT_EQ(Owner & ~CHeapMapEntry::mc_KindMask, reinterpret_cast<uint64_t>(&f_Arena())) << _pStep;
				for (uint64_t a = pIn->m_Base; a < pIn->m_Base + pIn->m_Size; a += mc_HeapGranularity)
					ASSERT_EQ(fOwner(a), Owner) << _pStep << std::hex << " at " << a;
			};

			if (bRefused)
			{
				// The move refused, and no room for a copy either: the block stays where it was.
				m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Move, 1);
				m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Reserve, 2, 1000);
				uint64_t Size = 100 * c_MiB;
				size_t const Moves = f_Moves();
				EXPECT_ANY_THROW((void)m_Heap.f_Resize(p, Size));
				m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Move, 0);
				m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Reserve, 0);
				EXPECT_EQ(f_Moves(), Moves);
				EXPECT_EQ(GivenSize, 0u);
				fCheckMapped(p, "a refused move");
				m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Resize, 1);
			}
			else
			{
				void *q = f_Grow(p, Held, 100 * c_MiB);
				EXPECT_NE(q, p);
				fCheckGivenBack("moved");
				fCheckMapped(q, "moved");
				p = q;
			}
			uint64_t Size = 10 * c_MiB;
			void *r = m_Heap.f_Resize(p, Size);
			EXPECT_EQ(r, p);
			EXPECT_TRUE(c_Pattern.f_Holds(r, Size, 3));
			if (bRefused)
				EXPECT_EQ(GivenSize, 0u);
			else
				fCheckGivenBack("shrunk");
			fCheckMapped(r, "shrunk");
			m_VirtualMemory.m_fGivenBack = nullptr;
			EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory));
			f_Free(r);
			f_Free(pNeighbour);
		}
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
			c_Pattern.f_Fill(p, Held, 3);
			uint64_t NeighbourSize = 600000;
			void *pNeighbour = Case.m_bNeighbour ? Heap.f_Alloc(NeighbourSize) : nullptr;
			if (!Case.m_bNeighbour)
				VirtualMemory.f_FailAfter(Case.m_Refused, 1);
			size_t const Reservations = VirtualMemory.f_Reservations();
			uint64_t Size = 12 * c_MiB;
			void *q = Heap.f_Resize(p, Size);
			EXPECT_TRUE(c_Pattern.f_Holds(q, Held, 3)) << Case.m_pName;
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
			c_Pattern.f_Fill(p, Held, 3);
			VirtualMemory.f_FailAfter(Case.m_Refused, 1);
			uint64_t Size = 12 * c_MiB;
			void *q = Heap.f_Resize(p, Size);
			EXPECT_TRUE(c_Pattern.f_Holds(q, Held, 3)) << Case.m_pName;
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
	public:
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

	// Shrunk while the core keeps its free reservations, a block placed alone still gives back its region's end:
	// a block placed there would keep it from growing where it is, and it would grow by a copy.
	TEST_F(CHeapRetainTest, AShrunkVeryLargeBlockGivesBackItsEndAndGrowsAgainWithoutACopy)
	{
		f_Round(4 * c_MiB, 4, 1);
		ASSERT_GT(f_Large().m_RegionBytes, 0u); // kept
		uint64_t Size = 40 * c_MiB;
		void *p = m_Heap.f_Resize(f_Alloc(300 * c_MiB), Size);
		c_Pattern.f_Fill(p, Size, 3);
		CHeapChunk *pChunk = fg_ChunkOf(m_Heap, reinterpret_cast<uint64_t>(p));
		EXPECT_LT(pChunk->m_Size, 41 * c_MiB);
		void *pOther = f_Alloc(3 * c_MiB);
		EXPECT_NE(fg_ChunkOf(m_Heap, reinterpret_cast<uint64_t>(pOther)), pChunk);
		size_t const Moves = f_Calls(CFakeVirtualMemory::ECall_Move) + f_Calls(CFakeVirtualMemory::ECall_Resize);
		Size = 100 * c_MiB;
		void *q = m_Heap.f_Resize(p, Size);
		EXPECT_EQ(f_Calls(CFakeVirtualMemory::ECall_Move) + f_Calls(CFakeVirtualMemory::ECall_Resize), Moves + 1);
		EXPECT_TRUE(c_Pattern.f_Holds(q, 40 * c_MiB, 3));
		m_Heap.f_Free(q);
		m_Heap.f_Free(pOther);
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

	// The fake's pages hold memory once written: a freed block, when it leaves the kept blocks, pends the pages
	// it wrote, not its whole span.
	TEST_F(CHeapRetainTest, AFreedSpanPendsThePagesThatHoldMemory)
	{
		m_VirtualMemory.m_bReportResidency = true;
		void *pKeep = f_Alloc(600000); // the region stays in use
		void *p = f_Alloc(16 * c_MiB);
		size_t const Decommits = f_Calls(CFakeVirtualMemory::ECall_Decommit);
		m_Heap.f_Free(p);
		EXPECT_EQ(m_Heap.m_Arenas[0].f_CachedBytes(), CHeap_Default::CLargeCore::fs_BlockSize(16 * c_MiB));
		EXPECT_TRUE(m_Heap.m_Arenas[0].f_GiveBackCached());
		EXPECT_LE(m_Heap.m_Arenas[0].f_PendingBytes(), 2 * mc_HeapPageSize);
		EXPECT_EQ(f_Calls(CFakeVirtualMemory::ECall_Decommit), Decommits);

		// Written through: every page goes (over the budget, at once).
		p = f_Alloc(16 * c_MiB);
		std::memset(p, 1, 16 * c_MiB);
		m_Heap.f_Free(p);
		EXPECT_TRUE(m_Heap.m_Arenas[0].f_GiveBackCached());
		EXPECT_GT(f_Calls(CFakeVirtualMemory::ECall_Decommit), Decommits);
		EXPECT_LE(m_VirtualMemory.f_CommittedPages() * mc_HeapPageSize, 2 * c_MiB);
		m_Heap.f_Free(pKeep);
	}

	// A freed span written here and there (a word every 64 KiB) goes back in one call past a few stretches, not in
	// one call per resident page.
	TEST_F(CHeapRetainTest, AFreedSpanWrittenHereAndThereGoesBackInOneCall)
	{
		m_VirtualMemory.m_bReportResidency = true;
		void *pKeep = f_Alloc(600000);
		auto *p = static_cast<char *>(f_Alloc(16 * c_MiB));
		for (uint64_t i = 0; i < 16 * c_MiB; i += 65536)
			p[i] = 1;
		size_t const Decommits = f_Calls(CFakeVirtualMemory::ECall_Decommit);
		m_Heap.f_Free(p);
		(void)m_Heap.m_Arenas[0].f_GiveBackCached();
		m_Heap.f_DecommitPending();
		EXPECT_LE(f_Calls(CFakeVirtualMemory::ECall_Decommit) - Decommits, 1 + CHeap_Default::CLargeCore::mc_ResidencyStretches);
		EXPECT_LE(m_VirtualMemory.f_CommittedPages() * mc_HeapPageSize, 2 * c_MiB);
		m_Heap.f_Free(pKeep);
	}
}

namespace
{
	// A freed block of about 500 KiB or more stays whole in its arena, and a request of its core takes it back
	// when it is at least as large and not a quarter larger; the usable size is the kept block's.
	TEST_F(CHeapRetainTest, AKeptBlockServesARequestOfItsCoreThatFitsIt)
	{
		struct CCase
		{
			uint64_t m_Freed;
			uint64_t m_Asked;
			bool m_bKept; // the freed block stays kept
			bool m_bTaken; // the request takes it
			bool m_bGivenBack = false; // the request, of its bin and larger, sends it to its core
		};
		static CCase const c_Cases[] = {
			{400000, 400000, false, false}, // below the kept sizes
			{524236, 524236, true, true}, // the medium core's largest request
			{524236, 524237, true, false}, // the large core's first: another format
			{524237, 524236, true, false},
			{524237, 524237, true, true},
			{4 * c_MiB + 1, 4 * c_MiB, true, true}, // across the region size, a block 16 bytes larger
			{4 * c_MiB, 4 * c_MiB + 1, true, false, true}, // too small by 16 bytes
			{16 * c_MiB, 13 * c_MiB, true, true}, // within a quarter
			{16 * c_MiB, 12 * c_MiB, true, false}, // wastefully larger
			{64 * c_MiB, 64 * c_MiB, true, true},
			{CHeapArenaBase::mc_CacheArenaBytes - 16, CHeapArenaBase::mc_CacheArenaBytes - 16, true, true}, // the largest kept block
			{CHeapArenaBase::mc_CacheArenaBytes + c_MiB, CHeapArenaBase::mc_CacheArenaBytes + c_MiB, false, false}, // beyond an arena's bound
		};
		CHeap_Default::CArena &Arena = m_Heap.m_Arenas[0];
		uint64_t const OtherHeaps = CHeapArenaBase::fs_CachedTotal(); // the process heap's, left alone here
		void *pKeep = f_Alloc(600000); // a neighbour stays in use
		for (CCase const &Case : c_Cases)
		{
			SCOPED_TRACE(std::to_string(Case.m_Freed) + " then " + std::to_string(Case.m_Asked));
			void *p = f_Alloc(Case.m_Freed);
			c_Pattern.f_Fill(p, 4096, 1);
			uint64_t const Usable = m_Heap.f_GetBlockSize(p);
			m_Heap.f_Free(p);
			EXPECT_EQ(Arena.f_CachedBytes(), Case.m_bKept ? Usable + (Case.m_Freed > 524236 ? 16 : 4) : 0);
			uint64_t Size = Case.m_Asked;
			void *q = m_Heap.f_Alloc(Size);
			EXPECT_EQ(Case.m_bKept && Arena.f_CachedBytes() == 0, Case.m_bTaken || Case.m_bGivenBack);
			if (Case.m_bKept)
			{
				EXPECT_EQ(q == p, Case.m_bTaken || Case.m_bGivenBack); // given back, its core serves the request in its place
			}
			EXPECT_GE(Size, Case.m_Asked);
			EXPECT_EQ(Size, m_Heap.f_GetBlockSize(q));
			if (Case.m_bTaken)
			{
				EXPECT_EQ(Size, Usable);
			}
			// Every byte of the usable size can be written: its pages are committed.
			c_Pattern.f_Fill(q, Size, 2);
			EXPECT_TRUE(c_Pattern.f_Holds(q, Size, 2));
			EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory));
			m_Heap.f_Free(q);
			Arena.f_GiveBackCached();
			EXPECT_EQ(Arena.f_CachedBytes(), 0u);
			EXPECT_EQ(CHeapArenaBase::fs_CachedTotal(), OtherHeaps);
		}
		m_Heap.f_Free(pKeep);
	}

	// A block grown past the free room after it, not first in its region (as realloc's doubling meets it after
	// other blocks): a chunk's reservation grows where the space after it is free, and a block kept for reuse in
	// the way goes back to its core, so the block grows in place; with the space after the chunk taken, it moves.
	// Its content stays either way.
	TEST_F(CHeapRetainTest, ABlockGrowsInPlaceIntoItsChunksEndOrAKeptBlocksRoom)
	{
		struct CCase
		{
			char const *m_pName;
			uint64_t m_Request; // 0: 2 MiB past the chunk's end
			bool m_bKeptInTheWay = false;
			bool m_bSpaceAfterTaken = false;
		};
		static CCase const c_Cases[] = {
			{"past the chunk's end", 0},
			{"into a kept block", 2 * c_MiB + c_MiB / 2, true},
			{"past the chunk's end, the space after it taken", 0, false, true},
		};
		CHeap_Default::CArena &Arena = m_Heap.m_Arenas[0];
		for (CCase const &Case : c_Cases)
		{
			SCOPED_TRACE(Case.m_pName);
			m_VirtualMemory.f_PlaceNextAt(m_VirtualMemory.f_Arena() + 1024 * c_MiB);
			void *pFirst = f_Alloc(c_MiB);
			uint64_t Held = c_MiB;
			void *p = f_Alloc(Held);
			CHeapChunk *pChunk = fg_ChunkOf(m_Heap, reinterpret_cast<uint64_t>(p));
			ASSERT_EQ(pChunk, fg_ChunkOf(m_Heap, reinterpret_cast<uint64_t>(pFirst)));
			void *pKept = Case.m_bKeptInTheWay ? f_Alloc(c_MiB) : nullptr;
			if (pKept)
			{
				ASSERT_EQ(reinterpret_cast<uint64_t>(pKept), reinterpret_cast<uint64_t>(p) + m_Heap.f_GetBlockSize(p) + 16);
				m_Heap.f_Free(pKept);
				ASSERT_GT(Arena.f_CachedBytes(), 0u);
			}
			void *pAfter = nullptr;
			if (Case.m_bSpaceAfterTaken)
			{
				m_VirtualMemory.f_PlaceNextAt(pChunk->m_Base + pChunk->m_Size);
				pAfter = f_Alloc(40 * c_MiB);
				ASSERT_EQ(reinterpret_cast<uint64_t>(pAfter), pChunk->m_Base + pChunk->m_Size + 32);
			}
			c_Pattern.f_Fill(p, Held, 3);
			uint64_t const Request = Case.m_Request ? Case.m_Request : pChunk->m_Base + pChunk->m_Size + 2 * c_MiB - reinterpret_cast<uint64_t>(p);
			uint64_t Size = Request;
			void *q = m_Heap.f_Resize(p, Size);
			EXPECT_GE(Size, Request);
			EXPECT_EQ(q == p, !Case.m_bSpaceAfterTaken);
			EXPECT_TRUE(c_Pattern.f_Holds(q, Held, 3));
			if (pKept)
			{
				EXPECT_EQ(Arena.f_CachedBytes(), 0u);
			}
			c_Pattern.f_Fill(q, Size, 4);
			EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory));
			for (void *pFree : {pFirst, q, pAfter})
			{
				if (pFree)
					m_Heap.f_Free(pFree);
			}
			Arena.f_GiveBackCached();
			(void)m_Heap.f_ReleaseRetained();
		}
	}

	// A kept block taken for a smaller request gives back the pages past the request, which earlier users wrote
	// (their last pages): taken again and again for other sizes, it held every one of them resident. The pages
	// below the request keep their content; a refused commit sends the block to its core, which serves the request.
	TEST_F(CHeapRetainTest, AKeptBlockTakenForLessGivesBackThePagesPastTheRequest)
	{
		struct CCase
		{
			uint64_t m_Freed;
			uint64_t m_Asked;
			bool m_bCommitRefused = false;
		};
		static CCase const c_Cases[] = {
			{16 * c_MiB, 13 * c_MiB},
			{16 * c_MiB, 16 * c_MiB}, // the whole block: nothing past it
			{16 * c_MiB - 100, 16 * c_MiB - 4096}, // less by a page: only whole pages past the request
			{524236, 420000}, // the medium core's
			{16 * c_MiB, 13 * c_MiB, true},
		};
		auto fResident = [](uint64_t _Address) {
			unsigned char Page = 0;
			return mincore(reinterpret_cast<void *>(fg_RoundDown(_Address, mc_HeapPageSize)), mc_HeapPageSize, &Page) == 0 && (Page & 1);
		};
		CHeap_Default::CArena &Arena = m_Heap.m_Arenas[0];
		void *pKeep = f_Alloc(600000); // a neighbour stays in use
		for (CCase const &Case : c_Cases)
		{
			SCOPED_TRACE(std::to_string(Case.m_Freed) + " then " + std::to_string(Case.m_Asked) + (Case.m_bCommitRefused ? ", commit refused" : ""));
			auto *p = static_cast<uint8_t *>(f_Alloc(Case.m_Freed));
			uint64_t const Usable = m_Heap.f_GetBlockSize(p);
			uint64_t const LastPage = fg_RoundDown(reinterpret_cast<uint64_t>(p) + Usable, mc_HeapPageSize) - mc_HeapPageSize;
			std::memset(reinterpret_cast<void *>(LastPage), 0x77, mc_HeapPageSize);
			p[mc_HeapPageSize] = 0x66;
			m_Heap.f_Free(p);
			ASSERT_GT(Arena.f_CachedBytes(), 0u);
			if (Case.m_bCommitRefused)
				m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Commit, 1);
			uint64_t Size = Case.m_Asked;
			auto *q = static_cast<uint8_t *>(m_Heap.f_Alloc(Size));
			m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Commit, 0);
			ASSERT_NE(q, nullptr);
			EXPECT_GE(Size, Case.m_Asked);
			bool const bPast = LastPage >= fg_RoundUp(reinterpret_cast<uint64_t>(p) + Case.m_Asked, mc_HeapPageSize);
			if (q == p && !Case.m_bCommitRefused)
			{
				EXPECT_EQ(q[mc_HeapPageSize], 0x66); // below the request: kept
				EXPECT_EQ(fResident(LastPage), !bPast);
			}
			// Every byte of the usable size can be written.
			c_Pattern.f_Fill(q, Size, 2);
			EXPECT_TRUE(c_Pattern.f_Holds(q, Size, 2));
			EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory));
			m_Heap.f_Free(q);
			Arena.f_GiveBackCached();
		}
		m_Heap.f_Free(pKeep);
	}

	// Kept blocks of one size, then requests 16 bytes larger of the same bin: the smaller blocks go to their
	// core, which serves the larger ones from their room, and the larger blocks freed are kept in their place;
	// the next round takes them back. Before, the smaller ones stayed until a sweep, and the arena at its bounds
	// sent every larger block to its core.
	TEST_F(CHeapRetainTest, KeptBlocksTooSmallForTheirBinsRequestsGoBack)
	{
		CHeap_Default::CArena &Arena = m_Heap.m_Arenas[0];
		uint64_t const OtherHeaps = CHeapArenaBase::fs_CachedTotal();
		uint64_t const Smaller = CHeap_Default::CLargeCore::fs_BlockSize(4 * c_MiB);
		uint64_t const Larger = CHeap_Default::CLargeCore::fs_BlockSize(4 * c_MiB + 1);
		f_Round(4 * c_MiB, 16, 1);
		EXPECT_EQ(Arena.f_CachedBytes(), 16 * Smaller);
		uint64_t const Regions = f_Large().m_RegionBytes;
		std::vector<void *> Blocks;
		for (int i = 0; i < 16; ++i)
			Blocks.push_back(f_Alloc(4 * c_MiB + 1));
		EXPECT_EQ(Arena.f_CachedBytes(), 0u);
		EXPECT_LE(f_Large().m_RegionBytes, Regions + 8 * c_MiB); // served from the room the smaller ones left
		for (void *p : Blocks)
			m_Heap.f_Free(p);
		EXPECT_EQ(Arena.f_CachedBytes(), 16 * Larger);
		for (void *&p : Blocks)
			p = f_Alloc(4 * c_MiB + 1);
		EXPECT_EQ(Arena.f_CachedBytes(), 0u);
		for (void *p : Blocks)
			m_Heap.f_Free(p);
		Arena.f_GiveBackCached();
		EXPECT_EQ(CHeapArenaBase::fs_CachedTotal(), OtherHeaps);
	}

	// Kept blocks go back by every way memory goes back: the sweep a period after the last, an idle thread, an
	// arena its last thread left, a trim, and a refused reservation; what they held goes back with them.
	TEST_F(CHeapRetainTest, KeptBlocksGoBackOnASweepAnIdleAndARefusal)
	{
		CHeap_Default::CArena &Arena = m_Heap.m_Arenas[0];
		struct CCase
		{
			char const *m_pName;
			void (*m_fGiveBack)(CHeapRetainTest &_Test, CHeap_Default::CArena &_Arena);
		};
		static CCase const c_Cases[] = {
			{"sweep",
				[](CHeapRetainTest &_Test, CHeap_Default::CArena &) {
					_Test.m_Heap.m_NextSweep.store(0);
					for (int i = 0; i < 2 * int(CHeapArenaBase::mc_TicksPerClockRead); ++i) // slow paths read the clock
					{
						uint64_t Size = 100000;
						_Test.m_Heap.f_Free(_Test.m_Heap.f_Alloc(Size));
					}
				}},
			{"thread idle", [](CHeapRetainTest &, CHeap_Default::CArena &_Arena) { _Arena.f_ThreadIdle(); }},
			{"arena idle", [](CHeapRetainTest &, CHeap_Default::CArena &_Arena) { _Arena.f_Idle(); }},
			{"trim", [](CHeapRetainTest &_Test, CHeap_Default::CArena &) { _Test.m_Heap.f_DecommitPending(); }},
			{"refusal", [](CHeapRetainTest &_Test, CHeap_Default::CArena &) { EXPECT_TRUE(_Test.m_Heap.f_ReleaseRetained()); }},
		};
		for (CCase const &Case : c_Cases)
		{
			SCOPED_TRACE(Case.m_pName);
			m_VirtualMemory.m_bReportResidency = true;
			// Two neighbours of 24 MiB, written through: kept whole, their pages stay committed.
			void *Blocks[2] = {f_Alloc(24 * c_MiB), f_Alloc(24 * c_MiB)};
			for (void *p : Blocks)
				std::memset(p, 3, 24 * c_MiB);
			uint64_t const Committed = m_VirtualMemory.f_CommittedPages();
			for (void *p : Blocks)
				m_Heap.f_Free(p);
			EXPECT_EQ(Arena.f_CachedBytes(), 2 * CHeap_Default::CLargeCore::fs_BlockSize(24 * c_MiB));
			EXPECT_EQ(m_VirtualMemory.f_CommittedPages(), Committed);
			Case.m_fGiveBack(*this, Arena);
			EXPECT_EQ(Arena.f_CachedBytes(), 0u);
			EXPECT_LE(m_VirtualMemory.f_CommittedPages() * mc_HeapPageSize, Committed * mc_HeapPageSize - 40 * c_MiB);
			EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory));
		}
	}
}

// Resizing the medium core's blocks on the process's default heap: a block grown in place takes up to a
// quarter more than asked, and a resize that would leave at most a quarter of it unused keeps it whole without
// the arena's lock. Content, usable sizes and the validator are checked at each step, also while another
// thread frees the block's neighbours (whose merges rewrite the bits of its header that name them).

#include "tests/common/block_pattern.h"
#include "tests/common/heap_test_support.h"
#include "vyr/process_wide/system.h"

#include <thread>
#include <vector>

using namespace NVyr;
using namespace NVyr::NMem;
using namespace NVyr::NMem::NTest;

namespace
{
	using CMediumCore = CHeap_Default::CMediumCore;
	constexpr NVyrTest::CBlockPattern mc_Pattern = NVyrTest::CBlockPattern::fs_EveryByte();

	CHeap_Default &fg_Heap()
	{
		return CSystem::fs_Get().m_DefaultHeap;
	}

	// The block size a medium request takes, at most a quarter more and the headroom's rounding.
	uint64_t fg_MostUsable(uint64_t _Request)
	{
		uint64_t const Block = CMediumCore::fs_BlockSize(_Request);
		return Block + Block / 4 + 16 - CMediumCore::mc_HeaderSize;
	}

	TEST(HeapResize, MediumBlockGrownByStepsKeepsContentAndBoundedRoom)
	{
		CHeap_Default &Heap = fg_Heap();
		std::thread Thread([&] {
			uint64_t Size = 9000;
			void *p = Heap.f_Alloc(Size);
			mc_Pattern.f_Fill(p, 9000, 1);
			uint64_t Held = 9000;
			uint32_t nMoved = 0;
			for (uint64_t Request = 9000 + 256; Request <= 300000; Request += 256)
			{
				uint64_t Usable = Request;
				void *pNew = Heap.f_Resize(p, Usable);
				ASSERT_TRUE(mc_Pattern.f_Holds(pNew, Held, 1)) << Request;
				ASSERT_GE(Usable, Request);
				ASSERT_LE(Usable, fg_MostUsable(Request)) << Request;
				ASSERT_EQ(Heap.f_GetBlockSize(pNew), Usable);
				nMoved += pNew != p;
				p = pNew;
				mc_Pattern.f_Fill(p, Request, 1);
				Held = Request;
			}
			// A block with a free neighbour grows into it a quarter at a time, not step by step.
			EXPECT_LT(nMoved, 200u);

			// Shrinking by at most a quarter keeps the block; by more, the tail goes back.
			uint64_t const Whole = Heap.f_GetBlockSize(p);
			uint64_t Usable = Whole - Whole / 8;
			EXPECT_EQ(Heap.f_Resize(p, Usable), p);
			EXPECT_EQ(Usable, Whole);
			Usable = Whole / 2;
			EXPECT_EQ(Heap.f_Resize(p, Usable), p);
			EXPECT_LT(Usable, Whole - Whole / 4);
			EXPECT_TRUE(mc_Pattern.f_Holds(p, Usable, 1));
			Heap.f_Free(p);
		});
		Thread.join();
		EXPECT_TRUE(fg_HeapValid(Heap));
	}

	// The owner resizes its blocks within their room (no lock) while another thread frees the blocks between
	// them, under that arena's lock: the frees merge and rewrite the owner's headers' neighbour bits.
	TEST(HeapResize, ResizeWithinTheRoomWhileNeighboursAreFreed)
	{
		CHeap_Default &Heap = fg_Heap();
		constexpr uint32_t mc_Blocks = 64;
		constexpr uint64_t mc_Size = 12000;
		std::vector<void *> Blocks(2 * mc_Blocks);
		std::thread Owner([&] {
			for (void *&p : Blocks)
			{
				uint64_t Size = mc_Size;
				p = Heap.f_Alloc(Size);
				mc_Pattern.f_Fill(p, mc_Size, 2);
			}
			std::thread Other([&] {
				for (uint32_t i = 1; i < Blocks.size(); i += 2)
					Heap.f_Free(Blocks[i]);
			});
			for (uint32_t Round = 0; Round < 200; ++Round)
			{
				for (uint32_t i = 0; i < Blocks.size(); i += 2)
				{
					uint64_t Usable = mc_Size - Round % 8 * 200;
					void *pNew = Heap.f_Resize(Blocks[i], Usable);
					ASSERT_TRUE(mc_Pattern.f_Holds(pNew, mc_Size - Round % 8 * 200, 2));
					Blocks[i] = pNew;
				}
			}
			Other.join();
			for (uint32_t i = 0; i < Blocks.size(); i += 2)
				Heap.f_Free(Blocks[i]);
		});
		Owner.join();
		EXPECT_TRUE(fg_HeapValid(Heap));
	}
}

// Resizing the medium core's blocks on the process's default heap: a block grown in place takes up to a
// quarter more than asked, and a resize that would leave at most a quarter of it unused keeps it whole without
// the arena's lock. Content, usable sizes and the validator are checked at each step, also while another
// thread frees the block's neighbours (whose merges rewrite the bits of its header that name them).

#include "tests/common/block_pattern.h"
#include "tests/common/heap_test_support.h"
#include "vyr/process_wide/system.h"

#include <functional>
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

namespace
{
	// A medium block noted for a resize keeps exactly the requests f_TryResizeInPlace keeps it for: the least
	// one (a quarter or 16 bytes of spare), the most (its usable size, the medium core's limit), none beyond.
	TEST(HeapResizeNote, KeepsExactlyWhatTheBlockKeepsItsPlaceFor)
	{
		CHeap_Default &Heap = fg_Heap();
		std::thread Thread([&] {
			// Requests the medium core serves itself, the least it holds (shrunk from one) and its largest.
			for (uint64_t Shrink : {uint64_t(0), uint64_t(1), uint64_t(100), uint64_t(2000), uint64_t(2017), uint64_t(70000), uint64_t(524236)})
			{
				uint64_t Size = Shrink > 65548 ? Shrink : 70000;
				void *p = Heap.f_Alloc(Size);
				if (Shrink <= 65548)
				{
					Size = Shrink;
					p = Heap.f_Resize(p, Size);
				}
				ASSERT_EQ(Heap.f_GetBlockSize(p), Size) << Shrink;
				CHeapResizeNote Note;
				uint64_t Kept = Shrink;
				ASSERT_TRUE(Heap.f_TryResizeInPlace(p, Kept, Note)) << Shrink;
				uint64_t const Usable = Kept;
				std::vector<uint64_t> Requests;
				for (uint64_t Around : {uint64_t(0), Usable - Usable / 4 - 20, Usable, CMediumCore::mc_HeaderSize + 524236})
					for (uint64_t n = Around < 64 ? 0 : Around - 64; n <= Around + 64; ++n)
						Requests.push_back(n);
				uint32_t nKept = 0;
				for (uint64_t n : Requests)
				{
					uint64_t Asked = n;
					bool const bKeeps = Heap.f_TryResizeInPlace(p, Asked);
					ASSERT_EQ(Note.f_Keeps(p, n), bKeeps) << Shrink << " " << n;
					nKept += bKeeps;
				}
				EXPECT_GT(nKept, 0u) << Shrink;
				EXPECT_FALSE(Note.f_Keeps(static_cast<char *>(p) + 16, Shrink)); // another block
				Heap.f_Free(p);
			}
		});
		Thread.join();
		EXPECT_TRUE(fg_HeapValid(Heap));
		// A note never made keeps nothing, not even the null block's requests.
		CHeapResizeNote const Empty;
		for (uint64_t n : {uint64_t(0), uint64_t(1), uint64_t(70000), ~uint64_t(0)})
			EXPECT_FALSE(Empty.f_Keeps(nullptr, n)) << n;
	}

	// The note ends with every way its block can go or change size, on its own thread or another, so a block
	// made at its address afterwards is never answered from it. The other thread is the test's own, so that
	// no thread is started from the arena's threads.
	TEST(HeapResizeNote, EndsWhenTheBlockGoesOrChangesSize)
	{
		CHeap_Default &Heap = fg_Heap();
		struct CCase
		{
			char const *m_pName;
			uint64_t m_Size;
			bool m_bByOwner;
			// Frees or resizes the block; returns it or its successor, to be freed at the end.
			std::function<void *(void *)> m_fChange;
		};
		auto fFree = [&](void *p) -> void * {
			Heap.f_Free(p);
			return nullptr;
		};
		auto fResize = [&](uint64_t _Size) {
			return [&Heap, _Size](void *p) {
				uint64_t Size = _Size;
				return Heap.f_Resize(p, Size);
			};
		};
		CCase const Cases[] = {
			{"freed by its owner (a deferred free)", 65600, true, fFree},
			{"moved up to the large core", 100000, true, fResize(600000)},
			{"freed by another thread", 100000, false, fFree},
			{"kept by the arena once freed", 520000, false, fFree},
			{"freed, and the arenas gave back what they keep", 100000, false,
				[&](void *p) {
					Heap.f_Free(p);
					(void)Heap.f_ReleaseRetained();
					Heap.f_DecommitPending();
					return nullptr;
				}},
			{"shrunk by another thread", 100000, false, fResize(5000)},
		};
		for (CCase const &Case : Cases)
		{
			void *p = nullptr;
			void *pAfter = nullptr;
			uint64_t Kept = Case.m_Size;
			CHeapResizeNote Note;
			// Blocks of the old size where it was (a deferred free is done first); the note keeps none of them.
			auto fCheck = [&] {
				std::vector<void *> Made;
				while (pAfter != p && Made.size() < 4 && (Made.empty() || Made.back() != p))
				{
					uint64_t New = Case.m_Size;
					Made.push_back(Heap.f_Alloc(New));
				}
				EXPECT_FALSE(Note.f_Keeps(p, Case.m_Size)) << Case.m_pName;
				EXPECT_FALSE(Note.f_Keeps(p, Kept)) << Case.m_pName;
				for (void *pMade : Made)
					Heap.f_Free(pMade);
				if (pAfter)
					Heap.f_Free(pAfter);
			};
			std::thread([&] {
				uint64_t Size = Case.m_Size;
				p = Heap.f_Alloc(Size);
				mc_Pattern.f_Fill(p, Case.m_Size, 3);
				ASSERT_TRUE(Heap.f_TryResizeInPlace(p, Kept, Note)) << Case.m_pName;
				ASSERT_TRUE(Note.f_Keeps(p, Kept)) << Case.m_pName;
				if (Case.m_bByOwner)
				{
					pAfter = Case.m_fChange(p);
					fCheck();
				}
			}).join();
			if (!Case.m_bByOwner)
			{
				ASSERT_TRUE(Note.f_Keeps(p, Kept)) << Case.m_pName << ": ended by its owner's exit";
				pAfter = Case.m_fChange(p);
				std::thread(fCheck).join();
			}
		}
		EXPECT_TRUE(fg_HeapValid(Heap));
	}
}

// The C runtime's allocation services: aligned blocks cut from the large core, zero-filled and counted
// allocation, and resizes past the largest request.

#include "tests/common/heap_test_support.h"
#include "vyr/exception/exception.h"
#include "vyr/mem/crt_allocation.h"
#include "tests/common/block_pattern.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <vector>

using namespace NVyr::NMem;
using namespace NVyr::NMem::NTest;
using NVyr::NException::CExceptionMemory;

namespace
{
	class CCrtAllocation : public CHeapTest
	{
	};

	constexpr NVyrTest::CBlockPattern c_Pattern = NVyrTest::CBlockPattern::fs_EveryByte();

	TEST_F(CCrtAllocation, AlignedBlocksAreServedSizedResizedAndFreed)
	{
		struct CLive
		{
			void *m_pBlock;
			uint64_t m_Size;
			uint8_t m_Seed;
		};
		std::vector<CLive> Live;
		std::vector<void *> Shifts;
		uint8_t Seed = 1;
		for (uint64_t Alignment : {1u, 16u, 32u, 64u, 256u, 4096u, 65536u, 1u << 20})
		{
			for (uint64_t Size : {0u, 1u, 100u, 3000u, 600000u})
			{
				// A 48-byte block of the large core first shifts where the next block starts by 16 bytes
				// modulo 32, so that both positions of the aligned address are met.
				uint64_t ShiftSize = 32;
				Shifts.push_back(m_Heap.f_ThreadArena().m_Large.f_Alloc(ShiftSize));
				void *p = fg_HeapAllocAligned(m_Heap, Size, Alignment);
				ASSERT_EQ(reinterpret_cast<uint64_t>(p) % (Alignment < 16 ? 16 : Alignment), 0u) << Alignment << " " << Size;
				ASSERT_GE(m_Heap.f_GetBlockSize(p), Alignment > 16 ? std::max<uint64_t>(Size, 16) : Size); // a whole block of the large core
				c_Pattern.f_Fill(p, Size, Seed);
				Live.push_back({p, Size, Seed++});
				ASSERT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory)) << Alignment << " " << Size;
			}
		}
		for (void *p : Shifts)
			f_Free(p);
		// Every second block is resized, the rest freed; the neighbours' content must survive both.
		for (size_t i = 0; i < Live.size(); i += 2)
		{
			uint64_t Size = Live[i].m_Size + 5000;
			Live[i].m_pBlock = m_Heap.f_Resize(Live[i].m_pBlock, Size);
			EXPECT_TRUE(c_Pattern.f_Holds(Live[i].m_pBlock, Live[i].m_Size, Live[i].m_Seed));
			f_Free(Live[i + 1].m_pBlock);
		}
		for (size_t i = 0; i < Live.size(); i += 2)
		{
			EXPECT_TRUE(c_Pattern.f_Holds(Live[i].m_pBlock, Live[i].m_Size, Live[i].m_Seed));
			f_Free(Live[i].m_pBlock);
		}
	}

	TEST_F(CCrtAllocation, AlignmentsBeyondTheHeapRaise)
	{
		for (uint64_t Alignment : {uint64_t(1) << 63, uint64_t(1) << 62})
			EXPECT_THROW((void)fg_HeapAllocAligned(m_Heap, 16, Alignment), CExceptionMemory);
		EXPECT_THROW((void)fg_HeapAllocAligned(m_Heap, mc_HeapMaxRequest - 40, 32), CExceptionMemory);
	}

	// Mended: a chunk's resize and reallocation went straight to the core, whose block size wraps for requests
	// near 2^64, and handed back a 32-byte block.
	TEST_F(CCrtAllocation, ResizePastTheLargestRequestRaisesAndKeepsTheBlock)
	{
		for (uint64_t Request : {uint64_t(100), uint64_t(3000), uint64_t(600000)})
		{
			uint64_t Size = Request;
			void *p = f_Alloc(Size);
			c_Pattern.f_Fill(p, Request, 3);
			for (uint64_t Huge : {~uint64_t(0), mc_HeapMaxRequest + 1})
			{
				CHeapChunk *pChunk = fg_ChunkOf(m_Heap, reinterpret_cast<uint64_t>(p));
				uint64_t NewSize = Huge;
				// The chunk is called with the arena's lock held: it fails with null, the heap raises.
				EXPECT_EQ(pChunk->f_Resize(p, NewSize), nullptr) << Request;
				NewSize = Huge;
				EXPECT_EQ(pChunk->f_Realloc(p, NewSize), nullptr) << Request;
				NewSize = Huge;
				EXPECT_THROW((void)m_Heap.f_Resize(p, NewSize), CExceptionMemory) << Request;
				NewSize = Huge;
				EXPECT_THROW((void)m_Heap.f_Realloc(p, NewSize), CExceptionMemory) << Request;
			}
			EXPECT_TRUE(c_Pattern.f_Holds(p, Request, 3));
			f_Free(p);
		}
	}

	// Every byte of a calloc block reads zero, whether its pages were fresh, given back, or written before and
	// kept (a heap with a decommit budget keeps freed pages and blocks); of a block of many pages, those that
	// held no memory still hold none (asking the fake's mapping), and a layer that will not zero pages gets
	// them written.
	TEST_F(CCrtAllocation, CallocWritesOnlyThePagesThatHoldMemory)
	{
		m_VirtualMemory.m_bReportResidency = true;
		// Huge pages off, so that a page written shows alone.
		ASSERT_EQ(madvise(reinterpret_cast<void *>(m_VirtualMemory.f_Arena()), CFakeVirtualMemory::mc_ArenaSize, MADV_NOHUGEPAGE), 0);
		auto fZero = [](uint8_t const *_p, uint64_t _Size) {
			for (uint64_t i = 0; i < _Size; ++i)
			{
				if (_p[i])
					return ::testing::AssertionFailure() << "byte " << i << " of " << _Size;
			}
			return ::testing::AssertionSuccess();
		};
		auto fResidentPages = [](uint8_t const *_p, uint64_t _Size) {
			uint64_t const From = fg_RoundUp(reinterpret_cast<uint64_t>(_p), mc_HeapPageSize);
			uint64_t const To = fg_RoundDown(reinterpret_cast<uint64_t>(_p) + _Size, mc_HeapPageSize);
			std::vector<uint8_t> Pages((To - From) / mc_HeapPageSize);
			EXPECT_EQ(mincore(reinterpret_cast<void *>(From), To - From, Pages.data()), 0);
			return uint64_t(std::count_if(Pages.begin(), Pages.end(), [](uint8_t _Page) { return _Page & 1; }));
		};
		// Below the pages that are asked about, the medium core's largest blocks, the large core's region and a
		// block placed alone in a reservation of its own.
		uint64_t const Sizes[] = {3000, uint64_t(255) << 10, 500000, 4 * mc_MiB - 48, 4 * mc_MiB + 1, 40 * mc_MiB};
		CHeap_Default Kept(m_VirtualMemory, 1, 4 * mc_MiB);
		for (CHeap_Default *pHeap : {&m_Heap, &Kept})
		{
			bool const bKept = pHeap == &Kept;
			std::vector<uint8_t *> Blocks;
			for (uint64_t Size : Sizes)
			{
				size_t const Zeroed = m_VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Zero);
				Blocks.push_back(static_cast<uint8_t *>(fg_HeapCalloc(*pHeap, 1, Size)));
				if (Size >= (64 + 2) * mc_HeapPageSize)
				{
					EXPECT_EQ(fResidentPages(Blocks.back(), Size), 0u) << Size << " " << bKept;
					EXPECT_GT(m_VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Zero), Zeroed) << Size << " " << bKept;
				}
				// Read in one heap only: a page read maps the system's page of zeros, which counts as resident, and the
				// next round is to meet pages written here and there as well.
				if (!bKept)
				{
					EXPECT_TRUE(fZero(Blocks.back(), Size)) << Size;
				}
			}
			// A byte written every third page, or every byte, and freed; then taken by the same size and by a smaller one.
			for (size_t i = 0; i < Blocks.size(); ++i)
			{
				uint8_t *p = Blocks[i];
				for (uint64_t Again : {Sizes[i], Sizes[i] / 2 + 1})
				{
					uint64_t const Usable = pHeap->f_GetBlockSize(p);
					if (Again != Sizes[i])
						std::memset(p, 0xA5, Usable);
					else
					{
						for (uint64_t Byte = 0; Byte < Usable; Byte += 3 * mc_HeapPageSize)
							p[Byte] = 0xA5;
					}
					pHeap->f_Free(p);
					p = static_cast<uint8_t *>(fg_HeapCalloc(*pHeap, Again, 1));
					EXPECT_TRUE(fZero(p, Again)) << Sizes[i] << " then " << Again << " " << bKept;
				}
				pHeap->f_Free(p);
			}
			EXPECT_TRUE(fg_HeapValid(*pHeap, &m_VirtualMemory)) << bKept;
		}
		// The layer refuses: the pages are written.
		auto *pDirty = static_cast<uint8_t *>(fg_HeapCalloc(Kept, 1, 4 * mc_MiB));
		std::memset(pDirty, 0x5A, 4 * mc_MiB);
		Kept.f_Free(pDirty);
		m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Zero, 1, 1000);
		auto *p = static_cast<uint8_t *>(fg_HeapCalloc(Kept, 4, mc_MiB));
		EXPECT_TRUE(fZero(p, 4 * mc_MiB));
		Kept.f_Free(p);
		m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Zero, 0);
		EXPECT_THROW((void)fg_HeapCalloc(m_Heap, uint64_t(1) << 33, uint64_t(1) << 31), CExceptionMemory);
	}

	TEST(CCrtFunctions, CallocClearsAndOverflowRaises)
	{
		// A dirty block of the size first, so that calloc has something to clear.
		void *pDirty = fg_CrtRealloc(nullptr, 3000);
		std::memset(pDirty, 0xEE, 3000);
		NVyr::NMem::CAllocator_Heap::fs_Free(pDirty);
		auto *p = static_cast<uint8_t *>(fg_CrtCalloc(300, 10));
		for (int i = 0; i < 3000; ++i)
			ASSERT_EQ(p[i], 0) << i;
		EXPECT_GE(fg_CrtBlockSize(p), 3000u);
		EXPECT_EQ(fg_CrtBlockSize(nullptr), 0u);

		try
		{
			(void)fg_CrtCalloc(uint64_t(1) << 33, uint64_t(1) << 31);
			ADD_FAILURE() << "no exception";
		}
		catch (CExceptionMemory const &Exception)
		{
			EXPECT_STREQ(Exception.f_GetMessageText(), "Memory of size requested is bigger than heap supports");
		}
		EXPECT_THROW((void)fg_CrtRecalloc(p, ~uint64_t(0) / 2, 3), CExceptionMemory);
		EXPECT_EQ(p[2999], 0); // the block stays as it was

		// Growing by element count keeps the content and leaves the grown part as it comes.
		std::memset(p, 0x11, 3000);
		auto *q = static_cast<uint8_t *>(fg_CrtRecalloc(p, 1000, 8));
		for (int i = 0; i < 3000; ++i)
			ASSERT_EQ(q[i], 0x11) << i;
		EXPECT_GE(fg_CrtBlockSize(q), 8000u);
		NVyr::NMem::CAllocator_Heap::fs_Free(q);
	}
}

// Lookaside lists, the free index (exact-fit size lists, best-fit tree), splitting and boundary-tag merging.

#include "tests/common/heap_test_support.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <vector>

using namespace NVyr::NMem;
using namespace NVyr::NMem::NTest;

namespace
{
	using CSmallFormat = TCBlockFormat<uint16_t>;

	class CHeapCoreTest : public CHeapTest
	{
	protected:
		void *f_AllocN(uint64_t _Size)
		{
			return f_Alloc(_Size);
		}
		static uint64_t fs_Header(void *_pBlock) { return reinterpret_cast<uint64_t>(_pBlock) - 2; }
		// The small core's record of a key, or null.
		CHeapFreeRecord *f_Record(uint64_t _Key)
		{
			auto &Small = m_Heap.f_ThreadArena().m_Small;
			if (_Key <= Small.mc_ClassMaxKey)
				return Small.m_SizeLists[_Key / 16 - 1];
			CHeapTreeNode *pNode = m_Heap.f_ThreadArena().m_Small.m_SizeTree.f_FindBySize(_Key);
			return pNode ? NHeapDetail::fg_RecordOfNode(pNode) : nullptr;
		}
		void f_FlushSmall()
		{
			m_Heap.f_ThreadArena().m_Small.f_FlushLookaside();
			EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory));
		}
	};

	TEST_F(CHeapCoreTest, LookasideGivesTheSameBlockBackWithItsHeader)
	{
		void *pGuard = f_AllocN(100);
		void *p = f_AllocN(40); // block 48
		uint16_t Header = CSmallFormat::fs_Word(fs_Header(p));
		f_Free(p);
		EXPECT_EQ(m_Heap.f_ThreadArena().m_Small.m_Lookaside[1], fs_Header(p));
		EXPECT_EQ(m_Heap.f_ThreadArena().m_Small.m_LookasideFlag, 1u);
		EXPECT_FALSE(CSmallFormat::fs_IsFree(fs_Header(p)));
		uint64_t Size = 46;
		EXPECT_EQ(m_Heap.f_Alloc(Size), p);
		EXPECT_EQ(Size, 46u);
		EXPECT_EQ(CSmallFormat::fs_Word(fs_Header(p)), Header);
		f_Free(p);
		f_Free(pGuard);
	}

	TEST_F(CHeapCoreTest, LookasideIsFlushedOnlyByLargerSlowRequests)
	{
		void *p32 = f_AllocN(30), *pA = f_AllocN(100), *p80 = f_AllocN(78), *pB = f_AllocN(100);
		f_Free(p32);
		f_Free(p80);
		void *pSmall = f_AllocN(200); // slow path but not above 256: lists stay
		EXPECT_EQ(m_Heap.f_ThreadArena().m_Small.m_Lookaside[0], fs_Header(p32));
		EXPECT_EQ(m_Heap.f_ThreadArena().m_Small.m_Lookaside[3], fs_Header(p80));
		void *pBig = f_AllocN(300); // above 256: flushed into the index
		EXPECT_EQ(m_Heap.f_ThreadArena().m_Small.m_Lookaside[0], 0u);
		EXPECT_EQ(m_Heap.f_ThreadArena().m_Small.m_Lookaside[3], 0u);
		EXPECT_EQ(m_Heap.f_ThreadArena().m_Small.m_LookasideFlag, 0u);
		EXPECT_TRUE(CSmallFormat::fs_IsFree(fs_Header(p32)));
		EXPECT_TRUE(CSmallFormat::fs_IsFree(fs_Header(p80)));
		for (void *p : {pA, pB, pSmall, pBig})
			f_Free(p);
	}

	TEST_F(CHeapCoreTest, SizeListsServeExactSizesOnly)
	{
		void *p48 = f_AllocN(46), *pGuard1 = f_AllocN(100), *p1024 = f_AllocN(1022), *pGuard2 = f_AllocN(100);
		f_Free(p48);
		f_FlushSmall(); // the 48-byte block goes to the index
		f_Free(p1024);
		ASSERT_NE(f_Record(48), nullptr);
		ASSERT_NE(f_Record(1024), nullptr);
		// A 32-byte block: no exact record, so the best fit from the tree (1024), split.
		void *p32 = f_AllocN(30);
		EXPECT_EQ(p32, p1024);
		EXPECT_EQ(f_Record(1024), nullptr);
		EXPECT_NE(f_Record(992), nullptr);
		EXPECT_NE(f_Record(48), nullptr);
		for (void *p : {p32, pGuard1, pGuard2})
			f_Free(p);
	}

	// Which free block a request takes, on both sides of the exact-fit limit (512), the slot bitmap's word
	// boundary (classes 63 and 64: 1024 and 1040 bytes) and the last slot (8192 in the medium core).
	TEST_F(CHeapCoreTest, FitChoiceOnATableOfSizes)
	{
		struct CCase
		{
			std::vector<uint64_t> m_Free; // block sizes, each behind a guard
			uint64_t m_Want; // block size asked for
			int m_Expected; // index into m_Free; -1: none of them (the region's rest)
		};
		CCase const Cases[] = {
			{{48, 96, 1024}, 48, 0}, // exact fit up to 512
			{{96, 544, 1024}, 64, 1}, // no exact fit: best fit above 512 only, never 96
			{{96, 400}, 64, -1}, // nothing above 512 free
			{{544, 1008, 1040}, 1008, 1}, // best fit above 512 is the exact one
			{{544, 2000, 1040}, 1008, 2}, // across the bitmap's first word, never below the request
			{{544, 2000}, 1008, 1},
			{{1040, 1024}, 1024, 1}, // last class of the first word
			{{1040, 1024}, 528, 1}, // lowest key above 512, not the first freed
			{{2000}, 1760, 0}, // the small core's largest request block
			{{3008, 2016, 6000}, 3008, 0}, // medium core: exact
			{{3008, 2016, 6000}, 3024, 2}, // medium core: best fit
			{{4096, 8208, 8192}, 4112, 2}, // the last slot before the tree
			{{8224, 8208}, 8000, 1}, // the tree's lowest key above the slots
			{{8224, 8208, 2016}, 8224, 0}, // exact in the tree
		};
		auto Request = [](uint64_t _Block) { return _Block <= 2000 ? _Block - 2 : _Block - 4; };
		for (auto const &Case : Cases)
		{
			std::vector<void *> Free, Guards;
			for (uint64_t Block : Case.m_Free)
			{
				Free.push_back(f_AllocN(Request(Block)));
				Guards.push_back(f_AllocN(Block <= 2000 ? 100 : 1999));
			}
			for (void *p : Free)
				f_Free(p);
			f_FlushSmall();
			void *p = f_AllocN(Request(Case.m_Want));
			if (Case.m_Expected >= 0)
				EXPECT_EQ(p, Free[size_t(Case.m_Expected)]) << "want " << Case.m_Want;
			else
				EXPECT_EQ(std::find(Free.begin(), Free.end(), p), Free.end()) << "want " << Case.m_Want;
			f_Free(p);
			for (void *q : Guards)
				f_Free(q);
			f_FlushSmall();
		}
	}

	TEST_F(CHeapCoreTest, RemainderOf16BytesIsHandedOutWithTheBlock)
	{
		void *p528 = f_AllocN(526), *pGuard = f_AllocN(100);
		f_Free(p528);
		uint64_t Size = 510; // block 512: no record of 512, best fit 528, remainder 16
		void *p = m_Heap.f_Alloc(Size);
		EXPECT_EQ(p, p528);
		EXPECT_EQ(Size, 526u);
		EXPECT_EQ(f_Record(528), nullptr);
		f_Free(p);
		f_Free(pGuard);
	}

	TEST_F(CHeapCoreTest, BigFreeBlocksShareOneRecordInTheSmallCore)
	{
		void *p = f_AllocN(1998); // from the region's one big free block
		CHeapFreeRecord *pBig = f_Record(2048);
		ASSERT_NE(pBig, nullptr);
		uint64_t Rest = (pBig->m_ListHead & ~uint64_t(1)) - CSmallFormat::mc_LinkOffset;
		EXPECT_EQ(Rest, fs_Header(p) + 2000);
		EXPECT_TRUE(CSmallFormat::fs_IsBig(Rest));
		EXPECT_EQ(CSmallFormat::fs_PrevHeader(CSmallFormat::fs_PrevHeader(Rest) + 2000), fs_Header(p));
		void *q = f_AllocN(1998);
		EXPECT_EQ(f_Record(2048), pBig); // the remainder stays in the shared record
		f_Free(p);
		f_Free(q);
	}

	// Free three neighbours A, B, C (between guards) in every order: one free block of 3 × 208 remains.
	TEST_F(CHeapCoreTest, MergesWithLeftRightAndBothNeighbours)
	{
		int const Orders[][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
		for (auto const &Order : Orders)
		{
			void *pGuard1 = f_AllocN(100);
			void *Blocks[3] = {f_AllocN(200), f_AllocN(200), f_AllocN(200)};
			void *pGuard2 = f_AllocN(100);
			for (int i : Order)
				f_Free(Blocks[i]);
			uint64_t h = fs_Header(Blocks[0]);
			EXPECT_TRUE(CSmallFormat::fs_IsFree(h));
			EXPECT_EQ(CSmallFormat::fs_Size(h), 3u * 208) << Order[0] << Order[1] << Order[2];
			EXPECT_EQ(f_Record(208), nullptr);
			EXPECT_EQ(f_Record(416), nullptr);
			ASSERT_NE(f_Record(624), nullptr);
			// Reuse it whole so the next round starts alike.
			uint64_t Size = 622;
			EXPECT_EQ(m_Heap.f_Alloc(Size), Blocks[0]);
			f_Free(Blocks[0]);
			f_Free(pGuard1);
			f_Free(pGuard2);
		}
	}

	// Freeing next to a large free block gives back the pages the freed block covered, not the whole
	// merged block again: the neighbour's interior was decommitted when it was freed.
	TEST_F(CHeapCoreTest, FreeDecommitsOnlyAroundTheFreedBlock)
	{
		for (uint64_t Request : {200u, 9000u, 300000u})
		{
			void *pGuard = f_AllocN(100);
			void *p = f_AllocN(Request);
			void *pBehind = f_AllocN(100);
			f_Free(pBehind); // merges into the rest of the region
			size_t nCallsBefore = m_VirtualMemory.m_Calls.size();
			f_Free(p);
			uint64_t Largest = 0;
			for (size_t i = nCallsBefore; i < m_VirtualMemory.m_Calls.size(); ++i)
			{
				auto const &Call = m_VirtualMemory.m_Calls[i];
				if (Call.m_Call == CFakeVirtualMemory::ECall_Decommit)
					Largest = std::max(Largest, Call.m_Size);
			}
			EXPECT_LE(Largest, fg_RoundUp(Request, mc_HeapPageSize) + 2 * mc_HeapPageSize) << Request;
			// Nothing of the freed block's interior stays committed.
			uint64_t From = fg_RoundUp(reinterpret_cast<uint64_t>(p) + 64, mc_HeapPageSize);
			for (uint64_t Page = From; Page + mc_HeapPageSize <= reinterpret_cast<uint64_t>(p) + Request; Page += mc_HeapPageSize)
				EXPECT_FALSE(m_VirtualMemory.f_IsCommitted(Page)) << Request;
			f_Free(pGuard);
		}
	}

	TEST_F(CHeapCoreTest, FreeBetweenTwoFreeBlocksDropsTheSmallerRecord)
	{
		void *pGuard1 = f_AllocN(100);
		void *pA = f_AllocN(600), *pB = f_AllocN(100), *pC = f_AllocN(700);
		void *pGuard2 = f_AllocN(100);
		f_Free(pA);
		f_Free(pC);
		CHeapFreeRecord *pRecordA = f_Record(608), *pRecordC = f_Record(704);
		ASSERT_NE(pRecordA, nullptr);
		ASSERT_NE(pRecordC, nullptr);
		f_Free(pB);
		EXPECT_EQ(f_Record(608), nullptr);
		EXPECT_EQ(f_Record(704), nullptr);
		EXPECT_EQ(f_Record(608 + 112 + 704), pRecordC); // the larger key's record is reused
		f_Free(pGuard1);
		f_Free(pGuard2);
	}

	TEST_F(CHeapCoreTest, MediumAndLargeCoresMergeAndReuse)
	{
		for (uint64_t Request : {3000u, 600000u})
		{
			void *pGuard1 = f_AllocN(Request);
			void *pA = f_AllocN(Request), *pB = f_AllocN(Request);
			void *pGuard2 = f_AllocN(Request);
			f_Free(pA);
			f_Free(pB);
			uint64_t Size = 2 * Request;
			EXPECT_EQ(f_Alloc(Size), pA) << Request;
			f_Free(pA);
			f_Free(pGuard1);
			f_Free(pGuard2);
		}
	}

	TEST_F(CHeapCoreTest, ResizeAndReallocMoveUpCoresOnly)
	{
		void *p = f_AllocN(100);
		std::memset(p, 0x5A, 110);
		uint64_t Size = 3000;
		void *q = m_Heap.f_Resize(p, Size);
		EXPECT_EQ(f_CoreOf(q), 1);
		EXPECT_EQ(Size, 3004u);
		for (int i = 0; i < 110; ++i)
			ASSERT_EQ(static_cast<uint8_t *>(q)[i], 0x5A);
		Size = 10;
		void *r = m_Heap.f_Resize(q, Size);
		EXPECT_EQ(f_CoreOf(r), 1); // never down a core
		EXPECT_EQ(Size, 28u);
		Size = 10;
		r = m_Heap.f_Realloc(r, Size);
		EXPECT_EQ(f_CoreOf(r), 1);
		uint64_t Same = Size;
		void *s = m_Heap.f_Resize(r, Same);
		EXPECT_EQ(s, r); // resized in place
		f_Free(s);
		uint64_t FromNull = 5;
		void *t = m_Heap.f_Resize(nullptr, FromNull);
		EXPECT_EQ(f_CoreOf(t), 0);
		EXPECT_EQ(m_Heap.f_GetBlockSize(nullptr), 0u);
		m_Heap.f_Free(nullptr);
		f_Free(t);
	}

	TEST_F(CHeapCoreTest, NonTrackedResizeCopiesUsableBytesAndPushesOldOnLookaside)
	{
		uint64_t Size = 24;
		void *p = m_NonTracked.f_Alloc(Size);
		ASSERT_EQ(Size, 32u);
		for (int i = 0; i < 32; ++i)
			static_cast<uint8_t *>(p)[i] = uint8_t(i);
		Size = 100;
		void *q = m_NonTracked.f_Resize(p, Size);
		EXPECT_EQ(Size, 112u);
		for (int i = 0; i < 32; ++i)
			ASSERT_EQ(static_cast<uint8_t *>(q)[i], i);
		EXPECT_EQ(m_NonTracked.m_Core.m_Lookaside[1], reinterpret_cast<uint64_t>(p) - 16);
		m_NonTracked.f_Free(q);
	}

	// A core's free-size records come one at a time from the untouched rest of their 64 KiB page: a core that
	// files a few sizes keeps one page of records resident (every arena has three cores).
	TEST_F(CHeapCoreTest, AFewFreeSizesKeepOnePageOfRecordsResident)
	{
		std::vector<void *> Blocks, Fences;
		for (uint64_t i = 0; i < 40; ++i)
		{
			uint64_t Size = 2000 + 32 * i; // medium core, one key each
			Blocks.push_back(m_Heap.f_Alloc(Size));
			uint64_t FenceSize = 2000;
			Fences.push_back(m_Heap.f_Alloc(FenceSize));
		}
		for (void *p : Blocks)
			m_Heap.f_Free(p);
		auto &Medium = f_Arena().m_Medium;
		ASSERT_NE(Medium.m_RecordPool.m_pPages, nullptr);
		EXPECT_EQ(*static_cast<void **>(Medium.m_RecordPool.m_pPages), nullptr); // one page
		unsigned char Pages[CHeapRecordPool::mc_PageSize / 4096];
		ASSERT_EQ(mincore(Medium.m_RecordPool.m_pPages, CHeapRecordPool::mc_PageSize, Pages), 0);
		EXPECT_EQ(std::count_if(std::begin(Pages), std::end(Pages), [](unsigned char _State) { return _State & 1; }), 1);
		for (void *p : Fences)
			m_Heap.f_Free(p);
		EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory));
	}

	// Frees of many distinct sizes use up a page of free-size records; the next page cannot be reserved.
	// The free must not raise (its callers are noexcept): the one block that cannot be filed stays in use.
	TEST_F(CHeapCoreTest, FreeNeverRaisesWhenNoRecordCanBeHad)
	{
		constexpr uint64_t c_Blocks = 2 * (CHeapRecordPool::mc_PageSize / sizeof(CHeapFreeRecord));
		std::vector<void *> Blocks, Fences;
		uint64_t FenceBytes = 0;
		for (uint64_t i = 0; i < c_Blocks; ++i)
		{
			uint64_t Size = 2000 + 32 * i; // medium core, one key each
			Blocks.push_back(m_Heap.f_Alloc(Size));
			uint64_t FenceSize = 2000;
			Fences.push_back(m_Heap.f_Alloc(FenceSize));
			FenceBytes += FenceSize + 4;
		}
		m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Reserve, 1);
		for (void *p : Blocks)
			EXPECT_NO_THROW(m_Heap.f_Free(p));
		EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory));
		TCHeapValidator<CHeap_Default::CMediumCore> Validator(f_Arena().m_Medium);
		ASSERT_TRUE(Validator.f_Validate().f_IsValid());
		uint64_t Kept = Validator.m_UsedBytes - FenceBytes;
		EXPECT_TRUE(Kept >= 2016 && Kept < 2016 + 32 * c_Blocks && Kept % 32 == 2016 % 32) << Kept;
		for (void *p : Fences)
			m_Heap.f_Free(p);
	}

	// A reallocation whose new block cannot be had raises and leaves the old block in use, content intact:
	// within a core (large: neither a larger reservation to move to nor a new region), and moving up from the
	// small and the medium core.
	TEST_F(CHeapCoreTest, FailedReallocKeepsTheOldBlock)
	{
		for (uint64_t Size : {100, 3000, 600000})
		{
			uint64_t Usable = Size;
			auto *p = static_cast<uint8_t *>(f_Alloc(Usable));
			std::memset(p, 0x6B, Usable);
			m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Reserve, 1, 1);
			uint64_t Request = 9 * mc_MiB; // a new region
			EXPECT_THROW((void)m_Heap.f_Realloc(p, Request), NVyr::NException::CExceptionMemory) << Size;
			m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Reserve, 0);
			EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory)) << Size;
			EXPECT_EQ(m_Heap.f_GetBlockSize(p), Usable) << Size;
			EXPECT_EQ(std::count(p, p + Usable, uint8_t(0x6B)), int64_t(Usable)) << Size;
			f_Free(p);
		}
	}
}

// Which core, block size and usable size a request gets, for the default and the stand-alone heaps.

#include "tests/common/heap_test_support.h"
#include "vyr/process_wide/system.h"

#include <cstring>
#include <thread>

using namespace NVyr::NMem;
using namespace NVyr::NMem::NTest;

namespace
{
	class CHeapSizeTable : public CHeapTest
	{
	};

	struct CDefaultRow
	{
		uint64_t m_Request;
		int m_Core;
		uint64_t m_Block;
		uint64_t m_Usable;
	};

	TEST_F(CHeapSizeTable, DefaultHeapChoosesCoreAndSize)
	{
		CDefaultRow const Rows[] = {
			{0, 0, 32, 30},
			{1, 0, 32, 30},
			{30, 0, 32, 30},
			{31, 0, 48, 46},
			{100, 0, 112, 110},
			{1998, 0, 2000, 1998},
			{1999, 1, 2016, 2012},
			{3000, 1, 3008, 3004},
			{524236, 1, 524240, 524236},
			{524237, 2, 524256, 524240},
			{5000000, 2, 5000016, 5000000},
		};
		for (auto const &Row : Rows)
		{
			uint64_t Size = Row.m_Request;
			void *p = f_Alloc(Size);
			EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << Row.m_Request;
			EXPECT_EQ(f_CoreOf(p), Row.m_Core) << Row.m_Request;
			EXPECT_EQ(Size, Row.m_Usable) << Row.m_Request;
			EXPECT_EQ(m_Heap.f_GetBlockSize(p), Row.m_Usable) << Row.m_Request;
			uint64_t Header = Row.m_Block - Row.m_Usable;
			void *pCore = nullptr;
			EXPECT_EQ(fg_ChunkOf(m_Heap, uint64_t(p))->f_GetBlockSizeAndHeap(p, pCore) + Header, Row.m_Block);
			std::memset(p, 0xAB, Size); // the whole usable size is the caller's
			f_Free(p);
		}
	}

	TEST_F(CHeapSizeTable, RequestsAboveTheLimitRaiseAndLeaveTheLockFree)
	{
		for (uint64_t Request : {~uint64_t(0), mc_HeapMaxRequest + 1})
		{
			uint64_t Size = Request;
			try
			{
				(void)m_Heap.f_Alloc(Size);
				ADD_FAILURE() << "no exception";
			}
			catch (NVyr::NException::CExceptionMemory const &Exception)
			{
				EXPECT_STREQ(Exception.f_GetMessageText(), "Memory of size requested is bigger than heap supports");
			}
		}
		// Another thread can take the lock afterwards.
		std::thread([&] {
			uint64_t Size = 10;
			m_Heap.f_Free(m_Heap.f_Alloc(Size));
		}).join();
	}

	// Mended: the region size for a request near 2^64 wrapped to 0 and the core returned null.
	TEST_F(CHeapSizeTable, LargestAcceptedRequestRaisesWithoutReserving)
	{
		for (uint64_t Request : {mc_HeapMaxRequest, mc_HeapMaxRequest - 4 * mc_MiB, ~uint64_t(0) / 2})
		{
			uint64_t Size = Request;
			EXPECT_THROW((void)m_Heap.f_Alloc(Size), NVyr::NException::CExceptionMemory) << Request;
		}
		for (uint64_t Reservation : m_VirtualMemory.f_RegionReservations())
			EXPECT_NE(Reservation, 0u);
		EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory));
	}

	struct CStandAloneRow
	{
		uint64_t m_Request;
		uint64_t m_Usable;
		uint64_t m_Region; // size of the region reserved for it on an empty heap
	};

	TEST_F(CHeapSizeTable, NonTrackedHeapSizesAndRegions)
	{
		CStandAloneRow const Rows[] = {
			{0, 16, 65536},
			{24, 32, 65536},
			{100, 112, 65536},
			{65488, 65488, 65536}, // block 65504 = R - 32 fits a fresh region exactly
			{65489, 65504, 131072}, // block 65520
			{70000, 70000, 131072}, // 65536 × (floor(70047 / 65536) + 1)
			{200000, 200000, 262144}, // 65536 × 4
		};
		for (auto const &Row : Rows)
		{
			CFakeVirtualMemory VirtualMemory;
			CHeap_NonTracked Heap(VirtualMemory);
			uint64_t Size = Row.m_Request;
			void *p = Heap.f_Alloc(Size);
			EXPECT_EQ(Size, Row.m_Usable) << Row.m_Request;
			EXPECT_EQ(VirtualMemory.f_RegionReservations(), std::vector<uint64_t>{Row.m_Region}) << Row.m_Request;
			EXPECT_TRUE(fg_HeapValid(Heap, &VirtualMemory));
			Heap.f_Free(p);
			EXPECT_TRUE(fg_HeapValid(Heap, &VirtualMemory));
		}
	}

	TEST_F(CHeapSizeTable, DefaultHeapRegionsForLargeRequests)
	{
		uint64_t Size = 4 * mc_MiB; // block 4 MiB + 16 > R - 32
		void *p = f_Alloc(Size);
		EXPECT_EQ(m_VirtualMemory.f_RegionReservations(), std::vector<uint64_t>{8 * mc_MiB});
		f_Free(p);
	}

	// One byte value at every 64 KiB of a block and in its last byte: the pages a record kept inside the block
	// would sit on, without committing every page of the large ones.
	void fg_FillByte(void *_pBlock, uint64_t _Size, uint8_t _Value)
	{
		auto *p = static_cast<uint8_t *>(_pBlock);
		for (uint64_t i = 0; i < _Size; i += 65536)
			p[i] = _Value;
		if (_Size)
			p[_Size - 1] = _Value;
	}
	// _bLast: the block's last byte was filled too (not so in a block shrunk since).
	::testing::AssertionResult fg_HoldsByte(void const *_pBlock, uint64_t _Size, uint8_t _Value, bool _bLast = true)
	{
		auto const *p = static_cast<uint8_t const *>(_pBlock);
		for (uint64_t i = 0; i < _Size; i += 65536)
		{
			if (p[i] != _Value)
				return ::testing::AssertionFailure() << "byte " << i << " changed";
		}
		if (_bLast && _Size && p[_Size - 1] != _Value)
			return ::testing::AssertionFailure() << "last byte changed";
		return ::testing::AssertionSuccess();
	}

	// Mended: freeing a block of more pages than an arena's pending list holds wrote past the list into the
	// cores (from 128 MiB on; at 208 MiB the kept region's record). Every limit of the process heap, with its
	// decommit budget: two blocks allocated, filled, grown, shrunk and freed (the first freed becomes the
	// kept region, the second finds it), the validator after every step.
	TEST(CHeapBoundarySizes, EveryStepLeavesTheHeapValid)
	{
		constexpr uint64_t c_MiB = uint64_t(1) << 20;
		struct CRow
		{
			char const *m_pName;
			uint64_t m_Request;
		};
		CRow const Rows[] = {
			{"zero", 0},
			{"small core's largest", CHeap_Default::mc_SmallMax},
			{"medium core's smallest", CHeap_Default::mc_SmallMax + 1},
			{"medium core's largest", CHeap_Default::mc_MediumMax},
			{"large core's smallest", CHeap_Default::mc_MediumMax + 1},
			{"a fresh region exactly", 4 * c_MiB - 48},
			{"a region of its own", 4 * c_MiB - 47},
			{"the decommit budget", NVyr::CSystem::mc_DefaultHeapDecommitBudget},
			{"past the decommit budget", NVyr::CSystem::mc_DefaultHeapDecommitBudget + 4096},
			{"the pending list's reach", CHeapArenaBase::mc_MaxListed * mc_HeapGranularity},
			{"past the pending list's reach", CHeapArenaBase::mc_MaxListed * mc_HeapGranularity + mc_HeapGranularity},
			{"the kept region past the cores' records", 208 * c_MiB},
			{"256 MiB + 32", 256 * c_MiB + 32},
		};
		CFakeVirtualMemory VirtualMemory;
		CHeap_Default Heap(VirtualMemory, 1, NVyr::CSystem::mc_DefaultHeapDecommitBudget);
		auto fValid = [&](char const *_pRow, char const *_pStep) {
			auto Result = fg_HeapValid(Heap, &VirtualMemory);
			EXPECT_TRUE(Result) << _pRow << ", " << _pStep;
			return bool(Result);
		};
		for (CRow const &Row : Rows)
		{
			void *Blocks[2];
			uint64_t Sizes[2];
			for (int i = 0; i < 2; ++i)
			{
				Sizes[i] = Row.m_Request;
				Blocks[i] = Heap.f_Alloc(Sizes[i]);
				fg_FillByte(Blocks[i], Sizes[i], uint8_t(0x11 * (i + 1)));
				ASSERT_TRUE(fValid(Row.m_pName, "allocated"));
			}
			for (int i = 0; i < 2; ++i)
			{
				uint8_t const Value = uint8_t(0x11 * (i + 1));
				uint64_t const Old = Sizes[i];
				Sizes[i] = Old < (uint64_t(1) << 20) ? 2 * Old + 1 : Old + (uint64_t(1) << 20); // into the next core, or within the region
				Blocks[i] = Heap.f_Resize(Blocks[i], Sizes[i]);
				EXPECT_TRUE(fg_HoldsByte(Blocks[i], Old, Value)) << Row.m_pName << ", grown";
				fg_FillByte(Blocks[i], Sizes[i], Value);
				ASSERT_TRUE(fValid(Row.m_pName, "grown"));
				Sizes[i] = Row.m_Request / 2;
				Blocks[i] = Heap.f_Resize(Blocks[i], Sizes[i]);
				EXPECT_TRUE(fg_HoldsByte(Blocks[i], Sizes[i], Value, false)) << Row.m_pName << ", shrunk";
				ASSERT_TRUE(fValid(Row.m_pName, "shrunk"));
			}
			for (int i = 0; i < 2; ++i)
			{
				Heap.f_Free(Blocks[i]);
				ASSERT_TRUE(fValid(Row.m_pName, "freed"));
			}
		}
	}
}

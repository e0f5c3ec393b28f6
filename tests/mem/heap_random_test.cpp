// A million random allocations, frees, resizes and reallocations on the default heap against a model of
// the live blocks (address ranges and contents), with the validator run throughout.

#include "tests/common/heap_test_support.h"

#include <cstring>
#include <map>
#include <random>
#include <vector>

using namespace NVyr::NMem;
using namespace NVyr::NMem::NTest;

namespace
{
	constexpr uint64_t mc_Operations = 1000000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
	constexpr uint64_t mc_ValidateEvery = 2500;
#else
	constexpr uint64_t mc_ValidateEvery = 500;
#endif

	struct CLive
	{
		uint8_t *m_pBlock;
		uint64_t m_Usable;
		uint8_t m_Seed;
	};

	class CHeapRandomTest : public ::testing::Test
	{
	protected:
		// Heads and tails of each block carry a pattern derived from its seed.
		static constexpr uint64_t mc_Mark = 24;

		uint64_t f_RandomSize()
		{
			uint32_t Bucket = m_Random() % 100;
			if (Bucket < 50)
				return m_Random() % 97;
			if (Bucket < 78)
				return 97 + m_Random() % 2100;
			if (Bucket < 92)
				return 2100 + m_Random() % 70000;
			if (Bucket < 99)
				return 70000 + m_Random() % 600000;
			return 600000 + m_Random() % (6 << 20);
		}
		static uint64_t fs_Marked(uint64_t _Usable) { return _Usable / 2 < mc_Mark ? _Usable / 2 : mc_Mark; }
		static void fs_Mark(CLive const &_Live)
		{
			uint64_t n = fs_Marked(_Live.m_Usable);
			for (uint64_t i = 0; i < n; ++i)
			{
				_Live.m_pBlock[i] = uint8_t(_Live.m_Seed + i);
				_Live.m_pBlock[_Live.m_Usable - 1 - i] = uint8_t(_Live.m_Seed - i);
			}
		}
		static bool fs_HeadIntact(CLive const &_Live, uint64_t _Length)
		{
			uint64_t n = fs_Marked(_Live.m_Usable) < _Length ? fs_Marked(_Live.m_Usable) : _Length;
			for (uint64_t i = 0; i < n; ++i)
				if (_Live.m_pBlock[i] != uint8_t(_Live.m_Seed + i))
					return false;
			return true;
		}
		static bool fs_Intact(CLive const &_Live)
		{
			uint64_t n = fs_Marked(_Live.m_Usable);
			for (uint64_t i = 0; i < n; ++i)
				if (_Live.m_pBlock[_Live.m_Usable - 1 - i] != uint8_t(_Live.m_Seed - i))
					return false;
			return fs_HeadIntact(_Live, _Live.m_Usable);
		}
		// The model's ranges: a new block must not overlap a live one.
		void f_Enter(CLive const &_Live, uint64_t _Requested)
		{
			ASSERT_GE(_Live.m_Usable, _Requested);
			ASSERT_EQ(reinterpret_cast<uintptr_t>(_Live.m_pBlock) % 16, 0u);
			uintptr_t Start = reinterpret_cast<uintptr_t>(_Live.m_pBlock);
			auto It = m_Ranges.lower_bound(Start);
			if (It != m_Ranges.end())
			{
				ASSERT_GE(It->first, Start + _Live.m_Usable) << "overlaps a live block";
			}
			if (It != m_Ranges.begin())
			{
				--It;
				ASSERT_LE(It->first + It->second, Start) << "overlaps a live block";
			}
			m_Ranges[Start] = _Live.m_Usable;
		}
		void f_Leave(CLive const &_Live) { m_Ranges.erase(reinterpret_cast<uintptr_t>(_Live.m_pBlock)); }

		void f_Run(uint64_t _Operations, uint64_t _DecommitBudget);

		std::mt19937_64 m_Random{20261214};
		std::map<uintptr_t, uint64_t> m_Ranges;
		std::vector<CLive> m_Live;
	};

	// _DecommitBudget above 0: free pages wait in the arenas' pending sets, and a page handed out while
	// still pending would be decommitted under live data later (the fake layer then faults or the
	// validator finds it uncommitted).
	void CHeapRandomTest::f_Run(uint64_t _Operations, uint64_t _DecommitBudget)
	{
		CFakeVirtualMemory VirtualMemory;
		{
			CHeap_Default Heap(VirtualMemory, 0, _DecommitBudget);
			uint64_t Target = 2000;
			for (uint64_t Step = 0; Step < _Operations; ++Step)
			{
				if (Step % 100000 == 0)
					Target = 500 + m_Random() % 6000; // grow and shrink the live set in waves
				uint32_t Op = m_Random() % 100;
				bool bGrow = m_Live.size() < Target;
				if (m_Live.empty() || Op < (bGrow ? 60u : 35u))
				{
					uint64_t Requested = f_RandomSize();
					uint64_t Size = Requested;
					CLive Live{static_cast<uint8_t *>(Heap.f_Alloc(Size)), Size, uint8_t(m_Random())};
					ASSERT_NO_FATAL_FAILURE(f_Enter(Live, Requested));
					fs_Mark(Live);
					m_Live.push_back(Live);
				}
				else if (Op < 85)
				{
					size_t i = m_Random() % m_Live.size();
					ASSERT_TRUE(fs_Intact(m_Live[i])) << "step " << Step;
					f_Leave(m_Live[i]);
					Heap.f_Free(m_Live[i].m_pBlock);
					m_Live[i] = m_Live.back();
					m_Live.pop_back();
				}
				else
				{
					size_t i = m_Random() % m_Live.size();
					CLive &Live = m_Live[i];
					ASSERT_TRUE(fs_Intact(Live)) << "step " << Step;
					uint64_t Requested = f_RandomSize();
					uint64_t Size = Requested;
					f_Leave(Live);
					bool bResize = Op < 95;
					uint8_t *pNew = static_cast<uint8_t *>(bResize ? Heap.f_Resize(Live.m_pBlock, Size) : Heap.f_Realloc(Live.m_pBlock, Size));
					CLive Moved{pNew, Size, Live.m_Seed};
					if (bResize)
					{
						CLive Old{pNew, Live.m_Usable, Live.m_Seed}; // the old block's marks, read in the new one
						ASSERT_TRUE(fs_HeadIntact(Old, Size < Live.m_Usable ? Size : Live.m_Usable)) << "step " << Step;
					}
					Live = Moved;
					ASSERT_NO_FATAL_FAILURE(f_Enter(Live, Requested));
					fs_Mark(Live);
				}
				if (Step % mc_ValidateEvery == 0)
				{
					ASSERT_TRUE(fg_HeapValid(Heap, &VirtualMemory)) << "step " << Step;
				}
			}
			for (CLive const &Live : m_Live)
			{
				ASSERT_TRUE(fs_Intact(Live));
				Heap.f_Free(Live.m_pBlock);
			}
			ASSERT_TRUE(fg_HeapValid(Heap, &VirtualMemory));
			Heap.f_DecommitPending();
			ASSERT_TRUE(fg_HeapValid(Heap, &VirtualMemory));
			for (uint32_t i = 0; i < Heap.m_nArenas; ++i) // every page counted once, however often its granule was listed
				EXPECT_EQ(Heap.m_Arenas[i].f_PendingBytes(), 0u) << i;
			// Everything free: at most the kept region of each core and the regions held by lookaside blocks.
			Heap.f_ReleaseAll();
			ASSERT_TRUE(fg_HeapValid(Heap, &VirtualMemory));
		}
		EXPECT_EQ(VirtualMemory.f_Reservations(), 0u);
	}

	TEST_F(CHeapRandomTest, MatchesTheModel)
	{
		f_Run(mc_Operations, 0);
	}

	TEST_F(CHeapRandomTest, MatchesTheModelWithDeferredDecommit)
	{
		f_Run(mc_Operations / 5, uint64_t(2) << 20);
	}
}

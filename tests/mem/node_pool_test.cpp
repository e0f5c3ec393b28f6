// Node pools and pool allocators: nodes per page, page list moves, the spare page, release at exit.

#include "tests/common/fake_virtual_memory.h"
#include "vyr/mem/node_pool.h"
#include "vyr/mem/pool_allocator.h"

#include "vyr/process_wide/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <thread>
#include <vector>

using namespace NVyr;
using namespace NVyr::NMem;
using namespace NVyr::NMem::NTest;

namespace
{
	// Pools live in zeroed static storage and need no constructor to run.
	constinit TCPoolAllocator<48> g_StaticPool;

	using CVirtualPool72 = TCNodePool<72, CNodePoolSource_Virtual>;

	TEST(NodePool, NodesPerPage)
	{
		EXPECT_EQ(CVirtualPool72::mc_PageSize, 65536u);
		EXPECT_EQ(CVirtualPool72::mc_NodesPerPage, 909u); // (65536 - 56) / 72
		EXPECT_EQ((TCNodePool<48, CNodePoolSource_Virtual>::mc_NodesPerPage), 1364u);
		EXPECT_EQ((TCNodePool<72>::mc_PageSize), 9280u);
		EXPECT_EQ((TCNodePool<72>::mc_NodesPerPage), 128u);
		EXPECT_EQ((TCNodePool<80>::mc_PageSize), 10304u);
		EXPECT_EQ((TCNodePool<80>::mc_NodesPerPage), 128u);
		EXPECT_EQ((TCNodePool<104>::mc_PageSize), 13376u);
		EXPECT_EQ((TCNodePool<104>::mc_NodesPerPage), 128u);
		EXPECT_EQ(TCPoolAllocator<24>::mc_PageSize, 65536u);
		EXPECT_EQ(TCPoolAllocator<24>::mc_NodesPerPage, 2728u); // (65536 - 56) / 24
		EXPECT_EQ(TCPoolAllocator<32>::mc_NodesPerPage, 2046u);
	}

	class CNodePoolTest : public ::testing::Test
	{
	protected:
		CNodePoolTest() { m_Pool.m_Source.m_pVirtualMemory = &m_VirtualMemory; }
		std::vector<void *> f_Take(size_t _n)
		{
			std::vector<void *> Nodes;
			for (size_t i = 0; i < _n; ++i)
				Nodes.push_back(m_Pool.f_Alloc());
			return Nodes;
		}

		CFakeVirtualMemory m_VirtualMemory;
		CVirtualPool72 m_Pool;
	};

	TEST_F(CNodePoolTest, FillsAPageLowestNodeFirst)
	{
		auto Nodes = f_Take(910);
		EXPECT_EQ(m_VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Reserve), 2u);
		auto *pPage = CVirtualPool72::fs_PageOf(Nodes[0]);
		EXPECT_EQ(reinterpret_cast<uint8_t *>(Nodes[0]), reinterpret_cast<uint8_t *>(pPage) + 56 + 8);
		for (size_t i = 1; i < 909; ++i)
		{
			ASSERT_EQ(CVirtualPool72::fs_PageOf(Nodes[i]), pPage);
			ASSERT_EQ(static_cast<uint8_t *>(Nodes[i]) - static_cast<uint8_t *>(Nodes[i - 1]), 72);
		}
		EXPECT_NE(CVirtualPool72::fs_PageOf(Nodes[909]), pPage);
		EXPECT_EQ(m_Pool.m_Pages.m_Full.f_GetFirst(), pPage);
	}

	// A page's nodes are chained as they are taken: a pool that holds a few nodes has touched a memory page or
	// two of its 64 KiB (a heap core's pools hold a handful; chaining all at once made every core's pools
	// resident whole).
	TEST_F(CNodePoolTest, AFreshPageTouchesOnlyTheMemoryOfItsNodes)
	{
		auto fResident = [](void *_pPage) {
			unsigned char Pages[16];
			EXPECT_EQ(mincore(_pPage, 65536, Pages), 0);
			return std::count_if(std::begin(Pages), std::end(Pages), [](unsigned char _State) { return _State & 1; });
		};
		auto Nodes = f_Take(3);
		auto *pPage = CVirtualPool72::fs_PageOf(Nodes[0]);
		EXPECT_LE(fResident(pPage), 2);
		auto More = f_Take(900);
		EXPECT_EQ(CVirtualPool72::fs_PageOf(More.back()), pPage);
		EXPECT_EQ(fResident(pPage), 16);
	}

	TEST_F(CNodePoolTest, NodeFreedInAFullPageIsTakenNext)
	{
		auto Nodes = f_Take(910);
		m_Pool.f_Free(Nodes[500]);
		auto *pFirstPage = CVirtualPool72::fs_PageOf(Nodes[0]);
		EXPECT_EQ(m_Pool.m_Pages.m_InUse.f_GetFirst(), pFirstPage);
		EXPECT_EQ(m_Pool.f_Alloc(), Nodes[500]);
	}

	TEST_F(CNodePoolTest, EmptiedPageBecomesTheSpareAndTheOldSpareGoes)
	{
		auto Nodes = f_Take(910);
		auto *pFirstPage = CVirtualPool72::fs_PageOf(Nodes[0]);
		auto *pSecondPage = CVirtualPool72::fs_PageOf(Nodes[909]);
		m_Pool.f_Free(Nodes[909]);
		EXPECT_EQ(m_Pool.m_Pages.m_Empty.f_GetFirst(), pSecondPage); // kept as the spare
		EXPECT_EQ(m_VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Release), 0u);
		for (size_t i = 0; i < 909; ++i)
			m_Pool.f_Free(Nodes[i]);
		EXPECT_EQ(m_VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Release), 1u);
		EXPECT_EQ(m_VirtualMemory.f_ReservationMap().count(reinterpret_cast<uint64_t>(pSecondPage)), 0u);
		EXPECT_EQ(m_Pool.m_Pages.m_Empty.f_GetFirst(), pFirstPage);
		// Alternating at the boundary costs no system call.
		for (int i = 0; i < 10; ++i)
			m_Pool.f_Free(m_Pool.f_Alloc());
		EXPECT_EQ(m_VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Reserve), 2u);
		m_Pool.f_FreeAll();
		EXPECT_EQ(m_VirtualMemory.f_Reservations(), 0u);
	}

	TEST_F(CNodePoolTest, FailedPageLeavesThePoolUnchanged)
	{
		auto Nodes = f_Take(909);
		m_VirtualMemory.f_FailAfter(CFakeVirtualMemory::ECall_Reserve, 1);
		EXPECT_EQ(m_Pool.f_Alloc(), nullptr);
		m_Pool.f_Free(Nodes[3]);
		EXPECT_EQ(m_Pool.f_Alloc(), Nodes[3]);
	}

	TEST(NodePoolNonTracked, PageHoldsExactly128Nodes)
	{
		TCNodePool<72> Pool;
		std::vector<void *> Nodes;
		for (int i = 0; i < 129; ++i)
			Nodes.push_back(Pool.f_Alloc());
		for (int i = 1; i < 128; ++i)
			ASSERT_EQ(TCNodePool<72>::fs_PageOf(Nodes[i]), TCNodePool<72>::fs_PageOf(Nodes[0]));
		EXPECT_NE(TCNodePool<72>::fs_PageOf(Nodes[128]), TCNodePool<72>::fs_PageOf(Nodes[0]));
		EXPECT_EQ(TCNodePool<72>::fs_PageOf(Nodes[0])->m_PageSize, 9280u);
	}

	TEST(PoolAllocator, SetsUpOnFirstUseAndReleasesItsPagesAtExit)
	{
		CFakeVirtualMemory VirtualMemory;
		CExitList ExitList;
		TCPoolAllocator<24> Pool(&ExitList, &VirtualMemory);
		for (int Round = 0; Round < 2; ++Round) // a use after the exit run sets the pool up again
		{
			EXPECT_FALSE(Pool.f_IsSetUp());
			Pool.f_SetUp();
			EXPECT_TRUE(Pool.f_IsSetUp());
			std::vector<void *> Nodes;
			{
				NThread::TCLock<NThread::TMutual<>> Lock(Pool.m_Lock);
				for (int i = 0; i < 2728 * 2 + 1; ++i)
					Nodes.push_back(Pool.f_Alloc());
				EXPECT_EQ(static_cast<uint8_t *>(Nodes[1]) - static_cast<uint8_t *>(Nodes[0]), 24);
				EXPECT_EQ(static_cast<uint8_t *>(Nodes[2728]) - static_cast<uint8_t *>(Nodes[2727]) != 24, true);
				// The page of a node is found by address.
				Pool.f_Free(Nodes[5000]);
				EXPECT_EQ(Pool.f_Alloc(), Nodes[5000]);
			}
			EXPECT_EQ(VirtualMemory.f_Reservations(), 3u);
			ExitList.f_RunAll(); // nodes still taken: the pages go anyway
			EXPECT_EQ(VirtualMemory.f_Reservations(), 0u);
		}
	}

	// A clear empties many pages: up to 1 MiB of them stay for the next fill, past that all but a quarter go
	// back, pages lying back to back in one call; nodes on the pages kept stay usable.
	TEST(PoolAllocator, EmptiedPagesStayUpToABudgetAndGoBackInRuns)
	{
		using CPool = TCPoolAllocator<24>;
		static_assert(CPool::mc_MaxEmptyPages == 16 && CPool::mc_EmptyPagesAfterTrim == 4);
		CFakeVirtualMemory VirtualMemory;
		VirtualMemory.m_bReleaseRuns = true;
		CExitList ExitList;
		CPool Pool(&ExitList, &VirtualMemory);
		Pool.f_SetUp();
		constexpr size_t c_nPages = 40;
		std::vector<void *> Nodes;
		{
			NThread::TCLock<NThread::TMutual<>> Lock(Pool.m_Lock);
			for (size_t i = 0; i < c_nPages * CPool::mc_NodesPerPage; ++i)
				Nodes.push_back(Pool.f_Alloc());
			EXPECT_EQ(VirtualMemory.f_Reservations(), c_nPages);
			// A node on each page but the first keeps its page; the first page empties and stays.
			for (size_t i = 0; i < CPool::mc_NodesPerPage; ++i)
				Pool.f_Free(Nodes[i]);
			EXPECT_EQ(VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Release), 0u);
			for (size_t i = CPool::mc_NodesPerPage; i < Nodes.size(); ++i)
				Pool.f_Free(Nodes[i]);
		}
		// 40 emptied: trims at the 17th and 30th left 4 + 10 pages, in fewer calls than pages.
		size_t const nReleased = c_nPages - VirtualMemory.f_Reservations();
		EXPECT_EQ(VirtualMemory.f_Reservations(), 14u);
		size_t const nReleaseCalls = VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Release);
		EXPECT_GT(nReleaseCalls, 0u);
		EXPECT_LT(nReleaseCalls, nReleased);
		// The next fill takes the pages kept before it reserves any.
		size_t const nReserves = VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Reserve);
		{
			NThread::TCLock<NThread::TMutual<>> Lock(Pool.m_Lock);
			Nodes.clear();
			for (size_t i = 0; i < 20 * CPool::mc_NodesPerPage; ++i)
			{
				auto *pNode = static_cast<uint64_t *>(Pool.f_Alloc());
				*pNode = i;
				Nodes.push_back(pNode);
			}
			for (size_t i = 0; i < Nodes.size(); ++i)
				ASSERT_EQ(*static_cast<uint64_t *>(Nodes[i]), i);
		}
		EXPECT_EQ(VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Reserve) - nReserves, 6u);

		// A caller freeing many nodes trims once at the end: 16 pages go, in a few runs of pages back to back
		// (those asked for after the last page, and what is left of the runs kept before).
		{
			NThread::TCLock<NThread::TMutual<>> Lock(Pool.m_Lock);
			size_t const nCalls = VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Release);
			for (void *pNode : Nodes)
				Pool.f_Free(pNode, false);
			EXPECT_EQ(VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Release), nCalls);
			EXPECT_EQ(VirtualMemory.f_Reservations(), 20u);
			Pool.f_TrimEmptyPages();
			EXPECT_LE(VirtualMemory.f_Count(CFakeVirtualMemory::ECall_Release), nCalls + 3);
			EXPECT_EQ(VirtualMemory.f_Reservations(), 4u);
			// The pages kept still serve.
			void *pNode = Pool.f_Alloc();
			std::memset(pNode, 0xA5, 24);
			Pool.f_Free(pNode);
		}
		ExitList.f_RunAll();
		EXPECT_EQ(VirtualMemory.f_Reservations(), 0u);
	}

	TEST(PoolAllocator, SetUpFromTwoThreadsAndRunAtPriority16)
	{
		CFakeVirtualMemory VirtualMemory;
		CExitList ExitList;
		TCPoolAllocator<32> Pool(&ExitList, &VirtualMemory);
		std::thread Other([&] { Pool.f_SetUp(); });
		Pool.f_SetUp();
		Other.join();
		CExitEntry Counter;
		Counter.m_Priority = 15; // runs after the pool's entry of priority 16
		Counter.m_fCallback = [](CExitEntry &_Entry) { _Entry.m_Priority = -1; };
		ExitList.f_Register(Counter);
		ExitList.f_Run(16);
		EXPECT_FALSE(Pool.f_IsSetUp());
		EXPECT_EQ(Counter.m_Priority, 15);
		ExitList.f_RunAll();
		EXPECT_EQ(Counter.m_Priority, -1);
	}
}

namespace
{
	TEST(PoolAllocator, StaticPoolReleasesThroughTheSystemExitList)
	{
		g_StaticPool.f_SetUp();
		{
			NThread::TCLock<NThread::TMutual<>> Lock(g_StaticPool.m_Lock);
			void *p = g_StaticPool.f_Alloc();
			std::memset(p, 1, 48);
			g_StaticPool.f_Free(p);
			(void)g_StaticPool.f_Alloc();
		}
		CSystem::fs_RunExitCallbacks();
		EXPECT_FALSE(g_StaticPool.f_IsSetUp());
	}
}

// A thread's storage block is a quarter page beside other threads' blocks; the slots past its packed ones lie
// in an area taken on their first write, of which only the pages of written slots are kept in memory: the
// first use in a fresh thread, the last slot, a block given back and taken by the next thread, and many threads
// at once. The pages are looked at before any slot is read: on some kernels a read commits a page too.

#include "platform/thread.h"
#include "platform/thread_id.h"
#include "platform/thread_storage.h"
#include "tests/common/child_process.h"
#include "tests/platform/resident_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <pthread.h>
#include <vector>

namespace
{
	using namespace NVyr::NPlatform;

	uintptr_t const mc_Page = 4096;
	uint32_t const mc_RestSlots = mc_ThreadStorageSlots - mc_ThreadStoragePackedSlots;
	// The whole pages the area of the slots past the packed ones spans.
	uintptr_t const mc_RestPages = (mc_RestSlots * sizeof(void *) + mc_Page - 1) / mc_Page;

	// Written pages of the block's area of other slots; 0 when it has none.
	size_t fg_RestResident(CThreadStorageBlock const *_pBlock)
	{
		auto *pRest = _pBlock->m_pRest.load();
		return pRest ? NVyrTest::fg_PrivatePages(uintptr_t(pRest), uintptr_t(pRest) + mc_RestPages * mc_Page) : 0;
	}

	// Runs _fBody on a raw thread (one that never used thread storage) and waits for it.
	template <typename t_FBody>
	void fg_OnFreshThread(t_FBody &&_fBody)
	{
		pthread_t Thread;
		ASSERT_EQ(pthread_create(
					  &Thread, nullptr,
					  [](void *_pBody) -> void * {
						  (*static_cast<t_FBody *>(_pBody))();
						  return nullptr;
					  },
					  &_fBody),
			0);
		pthread_join(Thread, nullptr);
	}

	// A block or an area that an earlier test's thread gave back keeps the pages that thread wrote, and the next
	// thread takes it: a test that counts the pages threads keep runs again in a process of its own.
	void fg_RunAlone()
	{
		NVyrTest::CChildResult Result = NVyrTest::fg_RunCurrentTestAlone();
		EXPECT_TRUE(Result.f_Passed()) << Result.f_Text() << "\n"
									   << Result.m_Output;
	}

	struct CFreshThreadProbe
	{
		CThreadStorageBlock *m_pBlock = nullptr;
		bool m_bUnregisteredBefore = false;
		void *m_pReadBeforeWrite = reinterpret_cast<void *>(1);
		bool m_bRestAfterFirstWrite = true;
		size_t m_ResidentAfterLastSlotWrite = 0;
		size_t m_ResidentAfterPackedEndWrite = 0;
		void *m_pLastSlot = nullptr;
		void *m_pFirstSlot = nullptr;
		bool m_bOutOfRangeRefused = false;
	};

	TEST(PlatformThreadStorage, FreshThreadCommitsOnlyThePagesOfItsSlots)
	{
		if (!NVyrTest::fg_RunsOneTestAlone())
			return fg_RunAlone();
		uint32_t const Index = fg_ThreadStorage_Alloc(false) + mc_ThreadStorageFastSlots;
		ASSERT_NE(Index, mc_ThreadStorageInvalid + mc_ThreadStorageFastSlots);
		int First = 0;
		int Last = 0;
		CFreshThreadProbe Probe;
		fg_OnFreshThread([&] {
			Probe.m_bUnregisteredBefore = t_pThreadStorageBlock == nullptr;
			Probe.m_pReadBeforeWrite = fg_ThreadStorage_GetLocal(Index);
			// The first use registers the thread.
			if (!fg_ThreadStorage_SetLocal(Index, &First))
				return;
			Probe.m_pBlock = t_pThreadStorageBlock;
			Probe.m_bRestAfterFirstWrite = Probe.m_pBlock->m_pRest.load() != nullptr;
			Probe.m_bOutOfRangeRefused = !fg_ThreadStorage_SetLocal(mc_ThreadStorageSlots, &Last);
			fg_ThreadStorage_SetLocal(mc_ThreadStorageSlots - 1, &Last);
			Probe.m_ResidentAfterLastSlotWrite = fg_RestResident(Probe.m_pBlock);
			// The first slot past the packed ones: the area's first page.
			fg_ThreadStorage_SetLocal(mc_ThreadStoragePackedSlots, &First);
			Probe.m_ResidentAfterPackedEndWrite = fg_RestResident(Probe.m_pBlock);
			Probe.m_pLastSlot = fg_ThreadStorage_GetLocal(mc_ThreadStorageSlots - 1);
			Probe.m_pFirstSlot = fg_ThreadStorage_GetLocal(Index);
			if (fg_ThreadStorage_GetLocal(mc_ThreadStoragePackedSlots) != &First || fg_ThreadStorage_GetLocal(mc_ThreadStoragePackedSlots - 1) != nullptr)
				Probe.m_pFirstSlot = nullptr;
			fg_ThreadStorage_SetLocal(mc_ThreadStorageSlots - 1, nullptr);
			fg_ThreadStorage_SetLocal(mc_ThreadStoragePackedSlots, nullptr);
		});
		fg_ThreadStorage_Free(false, Index - mc_ThreadStorageFastSlots);

		EXPECT_TRUE(Probe.m_bUnregisteredBefore);
		EXPECT_EQ(Probe.m_pReadBeforeWrite, nullptr);
		ASSERT_NE(Probe.m_pBlock, nullptr);
		// The header, the fast slots and the first normal slots: a quarter page, never across two.
		EXPECT_EQ(uintptr_t(Probe.m_pBlock) % sizeof(CThreadStorageBlock), 0u);
		EXPECT_LT(Index, mc_ThreadStoragePackedSlots);
		EXPECT_FALSE(Probe.m_bRestAfterFirstWrite);
		EXPECT_GE(mc_RestPages, 2u);
		EXPECT_EQ(Probe.m_pLastSlot, &Last);
		EXPECT_EQ(Probe.m_ResidentAfterLastSlotWrite, 1u);
		EXPECT_EQ(Probe.m_ResidentAfterPackedEndWrite, 2u);
		EXPECT_EQ(Probe.m_pFirstSlot, &First);
		EXPECT_TRUE(Probe.m_bOutOfRangeRefused);
	}

	TEST(PlatformThreadStorage, BlockGivenBackComesToTheNextThreadWithEverySlotNull)
	{
		uint32_t const Fast = fg_ThreadStorage_Alloc(true);
		uint32_t const Normal = fg_ThreadStorage_Alloc(false);
		ASSERT_NE(Fast, mc_ThreadStorageInvalid);
		ASSERT_NE(Normal, mc_ThreadStorageInvalid);
		int Value = 0;
		CThreadStorageBlock *pFirstBlock = nullptr;
		// Slots on every page of the block; the two last ones are nobody's, and nobody reads them.
		fg_OnFreshThread([&] {
			for (uint32_t Index : {Fast, Normal + mc_ThreadStorageFastSlots, mc_ThreadStorageSlots / 2, mc_ThreadStorageSlots - 1})
				fg_ThreadStorage_SetLocal(Index, &Value);
			pFirstBlock = t_pThreadStorageBlock;
		});
		fg_ThreadStorage_Free(true, Fast);
		fg_ThreadStorage_Free(false, Normal);
		ASSERT_NE(pFirstBlock, nullptr);

		CThreadStorageBlock *pSecondBlock = nullptr;
		uint32_t nNonNull = 0;
		bool bAttached = true;
		fg_OnFreshThread([&] {
			pSecondBlock = fg_ThreadStorage_Register();
			if (!pSecondBlock)
				return;
			bAttached = pSecondBlock->m_bAttached;
			for (uint32_t Index = 0; Index < mc_ThreadStorageSlots; ++Index)
				nNonNull += fg_ThreadStorage_GetLocal(Index) != nullptr;
		});
		// The block that went last comes first, every slot of it null.
		EXPECT_EQ(pSecondBlock, pFirstBlock);
		EXPECT_EQ(nNonNull, 0u);
		EXPECT_FALSE(bAttached);
	}

	// A thread started by fg_Thread_CreateGated keeps its block in its own stack, beside its first frames;
	// other threads reach its slots, packed or not, and at its end the block leaves the registry and the
	// area of its other slots serves the next thread, cleared.
	TEST(PlatformThreadStorage, ThreadsOfOursKeepTheirBlockOnTheirStack)
	{
		uint32_t const Index = fg_ThreadStorage_Alloc(false) + mc_ThreadStorageFastSlots;
		ASSERT_LT(Index, mc_ThreadStoragePackedSlots);
		uint32_t const Last = mc_ThreadStorageSlots - 1;
		struct CProbe
		{
			uint32_t m_Index;
			CThreadStorageBlock *m_pBlock = nullptr;
			std::atomic<void *> *m_pRest = nullptr;
			bool m_bOnStack = false;
			bool m_bOwnMemory = false;
			void *m_pPacked = nullptr;
			void *m_pLast = nullptr;
			std::atomic<bool> m_bWritten{false};
			std::atomic<bool> m_bRead{false};
		} Probe{Index};
		int64_t ThreadId = 0;
		int Error = 0;
		CThreadHandle *pHandle = fg_Thread_CreateGated(
			[](void *_pProbe) -> void * {
				auto &Probe = *static_cast<CProbe *>(_pProbe);
				Probe.m_pBlock = t_pThreadStorageBlock;
				uintptr_t Low = 0;
				uintptr_t High = 0;
				Probe.m_bOnStack = fg_Thread_ReadStackBounds(Low, High) && uintptr_t(Probe.m_pBlock) >= Low
					&& uintptr_t(Probe.m_pBlock + 1) <= High;
				Probe.m_bOwnMemory = Probe.m_pBlock && Probe.m_pBlock->m_bOwnMemory;
				fg_ThreadStorage_SetLocal(Probe.m_Index, &Probe);
				fg_ThreadStorage_SetLocal(mc_ThreadStorageSlots - 1, &Probe.m_bRead);
				Probe.m_pRest = Probe.m_pBlock ? Probe.m_pBlock->m_pRest.load() : nullptr;
				Probe.m_bWritten.store(true);
				Probe.m_bWritten.notify_all();
				Probe.m_bRead.wait(false);
				return nullptr;
			},
			&Probe, 64 * 1024, ThreadId, Error);
		ASSERT_NE(pHandle, nullptr) << Error;
		fg_Thread_OpenGate(pHandle);
		Probe.m_bWritten.wait(false);
		Probe.m_pPacked = fg_ThreadStorage_GetForThread(ThreadId, Index);
		Probe.m_pLast = fg_ThreadStorage_GetForThread(ThreadId, Last);
		Probe.m_bRead.store(true);
		Probe.m_bRead.notify_all();
		fg_Thread_JoinHandle(pHandle);
		fg_Thread_CloseHandle(pHandle);
		void *pAfterEnd = fg_ThreadStorage_GetForThread(ThreadId, Index);

		// The next thread of ours that writes past the packed slots.
		struct CNext
		{
			std::atomic<void *> *m_pRest = nullptr;
			void *m_pLastBefore = reinterpret_cast<void *>(1);
			void *m_pLastAfter = reinterpret_cast<void *>(1);
		} Next;
		pHandle = fg_Thread_CreateGated(
			[](void *_pNext) -> void * {
				auto &Next = *static_cast<CNext *>(_pNext);
				uint32_t const Last = mc_ThreadStorageSlots - 1;
				fg_ThreadStorage_SetLocal(Last - 1, &Next);
				Next.m_pLastBefore = fg_ThreadStorage_GetLocal(Last);
				Next.m_pRest = t_pThreadStorageBlock->m_pRest.load();
				fg_ThreadStorage_SetLocal(Last - 1, nullptr);
				Next.m_pLastAfter = fg_ThreadStorage_GetLocal(Last);
				return nullptr;
			},
			&Next, 64 * 1024, ThreadId, Error);
		ASSERT_NE(pHandle, nullptr) << Error;
		fg_Thread_OpenGate(pHandle);
		fg_Thread_JoinHandle(pHandle);
		fg_Thread_CloseHandle(pHandle);
		fg_ThreadStorage_Free(false, Index - mc_ThreadStorageFastSlots);

		EXPECT_TRUE(Probe.m_bOnStack);
		EXPECT_TRUE(Probe.m_bOwnMemory);
		EXPECT_EQ(Probe.m_pPacked, &Probe);
		EXPECT_EQ(Probe.m_pLast, &Probe.m_bRead);
		EXPECT_EQ(pAfterEnd, nullptr);
		ASSERT_NE(Probe.m_pRest, nullptr);
		EXPECT_EQ(Next.m_pRest, Probe.m_pRest);
		EXPECT_EQ(Next.m_pLastBefore, nullptr);
		EXPECT_EQ(Next.m_pLastAfter, nullptr);
	}

	// The product's shape: tens of thousands of client threads alive at once, each with its own block. Every
	// other thread also writes the last slot, past the packed ones.
	TEST(PlatformThreadStorage, ManyThreadsKeepAQuarterPageEachAndReachEverySlot)
	{
		if (!NVyrTest::fg_RunsOneTestAlone())
			return fg_RunAlone();
#if defined(__SANITIZE_THREAD__)
		// Below TSan's 256 thread slots: past them it stops every thread each time it takes a slot back, which
		// made thousands of threads take minutes beside other tests.
		constexpr uint32_t nThreads = 200;
#elif defined(__SANITIZE_ADDRESS__)
		constexpr uint32_t nThreads = 2000; // the sanitizer's own per-thread state bounds how many fit
#else
		constexpr uint32_t nThreads = 18000;
#endif
		uint32_t const Index = fg_ThreadStorage_Alloc(false) + mc_ThreadStorageFastSlots;
		ASSERT_NE(Index, mc_ThreadStorageInvalid + mc_ThreadStorageFastSlots);

		struct CShared
		{
			uint32_t m_Index;
			std::atomic<uint32_t> m_nReady{0};
			std::atomic<bool> m_bGo{false}; // waited for in the kernel: thousands of spinning threads would starve the rest
			std::atomic<uint32_t> m_nWrong{0};
			std::atomic<uint32_t> m_nExtraPages{0};
			std::atomic<uint32_t> m_nPackedOnlyWithRest{0};
		} Shared{Index};
		struct CThreadData
		{
			CShared *m_pShared;
			bool m_bWritesRest = false;
			int64_t m_ThreadId = 0;
			CThreadStorageBlock *m_pBlock = nullptr;
		};
		uint32_t const Last = mc_ThreadStorageSlots - 1;
		std::vector<CThreadData> Data(nThreads, CThreadData{&Shared});
		for (uint32_t i = 1; i < nThreads; i += 2)
			Data[i].m_bWritesRest = true;
		std::vector<pthread_t> Threads(nThreads);

		pthread_attr_t Attributes;
		pthread_attr_init(&Attributes);
		pthread_attr_setstacksize(&Attributes, 64 * 1024);
		uint32_t nStarted = 0;
		int Error = 0;
		for (; nStarted < nThreads; ++nStarted)
		{
			Error = pthread_create(
				&Threads[nStarted], &Attributes,
				[](void *_pData) -> void * {
					auto &Data = *static_cast<CThreadData *>(_pData);
					CShared &Shared = *Data.m_pShared;
					Data.m_ThreadId = fg_CurrentThreadId();
					if (!fg_ThreadStorage_SetLocal(Shared.m_Index, &Data))
						Shared.m_nWrong.fetch_add(1);
					Data.m_pBlock = t_pThreadStorageBlock;
					if (Data.m_bWritesRest && !fg_ThreadStorage_SetLocal(mc_ThreadStorageSlots - 1, &Shared))
						Shared.m_nWrong.fetch_add(1);
					Shared.m_nReady.fetch_add(1);
					Shared.m_nReady.notify_all();
					Shared.m_bGo.wait(false);
					if (fg_ThreadStorage_GetLocal(Shared.m_Index) != &Data)
						Shared.m_nWrong.fetch_add(1);
					if (fg_ThreadStorage_GetLocal(mc_ThreadStorageSlots - 1) != (Data.m_bWritesRest ? &Shared : nullptr))
						Shared.m_nWrong.fetch_add(1);
					// Only the page of the one slot written past the packed ones; none taken by the others.
					size_t Resident = fg_RestResident(Data.m_pBlock);
					if (Data.m_bWritesRest)
						Shared.m_nExtraPages.fetch_add(Resident > 1 ? uint32_t(Resident - 1) : 0);
					else
						Shared.m_nPackedOnlyWithRest.fetch_add(Data.m_pBlock->m_pRest.load() != nullptr);
					if (Data.m_bWritesRest)
						fg_ThreadStorage_SetLocal(mc_ThreadStorageSlots - 1, nullptr);
					return nullptr;
				},
				&Data[nStarted]);
			if (Error != 0)
				break;
		}
		pthread_attr_destroy(&Attributes);
		for (uint32_t nReady; (nReady = Shared.m_nReady.load()) < nStarted;)
			Shared.m_nReady.wait(nReady);

		// Every thread holds a block of its own, and another thread reaches its slot through the registry.
		std::vector<uintptr_t> Blocks;
		for (uint32_t i = 0; i < nStarted; ++i)
			Blocks.push_back(uintptr_t(Data[i].m_pBlock));
		std::sort(Blocks.begin(), Blocks.end());
		bool bDistinct = std::adjacent_find(Blocks.begin(), Blocks.end()) == Blocks.end();
		// Blocks share pages, four to a page (blocks given back by earlier threads of the process may lie apart).
		size_t nBlockPages = 0;
		for (size_t i = 0; i < Blocks.size(); ++i)
			nBlockPages += i == 0 || Blocks[i] / mc_Page != Blocks[i - 1] / mc_Page;
		uint32_t nAsked = 0;
		uint32_t nSeenFromOutside = 0;
		for (uint32_t i = 0; i < nStarted; i += nStarted / 16 + 1, ++nAsked)
		{
			void *pExpected = Data[i].m_bWritesRest ? static_cast<void *>(&Shared) : nullptr;
			nSeenFromOutside += fg_ThreadStorage_GetForThread(Data[i].m_ThreadId, Index) == &Data[i]
				&& fg_ThreadStorage_GetForThread(Data[i].m_ThreadId, Last) == pExpected;
		}
		// Another thread's write past the packed ones reaches the owner, taking the area if there was none.
		for (uint32_t i : {0u, nStarted - 1})
		{
			nSeenFromOutside += fg_ThreadStorage_SetForThread(Data[i].m_ThreadId, Last, &Shared);
			Data[i].m_bWritesRest = true;
		}
		nAsked += 2;

		Shared.m_bGo.store(true);
		Shared.m_bGo.notify_all();
		for (uint32_t i = 0; i < nStarted; ++i)
			pthread_join(Threads[i], nullptr);
		fg_ThreadStorage_Free(false, Index - mc_ThreadStorageFastSlots);

		if (Error == EAGAIN && nStarted < nThreads)
			GTEST_SKIP() << "the system let " << nStarted << " threads start";
		EXPECT_EQ(Error, 0);
		EXPECT_TRUE(bDistinct);
		EXPECT_EQ(nSeenFromOutside, nAsked);
		EXPECT_EQ(Shared.m_nWrong.load(), 0u);
		EXPECT_LE(nBlockPages, nStarted / 4 + 64);
		// Blocks given back by earlier threads of the process keep the pages and areas those wrote.
		EXPECT_LE(Shared.m_nExtraPages.load(), 16u);
		EXPECT_LE(Shared.m_nPackedOnlyWithRest.load(), 16u);
	}
}

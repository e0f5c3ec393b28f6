/*
 * Tests storage of one value per thread and slot, from registering a factory to destroying the
 * values it made. A factory's names select a slot, threads set, copy or eagerly create values in
 * it, and the factory's counters show exactly when each value came and went. The
 * CThreadStorageContext tests build a context of their own, so they report thread starts and ends
 * by calling attach and exit themselves. The TCThreadLocal tests go through the process-wide
 * context instead. Where threads must take turns, an atomic phase number passes control between
 * them.
 */
#include "platform/thread.h"
#include "platform/thread_storage.h"
#include "tests/common/child_process.h"
#include "vyr/exception/exception.h"
#include "vyr/startup/startup.h"
#include "vyr/mem/allocator.h"
#include "vyr/sys/thread.h"
#include "vyr/sys/thread_storage.h"
#include "vyr/process_wide/thread_storage_context.h"
#include "vyr/thread/thread.h"
#include "vyr/thread/thread_local.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using NVyr::CThreadStorageContext;
using NVyr::NThread::CThreadLocalFactory;
using NVyr::NThread::TCThreadLocal;

namespace
{
	// Values are ints; counts what the context asks of the factory.
	struct CNameList
	{
		std::vector<char const *> m_Names;
	};

	// The name list is a base, not a member, because bases are built in declaration order before
	// any member. m_Names is therefore ready when the CThreadLocalFactory constructor receives its
	// size and data pointer, and it is still alive when that base is destroyed.
	class CCountingFactory final : private CNameList, public CThreadLocalFactory
	{
	public:
		// The vector holds pointers, not text, so a caller passing c_str() has to keep its strings
		// alive and in place for as long as the factory is in use.
		CCountingFactory(std::vector<char const *> _Names, bool _bEager = false, bool _bCopy = false)
			: CNameList{std::move(_Names)}
			, CThreadLocalFactory((uint32_t)m_Names.size(), m_Names.data(), false)
			, m_bEager(_bEager)
			, m_bCopy(_bCopy)
		{
		}
		void f_Destroy(void *_pValue) noexcept override
		{
			++m_nDestroyed;
			delete static_cast<int *>(_pValue);
		}
		// Null stands for "no value": a factory that is not eager declines an eager request that
		// way. A request of another kind always yields a new int of 100.
		void *f_Create(ECreateKind _Kind) override
		{
			if (_Kind == ECreateKind_Eager && !m_bEager)
				return nullptr;
			// Only eager calls advance the counter, and the raising call leaves before m_nCreated
			// is touched. With m_RaiseAtEager at 2, call 1 makes a value, call 2 throws, and call
			// 3 succeeds because the counter has moved past 2.
			if (_Kind == ECreateKind_Eager && ++m_nEagerCalls == m_RaiseAtEager)
				throw std::runtime_error("no value");
			++m_nCreated;
			return new int(100);
		}
		void *f_Copy(void *_pValue) override
		{
			if (!m_bCopy)
				return nullptr;
			++m_nCopied;
			return new int(*static_cast<int *>(_pValue));
		}

		bool m_bEager;
		bool m_bCopy;
		int m_RaiseAtEager = 0; // the eager creation that raises, counted from 1; 0: none
		int m_nEagerCalls = 0;
		// Atomic because children make and destroy values on their own threads, while the test
		// thread reads the totals.
		std::atomic<int> m_nCreated{0};
		std::atomic<int> m_nCopied{0};
		std::atomic<int> m_nDestroyed{0};
	};

	// Collects the listed ids in a set, so count(id) is 0 or 1 and answers whether a thread is
	// listed, not how many records it has.
	std::set<int64_t> fg_Threads(CThreadStorageContext &_Context)
	{
		std::set<int64_t> Threads;
		_Context.f_ForEachThread([&](int64_t _ThreadId) { Threads.insert(_ThreadId); });
		return Threads;
	}

	TEST(CThreadStorageContext, SharedNamesGiveOneSlot)
	{
		CThreadStorageContext Context;
		CCountingFactory First({"Type", "Allocator"});
		CCountingFactory Second({"Type", "Allocator"});
		CCountingFactory FewerNames({"Type"});
		CCountingFactory OtherName({"Type", "Allocatos"});
		// The whole name list is the key: leaving out the second name, or changing one letter at
		// its end, must lead to a different slot.
		uint32_t Index1, Index2, Index3, Index4;
		auto *pSlot1 = Context.f_Alloc(First, Index1);
		auto *pSlot2 = Context.f_Alloc(Second, Index2);
		auto *pSlot3 = Context.f_Alloc(FewerNames, Index3);
		auto *pSlot4 = Context.f_Alloc(OtherName, Index4);
		EXPECT_EQ(pSlot1, pSlot2);
		EXPECT_EQ(Index1, Index2);
		EXPECT_NE(pSlot1, pSlot3);
		EXPECT_NE(pSlot1, pSlot4);
		EXPECT_NE(pSlot3, pSlot4);

		Context.f_SetValue(pSlot1, new int(7));
		// The first registration leaving keeps the slot and every value.
		Context.f_Free(First, pSlot1);
		// Summing both counters catches a destroyed value whichever of the two factories was asked
		// to do it.
		EXPECT_EQ(First.m_nDestroyed + Second.m_nDestroyed, 0);
		ASSERT_NE(Context.f_GetValue(pSlot2), nullptr);
		EXPECT_EQ(*static_cast<int *>(Context.f_GetValue(pSlot2)), 7);
		// The key moved to the remaining factory: the same names still find the slot.
		CCountingFactory Third({"Type", "Allocator"});
		uint32_t Index5;
		EXPECT_EQ(Context.f_Alloc(Third, Index5), pSlot2);
		Context.f_Free(Third, pSlot2);
		// The last one takes the values with it and clears the slot.
		Context.f_Free(Second, pSlot2);
		// The value was set while First was still registered, yet Second destroys it: the duty
		// falls to the factory that is left last. Third came and went in between without
		// destroying anything.
		EXPECT_EQ(Second.m_nDestroyed, 1);
		// Reads the platform slot by its raw index, past the context, to show that no dangling
		// pointer stays behind.
		EXPECT_EQ(NVyr::NPlatform::fg_ThreadStorage_GetLocal(Index2), nullptr);
		Context.f_Free(FewerNames, pSlot3);
		Context.f_Free(OtherName, pSlot4);
	}

	TEST(CThreadStorageContext, GrowsPastThirtyTwoAndSixtyFourSlots)
	{
		CThreadStorageContext Context;
		std::vector<std::string> Names;
		std::vector<char const *> NamePointers;
		std::vector<std::unique_ptr<CCountingFactory>> Factories;
		std::vector<CThreadStorageContext::CSlot *> Slots;
		// All names are built before any c_str() is taken. Growing the vector moves its strings,
		// and a short string may keep its characters inside the object, so an earlier pointer
		// could dangle.
		for (int i = 0; i < 70; ++i)
			Names.push_back("slot" + std::to_string(i));
		for (int i = 0; i < 70; ++i)
		{
			Factories.push_back(std::make_unique<CCountingFactory>(std::vector<char const *>{Names[i].c_str()}));
			uint32_t Index;
			Slots.push_back(Context.f_Alloc(*Factories.back(), Index));
			// Numbers are given out in order from 0, so 70 registrations pass both 32 and 64, and
			// the last slot is number 69.
			EXPECT_EQ(CThreadStorageContext::fs_GetSlotNumber(Slots.back()), (uint32_t)i);
			// A value set before the growth survives it.
			if (i == 0)
				Context.f_SetValue(Slots[0], new int(1));
		}
		Context.f_SetValue(Slots[69], new int(69));
		EXPECT_EQ(*static_cast<int *>(Context.f_GetValue(Slots[0])), 1);
		EXPECT_EQ(*static_cast<int *>(Context.f_GetValue(Slots[69])), 69);
		for (int i = 0; i < 70; ++i)
			Context.f_Free(*Factories[i], Slots[i]);
		EXPECT_EQ(Factories[0]->m_nDestroyed, 1);
		EXPECT_EQ(Factories[69]->m_nDestroyed, 1);
	}

	// Slot and per-thread records come 128 to a pool page: these need more than one page of each.
	TEST(CThreadStorageContext, RecordsBeyondOnePoolPage)
	{
		constexpr int c_nSlots = 130;
		constexpr int c_nThreads = 130;
		CThreadStorageContext Context;
		std::vector<std::string> Names;
		std::vector<std::unique_ptr<CCountingFactory>> Factories;
		std::vector<CThreadStorageContext::CSlot *> Slots;
		for (int i = 0; i < c_nSlots; ++i)
			Names.push_back("page" + std::to_string(i));
		for (int i = 0; i < c_nSlots; ++i)
		{
			Factories.push_back(std::make_unique<CCountingFactory>(std::vector<char const *>{Names[i].c_str()}));
			uint32_t Index;
			Slots.push_back(Context.f_Alloc(*Factories.back(), Index));
		}
		// The last slot has number 129, so a value set there makes a thread's storage reach across
		// the whole range of slots.
		CThreadStorageContext::CSlot *pLast = Slots.back();
		// Threads of this context keep their records after they end (only the process context hears of ends).
		std::atomic<int> nSeen{0};
		std::vector<std::thread> Threads;
		for (int i = 0; i < c_nThreads; ++i)
		{
			Threads.emplace_back([&, i] {
				// Each thread stores its own number in the same slot and reads it back; two
				// threads sharing a record would see each other's values.
				Context.f_SetValue(pLast, new int(i));
				if (*static_cast<int *>(Context.f_GetValue(pLast)) == i)
					++nSeen;
			});
		}
		for (std::thread &Thread : Threads)
			Thread.join();
		EXPECT_EQ(nSeen.load(), c_nThreads);
		for (int i = 0; i < c_nSlots; ++i)
			Context.f_Free(*Factories[i], Slots[i]);
		// No thread reported its exit, so 130 values are still stored when the last slot is freed,
		// and that single call has to destroy them all. The test thread set none itself.
		EXPECT_EQ(Factories.back()->m_nDestroyed, c_nThreads);
	}

	TEST(CThreadStorageContext, FactoryStillRegisteredWhenTheContextEnds)
	{
		// Declared outside the inner block so that the context ends first, with the registration
		// still in place and a value of 3 stored.
		auto pFactory = std::make_unique<CCountingFactory>(std::vector<char const *>{"outlives"});
		{
			CThreadStorageContext Context;
			uint32_t Index;
			Context.f_SetValue(Context.f_Alloc(*pFactory, Index), new int(3));
		}
		// The calling thread's value went with the context.
		EXPECT_EQ(pFactory->m_nDestroyed, 1);
		// The context's memory is handed out again; the factory's own end must write nothing into it.
		std::vector<std::pair<unsigned char *, size_t>> Blocks;
		for (size_t Size : {size_t(9280), size_t(10304), size_t(9280), size_t(10304)})
		{
			// The pointer type matters for the check below: as an unsigned char the fill byte
			// compares equal to 0xAB, while a signed char would be negative and never match.
			auto *pBlock = static_cast<unsigned char *>(NVyr::NMem::CAllocator_NonTrackedHeap::fs_Alloc(Size));
			std::memset(pBlock, 0xAB, Size);
			Blocks.emplace_back(pBlock, Size);
		}
		// The factory ends while the filled blocks are still held. One byte written into them
		// would bring the count of 0xAB below the block's size.
		pFactory.reset();
		for (auto [pBlock, Size] : Blocks)
		{
			EXPECT_EQ(std::count(pBlock, pBlock + Size, 0xAB), (std::ptrdiff_t)Size);
			NVyr::NMem::CAllocator_NonTrackedHeap::fs_Free(pBlock);
		}
	}

	TEST(CThreadStorageContext, FreedNumberIsReusedLast)
	{
		CThreadStorageContext Context;
		std::vector<std::string> Names;
		for (int i = 0; i < 40; ++i)
			Names.push_back("n" + std::to_string(i));
		std::vector<std::unique_ptr<CCountingFactory>> Factories;
		std::vector<CThreadStorageContext::CSlot *> Slots;
		// Registers the name at _iName and returns the slot number it got. Calls are made with
		// rising name indexes, so position i in Factories and Slots belongs to name i, even where
		// the slot number differs.
		auto fRegister = [&](int _iName) {
			Factories.push_back(std::make_unique<CCountingFactory>(std::vector<char const *>{Names[_iName].c_str()}));
			uint32_t Index;
			Slots.push_back(Context.f_Alloc(*Factories.back(), Index));
			return CThreadStorageContext::fs_GetSlotNumber(Slots.back());
		};
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(fRegister(i), (uint32_t)i);
		Context.f_Free(*Factories[1], Slots[1]);
		// Numbers never used come first: 3 to 31, then the freed 1, then a new group from 32.
		for (uint32_t Expected = 3; Expected < 32; ++Expected)
			EXPECT_EQ(fRegister((int)Expected), Expected);
		// From here name index and slot number part ways: name 32 receives the freed number 1, and
		// name 33 receives 32.
		EXPECT_EQ(fRegister(32), 1u);
		EXPECT_EQ(fRegister(33), 32u);
		for (size_t i = 0; i < Factories.size(); ++i)
		{
			// Registration 1 was already freed above. Its number now belongs to entry 32, which is
			// freed in its own turn.
			if (i != 1)
				Context.f_Free(*Factories[i], Slots[i]);
		}
	}

	TEST(CThreadStorageContext, EagerValuesForRegisteredAndAttachingThreads)
	{
		CThreadStorageContext Context;
		CCountingFactory Lazy({"lazy"});
		uint32_t LazyIndex;
		auto *pLazy = Context.f_Alloc(Lazy, LazyIndex);
		Context.f_SetValue(pLazy, new int(5));

		CCountingFactory Eager({"eager"}, true);
		uint32_t Index;
		auto *pSlot = Context.f_Alloc(Eager, Index);
		EXPECT_EQ(Eager.m_nCreated, 1); // the registering thread has a record
		EXPECT_NE(Context.f_GetValue(pSlot), nullptr);

		int64_t const Parent = NVyr::NPlatform::fg_CurrentThreadId();
		std::thread Child([&] {
			Context.f_ThreadAttach(NVyr::NPlatform::fg_CurrentThreadId(), Parent);
			// Read by raw index, without f_GetValue, so the check shows that attaching alone put
			// the value in place.
			EXPECT_NE(NVyr::NPlatform::fg_ThreadStorage_GetLocal(Index), nullptr);
			EXPECT_EQ(Context.f_GetValue(pLazy), nullptr); // no copy, no eager value
			Context.f_ThreadExit();
			EXPECT_EQ(NVyr::NPlatform::fg_ThreadStorage_GetLocal(Index), nullptr);
		});
		Child.join();
		// One value was made for this thread at registration and one for the child when it
		// attached. The child's exit destroyed its own, and freeing the slot below destroys the
		// other, which brings the total to 2.
		EXPECT_EQ(Eager.m_nCreated, 2);
		EXPECT_EQ(Eager.m_nDestroyed, 1);
		Context.f_Free(Eager, pSlot);
		Context.f_Free(Lazy, pLazy);
		EXPECT_EQ(Eager.m_nDestroyed, 2);
	}

	// An eager value that cannot be made undoes the registration: the values made so far go, and the
	// factory, gone with its raising owner, is no longer the key of any slot.
	TEST(CThreadStorageContext, RegistrationThatRaisesLeavesNothingBehind)
	{
		CThreadStorageContext Context;
		std::atomic<int> Phase{0};
		// Gives the context a second known thread, so a registration has two eager values to make.
		// The helper stays attached until Phase is 2, because both registrations below have to
		// find it there.
		std::thread Helper([&] {
			Context.f_ThreadAttach(NVyr::NPlatform::fg_CurrentThreadId(), 0);
			Phase = 1;
			while (Phase != 2)
				std::this_thread::yield();
			Context.f_ThreadExit();
		});
		while (Phase != 1)
			std::this_thread::yield();
		uint32_t Index;
		{
			auto pRaising = std::make_unique<CCountingFactory>(std::vector<char const *>{"raising"}, true);
			// The first thread's value is made and the second one raises, so the failure comes
			// halfway: one value exists by then and has to be destroyed again before the exception
			// leaves f_Alloc.
			pRaising->m_RaiseAtEager = 2;
			EXPECT_THROW((void)Context.f_Alloc(*pRaising, Index), std::runtime_error);
			EXPECT_EQ(pRaising->m_nCreated, 1);
			EXPECT_EQ(pRaising->m_nDestroyed, 1);
		}
		// Uses the name of the factory that has just been deleted. Had that one stayed as a key,
		// this lookup would compare names through a dead object.
		CCountingFactory Same({"raising"}, true);
		auto *pSlot = Context.f_Alloc(Same, Index);
		EXPECT_EQ(Same.m_nCreated, 2); // a slot of its own, with a value for each thread
		Phase = 2;
		Helper.join();
		Context.f_Free(Same, pSlot);
		// One of the two values went with the helper's exit, the other with the slot.
		EXPECT_EQ(Same.m_nDestroyed, 2);
	}

	// A copy that raises leaves the attach to be completed by a later one.
	TEST(CThreadStorageContext, AttachThatRaisesCanBeRepeated)
	{
		CThreadStorageContext Context;
		CCountingFactory Raising({"attach-raising"}, true);
		// Counting eager calls: the first happens in f_Alloc below, the second raises in the
		// child's first attach, and the third succeeds when the attach is repeated.
		Raising.m_RaiseAtEager = 2;
		uint32_t Index;
		auto *pSlot = Context.f_Alloc(Raising, Index); // the first eager value: this thread's
		std::thread Child([&] {
			int64_t const Self = NVyr::NPlatform::fg_CurrentThreadId();
			EXPECT_THROW(Context.f_ThreadAttach(Self, 0), std::runtime_error);
			Context.f_ThreadAttach(Self, 0);
			EXPECT_NE(NVyr::NPlatform::fg_ThreadStorage_GetLocal(Index), nullptr);
			Context.f_ThreadExit();
		});
		Child.join();
		// The raising call made nothing, so there are two values for three calls. The child's exit
		// destroys one and freeing the slot destroys the other.
		EXPECT_EQ(Raising.m_nCreated, 2);
		Context.f_Free(Raising, pSlot);
		EXPECT_EQ(Raising.m_nDestroyed, 2);
	}

	// Runs in a process of its own: a thread started before the process's context existed is attached at
	// its first use of thread storage, with its creator's copy, and is listed from then on.
	void fg_ThreadStartedBeforeTheContext()
	{
		// m_Phase hands the other two fields over: 1 means the thread runs, 2 that m_pVariable is
		// set, 3 that m_Seen is written, 4 that the thread may end. Those fields are plain, so
		// each is written before the phase that announces it and read after.
		struct CShared
		{
			std::atomic<int> m_Phase{0};
			int m_Seen = -1;
			TCThreadLocal<int> *m_pVariable = nullptr;
		};
		CShared Shared;
		auto fWaitFor = [](std::atomic<int> &_Phase, int _Value) {
			while (_Phase.load() != _Value)
				std::this_thread::yield();
		};
		int64_t ThreadId = 0;
		auto *pHandle = NVyr::NSys::fg_Thread_Create(
			[](void *_pShared) -> uintptr_t {
				auto &Shared = *static_cast<CShared *>(_pShared);
				Shared.m_Phase = 1; // past its attach at the start
				while (Shared.m_Phase.load() != 2)
					std::this_thread::yield();
				Shared.m_Seen = *Shared.m_pVariable->f_Get();
				Shared.m_Phase = 3;
				while (Shared.m_Phase.load() != 4)
					std::this_thread::yield();
				return 0;
			},
			&Shared, 0x8000, 0, "early", 0, ThreadId);
		fWaitFor(Shared.m_Phase, 1);
		static char const *const s_Names[] = {"started-before-the-context"};
		// Built only after the thread has reported phase 1, which makes that thread older than the
		// variable. The value 42 is set before phase 2, so it is there to be copied at the
		// thread's first access.
		TCThreadLocal<int> Variable(1, s_Names, NVyr::NThread::EThreadLocalOption_Eager | NVyr::NThread::EThreadLocalOption_Copy);
		*Variable = 42;
		Shared.m_pVariable = &Variable;
		Shared.m_Phase = 2;
		fWaitFor(Shared.m_Phase, 3);
		// Asked between phases 3 and 4, while the thread is held alive; after its end it would no
		// longer be listed.
		bool const bListed = fg_Threads(NVyr::fg_GetThreadStorageContext()).count(ThreadId) == 1;
		Shared.m_Phase = 4;
		NVyr::NSys::fg_Thread_Join(pHandle);
		NVyr::NSys::fg_Thread_CloseHandle(pHandle);
		// The exit code tells the failures apart: 1 for a value other than 42, 2 for a thread that
		// is not listed, 0 for success. _Exit ends the process without running static destructors
		// or exit handlers.
		std::_Exit(Shared.m_Seen != 42 ? 1 : !bListed ? 2
													  : 0);
	}

	TEST(ThreadStorageHooks, ThreadStartedBeforeTheContextCatchesUp)
	{
		if (NVyr::NRuntime::fg_GetStartupState() != NVyr::NRuntime::EStartupState_NotStarted)
			GTEST_SKIP() << "start-up creates the context before any thread of the process starts";
		// In this style gtest starts the test program anew for the child instead of only forking,
		// so the context that earlier tests created here does not exist there.
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		EXPECT_EXIT(fg_ThreadStartedBeforeTheContext(), testing::ExitedWithCode(0), "");
	}

	TEST(ThreadStorageHooks, InitIsIdempotentAndAttachesTheCaller)
	{
		NVyr::fg_InitThreadStorageContext();
		NVyr::fg_InitThreadStorageContext();
		// A plain std::thread becomes listed through its own call, although the context has long
		// been set up by then.
		std::thread Thread([] {
			NVyr::fg_InitThreadStorageContext();
			EXPECT_EQ(fg_Threads(NVyr::fg_GetThreadStorageContext()).count(NVyr::NPlatform::fg_CurrentThreadId()), 1u);
		});
		Thread.join();
		EXPECT_EQ(fg_Threads(NVyr::fg_GetThreadStorageContext()).count(NVyr::NPlatform::fg_CurrentThreadId()), 1u);
	}

	TEST(CThreadStorageContext, AttachCopiesTheCreatorsValue)
	{
		CThreadStorageContext Context;
		CCountingFactory Copying({"copying"}, false, true);
		uint32_t Index;
		auto *pSlot = Context.f_Alloc(Copying, Index);
		Context.f_SetValue(pSlot, new int(42));
		int64_t const Parent = NVyr::NPlatform::fg_CurrentThreadId();
		std::thread Child([&] {
			Context.f_ThreadAttach(NVyr::NPlatform::fg_CurrentThreadId(), Parent);
			auto *pValue = static_cast<int *>(Context.f_GetValue(pSlot));
			ASSERT_NE(pValue, nullptr);
			EXPECT_EQ(*pValue, 42);
			*pValue = 43;
			Context.f_ThreadExit();
		});
		Child.join();
		// The child wrote 43 through its pointer. Still reading 42 here proves that it had an int
		// of its own and not the creator's.
		EXPECT_EQ(*static_cast<int *>(Context.f_GetValue(pSlot)), 42);
		EXPECT_EQ(Copying.m_nCopied, 1);
		Context.f_Free(Copying, pSlot);
	}

	// A thread id that the system hands out again while a record of the earlier thread is still
	// registered: the new thread's record replaces the stale one, and its exit removes it cleanly.
	TEST(CThreadStorageContext, StaleRecordOfReusedThreadIdIsReplaced)
	{
		CThreadStorageContext Context;
		CCountingFactory Factory({"stale"});
		uint32_t Index;
		auto *pSlot = Context.f_Alloc(Factory, Index);
		int64_t ThreadId = 0;
		std::thread Thread([&] {
			ThreadId = NVyr::NPlatform::fg_CurrentThreadId();
			Context.f_SetValue(pSlot, new int(1));
			// Seen from the context, this is now a new thread with the same id and fresh slots.
			NVyr::NPlatform::fg_ThreadStorage_SetLocal(Context.f_GetOwnIndex(), nullptr);
			// With its own slot cleared, the context finds no record for this thread and makes a
			// new one under the same id. That must drop the old record along with the value 1.
			Context.f_SetValue(pSlot, new int(2));
			EXPECT_EQ(Factory.m_nDestroyed, 1); // the stale record's value
			EXPECT_EQ(*static_cast<int *>(Context.f_GetValue(pSlot)), 2);
			EXPECT_EQ(fg_Threads(Context).count(ThreadId), 1u);
			Context.f_ThreadExit();
		});
		Thread.join();
		// The value 1 went when the stale record was replaced, the value 2 at the thread's exit.
		EXPECT_EQ(Factory.m_nDestroyed, 2);
		EXPECT_EQ(fg_Threads(Context).count(ThreadId), 0u);
		Context.f_Free(Factory, pSlot);
	}

	TEST(CThreadStorageContext, ValueOutsideTheVectorThrows)
	{
		CThreadStorageContext Context;
		CThreadStorageContext Other;
		CCountingFactory Factory({"bound"});
		std::vector<std::string> Names;
		std::vector<std::unique_ptr<CCountingFactory>> Many;
		std::vector<CThreadStorageContext::CSlot *> Slots;
		// 33 registrations produce numbers 0 to 32. With 32 entries the valid positions are 0 to
		// 31, so Slots[32] is the first one outside.
		for (int i = 0; i < 33; ++i)
		{
			Names.push_back("b" + std::to_string(i));
		}
		for (int i = 0; i < 33; ++i)
		{
			Many.push_back(std::make_unique<CCountingFactory>(std::vector<char const *>{Names[i].c_str()}));
			uint32_t Index;
			Slots.push_back(Other.f_Alloc(*Many.back(), Index));
		}
		// A slot of another context with a number beyond this context's vectors (32 entries).
		uint32_t Index;
		auto *pOwn = Context.f_Alloc(Factory, Index);
		(void)Context.f_GetValue(pOwn);
		try
		{
			(void)Context.f_GetValue(Slots[32]);
			ADD_FAILURE() << "no exception";
		}
		catch (NVyr::NContainer::CExceptionListBoundCheck const &Exception)
		{
			EXPECT_STREQ(Exception.f_GetMessageText(), "Tried to access element outside list");
		}
		for (int i = 0; i < 33; ++i)
			Other.f_Free(*Many[i], Slots[i]);
		Context.f_Free(Factory, pOwn);
	}

	TEST(NSysThreadStorage, AnotherThreadsSlotsSetAndRead)
	{
		uint32_t const Index = NVyr::NSys::fg_Thread_AllocStorage();
		uint32_t const Fast = NVyr::NSys::fg_Thread_AllocStorageFast();
		// Normal and fast indexes share one combined numbering at the platform level, where normal
		// ones start at the offset. fg_Thread_SetStorage takes the plain Index, while the calls
		// that read and write either kind take Combined; a fast index is used as it is.
		uint32_t const Combined = Index + NVyr::NSys::mc_NormalStorageOffset;
		std::atomic<int64_t> ThreadId{0};
		std::atomic<int> Phase{0};
		int Own = 0;
		void *pSeen = nullptr;
		void *pSeenFast = nullptr;
		std::thread Thread([&] {
			NVyr::NPlatform::fg_ThreadStorage_SetLocal(Combined, &Own);
			ThreadId = NVyr::NPlatform::fg_CurrentThreadId();
			Phase = 1;
			while (Phase != 2)
				std::this_thread::yield();
			pSeen = NVyr::NPlatform::fg_ThreadStorage_GetLocal(Combined);
			pSeenFast = NVyr::NPlatform::fg_ThreadStorage_GetLocal(Fast);
		});
		while (Phase != 1)
			std::this_thread::yield();
		EXPECT_EQ(NVyr::NSys::fg_GetThreadStorageForOtherThread(ThreadId, Combined), &Own);
		int Written = 0;
		int WrittenFast = 0;
		// Both writes happen while the owner spins in phase 1. It reads its slots only after phase
		// 2, so it must find these pointers in place of &Own.
		NVyr::NSys::fg_Thread_SetStorage(ThreadId, Index, &Written);
		NVyr::NSys::fg_Thread_SetStorageFast(ThreadId, Fast, &WrittenFast);
		Phase = 2;
		Thread.join();
		EXPECT_EQ(pSeen, &Written);
		EXPECT_EQ(pSeenFast, &WrittenFast);
		// A thread that is gone is skipped without an error.
		EXPECT_EQ(NVyr::NSys::fg_GetThreadStorageForOtherThread(ThreadId, Combined), nullptr);
		NVyr::NSys::fg_SetThreadStorageForOtherThread(ThreadId, Combined, &Written);
		NVyr::NSys::fg_Thread_FreeStorage(Index);
		NVyr::NSys::fg_Thread_FreeStorageFast(Fast);
	}

	TEST(NSysThreadStorage, ForkWhileAnotherThreadUsesTheRegistry)
	{
		std::atomic<bool> bStop{false};
		std::thread Busy([&] {
			NVyr::NPlatform::fg_ThreadStorage_Current();
			while (!bStop)
				(void)NVyr::NSys::fg_GetThreadStorageForOtherThread(1, NVyr::NSys::mc_NormalStorageOffset);
		});
		// A forked child contains only the thread that forked. If Busy held a lock of the registry
		// at that moment, nobody in the child would release it, and the child's calls would hang.
		// Repeating the fork makes it likelier to hit such a moment.
		for (int i = 0; i < 20; ++i)
		{
			// A deadlock in the child fails the test instead of hanging it.
			NVyrTest::CChildResult Result = NVyrTest::fg_RunInChild(10, [] {
				uint32_t Index = NVyr::NPlatform::fg_ThreadStorage_Alloc(false) + NVyr::NSys::mc_NormalStorageOffset;
				int Value = 0;
				// The child has to write through its own slot and read it back through the lookup
				// by thread id, so both paths are shown to work after the fork.
				bool bOk = NVyr::NPlatform::fg_ThreadStorage_SetLocal(Index, &Value) && NVyr::NSys::fg_GetThreadStorageForOtherThread(NVyr::NPlatform::fg_CurrentThreadId(), Index) == &Value;
				return bOk ? 0 : 1;
			});
			EXPECT_TRUE(Result.f_Passed()) << Result.f_Text();
		}
		bStop = true;
		Busy.join();
	}

	TEST(NSysThreadStorage, ExhaustedFastIndexesRaiseOutOfIndices)
	{
		std::vector<uint32_t> Taken;
		try
		{
			// The exception is the only way out of this loop; the indexes taken so far stay in
			// Taken so that they can be given back.
			for (;;)
				Taken.push_back(NVyr::NSys::fg_Thread_AllocStorageFast());
		}
		catch (NVyr::NException::CExceptionSystemImplementation const &Exception)
		{
			EXPECT_STREQ(Exception.f_GetMessageText(), "fg_Thread_AllocStorageFast: Out of indices");
		}
		// An upper bound and not an exact count, because fast indexes already in use elsewhere in
		// the process leave fewer to take.
		EXPECT_LE(Taken.size(), 64u);
		for (uint32_t Index : Taken)
			NVyr::NSys::fg_Thread_FreeStorageFast(Index);
		// Nothing stayed taken by the failed call.
		uint32_t Index = NVyr::NSys::fg_Thread_AllocStorageFast();
		NVyr::NSys::fg_Thread_FreeStorageFast(Index);
		// The index was freed on the line before, so a second free has to be refused with an
		// exception.
		EXPECT_THROW(NVyr::NSys::fg_Thread_FreeStorageFast(Index), NVyr::NException::CExceptionSystemImplementation);
	}

	// Process-wide per-thread variables.
	struct CCounted
	{
		// Shared by the tests below and not reset between them, so each test notes a starting
		// value and checks the difference.
		static inline std::atomic<int> ms_nLive{0};
		static inline std::atomic<int> ms_nDestroyed{0};
		int m_Value = 0;
		CCounted() { ++ms_nLive; }
		// Copies must be counted too, because the destructor lowers ms_nLive for them just the
		// same.
		CCounted(CCounted const &_Other)
			: m_Value(_Other.m_Value)
		{
			++ms_nLive;
		}
		~CCounted()
		{
			--ms_nLive;
			++ms_nDestroyed;
		}
	};

	TEST(TCThreadLocal, RawThreadRegistersLazilyAndItsValueDiesWithIt)
	{
		static char const *const s_Names[] = {"TCThreadLocal.RawThread"};
		TCThreadLocal<CCounted> Local(1, s_Names);
		int const DestroyedBefore = CCounted::ms_nDestroyed;
		std::atomic<int64_t> ThreadId{0};
		std::atomic<int> Phase{0};
		std::thread Raw([&] {
			// The first access makes the value and registers the thread; nothing attached it
			// beforehand.
			Local->m_Value = 9;
			EXPECT_EQ(Local.f_Get()->m_Value, 9);
			ThreadId = NVyr::NPlatform::fg_CurrentThreadId();
			Phase = 1;
			while (Phase != 2)
				std::this_thread::yield();
		});
		while (Phase != 1)
			std::this_thread::yield();
		EXPECT_EQ(fg_Threads(NVyr::fg_GetThreadStorageContext()).count(ThreadId), 1u);
		Phase = 2;
		Raw.join();
		// The thread called no exit function. Its end alone must destroy the value and remove it
		// from the list, unlike in the tests with a context of their own.
		EXPECT_EQ(CCounted::ms_nDestroyed - DestroyedBefore, 1);
		EXPECT_EQ(fg_Threads(NVyr::fg_GetThreadStorageContext()).count(ThreadId), 0u);
	}

	TEST(TCThreadLocal, LibraryThreadInheritsACopyFromItsCreator)
	{
		static char const *const s_Names[] = {"TCThreadLocal.Copy"};
		TCThreadLocal<CCounted> Copied(1, s_Names, NVyr::NThread::EThreadLocalOption_Copy);
		static char const *const s_FastNames[] = {"TCThreadLocal.Fast"};
		TCThreadLocal<CCounted> Fast(1, s_FastNames, NVyr::NThread::EThreadLocalOption_Fast);
		Copied->m_Value = 42;
		Fast->m_Value = 7;

		class CReader final : public NVyr::NThread::CThread
		{
		public:
			CReader(TCThreadLocal<CCounted> &_Copied, TCThreadLocal<CCounted> &_Fast)
				: m_Copied(_Copied)
				, m_Fast(_Fast)
			{
			}
			// Stopping belongs in this destructor, because fp_Run uses members of this class that
			// no longer exist once a base destructor runs.
			~CReader() override { fp_StopForDestruction(); }
			NVyr::NStr::CStr f_GetName() const override { return "Reader"; }

			// Neither expected value is -1, so a field still holding it shows that fp_Run did not
			// get that far.
			int m_SeenCopied = -1;
			int m_SeenFast = -1;

		protected:
			uintptr_t fp_Run() override
			{
				m_SeenCopied = m_Copied->m_Value;
				// Changes the thread's own copy after reading it; the creator must still read 42
				// at the end.
				m_Copied->m_Value = 1;
				m_SeenFast = m_Fast->m_Value;
				return 0;
			}

		private:
			TCThreadLocal<CCounted> &m_Copied;
			TCThreadLocal<CCounted> &m_Fast;
		};

		CReader Reader(Copied, Fast);
		Reader.f_Start();
		// The fields are plain ints, so they are read only after the stop call has returned.
		Reader.f_Stop(true);
		EXPECT_EQ(Reader.m_SeenCopied, 42);
		EXPECT_EQ(Reader.m_SeenFast, 0); // no copy: a fresh value
		EXPECT_EQ(Copied->m_Value, 42);
	}

	TEST(TCThreadLocal, UnregisteringDestroysEveryThreadsValue)
	{
		int const LiveBefore = CCounted::ms_nLive;
		static char const *const s_Names[] = {"TCThreadLocal.Unregister"};
		auto pLocal = std::make_unique<TCThreadLocal<CCounted>>(1, s_Names);
		std::atomic<int> Phase{0};
		std::thread Thread([&] {
			(void)pLocal->f_Get();
			Phase = 1;
			while (Phase != 2)
				std::this_thread::yield();
		});
		(void)pLocal->f_Get();
		while (Phase != 1)
			std::this_thread::yield();
		// One value for each of the two threads that called f_Get; constructing the variable alone
		// made none.
		EXPECT_EQ(CCounted::ms_nLive - LiveBefore, 2);
		pLocal.reset(); // while the other thread still runs
		EXPECT_EQ(CCounted::ms_nLive, LiveBefore);
		Phase = 2;
		Thread.join();
		// Checked again after the thread's end: destroying its value a second time would take the
		// count below the starting value.
		EXPECT_EQ(CCounted::ms_nLive, LiveBefore);
	}
}

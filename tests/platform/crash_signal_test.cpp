// Alternate signal stacks: every thread has one, and one that no signal ran on costs no memory, across the
// blocks they come from; a stack given back, used deep by a handler before, serves the next thread.

#include "platform/crash_signal.h"
#include "tests/platform/resident_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <vector>

namespace
{
	using namespace NVyr::NPlatform;

	bool fg_SanitizerStacks()
	{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
		return true; // the sanitizers give threads alternate stacks of their own
#else
		return false;
#endif
	}

	// Stays at these defaults when the thread has no alternate stack: a low address of 0 and a
	// resident count of SIZE_MAX fail the checks, so a failed lookup cannot pass for an untouched
	// stack.
	struct CAltStack
	{
		uintptr_t m_Low = 0;
		size_t m_Size = 0;
		size_t m_Resident = SIZE_MAX;
		bool m_bHandlerOnIt = false;
	};

	// Per thread, since the handler writes it on the thread that takes the signal and that same
	// thread reads it afterwards.
	thread_local uintptr_t t_HandlerFrame = 0;

	void fg_DeepHandler(int)
	{
		// Deep enough to touch many pages of the alternate stack.
		volatile char Frame[64 * 1024];
		std::memset(const_cast<char *>(Frame), 1, sizeof(Frame));
		t_HandlerFrame = uintptr_t(&Frame[0]);
	}

	// The calling thread's alternate stack, made sure of first.
	CAltStack fg_OwnAltStack()
	{
		CAltStack Stack;
		if (!fg_EnsureAlternateSignalStack(false))
			return Stack;
		stack_t Current = {};
		sigaltstack(nullptr, &Current);
		if (Current.ss_flags & SS_DISABLE)
			return Stack;
		Stack.m_Low = uintptr_t(Current.ss_sp);
		Stack.m_Size = Current.ss_size;
		Stack.m_Resident = NVyrTest::fg_PrivatePages(Stack.m_Low, Stack.m_Low + Stack.m_Size);
		return Stack;
	}

	TEST(AlternateSignalStack, StacksOfManyThreadsStayUntouchedAcrossBlocks)
	{
		if (fg_SanitizerStacks())
			GTEST_SKIP() << "the sanitizers' own alternate stacks";
		// More than two blocks' worth, all alive at once.
		constexpr uint32_t nThreads = 150;
		struct CShared
		{
			std::atomic<uint32_t> m_nReady{0};
			std::atomic<bool> m_bGo{false};
		} Shared;
		struct CThreadData
		{
			CShared *m_pShared;
			CAltStack m_Stack;
		};
		// Sized once, before the threads start: each thread keeps a pointer to its element, which
		// growth would move.
		std::vector<CThreadData> Data(nThreads, CThreadData{&Shared, {}});
		std::vector<pthread_t> Threads(nThreads);
		for (uint32_t i = 0; i < nThreads; ++i)
		{
			ASSERT_EQ(pthread_create(
						  &Threads[i], nullptr,
						  [](void *_pData) -> void * {
							  auto &Data = *static_cast<CThreadData *>(_pData);
							  Data.m_Stack = fg_OwnAltStack();
							  // The count rises only after the stack is stored, so once it reaches
							  // 150 the main thread can read every entry.
							  Data.m_pShared->m_nReady.fetch_add(1);
							  Data.m_pShared->m_nReady.notify_all();
							  // Every thread holds its stack until told to go; one released early
							  // could serve a later thread and show up as a duplicate address.
							  Data.m_pShared->m_bGo.wait(false);
							  fg_ReleaseAlternateSignalStack();
							  return nullptr;
						  },
						  &Data[i]),
				0);
		}
		// The wait returns at once if the count has moved past the value just loaded, so no
		// thread's arrival is missed.
		for (uint32_t nReady; (nReady = Shared.m_nReady.load()) < nThreads;)
			Shared.m_nReady.wait(nReady);
		std::vector<uintptr_t> Lows;
		uint32_t nTouched = 0;
		for (CThreadData const &Thread : Data)
		{
			Lows.push_back(Thread.m_Stack.m_Low);
			nTouched += Thread.m_Stack.m_Resident != 0;
		}
		Shared.m_bGo.store(true);
		Shared.m_bGo.notify_all();
		for (pthread_t Thread : Threads)
			pthread_join(Thread, nullptr);

		std::sort(Lows.begin(), Lows.end());
		// After sorting, a thread that got no stack would stand first with 0.
		EXPECT_NE(Lows.front(), 0u);
		EXPECT_EQ(std::adjacent_find(Lows.begin(), Lows.end()), Lows.end());
		for (size_t i = 1; i < Lows.size(); ++i)
			EXPECT_GE(Lows[i] - Lows[i - 1], Data[0].m_Stack.m_Size) << "stacks overlap";
		EXPECT_EQ(nTouched, 0u);
	}

	TEST(AlternateSignalStack, StackGivenBackAfterAHandlerRanServesTheNextThread)
	{
		if (fg_SanitizerStacks())
			GTEST_SKIP() << "the sanitizers' own alternate stacks";
		struct sigaction Action = {};
		Action.sa_handler = &fg_DeepHandler;
		// Without this flag the handler would run on the thread's ordinary stack, and its frame
		// would lie outside the bounds checked below.
		Action.sa_flags = SA_ONSTACK;
		sigemptyset(&Action.sa_mask);
		struct sigaction Previous = {};
		ASSERT_EQ(sigaction(SIGUSR2, &Action, &Previous), 0);

		struct CRun
		{
			CAltStack m_Stack;
			uintptr_t m_HandlerFrame = 0;
		};
		auto fRun = [](void *_pRun) -> void * {
			auto &Run = *static_cast<CRun *>(_pRun);
			Run.m_Stack = fg_OwnAltStack();
			// An unblocked signal sent to the calling thread itself is handled before the call
			// returns, so the frame is set when read next.
			pthread_kill(pthread_self(), SIGUSR2);
			Run.m_HandlerFrame = t_HandlerFrame;
			fg_ReleaseAlternateSignalStack();
			return nullptr;
		};
		CRun First;
		CRun Second;
		// Each thread is joined before the next starts, so the first has released its stack when
		// the second asks for one.
		for (CRun *pRun : {&First, &Second})
		{
			pthread_t Thread;
			ASSERT_EQ(pthread_create(&Thread, nullptr, fRun, pRun), 0);
			pthread_join(Thread, nullptr);
		}
		sigaction(SIGUSR2, &Previous, nullptr);

		ASSERT_NE(First.m_Stack.m_Low, 0u);
		for (CRun const *pRun : {&First, &Second})
		{
			EXPECT_GT(pRun->m_HandlerFrame, pRun->m_Stack.m_Low);
			EXPECT_LT(pRun->m_HandlerFrame, pRun->m_Stack.m_Low + pRun->m_Stack.m_Size);
		}
		EXPECT_EQ(Second.m_Stack.m_Low, First.m_Stack.m_Low);
	}
}

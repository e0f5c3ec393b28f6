#include "vyr/concurrency/report_local.h"
#include "vyr/concurrency/thread_pool.h"
#include "vyr/concurrency/timer_actor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace NVyr;
using namespace NVyr::NConcurrency;

namespace
{
	// Waits for a condition that other threads make true; bounded, so a failure cannot hang the suite.
	template <typename t_FCondition>
	bool fg_WaitFor(t_FCondition &&_fCondition)
	{
		for (int i = 0; i < 20000; ++i)
		{
			if (_fCondition())
				return true;
			std::this_thread::sleep_for(std::chrono::microseconds(500));
		}
		return _fCondition();
	}

	TEST(ThreadPool, WorkersAreNamedAndTheSemaphoreIsCapped)
	{
		CThreadPool Pool(4);
		ASSERT_EQ(Pool.f_GetWorkerCount(), 4u);
		for (uint32_t i = 0; i < 4; ++i)
			EXPECT_EQ(std::string(Pool.f_GetWorker(i).f_GetNameCStr()), "VYRThreadPool " + std::to_string(i));
		std::atomic<int> nRun{0};
		for (int i = 0; i < 100; ++i)
			Pool.f_PostWork([&nRun] { nRun.fetch_add(1); });
		EXPECT_LE(Pool.f_GetWorkSemaphoreCount(), 4u);
		EXPECT_TRUE(fg_WaitFor([&] { return nRun.load() == 100; }));
	}

	TEST(ThreadPool, DefaultSizeIsTheAffinityMask)
	{
		CThreadPool Pool;
		cpu_set_t Set;
		ASSERT_EQ(sched_getaffinity(0, sizeof(Set), &Set), 0);
		EXPECT_EQ(Pool.f_GetWorkerCount(), uint32_t(CPU_COUNT(&Set)));
	}

	// Messages of the first queue, posted from 8 threads, run once each, one at a time, in queue order.
	TEST(Actor, FirstQueueRunsOneAtATimeInOrder)
	{
		CThreadPool Pool(4);
		{
			TCActor<CConcurrentActor> Actor = Pool.f_CreateActor<CConcurrentActor>();
			constexpr int mc_nThreads = 8;
			constexpr int mc_nPerThread = 2000;
			std::atomic<int> nInside{0};
			std::atomic<bool> bOverlap{false};
			std::vector<int> Seen[mc_nThreads]; // written by the actor's messages only
			std::atomic<int> nDone{0};
			std::vector<std::thread> Threads;
			for (int t = 0; t < mc_nThreads; ++t)
			{
				Threads.emplace_back([&, t] {
					for (int i = 0; i < mc_nPerThread; ++i)
					{
						Actor->f_Post([&, t, i] {
							if (nInside.fetch_add(1) != 0)
								bOverlap = true;
							Seen[t].push_back(i);
							nInside.fetch_sub(1);
							nDone.fetch_add(1);
						});
					}
				});
			}
			for (auto &Thread : Threads)
				Thread.join();
			ASSERT_TRUE(fg_WaitFor([&] { return nDone.load() == mc_nThreads * mc_nPerThread; }));
			EXPECT_FALSE(bOverlap);
			for (int t = 0; t < mc_nThreads; ++t)
			{
				ASSERT_EQ(Seen[t].size(), size_t(mc_nPerThread));
				for (int i = 0; i < mc_nPerThread; ++i)
					ASSERT_EQ(Seen[t][size_t(i)], i);
			}
		}
		EXPECT_TRUE(fg_WaitFor([&] { return Pool.f_GetActorCount() == 0; }));
	}

	// A message appended after the drain's last empty pop, whose own run found the run lock taken, still runs.
	TEST(Actor, MessageInTheDrainWindowIsNotStranded)
	{
		CThreadPool Pool(2);
		TCActor<CConcurrentActor> Actor = Pool.f_CreateActor<CConcurrentActor>();
		static std::atomic<bool> s_bArmed{false};
		std::atomic<bool> bLateRan{false};
		static std::atomic<bool> *s_pLateRan = nullptr;
		s_pLateRan = &bLateRan;
		CConcurrentActor::ms_fTestAfterEmptyPop = [](CConcurrentActor &_Actor) {
			if (!s_bArmed.exchange(false))
				return;
			_Actor.f_TestAppendFirst([] { s_pLateRan->store(true); });
			// The late message's work item, on another worker, finds the run lock taken and returns.
			std::thread Other([&_Actor] { _Actor.f_RunFirstQueue(); });
			Other.join();
		};
		std::atomic<bool> bFirstRan{false};
		s_bArmed = true;
		Actor->f_Post([&] { bFirstRan = true; });
		EXPECT_TRUE(fg_WaitFor([&] { return bLateRan.load(); }));
		EXPECT_TRUE(bFirstRan);
		CConcurrentActor::ms_fTestAfterEmptyPop = nullptr;
	}

	// The self-destroy (as the pool's shutdown posts it): what was queued before runs, what comes after does not.
	TEST(Actor, MessagesBeforeTheSelfDestroyRunLaterOnesDoNot)
	{
		CThreadPool Pool(2);
		std::atomic<int> nBefore{0};
		std::atomic<int> nAfter{0};
		std::atomic<bool> bRelease{false};
		{
			TCActor<CConcurrentActor> Actor = Pool.f_CreateActor<CConcurrentActor>();
			// Keeps the queue busy, so that everything below is queued before any of it runs.
			Actor->f_Post([&] { fg_WaitFor([&] { return bRelease.load(); }); });
			for (int i = 0; i < 10; ++i)
				Actor->f_Post([&] { nBefore.fetch_add(1); });
			Actor->f_PostSelfDestroy();
			Actor->f_PostSelfDestroy(); // once only
			for (int i = 0; i < 3; ++i)
				Actor->f_Post([&] { nAfter.fetch_add(1); });
			bRelease = true;
			ASSERT_TRUE(fg_WaitFor([&] { return Actor->f_GetDestroyingState() == 2; }));
			EXPECT_FALSE(Actor->f_IsAlive());
		}
		EXPECT_TRUE(fg_WaitFor([&] { return Pool.f_GetActorCount() == 0; }));
		EXPECT_EQ(nBefore.load(), 10);
		EXPECT_EQ(nAfter.load(), 0);
	}

	class CCallTarget : public CConcurrentActor
	{
	public:
		void f_Succeed() { ++m_nCalls; }
		void f_Fail() { DVyrThrow(NException::CException, "failed on purpose"); }
		std::atomic<int> m_nCalls{0};
	};

	struct COutcome
	{
		std::atomic<bool> m_bDone{false};
		std::string m_Text;
	};

	NFunctional::TCFunction<void(TCAsyncResult<void> &)> fg_Record(COutcome &_Outcome)
	{
		return [&_Outcome](TCAsyncResult<void> &_Result) {
			try
			{
				_Result.f_Get();
				_Outcome.m_Text = "ok";
			}
			catch (NException::CExceptionBase const &Exception)
			{
				_Outcome.m_Text = std::string(Exception.f_GetClassName()) + ": " + Exception.f_GetMessageText();
			}
			_Outcome.m_bDone = true;
		};
	}

	TEST(ActorCall, ValueExceptionAndDeletedTarget)
	{
		CThreadPool Pool(2);
		TCActor<CConcurrentActor> Reply = Pool.f_GetDefaultActor();
		TCActor<CCallTarget> Target = Pool.f_CreateActor<CCallTarget>();

		COutcome Succeeded;
		fg_CallActor(Target, &CCallTarget::f_Succeed, Reply, fg_Record(Succeeded));
		ASSERT_TRUE(fg_WaitFor([&] { return Succeeded.m_bDone.load(); }));
		EXPECT_EQ(Succeeded.m_Text, "ok");
		EXPECT_EQ(Target->m_nCalls.load(), 1);

		// The member's exception reaches the caller; the worker goes on.
		COutcome Failed;
		fg_CallActor(Target, &CCallTarget::f_Fail, Reply, fg_Record(Failed));
		ASSERT_TRUE(fg_WaitFor([&] { return Failed.m_bDone.load(); }));
		EXPECT_EQ(Failed.m_Text, "CException: failed on purpose");

		// Behind the self-destroy of a target whose last outside reference was dropped.
		COutcome Deleted;
		CCallTarget *pTarget = Target.f_Get();
		pTarget->f_AddReference(); // the call's own reference will be the one outstanding
		TCActor<CCallTarget> Held(pTarget, true);
		Target.f_Release();
		pTarget->f_PostSelfDestroy();
		fg_CallActor(Held, &CCallTarget::f_Succeed, Reply, fg_Record(Deleted));
		Held.f_Release();
		ASSERT_TRUE(fg_WaitFor([&] { return Deleted.m_bDone.load(); }));
		EXPECT_EQ(Deleted.m_Text, "CExceptionActorDeleted: Actor called has been deleted");

		TCAsyncResult<void> Empty;
		EXPECT_THROW(Empty.f_Get(), NException::CException);
	}

	class CSubscriber : public CTimerActor::ISubscriber
	{
	public:
		void f_OnTimerShutdown(CTimerActor &) override { ++m_nNotified; }
		std::atomic<int> m_nNotified{0};
	};

	// The timer actor's shutdown walks its entries before their owner goes (asan sees a walk after it).
	TEST(ActorCall, TimerActorShutdownNotifiesThenGoes)
	{
		CSubscriber Subscriber;
		{
			CThreadPool Pool(2);
			TCActor<CTimerActor> Timer = Pool.f_CreateActor<CTimerActor>();
			auto *pHolder = static_cast<CTimerActor::CHolder *>(Timer->f_GetHolder());
			NContainer::TCVector<CTimerActor::ISubscriber *> Subscribers;
			Subscribers.f_InsertLast(&Subscriber);
			pHolder->f_AddEntry(std::move(Subscribers));
			pHolder->f_AddEntry({});
			Pool.f_SetTimerActor(Timer);
			Timer.f_Release();
		}
		EXPECT_EQ(Subscriber.m_nNotified.load(), 1);
	}

	// A reference that is never dropped does not hang the shutdown: the actor is named and left behind.
	TEST(ThreadPool, ShutdownWithALeakedReferenceGoesOn)
	{
		TCActor<CConcurrentActor> Leaked;
		testing::internal::CaptureStderr();
		{
			CThreadPool Pool(2, 0.05);
			Leaked = Pool.f_CreateActor<CConcurrentActor>();
		}
		std::string Error = testing::internal::GetCapturedStderr();
		EXPECT_NE(Error.find("1 actor(s) still referenced"), std::string::npos) << Error;
		std::atomic<bool> bRan{false};
		Leaked->f_Post([&] { bRan = true; }); // no pool: freed without running
		EXPECT_FALSE(bRan);
		// The leaked actor is released after its pool: its self-destroy cannot run, so it is freed here.
		Leaked.f_Release();
	}
}

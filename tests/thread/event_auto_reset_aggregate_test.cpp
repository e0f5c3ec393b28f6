#include "platform/futex.h"
#include "platform/futex_event.h"
#include "vyr/sys/thread.h"
#include "vyr/thread/event_auto_reset_aggregate.h"

#include "tests/thread/semaphore_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

using NVyr::NThread::CEventAutoResetAggregate;
using NVyr::NThread::fg_LinkEventToAggregate;

namespace
{
	using NVyrTest::fg_SignalCount;
	using NVyrTest::fg_TryTake;

	struct CGraphCase
	{
		char const *m_pName;
		int m_nEvents;
		std::vector<std::pair<int, int>> m_Edges; // event -> aggregate
		int m_Signalled;
		std::vector<uint32_t> m_ExpectedCounts;
	};

	// By name: the default printer dumps the raw bytes, padding included, which memory checkers flag.
	[[maybe_unused]] void PrintTo(CGraphCase const &_Case, std::ostream *_pStream)
	{
		*_pStream << _Case.m_pName;
	}

	class CEventGraphTest : public testing::TestWithParam<CGraphCase>
	{
	};

	TEST_P(CEventGraphTest, SignalReachesEachAggregateOnce)
	{
		CGraphCase const &Case = GetParam();
		std::vector<std::unique_ptr<CEventAutoResetAggregate>> Events;
		for (int i = 0; i < Case.m_nEvents; ++i)
			Events.push_back(std::make_unique<CEventAutoResetAggregate>());
		for (auto [From, To] : Case.m_Edges)
			fg_LinkEventToAggregate(*Events[From], *Events[To]);

		Events[Case.m_Signalled]->f_Signal(1);
		for (int i = 0; i < Case.m_nEvents; ++i)
			EXPECT_EQ(fg_SignalCount(Events[i]->f_GetSemaphore()), Case.m_ExpectedCounts[i]) << "event " << i;

		// One wait consumes the signal, however many paths delivered it.
		for (int i = 0; i < Case.m_nEvents; ++i)
		{
			EXPECT_EQ(fg_TryTake(Events[i]->f_GetSemaphore()), Case.m_ExpectedCounts[i] == 1) << "event " << i;
			EXPECT_FALSE(fg_TryTake(Events[i]->f_GetSemaphore())) << "event " << i;
		}
	}

	INSTANTIATE_TEST_SUITE_P(Graphs, CEventGraphTest,
		testing::Values(CGraphCase{"NoLinks", 2, {}, 0, {1, 0}}, CGraphCase{"Chain", 4, {{0, 1}, {1, 2}, {2, 3}}, 1, {0, 1, 1, 1}},
			CGraphCase{"Cycle", 2, {{0, 1}, {1, 0}}, 0, {1, 1}}, CGraphCase{"SelfLoop", 1, {{0, 0}}, 0, {1}},
			CGraphCase{"LongCycle", 4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, 2, {1, 1, 1, 1}},
			CGraphCase{"Diamond", 4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}}, 0, {1, 1, 1, 1}},
			CGraphCase{"DiamondFromSide", 4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}}, 2, {0, 0, 1, 1}},
			CGraphCase{"SamePairTwice", 2, {{0, 1}, {0, 1}}, 0, {1, 1}}, CGraphCase{"Reverse", 2, {{0, 1}}, 1, {0, 1}}),
		[](testing::TestParamInfo<CGraphCase> const &_Info) { return std::string(_Info.param.m_pName); });

	TEST(CEventAutoResetAggregate, SeveralSignalsBeforeAWaitGiveOneWakeUp)
	{
		CEventAutoResetAggregate Event;
		Event.f_Signal(1);
		Event.f_Signal(1);
		Event.f_Signal(1);
		EXPECT_EQ(fg_SignalCount(Event.f_GetSemaphore()), 1u);
		EXPECT_FALSE(NVyr::NSys::fg_WaitForHandle(Event.f_GetSemaphore(), 0.0));
		EXPECT_TRUE(NVyr::NSys::fg_WaitForHandle(Event.f_GetSemaphore(), 0.0)); // timed out: nothing left
	}

	TEST(CEventAutoResetAggregate, DestroyedAggregateIsNoLongerSignalled)
	{
		CEventAutoResetAggregate Event;
		CEventAutoResetAggregate Other;
		{
			CEventAutoResetAggregate Aggregate;
			fg_LinkEventToAggregate(Event, Aggregate);
			fg_LinkEventToAggregate(Other, Aggregate);
			fg_LinkEventToAggregate(Aggregate, Other);
		}
		// The links went with the aggregate; signalling must not reach freed memory (ASan) nor Other.
		Event.f_Signal(1);
		EXPECT_EQ(fg_SignalCount(Event.f_GetSemaphore()), 1u);
		EXPECT_EQ(fg_SignalCount(Other.f_GetSemaphore()), 0u);

		// Linked anew after losing every link, the event reaches its new aggregate again.
		fg_LinkEventToAggregate(Event, Other);
		Event.f_Signal(1);
		EXPECT_EQ(fg_SignalCount(Other.f_GetSemaphore()), 1u);
	}

	TEST(CEventAutoResetAggregate, DestroyedEventLeavesAggregateUsable)
	{
		CEventAutoResetAggregate Aggregate;
		CEventAutoResetAggregate Kept;
		fg_LinkEventToAggregate(Kept, Aggregate);
		{
			CEventAutoResetAggregate Event;
			fg_LinkEventToAggregate(Event, Aggregate);
		}
		Kept.f_Signal(1);
		EXPECT_EQ(fg_SignalCount(Aggregate.f_GetSemaphore()), 1u);
	}

	// Link records come 128 to a pool page: 300 links take three pages, and freeing every other one leaves
	// holes in each.
	TEST(CEventAutoResetAggregate, LinksBeyondOnePoolPage)
	{
		constexpr int c_nEvents = 300;
		CEventAutoResetAggregate Kept;
		std::vector<std::unique_ptr<CEventAutoResetAggregate>> Events;
		{
			CEventAutoResetAggregate Aggregate;
			for (int i = 0; i < c_nEvents; ++i)
			{
				Events.push_back(std::make_unique<CEventAutoResetAggregate>());
				fg_LinkEventToAggregate(*Events.back(), Aggregate);
			}
			for (int i = 0; i < c_nEvents; i += 2)
				Events[i].reset();
			for (int i = 1; i < c_nEvents; i += 2)
			{
				Events[i]->f_Signal(1);
				ASSERT_TRUE(fg_TryTake(Aggregate.f_GetSemaphore())) << "event " << i;
			}
			// Records freed above are taken again.
			for (int i = 0; i < c_nEvents; i += 2)
			{
				Events[i] = std::make_unique<CEventAutoResetAggregate>();
				fg_LinkEventToAggregate(*Events[i], Kept);
			}
		}
		// The aggregate took its links along; the new ones still work.
		for (int i = 0; i < c_nEvents; ++i)
		{
			Events[i]->f_Signal(1);
			EXPECT_EQ(fg_TryTake(Kept.f_GetSemaphore()), i % 2 == 0) << "event " << i;
		}
	}

	TEST(CEventAutoResetAggregate, ThreadsLinkAndUnlinkAtOnce)
	{
		constexpr int c_nThreads = 4;
		constexpr int c_nRounds = 20;
		constexpr int c_nEvents = 40;
		CEventAutoResetAggregate Shared;
		std::atomic<int> nMissed{0};
		std::vector<std::thread> Threads;
		for (int t = 0; t < c_nThreads; ++t)
		{
			Threads.emplace_back([&] {
				for (int Round = 0; Round < c_nRounds; ++Round)
				{
					CEventAutoResetAggregate Own;
					std::vector<std::unique_ptr<CEventAutoResetAggregate>> Events;
					for (int i = 0; i < c_nEvents; ++i)
					{
						Events.push_back(std::make_unique<CEventAutoResetAggregate>());
						fg_LinkEventToAggregate(*Events.back(), Own);
						fg_LinkEventToAggregate(*Events.back(), Shared);
					}
					Events[Round % c_nEvents]->f_Signal(1);
					if (!fg_TryTake(Own.f_GetSemaphore()))
						++nMissed;
				}
			});
		}
		for (std::thread &Thread : Threads)
			Thread.join();
		EXPECT_EQ(nMissed.load(), 0);
		EXPECT_EQ(fg_SignalCount(Shared.f_GetSemaphore()), 1u);
	}

	TEST(CEventAutoResetAggregate, WaiterWakesThroughLinkedEvent)
	{
		CEventAutoResetAggregate Wake;
		CEventAutoResetAggregate Stop;
		fg_LinkEventToAggregate(Stop, Wake);
		std::atomic<bool> bTimedOut{true};
		std::thread Waiter([&] { bTimedOut = NVyr::NSys::fg_WaitForHandle(Wake.f_GetSemaphore(), 30.0); });
		Stop.f_Signal(1);
		Waiter.join();
		EXPECT_FALSE(bTimedOut.load());
	}

	TEST(CEventAutoResetAggregate, SignalsFromManyThreadsNeverExceedOne)
	{
		CEventAutoResetAggregate Aggregate;
		std::vector<std::unique_ptr<CEventAutoResetAggregate>> Sources;
		for (int i = 0; i < 4; ++i)
		{
			Sources.push_back(std::make_unique<CEventAutoResetAggregate>());
			fg_LinkEventToAggregate(*Sources.back(), Aggregate);
		}
		std::vector<std::thread> Threads;
		for (int i = 0; i < 4; ++i)
		{
			Threads.emplace_back([&, i] {
				for (int j = 0; j < 1000; ++j)
					Sources[i]->f_Signal(1);
			});
		}
		for (int j = 0; j < 1000; ++j)
			(void)fg_TryTake(Aggregate.f_GetSemaphore());
		for (auto &Thread : Threads)
			Thread.join();
		Sources[0]->f_Signal(1);
		EXPECT_TRUE(fg_TryTake(Aggregate.f_GetSemaphore()));
		EXPECT_FALSE(fg_TryTake(Aggregate.f_GetSemaphore()));
	}

	// Both kinds of event behind one face for the hand-off test: signal, wait with a time-out, and what the
	// waiter does after waking.
	struct CAutoResetEvent
	{
		CEventAutoResetAggregate m_Event;
		void f_Signal() { m_Event.f_Signal(1); }
		bool f_Wait(double _Seconds) { return !NVyr::NSys::fg_WaitForHandle(m_Event.f_GetSemaphore(), _Seconds); }
		void f_Consumed() {}
	};

	struct CManualResetEvent
	{
		NVyr::NPlatform::CFutexEvent m_Event{};
		void f_Signal() { m_Event.f_Set(); }
		bool f_Wait(double _Seconds) { return !NVyr::NSys::fg_WaitForHandle(m_Event, _Seconds); }
		void f_Consumed() { m_Event.f_Reset(); }
	};

	template <typename t_CEvent>
	class CEventHandOffTest : public testing::Test
	{
	};
	using CEventKinds = testing::Types<CAutoResetEvent, CManualResetEvent>;
	TYPED_TEST_SUITE(CEventHandOffTest, CEventKinds);

	// Two threads hand a token back and forth. Before each signal the signaller runs on for 0 to 15 us, so
	// signals land while the waiter still spins, while it is about to sleep and after it sleeps: a wake-up lost
	// in any of these windows shows as a wait that times out.
	TYPED_TEST(CEventHandOffTest, NoSignalIsLostAcrossThreads)
	{
		constexpr int c_nRounds = 3000;
		TypeParam Ping;
		TypeParam Pong;
		auto fDelay = [](int _Round) {
			int64_t const End = NVyr::NPlatform::fg_MonotonicNs() + (_Round % 16) * 1000;
			while (NVyr::NPlatform::fg_MonotonicNs() < End)
			{
			}
		};
		std::atomic<int> nPartnerMissed{0};
		std::thread Partner([&] {
			for (int Round = 0; Round < c_nRounds; ++Round)
			{
				if (!Ping.f_Wait(30.0))
				{
					++nPartnerMissed;
					return;
				}
				Ping.f_Consumed();
				fDelay(Round * 7);
				Pong.f_Signal();
			}
		});
		int nMissed = 0;
		for (int Round = 0; Round < c_nRounds && !nMissed; ++Round)
		{
			fDelay(Round);
			Ping.f_Signal();
			if (!Pong.f_Wait(30.0))
				++nMissed;
			Pong.f_Consumed();
		}
		if (nMissed)
			Ping.f_Signal(); // lets the partner end
		Partner.join();
		EXPECT_EQ(nMissed, 0);
		EXPECT_EQ(nPartnerMissed.load(), 0);
	}

	// A time-out ends the wait unsignalled; a signal given before the wait is there at once.
	TYPED_TEST(CEventHandOffTest, TimeOutAndEarlySignal)
	{
		TypeParam Event;
		EXPECT_FALSE(Event.f_Wait(0.0));
		EXPECT_FALSE(Event.f_Wait(0.01));
		Event.f_Signal();
		EXPECT_TRUE(Event.f_Wait(0.0));
		Event.f_Consumed();
		EXPECT_FALSE(Event.f_Wait(0.0));
	}

	// Manual reset: one set releases every waiter, and stays set until reset.
	TEST(CFutexEvent, SetReleasesEveryWaiterAndStays)
	{
		constexpr int c_nWaiters = 4;
		NVyr::NPlatform::CFutexEvent Event{};
		std::atomic<int> nWoken{0};
		std::vector<std::thread> Waiters;
		for (int i = 0; i < c_nWaiters; ++i)
			Waiters.emplace_back([&] {
				if (Event.f_Wait(30000000000))
					++nWoken;
			});
		Event.f_Set();
		for (std::thread &Waiter : Waiters)
			Waiter.join();
		EXPECT_EQ(nWoken.load(), c_nWaiters);
		EXPECT_TRUE(Event.f_Wait(0));
		EXPECT_TRUE(Event.f_Wait(1000000));
		Event.f_Reset();
		EXPECT_FALSE(Event.f_IsSet());
		EXPECT_FALSE(Event.f_Wait(1000000));
	}

	TEST(NSysWait, TimeOutInMilliseconds)
	{
		struct CCase
		{
			double m_Seconds;
			int64_t m_Ms;
		};
		double const NaN = std::numeric_limits<double>::quiet_NaN();
		double const Infinity = std::numeric_limits<double>::infinity();
		for (CCase const &Case : {CCase{0.0, 0}, CCase{-2.5, 2500}, CCase{2.5, 2500}, CCase{0.0001, 1}, CCase{1.0, 1000},
				 CCase{1e10, 10000000000000}, CCase{1e20, 9200000000000000}, CCase{Infinity, 9200000000000000}, CCase{NaN, 0}})
			EXPECT_EQ(NVyr::NSys::fg_WaitTimeoutMs(Case.m_Seconds), Case.m_Ms) << Case.m_Seconds;
	}

	// Nanoseconds saturate rather than overflow; a long wait on a signalled handle still returns at once.
	TEST(NSysWait, LongTimeOutsSaturate)
	{
		EXPECT_EQ(NVyr::NSys::fg_WaitTimeoutNs(2.5), 2500000000);
		EXPECT_EQ(NVyr::NSys::fg_WaitTimeoutNs(1e10), INT64_MAX);
		EXPECT_EQ(NVyr::NSys::fg_WaitTimeoutNs(std::numeric_limits<double>::quiet_NaN()), 0);
		CEventAutoResetAggregate Event;
		Event.f_Signal(1);
		EXPECT_FALSE(NVyr::NSys::fg_WaitForHandle(Event.f_GetSemaphore(), 1e10));
		EXPECT_TRUE(NVyr::NSys::fg_WaitForHandle(Event.f_GetSemaphore(), std::numeric_limits<double>::quiet_NaN()));
	}

	TEST(NSysWait, TimedWaitEndsUnsignalled)
	{
		CEventAutoResetAggregate Event;
		EXPECT_TRUE(NVyr::NSys::fg_WaitForHandle(Event.f_GetSemaphore(), 0.02));
		Event.f_Signal(1);
		EXPECT_FALSE(NVyr::NSys::fg_WaitForHandle(Event.f_GetSemaphore(), 0.02));
	}
}

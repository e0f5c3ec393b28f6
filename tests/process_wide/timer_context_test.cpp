// The timer thread over a clock the test moves: start and stop with the first and last timer, skipped
// periods, a frequency change, removal while a pass holds the lock, and the process's own context.

#include "tests/common/fork_while_held.h"
#include "tests/common/sanitizer.h"
#include "tests/common/thread_state.h"
#include "tests/common/fake_clock.h"
#include "tests/common/fake_clock_source.h"
#include "vyr/functional/on_scope_exit.h"
#include "vyr/startup/exit_hooks.h"
#include "vyr/process_wide/timer_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace NVyr;
using NThread::CEventAutoResetAggregate;
using NThread::CThread;
using NVyrTest::CFakeClock;

namespace
{
	using CContext = TCTimerContext<CFakeClock>;

	// Takes a pending signal; false when there is none.
	bool fg_TakeSignal(CEventAutoResetAggregate &_Event)
	{
		return _Event.f_GetSemaphore().f_WaitUntil(timespec{});
	}

	class TimerContext : public ::testing::Test
	{
	protected:
		// Moves the clock on and lets the thread make a pass that sees it.
		void fp_Pass(int64_t _Ticks)
		{
			m_Clock.f_Advance(_Ticks);
			ASSERT_TRUE(m_Clock.f_WaitForPass(m_Context.f_GetStopEvent()));
		}

		// Passes after clock moves of the given ticks (or a doubling of the frequency), and whether each one
		// signals _Wake.
		static constexpr int64_t mc_ToDoubleFrequency = -1;
		struct CStep
		{
			int64_t m_Ticks;
			bool m_bFires;
		};
		void fp_ExpectSteps(CEventAutoResetAggregate &_Wake, std::initializer_list<CStep> _Steps)
		{
			int iStep = 0;
			for (CStep const &Step : _Steps)
			{
				if (Step.m_Ticks == mc_ToDoubleFrequency)
				{
					m_Clock.f_SetFrequency(2 * CFakeClock::mc_Frequency);
					ASSERT_TRUE(m_Clock.f_WaitForPass(m_Context.f_GetStopEvent()));
				}
				else
					fp_Pass(Step.m_Ticks);
				EXPECT_EQ(fg_TakeSignal(_Wake), Step.m_bFires) << "step " << iStep;
				++iStep;
			}
		}

		CFakeClock m_Clock;
		CContext m_Context{m_Clock};
	};
}

TEST_F(TimerContext, RunsOnlyWhileATimerExistsAndStartsAgainAfterTheLastRemoval)
{
	EXPECT_EQ(m_Context.f_GetState(), CThread::EState_NeverStarted);
	CEventAutoResetAggregate Wake;
	CContext::CTimer *pTimer = m_Context.f_AddTimer(Wake, 0.1);
	EXPECT_EQ(m_Context.f_GetState(), CThread::EState_Running);
	EXPECT_EQ(m_Context.f_GetStartedName(), NStr::CStr("Vyr_System_TimerContext", NStr::EStrEncoding_Utf));
	fp_Pass(100);
	EXPECT_TRUE(fg_TakeSignal(Wake));

	for (int Round = 0; Round < 20; ++Round)
	{
		// The add right after the removal may meet the old thread still stopping: it waits for its end.
		m_Context.f_RemoveTimer(pTimer);
		pTimer = m_Context.f_AddTimer(Wake, 0.1);
		ASSERT_EQ(m_Context.f_GetState(), CThread::EState_Running);
	}
	fp_Pass(100);
	EXPECT_TRUE(fg_TakeSignal(Wake));

	// The last removal ends the thread and joins it before it returns: nothing else may ever join it.
	m_Context.f_RemoveTimer(pTimer);
	EXPECT_EQ(m_Context.f_GetState(), CThread::EState_Finished);
	pTimer = m_Context.f_AddTimer(Wake, 0.1);
	fp_Pass(100);
	EXPECT_TRUE(fg_TakeSignal(Wake));
	m_Context.f_RemoveTimer(pTimer);
}

TEST_F(TimerContext, FiringFollowsTheClock)
{
	struct CCase
	{
		char const *m_pName;
		double m_Period;
		std::initializer_list<CStep> m_Steps;
	} const Cases[] = {
		// 5.5 periods late it fires once, and next one period after that late pass, off the old grid.
		{"missed periods are skipped", 0.1, {{99, false}, {451, true}, {99, false}, {1, true}}},
		// The counter now counts half-milliseconds: due one period (200 ticks) after the change was seen.
		{"frequency change", 0.1, {{50, false}, {mc_ToDoubleFrequency, false}, {199, false}, {1, true}}},
		{"period below one tick", 0.0, {{1, true}, {1, true}, {0, false}, {5, true}}},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		CEventAutoResetAggregate Wake;
		CEventAutoResetAggregate Slow;
		CContext::CTimer *pTimer = m_Context.f_AddTimer(Wake, Case.m_Period);
		CContext::CTimer *pSlow = m_Context.f_AddTimer(Slow, 10.0);
		fp_ExpectSteps(Wake, Case.m_Steps);
		EXPECT_FALSE(fg_TakeSignal(Slow));
		m_Context.f_RemoveTimer(pTimer);
		m_Context.f_RemoveTimer(pSlow);
		m_Clock.f_SetFrequency(CFakeClock::mc_Frequency);
	}
}

TEST_F(TimerContext, AQuietTimerSignalsNothingUntilItsQuietEnds)
{
	CEventAutoResetAggregate Wake;
	CContext::CTimer *pTimer = m_Context.f_AddTimer(Wake, 0.1);
	// Due at 100 and 200 ticks it is quiet; due at 300, past the 250 of its quiet, it signals again.
	m_Context.f_SetQuiet(pTimer, 0.25);
	fp_ExpectSteps(Wake, {{100, false}, {100, false}, {100, true}});
	m_Context.f_SetQuiet(pTimer, std::numeric_limits<double>::infinity());
	fp_ExpectSteps(Wake, {{100, false}, {100000, false}, {100, false}});
	for (double Seconds : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()})
	{
		SCOPED_TRACE(Seconds);
		m_Context.f_SetQuiet(pTimer, std::numeric_limits<double>::infinity());
		m_Context.f_SetQuiet(pTimer, Seconds);
		fp_ExpectSteps(Wake, {{100, true}});
	}
	m_Context.f_RemoveTimer(pTimer);
}

TEST_F(TimerContext, ARemovalWaitsForTheRunningPassAndThenNothingFires)
{
	CEventAutoResetAggregate Wake;
	CEventAutoResetAggregate Keep;
	CContext::CTimer *pTimer = m_Context.f_AddTimer(Wake, 0.1);
	CContext::CTimer *pKeep = m_Context.f_AddTimer(Keep, 0.1);

	m_Clock.f_HoldNextPass();
	m_Clock.f_Advance(100);
	m_Context.f_GetStopEvent().f_Signal(1);
	ASSERT_TRUE(m_Clock.f_WaitUntilHeld());
	std::atomic<bool> bRemoved{false};
	std::thread Remover(
		[&] {
			m_Context.f_RemoveTimer(pTimer);
			bRemoved = true;
		});
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(bRemoved) << "the removal must wait for the pass to end";
	m_Clock.f_Release();
	Remover.join();
	(void)fg_TakeSignal(Wake); // the held pass may have fired it before the removal

	for (int i = 0; i < 3; ++i)
	{
		fp_Pass(100);
		EXPECT_FALSE(fg_TakeSignal(Wake));
		EXPECT_TRUE(fg_TakeSignal(Keep));
	}
	m_Context.f_RemoveTimer(pKeep);
}

TEST_F(TimerContext, DestructionWithTimersLeftUnlinksTheWakeEvents)
{
	CEventAutoResetAggregate Wake;
	{
		CFakeClock Clock;
		CContext Context(Clock);
		for (int i = 0; i < 300; ++i) // more than one page of nodes
			(void)Context.f_AddTimer(Wake, 0.1 * (i % 7));
	}
	// The wake event outlives the nodes that were linked to it: nothing points at them any more.
	Wake.f_Signal(1);
	EXPECT_TRUE(fg_TakeSignal(Wake));
}

TEST(TimerContextOnTheLibraryClock, TimersGoOnWhenTheClockFallsBackToMilliseconds)
{
	// The library's clock over scripted readings at 10 MHz.
	NVyrTest::CFakeReadings Readings(10000000);
	NTime::TCClock<NVyrTest::CFakeSource> Clock(&Readings);
	Readings.m_CounterStepPerRead = 0;
	TCTimerContext<NTime::TCClock<NVyrTest::CFakeSource>> Context(Clock);
	CEventAutoResetAggregate Wake;
	// Moves a counter on by a period at a time (no pass is waited for here) until the timer fires.
	auto fFiresAsTimeGoesOn = [&](auto &_Counter, int64_t _Period) {
		for (int i = 0; i < 50; ++i)
		{
			_Counter += _Period;
			Context.f_GetStopEvent().f_Signal(1);
			if (!NSys::fg_WaitForHandle(Wake.f_GetSemaphore(), 0.1))
				return true;
		}
		return false;
	};

	auto *pTimer = Context.f_AddTimer(Wake, 0.1);
	EXPECT_TRUE(fFiresAsTimeGoesOn(Readings.m_Counter, 1000000));

	// The counter steps back: the clock's next reading of the time falls back for good to the millisecond
	// counter, which starts again from 0. The timer thread sees the new frequency and starts the timer over;
	// left in ticks of the old counter it would not fire for hours.
	Readings.m_Counter -= 5000000;
	NTime::CTime Now;
	Clock.f_GetTime(Now);
	ASSERT_EQ(Clock.f_GetFrequency(), 1000);
	EXPECT_TRUE(fFiresAsTimeGoesOn(Readings.m_Milliseconds, 100));
	Context.f_RemoveTimer(pTimer);
}

TEST(SystemTimerContext, SignalsOnTheLibraryClockAndTheGuardRemovesTheTimer)
{
	CEventAutoResetAggregate Wake;
	CSystem::CTimerContext &Context = CSystem::fs_GetTimerContext();
	EXPECT_EQ(&Context, &CSystem::fs_GetTimerContext());
	{
		CSystem::CTimerContext::CTimer *pTimer = Context.f_AddTimer(Wake, 0.01);
		NFunctional::TCOnScopeExit<CSystem::CTimerContext::CRemoveTimer> Guard(&pTimer);
		for (int i = 0; i < 3; ++i)
			EXPECT_FALSE(NSys::fg_WaitForHandle(Wake.f_GetSemaphore(), 10.0)) << "signal " << i;
	}
	EXPECT_TRUE(NVyrTest::fg_WaitForState(Context, CThread::EState_Finished));
	(void)Context.f_Stop(true); // joins the ended thread, as the exit list does at process end
}

TEST(SystemTimerContext, TheExitListStopsTheThreadAtTheProcessEnd)
{
	// A fresh process: a forked child must not touch the handles of threads that only its parent had.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			// Runs after the timer context's entry and tells by the exit code whether the thread has ended.
			// Not a static object: those are destroyed, and leave the list, before the exit list runs.
			auto *pCheck = new CExitEntry;
			pCheck->m_Priority = 1;
			pCheck->m_fCallback = [](CExitEntry &_Entry) {
				CSystem::f_UnregisterExitCallback(_Entry);
				std::_Exit(CSystem::fs_GetTimerContext().f_GetState() == CThread::EState_Finished ? 0 : 1);
			};
			CSystem::f_RegisterExitCallback(*pCheck);
			CEventAutoResetAggregate Wake;
			(void)CSystem::fs_GetTimerContext().f_AddTimer(Wake, 0.01);
			// What the start routine does when main returns.
			NRuntime::fg_AllowExitProcess();
			NRuntime::fg_AllowDestruction();
			std::exit(2);
		},
		testing::ExitedWithCode(0), "");
}

// A child forked while the timer thread holds the context's lock for a pass takes the lock at once.
TEST_F(TimerContext, AChildTakesTheLockThatAPassHeldAtTheFork)
{
	CEventAutoResetAggregate Wake;
	CEventAutoResetAggregate Keep;
	CContext::CTimer *pTimer = m_Context.f_AddTimer(Wake, 0.1);
	CContext::CTimer *pKeep = m_Context.f_AddTimer(Keep, 0.1);
	NVyrTest::CChildResult Result = NVyrTest::fg_ForkWhileHeld(
		10 * NVyrTest::fg_DeadlineScale(),
		[&](NVyrTest::CForkWhileHeld &_Fork) {
			m_Clock.f_HoldNextPass();
			m_Clock.f_Advance(100);
			m_Context.f_GetStopEvent().f_Signal(1);
			if (m_Clock.f_WaitUntilHeld())
				_Fork.f_HoldAcrossFork();
			m_Clock.f_Release();
		},
		[&] {
			// Neither starts a thread nor reads the test's clock, whose own lock the pass may hold.
			m_Context.f_SetQuiet(pKeep, 1.0);
			m_Context.f_RemoveTimer(pTimer);
			return 0;
		});
	EXPECT_TRUE(Result.f_Passed()) << Result.f_Text();
	m_Context.f_RemoveTimer(pTimer);
	m_Context.f_RemoveTimer(pKeep);
}

// Children forked among threads that add and remove timers of the process's context add one of their own
// (3 of 3 children hung while the context's lock could be copied held). Scaled to a test's time: 8 threads,
// 20 children.
TEST(SystemTimerContext, ChildrenForkedAmongThreadsAddingTimersAddTheirOwn)
{
	CSystem::CTimerContext &Context = CSystem::fs_GetTimerContext();
	CEventAutoResetAggregate Kept;
	CSystem::CTimerContext::CTimer *pKept = Context.f_AddTimer(Kept, 10.0);
	std::atomic<bool> bStop{false};
	std::vector<std::thread> Threads;
	for (int iThread = 0; iThread < 8; ++iThread)
	{
		Threads.emplace_back([&] {
			CEventAutoResetAggregate Wake;
			while (!bStop.load(std::memory_order_relaxed))
				Context.f_RemoveTimer(Context.f_AddTimer(Wake, 0.001));
		});
	}
	EXPECT_TRUE(NVyrTest::fg_RunChildren(20, 10 * NVyrTest::fg_DeadlineScale(), [&](int) {
		Context.f_SetQuiet(pKept, 1.0);
		// A timer of the child's own starts a timer thread there, which the sanitizers' runtimes refuse
		// after a fork.
		if (NVyrTest::fg_HasSanitizer())
			return 0;
		CEventAutoResetAggregate Wake;
		CSystem::CTimerContext::CTimer *pTimer = Context.f_AddTimer(Wake, 0.01);
		bool const bFired = !NSys::fg_WaitForHandle(Wake.f_GetSemaphore(), 5.0);
		Context.f_RemoveTimer(pTimer);
		return bFired ? 0 : 1;
	}));
	bStop.store(true);
	for (std::thread &Thread : Threads)
		Thread.join();
	Context.f_RemoveTimer(pKept);
}

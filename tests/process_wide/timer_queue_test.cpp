// The timer queue: firing order, skipped periods, the step floor and the rebase after a frequency change.

#include "vyr/process_wide/timer_queue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace NVyr;

namespace
{
	using CTimer = CTimerQueue::CTimer;

	// Timers named by letters; a pass records the letters in firing order.
	struct CNamedTimer : CTimer
	{
		char m_Name = '?';
	};

	std::string fg_Fire(CTimerQueue &_Queue, int64_t _Now, int64_t _Frequency = 1000)
	{
		std::string Fired;
		_Queue.f_FireDue(_Now, _Frequency, [&](CTimer &_Timer) { Fired += static_cast<CNamedTimer &>(_Timer).m_Name; });
		return Fired;
	}

	class TimerQueue : public ::testing::Test
	{
	protected:
		CNamedTimer &fp_Add(char _Name, int64_t _Due, double _Period = 0.1)
		{
			CNamedTimer &Timer = m_Timers[_Name - 'A'];
			Timer.m_Name = _Name;
			Timer.m_DueTime = _Due;
			Timer.m_Period = _Period;
			m_Queue.f_Insert(Timer);
			return Timer;
		}

		CNamedTimer m_Timers[8];
		CTimerQueue m_Queue;
	};
}

TEST(TimerQueueStep, PeriodsBelowOneTickTakeOneTick)
{
	struct CCase
	{
		double m_Period;
		int64_t m_Frequency;
		int64_t m_Step;
	} const Cases[] = {
		{0.1, 1000, 100},
		{5.0, 1000000000, 5000000000},
		{0.0015, 1000, 1}, // truncated
		{0.0, 1000, 1},
		{-1.0, 1000, 1},
		{1e-12, 1000000000, 1},
		{std::numeric_limits<double>::quiet_NaN(), 1000, 1},
		{1e300, 1000000000, CTimerQueue::mc_MaxStep},
		{std::numeric_limits<double>::infinity(), 1000, CTimerQueue::mc_MaxStep},
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(CTimerQueue::fs_Step(Case.m_Period, Case.m_Frequency), Case.m_Step) << Case.m_Period;
}

TEST_F(TimerQueue, EqualDueTimesFireInInsertionOrderAndRequeueBehindTheirEquals)
{
	fp_Add('A', 100);
	fp_Add('B', 100);
	fp_Add('C', 200, 0.0); // due when A and B are due next
	fp_Add('D', 100);
	EXPECT_EQ(fg_Fire(m_Queue, 100), "ABD");
	// A, B and D went behind C, which was due at 200 first; C's step is one tick.
	EXPECT_EQ(fg_Fire(m_Queue, 200), "CABD");
	EXPECT_EQ(m_Timers['C' - 'A'].m_DueTime, 201);
	EXPECT_EQ(fg_Fire(m_Queue, 201), "C");
}

TEST_F(TimerQueue, ATimerFarBehindFiresOnceAndIsDueOnePeriodAfterThePass)
{
	CNamedTimer &A = fp_Add('A', 100);
	EXPECT_EQ(fg_Fire(m_Queue, 550), "A");
	EXPECT_EQ(A.m_DueTime, 650);
	EXPECT_EQ(fg_Fire(m_Queue, 649), "");
	EXPECT_EQ(fg_Fire(m_Queue, 650), "A");
	EXPECT_EQ(A.m_DueTime, 750);
}

TEST_F(TimerQueue, ATimerWhoseNextDueTimeIsThePassNowFiresTwice)
{
	CNamedTimer &A = fp_Add('A', 100);
	fp_Add('B', 250);
	EXPECT_EQ(fg_Fire(m_Queue, 200), "AA");
	EXPECT_EQ(A.m_DueTime, 300);
	EXPECT_EQ(m_Queue.f_GetFirst(), &m_Timers['B' - 'A']);
}

TEST_F(TimerQueue, ZeroPeriodEndsThePass)
{
	CNamedTimer &A = fp_Add('A', 100, 0.0);
	EXPECT_EQ(fg_Fire(m_Queue, 100), "A");
	EXPECT_EQ(A.m_DueTime, 101);
	EXPECT_EQ(fg_Fire(m_Queue, 500), "A");
	EXPECT_EQ(A.m_DueTime, 501);
}

TEST_F(TimerQueue, AFrequencyChangeMakesEveryTimerDueOnePeriodLaterInStableOrder)
{
	CNamedTimer &A = fp_Add('A', 300, 0.2);
	CNamedTimer &B = fp_Add('B', 100, 0.1);
	CNamedTimer &C = fp_Add('C', 200, 0.1);
	CNamedTimer &D = fp_Add('D', 50, 1.0);
	m_Queue.f_Rebase(5000, 10);
	EXPECT_EQ(A.m_DueTime, 5002);
	EXPECT_EQ(B.m_DueTime, 5001);
	EXPECT_EQ(C.m_DueTime, 5001);
	EXPECT_EQ(D.m_DueTime, 5010);
	// B came before C at equal due times and stays before it.
	EXPECT_EQ(fg_Fire(m_Queue, 5010, 10), "BCAD");
}

TEST_F(TimerQueue, AQuietTimerStepsOnWithoutFiringUntilItsQuietEnds)
{
	CNamedTimer &A = fp_Add('A', 100);
	CNamedTimer &B = fp_Add('B', 100);
	A.m_QuietUntil = 350;
	// A keeps its phase: due at 200 and 300 it stays silent, due at 400 it fires again.
	EXPECT_EQ(fg_Fire(m_Queue, 100), "B");
	EXPECT_EQ(fg_Fire(m_Queue, 300), "BB");
	EXPECT_EQ(A.m_DueTime, 400);
	EXPECT_EQ(fg_Fire(m_Queue, 400), "AB");
	// Quiet ending exactly at a due time lets that firing through.
	B.m_QuietUntil = 500;
	EXPECT_EQ(fg_Fire(m_Queue, 500), "AB");
	// A rebase ends quiet: it counted ticks of the old frequency.
	A.m_QuietUntil = INT64_MAX;
	m_Queue.f_Rebase(1000, 1000);
	EXPECT_EQ(fg_Fire(m_Queue, 1100), "AB");
}

#pragma once
// The timer thread "Vyr_System_TimerContext": periodic timers that signal the callers' wake events. The
// thread runs only while a timer exists: the first f_AddTimer starts it, removing the last one stops it.
// Missed periods are skipped, not made up. The process's context is CSystem::CTimerContext, over the
// library's clock; TCTimerContext takes any clock with f_GetCounter, f_GetFrequency, f_GetTimeScale and
// f_GetTime (which gives a clock its first base), so tests can drive it.
//
// Locks: the context lock guards the queue, the node pool and the frequency snapshot; inside it come the
// thread's own lock and the event-link lock. The thread holds the context lock for a firing pass and never
// while it waits, so once f_RemoveTimer has returned the removed timer never signals again. A fork takes the
// context lock (vyr/process_wide/fork_handlers.cpp), so a child adds and removes timers as the parent did.

#include "platform/futex.h"
#include "vyr/functional/on_scope_exit.h"
#include "vyr/mem/node_pool.h"
#include "vyr/process_wide/stop_thread_at_exit.h"
#include "vyr/process_wide/system.h"
#include "vyr/process_wide/timer_queue.h"
#include "vyr/lock/fork_locks.h"
#include "vyr/lock/mutual.h"
#include "vyr/thread/thread.h"
#include "vyr/time/clock.h"

#include <cmath>
#include <cstdint>
#include <new>
#include <sched.h>

namespace NVyr
{
	template <typename t_CClock>
	class TCTimerContext : public NThread::CThread
	{
	public:
		// The handle of a timer: valid from f_AddTimer until it is passed to f_RemoveTimer.
		using CTimer = CTimerQueue::CTimer;

		// Stops before the node pools (16) and after what runs at 128, such as the log files whose writer
		// threads remove their timers when they stop.
		static constexpr int64_t mc_ExitPriority = 64;

		// The clock must outlive the context.
		explicit TCTimerContext(t_CClock &_Clock) noexcept
			: m_Clock(_Clock)
		{
		}
		~TCTimerContext() override;

		// Signals _WakeEvent every _Period seconds, first one period from now. Any thread.
		[[nodiscard]] CTimer *f_AddTimer(NThread::CEventAutoResetAggregate &_WakeEvent, double _Period);
		// From now on the timer signals nothing; a null handle is ignored. Any thread.
		void f_RemoveTimer(CTimer *_pTimer) noexcept;
		// The owner has nothing to do for _Seconds: firings due before then signal nothing, and the period's
		// phase is kept. Replaces the last call's quiet; 0 or less (or not a number) ends it, infinity lasts
		// until the next call. Any thread.
		void f_SetQuiet(CTimer *_pTimer, double _Seconds);

		[[nodiscard]] NStr::CStr f_GetName() const override { return NStr::CStr("Vyr_System_TimerContext", NStr::EStrEncoding_Utf); }

	protected:
		uintptr_t fp_Run() override;

	private:
		static constexpr double mc_MaxWaitSeconds = 10.0;
		// Wake-ups fall on a grid of this many nanoseconds: timers whose due times lie close together fire in
		// one pass, a little late, instead of one wake-up each (thousands of client timers spread over their
		// period would otherwise wake this thread thousands of times a second).
		static constexpr int64_t mc_WakeGrainNs = 10000000;
		using CNodePool = NMem::TCNodePool<80>;
		static_assert(sizeof(CTimer) <= CNodePool::mc_NodeSize - 8 && alignof(CTimer) <= 8);

		void fp_FreeTimer(CTimer *_pTimer) noexcept;
		// Under the context lock: waits for a stopped thread to end and joins it.
		void fp_JoinStopped() noexcept;

		t_CClock &m_Clock;
		CNodePool m_NodePool;
		CTimerQueue m_Queue;
		int64_t m_Frequency = 0; // the clock's frequency at the last start or the last change seen
		NThread::TMutual<> m_Lock{};
		CForkListedLock m_ForkListing{m_Lock, EForkLockOwner::mc_TimerContext};
		CStopThreadAtExit m_StopAtExit{*this, mc_ExitPriority};
	};

	// Template bodies

	template <typename t_CClock>
	TCTimerContext<t_CClock>::~TCTimerContext()
	{
		m_StopAtExit.f_Unregister();
		fp_StopForDestruction();
		NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
		while (CTimer *pTimer = m_Queue.f_GetFirst())
			fp_FreeTimer(pTimer);
		m_NodePool.f_FreeAll();
	}

	template <typename t_CClock>
	void TCTimerContext<t_CClock>::fp_FreeTimer(CTimer *_pTimer) noexcept
	{
		// Destroying the node event removes its links, so the caller's wake event is no longer signalled.
		_pTimer->~CTimer();
		m_NodePool.f_Free(_pTimer);
	}

	template <typename t_CClock>
	auto TCTimerContext<t_CClock>::f_AddTimer(NThread::CEventAutoResetAggregate &_WakeEvent, double _Period) -> CTimer *
	{
		NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
		// A thread stopped by the removal of the last timer must end before a new one starts.
		fp_JoinStopped();
		if (f_GetState() != EState_Running)
		{
			m_Frequency = m_Clock.f_GetFrequency();
			if (m_Frequency == 0)
			{
				// The clock takes its first base, and with it the counter's frequency, at its first reading.
				NTime::CTime Now;
				m_Clock.f_GetTime(Now);
				m_Frequency = m_Clock.f_GetFrequency();
			}
			f_Start(mc_PriorityNormal);
			m_StopAtExit.f_Register();
		}

		CTimer *pTimer = new (m_NodePool.f_Alloc()) CTimer;
		pTimer->m_Period = _Period;
		pTimer->m_DueTime = m_Clock.f_GetCounter() + CTimerQueue::fs_Step(_Period, m_Frequency);
		try
		{
			fg_LinkEventToAggregate(pTimer->m_Event, _WakeEvent);
		}
		catch (...)
		{
			fp_FreeTimer(pTimer);
			if (m_Queue.f_IsEmpty())
			{
				f_Stop(false);
				fp_JoinStopped();
			}
			throw;
		}
		m_Queue.f_Insert(*pTimer);
		// The stop event doubles as the thread's wake-up: it recomputes its wait.
		f_GetStopEvent().f_Signal(1);
		return pTimer;
	}

	template <typename t_CClock>
	void TCTimerContext<t_CClock>::f_RemoveTimer(CTimer *_pTimer) noexcept
	{
		if (!_pTimer)
			return;
		NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
		fp_FreeTimer(_pTimer);
		if (!m_Queue.f_IsEmpty())
			return;
		f_Stop(false);
		// Joined here, as the exit list may have run already and a new start may never come.
		fp_JoinStopped();
	}

	template <typename t_CClock>
	void TCTimerContext<t_CClock>::f_SetQuiet(CTimer *_pTimer, double _Seconds)
	{
		NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
		double const Ticks = _Seconds * double(m_Frequency);
		if (!(Ticks > 0.0))
		{
			_pTimer->m_QuietUntil = INT64_MIN;
			return;
		}
		int64_t const Now = m_Clock.f_GetCounter();
		_pTimer->m_QuietUntil = Ticks >= double(INT64_MAX - Now) ? INT64_MAX : Now + int64_t(Ticks);
	}

	template <typename t_CClock>
	void TCTimerContext<t_CClock>::fp_JoinStopped() noexcept
	{
		// The ending thread may still wait for the context lock for its last pass.
		while (f_GetState() == EState_StopRequested)
		{
			NThread::TCUnlock<NThread::TMutual<>> Unlock(m_Lock);
			sched_yield();
		}
		// A finished thread's stop only joins it; a running one was started by another caller meanwhile.
		if (f_GetState() == EState_Finished)
			(void)f_Stop(false);
	}

	template <typename t_CClock>
	uintptr_t TCTimerContext<t_CClock>::fp_Run()
	{
		for (;;)
		{
			if (f_GetState() == EState_StopRequested)
				return 0;

			bool bHasTimers = false;
			double Seconds = 0.0;
			{
				NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
				int64_t const Frequency = m_Clock.f_GetFrequency();
				int64_t const Now = m_Clock.f_GetCounter();
				if (Frequency != m_Frequency)
				{
					if (m_Frequency != 0)
						m_Queue.f_Rebase(Now, Frequency);
					m_Frequency = Frequency;
				}
				m_Queue.f_FireDue(Now, Frequency, [](CTimer &_Timer) { _Timer.m_Event.f_Signal(1); });
				if (CTimer *pFirst = m_Queue.f_GetFirst())
				{
					bHasTimers = true;
					Seconds = double(pFirst->m_DueTime - m_Clock.f_GetCounter()) / double(Frequency);
				}
			}

			double const Scale = m_Clock.f_GetTimeScale();
			NPlatform::CFutexSemaphore &Wake = f_GetStopEvent().f_GetSemaphore();
			if (!bHasTimers)
				Wake.f_Wait();
			else
			{
				int64_t Deadline = NPlatform::fg_DeadlineAfter(NSys::fg_WaitTimeoutNs(std::fmin(std::fmax(Seconds, 0.0), mc_MaxWaitSeconds), Scale));
				if (Deadline <= INT64_MAX - mc_WakeGrainNs)
					Deadline = (Deadline + mc_WakeGrainNs - 1) / mc_WakeGrainNs * mc_WakeGrainNs;
				(void)Wake.f_WaitUntil(timespec{time_t(Deadline / 1000000000), long(Deadline % 1000000000)});
			}
		}
	}

	extern template class TCTimerContext<NTime::CClock>;

	// The process's timer context, over the library's clock; reached through CSystem::fs_GetTimerContext().
	class CSystem::CTimerContext final : public TCTimerContext<NTime::CClock>
	{
	public:
		CTimerContext();

		// Scope guard policy: TCOnScopeExit<CSystem::CTimerContext::CRemoveTimer> Guard(&pTimer) removes the
		// timer from the process's context and nulls the handle when the scope is left.
		struct CRemoveTimer
		{
			void operator()(CTimer **_ppTimer) const noexcept
			{
				CSystem::fs_GetTimerContext().f_RemoveTimer(*_ppTimer);
				*_ppTimer = nullptr;
			}
		};
	};
}

#pragma once
// The timer thread's queue: periodic timers sorted by due time, so the thread only ever looks at the head.
//
// Structures
//   CTimer       one node per registered timer (the caller's handle): list link, node event, due time, period.
//                The caller's wake event is linked to the node event, so firing signals the wake event too.
//   CTimerQueue  the timers in one intrusive list, ascending by due time.
//
// Invariants
//   order:   due(t) <= due(next(t)) for every timer t; among equal due times the one inserted last is last.
//   step:    step(t) = period(t) × frequency, truncated, at least 1 tick: a pass always moves every fired
//            timer past its now, so a pass ends after at most (timers × 2) firings.
//   skip:    after a pass at now, due(t) > now for every timer t (missed periods are skipped, not made up).
//   quiet:   a firing due before quiet(t) steps the timer on without calling the fire function.
//
// Cost: timers of equal periods are re-inserted behind the last one, found from the tail in O(1), so a pass
// that fires k timers costs O(k) however many timers wait. Locking is the owner's (the timer context).

#include "vyr/intrusive/simple_list.h"
#include "vyr/thread/event_auto_reset_aggregate.h"

#include <cstdint>

namespace NVyr
{
	class CTimerQueue
	{
	public:
		struct CTimer
		{
			NContainer::CSimpleLink m_Link;
			NThread::CEventAutoResetAggregate m_Event; // signalled at each firing; links to the caller's wake event
			int64_t m_DueTime = 0; // in ticks of the clock's counter
			double m_Period = 0.0; // seconds, as the caller gave it
			int64_t m_QuietUntil = INT64_MIN; // in ticks: firings due before it signal nothing
		};

		// The largest step: due times stay far from overflow however long the period.
		static constexpr int64_t mc_MaxStep = int64_t(1) << 62;

		// Ticks per period at _Frequency ticks a second. A period below one tick (zero, negative, tiny or not a
		// number) is raised to one tick: with a step of 0 the timer would stay due and the pass never end.
		[[nodiscard]] static int64_t fs_Step(double _Period, int64_t _Frequency) noexcept
		{
			double const Ticks = _Period * double(_Frequency);
			if (!(Ticks >= 1.0))
				return 1;
			if (Ticks >= double(mc_MaxStep))
				return mc_MaxStep;
			return int64_t(Ticks);
		}

		[[nodiscard]] bool f_IsEmpty() const noexcept { return m_List.f_IsEmpty(); }
		[[nodiscard]] CTimer *f_GetFirst() const noexcept { return m_List.f_GetFirst(); }

		// Links the unlinked timer behind every timer due no later than it; the walk starts at the tail.
		void f_Insert(CTimer &_Timer) noexcept
		{
			CTimer *pBefore = m_List.f_GetLast();
			while (pBefore && pBefore->m_DueTime > _Timer.m_DueTime)
				pBefore = m_List.f_GetPrev(*pBefore);
			if (pBefore)
				m_List.f_LinkAfter(_Timer, *pBefore);
			else
				m_List.f_LinkFirst(_Timer);
		}

		// Fires every timer due at _Now (calls _fFire(CTimer &) unless the timer is quiet at its due time) and
		// moves it one step on, or to one step after _Now when it fell behind. _Now is not read again: a timer
		// whose next due time is _Now fires again.
		template <typename t_FFire>
		void f_FireDue(int64_t _Now, int64_t _Frequency, t_FFire &&_fFire)
		{
			for (CTimer *pTimer = m_List.f_GetFirst(); pTimer && pTimer->m_DueTime <= _Now; pTimer = m_List.f_GetFirst())
			{
				m_List.fs_Unlink(*pTimer);
				if (pTimer->m_DueTime >= pTimer->m_QuietUntil)
					_fFire(*pTimer);
				int64_t const Step = fs_Step(pTimer->m_Period, _Frequency);
				pTimer->m_DueTime += Step;
				if (pTimer->m_DueTime < _Now)
					pTimer->m_DueTime = _Now + Step;
				f_Insert(*pTimer);
			}
		}

		// After a change of the clock's frequency: every timer is due one period after _Now, order kept stable.
		// Quiet ends, as it counted the old ticks: the owners' next steps tell it again.
		void f_Rebase(int64_t _Now, int64_t _Frequency)
		{
			for (CTimer &Timer : m_List)
			{
				Timer.m_DueTime = _Now + fs_Step(Timer.m_Period, _Frequency);
				Timer.m_QuietUntil = INT64_MIN;
			}
			m_List.f_Sort([](CTimer const &_Timer) { return _Timer.m_DueTime; });
		}

	private:
		NContainer::TCSimpleList<CTimer> m_List;
	};
}

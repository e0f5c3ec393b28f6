#include "platform/futex_event.h"

#include "platform/futex.h"

#include <climits>

namespace NVyr::NPlatform
{
	void CFutexEvent::f_Set() noexcept
	{
		// Clears the sleeper bit too: every sleeper is woken, and one that must sleep again sets it again.
		if (m_State.exchange(mc_Set, std::memory_order_release) & mc_Sleepers)
			fg_FutexWake(&m_State, UINT32_MAX);
	}

	bool CFutexEvent::f_Wait(int64_t _TimeoutNs) noexcept
	{
		if (f_IsSet())
			return true;
		if (_TimeoutNs == 0)
			return false;
		int64_t Deadline = fg_DeadlineAfter(_TimeoutNs);
		uint32_t State = m_State.load(std::memory_order_acquire);
		for (;;)
		{
			if (State & mc_Set)
				return true;
			if (!(State & mc_Sleepers)
				&& !m_State.compare_exchange_weak(State, State | mc_Sleepers, std::memory_order_acquire, std::memory_order_acquire))
				continue;
			if (!fg_FutexWait(&m_State, State | mc_Sleepers, Deadline))
				return f_IsSet();
			State = m_State.load(std::memory_order_acquire);
		}
	}
}

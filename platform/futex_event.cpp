#include "platform/futex_event.h"

#include "platform/futex.h"

#include <climits>

namespace NVyr::NPlatform
{
	void CFutexEvent::f_Set() noexcept
	{
		if (m_State.exchange(1, std::memory_order_release) == 0)
			fg_FutexWake(&m_State, UINT32_MAX);
	}

	bool CFutexEvent::f_Wait(int64_t _TimeoutNs) noexcept
	{
		if (f_IsSet())
			return true;
		if (_TimeoutNs == 0)
			return false;
		int64_t Deadline = fg_DeadlineAfter(_TimeoutNs);
		while (!f_IsSet())
		{
			if (!fg_FutexWait(&m_State, 0, Deadline))
				return f_IsSet();
		}
		return true;
	}
}

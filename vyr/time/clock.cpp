#include "vyr/time/clock.h"

#include "vyr/lock/fork_locks.h"

namespace NVyr::NTime
{
	namespace
	{
		[[maybe_unused]] bool const g_bForkLocks = fg_RegisterForkLocks();
	}

	CClock &fg_GetSystemClock()
	{
		static CClock s_Clock;
		return s_Clock;
	}

	CTime fg_GetTime()
	{
		CTime Time;
		fg_GetSystemClock().f_GetTime(Time);
		return Time;
	}

	CTime fg_GetLocalTime()
	{
		CClock &Clock = fg_GetSystemClock();
		CTime Time;
		Clock.f_GetTime(Time);
		Time += Clock.f_GetLocalOffset();
		return Time;
	}
}

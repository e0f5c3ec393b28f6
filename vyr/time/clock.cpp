#include "vyr/time/clock.h"

#include "vyr/lock/fork_locks.h"

#include <new>

namespace NVyr::NTime
{
	namespace
	{
		[[maybe_unused]] bool const g_bForkLocks = fg_RegisterForkLocks();
	}

	CClock &fg_GetSystemClock()
	{
		// Never destroyed: threads still running while the process exits read it to their end (the anchored
		// counter's slots are on the heap).
		alignas(CClock) static unsigned char s_Storage[sizeof(CClock)];
		static CClock *const s_pClock = new (s_Storage) CClock;
		return *s_pClock;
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

#include "vyr/time/clock.h"

namespace NVyr::NTime
{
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

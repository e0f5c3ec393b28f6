/*
 * Turns a wait's bounds into a point in time: 5 and 10 give one 5 to 9 seconds after now.
 */
#include "stress_tester/random_deadline.h"

#include "vyr/time/clock.h"

namespace NVyr::NStressTester
{
	NTime::CTime fg_RandomDeadline(CWaitSeconds const &_Wait)
	{
		if (_Wait.m_bNoDeadline)
			return NTime::CTime::fs_Unset();
		uint32_t Seconds = fg_RandomSeconds(NMisc::fg_GetAutoRandomStorage(), _Wait.m_Min, _Wait.m_Max);
		return NTime::fg_GetTime().f_AddSeconds(int64_t(Seconds));
	}
}

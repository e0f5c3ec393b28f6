#include "stress_tester/random_deadline.h"

#include "vyr/time/clock.h"

namespace NVyr::NStressTester
{
	NTime::CTime fg_RandomDeadline(int32_t _Min, int32_t _Max)
	{
		uint32_t Seconds = fg_RandomSeconds(NMisc::fg_GetAutoRandomStorage(), _Min, _Max);
		return NTime::fg_GetTime().f_AddSeconds(int64_t(Seconds));
	}
}

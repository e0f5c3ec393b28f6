/*
 * Turns system clock and zone readings into time values, moving 1601-based counts onto the
 * library's epoch.
 */
#include "vyr/time/system_time.h"

#include "platform/clock.h"

namespace NVyr::NTime
{
	CTime fg_TimeFromFileTime(uint64_t _Units) noexcept
	{
		constexpr uint64_t UnitsPerSecond = 10000000;
		// 15,000,000 units become 1 second and half of mc_FractionUnit.
		CTime Time(int64_t(_Units / UnitsPerSecond), uint64_t(double(_Units % UnitsPerSecond) / double(UnitsPerSecond) * double(CTime::mc_FractionUnit)));
		Time += CTime(CTime::mc_FileTimeOrigin, 0);
		return Time;
	}

	CTime fg_GetSystemTime() noexcept
	{
		return fg_TimeFromFileTime(NPlatform::fg_ReadSystemTimeUnits());
	}

	int64_t fg_GetTimeZoneOffset(CTime &_Offset) noexcept
	{
		// The division drops odd seconds toward zero, so both results agree.
		int64_t Minutes = NPlatform::fg_CurrentZoneOffset() / 60;
		_Offset = CTime(Minutes * 60, 0);
		return Minutes;
	}
}

#include "platform/clock.h"

#include <cpuid.h>
#include <ctime>
#include <x86intrin.h>

namespace NVyr::NPlatform
{
	uint32_t fg_ReadMillisecondCounter() noexcept
	{
		timespec Now;
		clock_gettime(CLOCK_MONOTONIC, &Now);
		return uint32_t(uint64_t(Now.tv_sec) * 1000 + uint64_t(Now.tv_nsec) / 1000000);
	}

	uint64_t fg_ReadSystemTimeUnits() noexcept
	{
		timespec Now;
		clock_gettime(CLOCK_REALTIME, &Now);
		int64_t Seconds = int64_t(Now.tv_sec) + mc_SecondsFrom1601To1970;
		if (Seconds < 0)
			return 0;
		return uint64_t(Seconds) * 10000000 + uint64_t(Now.tv_nsec) / 100;
	}

	int64_t fg_ZoneOffsetAt(int64_t _UnixSeconds) noexcept
	{
		time_t At = time_t(_UnixSeconds);
		tm Local;
		if (!localtime_r(&At, &Local))
			return 0;
		return Local.tm_gmtoff;
	}

	int64_t fg_CurrentZoneOffset() noexcept
	{
		return fg_ZoneOffsetAt(int64_t(time(nullptr)));
	}

	uint64_t fg_ReadCycleCounterSerialised() noexcept
	{
		unsigned A, B, C, D;
		__cpuid(0, A, B, C, D);
		uint64_t Cycles = __rdtsc();
		__cpuid(0, A, B, C, D);
		return Cycles;
	}
}

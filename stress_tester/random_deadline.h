#pragma once
// The random session ends and reconnect times of the clients.

#include "vyr/thread/auto_random.h"
#include "vyr/time/time.h"

#include <cstdint>

namespace NVyr::NStressTester
{
	// Whole seconds drawn from the generator: in [_Min, _Max) with both bounds taken as unsigned, or _Min
	// without a draw when that range is empty.
	[[nodiscard]] inline uint32_t fg_RandomSeconds(NMisc::CAutoRandom &_Random, int32_t _Min, int32_t _Max) noexcept
	{
		return uint32_t(_Random.f_GetInRange(int64_t(uint32_t(_Min)), int64_t(uint32_t(_Max))));
	}

	// Now plus fg_RandomSeconds from the calling thread's own generator.
	[[nodiscard]] NTime::CTime fg_RandomDeadline(int32_t _Min, int32_t _Max);
}

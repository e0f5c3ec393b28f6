#pragma once
// The processor's time-stamp counter, read so that no neighbouring instruction overlaps the read.

#include "platform/clock.h"

#include <cstdint>

namespace NVyr::NSys
{
	[[nodiscard]] inline uint64_t fg_GetCycleCount() noexcept
	{
		return NPlatform::fg_ReadCycleCounterSerialised();
	}
}

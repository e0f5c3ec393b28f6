#pragma once
// The random session ends and reconnect times of the clients.

#include "stress_tester/settings.h"
#include "vyr/thread/auto_random.h"
#include "vyr/time/time.h"

#include <cstdint>

namespace NVyr::NStressTester
{
	// Whole seconds drawn from the generator: in [_Min, _Max), or _Min without a draw when that range is empty.
	[[nodiscard]] inline uint32_t fg_RandomSeconds(NMisc::CAutoRandom &_Random, uint32_t _Min, uint32_t _Max) noexcept
	{
		return uint32_t(_Random.f_GetInRange(_Min, _Max));
	}

	// Now plus fg_RandomSeconds of the wait from the calling thread's own generator; unset (no deadline) when
	// the wait sets none.
	[[nodiscard]] NTime::CTime fg_RandomDeadline(CWaitSeconds const &_Wait);
}

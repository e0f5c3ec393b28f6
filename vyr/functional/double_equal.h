#pragma once
// Equality of doubles by their bit patterns: +0.0 and -0.0 differ and a NaN equals a NaN with the same bits,
// the partner of fg_DoubleLess for code that needs a total order.

#include <bit>
#include <cstdint>

namespace NVyr
{
	[[nodiscard]] constexpr bool fg_DoubleEqual(double _Left, double _Right) noexcept
	{
		return std::bit_cast<uint64_t>(_Left) == std::bit_cast<uint64_t>(_Right);
	}
}

#pragma once
// A strict total order on doubles decided from their bit patterns: sign first (negatives below), then
// exponent and mantissa. Unlike operator<, -0.0 orders below +0.0 and NaNs take a place by their bits
// (a positive NaN above +infinity, a negative one below -infinity), so the result never depends on NaN rules.

#include <bit>
#include <cstdint>

namespace NVyr
{
	[[nodiscard]] constexpr bool fg_DoubleLess(double _Left, double _Right) noexcept
	{
		// Note: flipping every bit of a negative value and only the sign bit of a positive one turns the
		// sign-magnitude pattern into an unsigned key with the same order.
		auto fKey = [](double _Value) constexpr noexcept
		{
			uint64_t Bits = std::bit_cast<uint64_t>(_Value);
			return (Bits & 0x8000000000000000ull) ? ~Bits : Bits | 0x8000000000000000ull;
		};
		return fKey(_Left) < fKey(_Right);
	}
}

#pragma once
// The library's basic scalar types, shared by every subsystem.

#include <cstdint>

namespace NVyr
{
	// The library's signed 64-bit integer: lengths, positions and counts.
	using mint = int64_t;
}

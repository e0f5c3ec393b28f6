#pragma once
// Stack back traces of the calling thread: the return addresses of the active frames, innermost first.

#include <cstddef>
#include <cstdint>

namespace NVyr::NPlatform
{
	// Fills _pAddresses with up to _MaxAddresses return addresses and returns how many it wrote. The first
	// address lies in the function that called this one; _nSkip drops that many further frames first.
	// Uses the unwinder's tables, so frames without frame pointers (the C library's) are walked too.
	// Allocates nothing.
	size_t fg_CaptureStackBackTrace(uint64_t *_pAddresses, size_t _MaxAddresses, size_t _nSkip = 0) noexcept;
}

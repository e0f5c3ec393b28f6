#pragma once
// Stack back traces of the calling thread: the return addresses of the active frames, innermost first.

#include <cstddef>
#include <cstdint>

namespace NVyr::NPlatform
{
	// Fills _pAddresses with up to _MaxAddresses return addresses and returns how many it wrote. The first
	// address lies in the function that called this one; _nSkip drops that many further frames first.
	// Uses the unwinder's tables, so frames without frame pointers (the C library's) are walked too.
	// Allocates nothing. _pFrames, when given, receives each frame's canonical frame address (the caller's
	// stack pointer before the call). Called in a signal handler, the walk goes on through the signal frame
	// into the interrupted code, whose first address is the interrupted instruction itself.
	size_t fg_CaptureStackBackTrace(uint64_t *_pAddresses, size_t _MaxAddresses, size_t _nSkip = 0, uint64_t *_pFrames = nullptr) noexcept;
}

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

	// A walk of the whole stack that keeps both its ends: the first frames as fg_CaptureStackBackTrace keeps
	// them, then the last m_MaxTail of the rest in a ring (the rest's frame k at k % m_MaxTail), every frame
	// counted. The caller holds the record: should the walk fault (a corrupt stack), what it reported
	// before stays counted in it. The walk stops after mc_MaxBackTraceWalk frames (a stack that loops).
	struct CBackTraceEnds
	{
		uint64_t *m_pAddresses;
		uint64_t *m_pFrames;
		size_t m_MaxAddresses;
		uint64_t *m_pTail;
		uint64_t *m_pTailFrames;
		size_t m_MaxTail;
		size_t m_nAddresses = 0; // in m_pAddresses
		size_t m_nRest = 0; // the frames past those, the last m_MaxTail of them in the ring
	};
	inline constexpr size_t mc_MaxBackTraceWalk = size_t(1) << 20;
	void fg_CaptureStackBackTraceEnds(CBackTraceEnds &_oTrace, size_t _nSkip = 0) noexcept;
}

/*
 * Walks the calling thread's stack with _Unwind_Backtrace, which calls fg_CaptureFrame for one
 * frame after another. Both entry points share that callback: it drops the skipped frames, fills
 * the front arrays, then the ring if there is one.
 */
#include "platform/back_trace.h"

#include <unwind.h>

namespace NVyr::NPlatform
{
	namespace
	{
		struct CCaptureState
		{
			CBackTraceEnds &m_Trace;
			size_t m_nSkip;
		};

		_Unwind_Reason_Code fg_CaptureFrame(_Unwind_Context *_pContext, void *_pState)
		{
			auto &State = *static_cast<CCaptureState *>(_pState);
			if (State.m_nSkip)
			{
				--State.m_nSkip;
				return _URC_NO_REASON;
			}
			CBackTraceEnds &Trace = State.m_Trace;
			uintptr_t Address = _Unwind_GetIP(_pContext);
			if (!Address)
				return _URC_END_OF_STACK;
			if (Trace.m_nAddresses < Trace.m_MaxAddresses)
			{
				if (Trace.m_pFrames)
					Trace.m_pFrames[Trace.m_nAddresses] = _Unwind_GetCFA(_pContext);
				// Counted only once stored, so a walk that faults leaves no counted entry
				// unwritten.
				Trace.m_pAddresses[Trace.m_nAddresses++] = Address;
				return _URC_NO_REASON;
			}
			// fg_CaptureStackBackTrace passes no ring and stops here when its array is full; this
			// also keeps zero out of the modulo below.
			if (!Trace.m_MaxTail || Trace.m_nAddresses + Trace.m_nRest >= mc_MaxBackTraceWalk)
				return _URC_END_OF_STACK;
			// In a ring of 4, rest frame 5 takes slot 1 from frame 1.
			size_t const Slot = Trace.m_nRest % Trace.m_MaxTail;
			Trace.m_pTailFrames[Slot] = _Unwind_GetCFA(_pContext);
			Trace.m_pTail[Slot] = Address;
			++Trace.m_nRest;
			return _URC_NO_REASON;
		}
	}

	// Not inlined: the first frame the unwinder reports is this function's, and it is skipped by count.
	[[gnu::noinline]] size_t fg_CaptureStackBackTrace(uint64_t *_pAddresses, size_t _MaxAddresses, size_t _nSkip, uint64_t *_pFrames) noexcept
	{
		CBackTraceEnds Trace{_pAddresses, _pFrames, _MaxAddresses, nullptr, nullptr, 0};
		CCaptureState State{Trace, _nSkip + 1};
		if (_MaxAddresses)
			_Unwind_Backtrace(&fg_CaptureFrame, &State);
		return Trace.m_nAddresses;
	}

	[[gnu::noinline]] void fg_CaptureStackBackTraceEnds(CBackTraceEnds &_oTrace, size_t _nSkip) noexcept
	{
		// Only the counts are reset; the arrays and their sizes are the caller's.
		_oTrace.m_nAddresses = 0;
		_oTrace.m_nRest = 0;
		CCaptureState State{_oTrace, _nSkip + 1};
		if (_oTrace.m_MaxAddresses)
			_Unwind_Backtrace(&fg_CaptureFrame, &State);
	}
}

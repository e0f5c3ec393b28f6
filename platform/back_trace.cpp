#include "platform/back_trace.h"

#include <unwind.h>

namespace NVyr::NPlatform
{
	namespace
	{
		struct CCaptureState
		{
			uint64_t *m_pAddresses;
			uint64_t *m_pFrames;
			size_t m_MaxAddresses;
			size_t m_nSkip;
			size_t m_nAddresses;
		};

		_Unwind_Reason_Code fg_CaptureFrame(_Unwind_Context *_pContext, void *_pState)
		{
			auto &State = *static_cast<CCaptureState *>(_pState);
			if (State.m_nSkip)
			{
				--State.m_nSkip;
				return _URC_NO_REASON;
			}
			if (State.m_nAddresses == State.m_MaxAddresses)
				return _URC_END_OF_STACK;
			uintptr_t Address = _Unwind_GetIP(_pContext);
			if (!Address)
				return _URC_END_OF_STACK;
			if (State.m_pFrames)
				State.m_pFrames[State.m_nAddresses] = _Unwind_GetCFA(_pContext);
			State.m_pAddresses[State.m_nAddresses++] = Address;
			return _URC_NO_REASON;
		}
	}

	// Not inlined: the first frame the unwinder reports is this function's, and it is skipped by count.
	[[gnu::noinline]] size_t fg_CaptureStackBackTrace(uint64_t *_pAddresses, size_t _MaxAddresses, size_t _nSkip, uint64_t *_pFrames) noexcept
	{
		CCaptureState State{_pAddresses, _pFrames, _MaxAddresses, _nSkip + 1, 0};
		if (_MaxAddresses)
			_Unwind_Backtrace(&fg_CaptureFrame, &State);
		return State.m_nAddresses;
	}
}

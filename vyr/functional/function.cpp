#include "vyr/functional/function.h"

#include "vyr/exception/exception.h"

namespace NVyr::NFunctional::NPrivate
{
	// One function text for every signature: the empty call of any callback reads the same in a report.
	void CNullFunctionImpl::fs_RaiseEmptyCall()
	{
		throw NException::CExceptionBadFunctionCall(
			__FILE__, __LINE__, "NVyr::NFunctional::NPrivate::CNullFunctionImpl::operator ()", "Trying to call an empty TCFunction");
	}

	void CNullFunctionImpl::fs_RaiseNotCopyable()
	{
		DVyrThrow(NException::CExceptionBadFunctionCall, "Trying to copy a TCFunction whose callable cannot be copied");
	}
}

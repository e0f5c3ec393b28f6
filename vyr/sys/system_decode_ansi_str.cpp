/*
 * Raises the system exception for a failed decoding call, with a message built from the call's
 * name and its errno value.
 */
#include "vyr/str/system_decode_ansi_str.h"

#include "vyr/sys/system_call_error.h"

namespace NVyr::NSys::NStr
{
	void fg_ThrowSystemDecodeError(char const *_pFailedCall, int _Error)
	{
		NVyr::NStr::CStrFixed256 Message = fg_SystemCallErrorMessage(_pFailedCall, _Error);
		DVyrThrow(NException::CExceptionSystemImplementation, Message);
	}
}

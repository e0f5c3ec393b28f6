/*
 * Words a failed decoder call and its error number as one message and throws it, never returning
 * to the decoding template.
 */
#include "vyr/str/system_decode_ansi_str.h"

#include "platform/error_text.h"
#include "vyr/sys/system_call_error.h"

namespace NVyr::NSys::NStr
{
	void fg_ThrowSystemDecodeError(char const *_pFailedCall, int _Error)
	{
		// pErrorText may point into this local array, so only Message goes into the exception.
		char ErrorText[200];
		char const *pErrorText = NPlatform::fg_ErrorText(_Error, ErrorText, sizeof(ErrorText));
		NVyr::NStr::CStrFixed256 Message = fg_SystemCallErrorMessage(_pFailedCall, pErrorText);
		VYR_THROW(NException::CExceptionSystemImplementation, Message);
	}
}

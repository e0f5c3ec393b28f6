/*
 * Formats a failed system call into a fixed-size string; the errno overload fetches the system's
 * text first and passes it to the text overload.
 */
#include "vyr/sys/system_call_error.h"

#include "platform/error_text.h"
#include "vyr/format/format.h"

namespace NVyr::NSys
{
	NVyr::NStr::CStrFixed256 fg_SystemCallErrorMessage(char const *_pCall, char const *_pErrorText)
	{
		NVyr::NStr::TCFormat<NVyr::NStr::CStrFixed256> Format("Linux returned an error from {}: {}");
		return Format.f_AddArg(_pCall).f_AddArg(_pErrorText).f_GetStr();
	}

	NVyr::NStr::CStrFixed256 fg_SystemCallErrorMessage(char const *_pCall, int _Error)
	{
		// The text is formatted into the returned string before this buffer goes out of scope.
		char ErrorText[256];
		return fg_SystemCallErrorMessage(_pCall, NPlatform::fg_ErrorText(_Error, ErrorText, sizeof(ErrorText)));
	}
}

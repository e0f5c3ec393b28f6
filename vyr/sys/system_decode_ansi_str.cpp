#include "vyr/sys/system_decode_ansi_str.h"

#include "platform/error_text.h"

#include <cstdio>

namespace NVyr::NSys::NStr
{
	void fg_ThrowSystemDecodeError(char const *_pFailedCall, int _Error)
	{
		char ErrorText[200];
		char Message[256];
		std::snprintf(Message, sizeof(Message), "Linux returned an error from %s: %s", _pFailedCall,
			NPlatform::fg_ErrorText(_Error, ErrorText, sizeof(ErrorText)));
		VYR_THROW(NException::CExceptionSystemImplementation, Message);
	}
}

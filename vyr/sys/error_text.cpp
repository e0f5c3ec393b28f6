/*
 * Turns an errno value into UTF-8 text by decoding the system's wording, or by formatting the
 * number when there is none, and tells whether standard error is open.
 */
#include "vyr/sys/error_text.h"

#include "platform/console.h"
#include "platform/error_text.h"
#include "vyr/format/format.h"

#include <cerrno>

namespace NVyr::NSys
{
	::NVyr::NStr::CStrFixed256 &fg_GetErrorText(::NVyr::NStr::CStrFixed256 &_oText, int _Error)
	{
		// Read before the calls below, which could overwrite errno.
		if (_Error == 0)
			_Error = errno;
		char Text[::NVyr::NStr::CStrFixed256::mc_Size];
		if (!NPlatform::fg_SystemErrorText(_Error, Text, sizeof(Text)))
		{
			uint32_t Code = uint32_t(_Error);
			_oText.f_Clear();
			::NVyr::NStr::TCFormat<::NVyr::NStr::CStrFixed256>("0x{nfh,sj8,sf0}").f_AddArg(Code).f_RenderInto(_oText);
			return _oText;
		}
		// The text is in the locale's character set: tag 0 has the fixed string decode it into UTF-8.
		_oText.f_Clear();
		_oText.f_SetTag(::NVyr::NStr::EStrEncoding_System);
		mint Position = 0;
		// Position comes back as the end of the decoded text, which f_SetLength then takes as the
		// length.
		_oText.f_AddStr(Position, ::NVyr::NStr::EStrEncoding_System, Text);
		_oText.f_SetLength(Position);
		_oText.f_Trim();
		return _oText;
	}

	bool fg_HasStdErr() noexcept
	{
		return NPlatform::fg_IsFileOpen(NPlatform::mc_StdError);
	}
}

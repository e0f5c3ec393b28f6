#pragma once
// The text of a system error code, decoded to UTF-8: the last part of the "Linux returned an error from ..."
// messages built where allocating is allowed (fg_SystemCallErrorMessage takes the system's text as it comes).

#include "vyr/str/fixed_str.h"

namespace NVyr::NSys
{
	// Fills _oText with the system's text for the errno value (0: the calling thread's errno), in the
	// user's language, as UTF-8 cut at 255 bytes and trimmed of blanks, backspaces, tabs, CR and LF;
	// "0x" and eight hexadecimal digits where the system has no text. Never fails.
	::NVyr::NStr::CStrFixed256 &fg_GetErrorText(::NVyr::NStr::CStrFixed256 &_oText, int _Error = 0);

	// Whether the process's standard error is open.
	[[nodiscard]] bool fg_HasStdErr() noexcept;
}

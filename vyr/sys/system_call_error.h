#pragma once
// The message of a failed system call, "Linux returned an error from <call>: <system's text>", rendered
// into a fixed string: the heaps' failure paths raise with it, so building it allocates nothing. The text
// is the system's as it comes (fg_GetErrorText decodes it to UTF-8 and trims it where allocating is fine).

#include "vyr/str/fixed_str.h"

namespace NVyr::NSys
{
	[[nodiscard]] NVyr::NStr::CStrFixed256 fg_SystemCallErrorMessage(char const *_pCall, char const *_pErrorText);
	// The same with the system's text for the errno value _Error.
	[[nodiscard]] NVyr::NStr::CStrFixed256 fg_SystemCallErrorMessage(char const *_pCall, int _Error);
}

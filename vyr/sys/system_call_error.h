#pragma once
// The message of a failed system call, "Linux returned an error from <call>: <system's text>", rendered
// into a fixed string: the heaps' failure paths raise with it, so building it allocates nothing.

#include "vyr/str/fixed_str.h"

namespace NVyr::NSys
{
	[[nodiscard]] NVyr::NStr::CStrFixed256 fg_SystemCallErrorMessage(char const *_pCall, char const *_pErrorText);
}

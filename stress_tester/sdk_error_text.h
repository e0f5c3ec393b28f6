#pragma once
// The texts by which SDK result codes reach the stress tester's log.

#include "vyr/str/str.h"

#include <cstdint>

namespace NVyr::NStressTester
{
	// The long text of a result code; "Unknown error" outside the list of codes.
	[[nodiscard]] char const *fg_SdkErrorText(int32_t _Code) noexcept;
	// The same text as a string.
	[[nodiscard]] NStr::CStr fg_SdkErrorTextStr(int32_t _Code);
	// The long text of a failed login for a client's log line, with what a busy server's refusal means to an operator.
	[[nodiscard]] NStr::CStr fg_LoginFailureText(int32_t _Code);
	// The short text of a session-open result, for the main session's log line.
	[[nodiscard]] NStr::CStr fg_SessionErrorShortText(int32_t _Code);
}

#pragma once
// What the server's files share: server.cpp holds the connection loop, server_login.cpp the login and its
// password check, server_calls.cpp the frames' calls, server_console.cpp the console and its answers;
// diagnostics.cpp says what happened on standard error, both through no_wait_output.cpp.

#include "test_server/store.h"

#include "sdk/protocol/frame.h"

#include "platform/futex.h"

#include <cstdint>

namespace NVyr::NTestServer
{
	inline int64_t fg_NowSeconds() noexcept
	{
		return NPlatform::fg_MonotonicNs() / 1'000'000'000;
	}

	inline CText fg_Text(NSdk::NProtocol::CTextView const &_View) noexcept
	{
		return CText{_View.m_pUnits, _View.m_Count};
	}
}

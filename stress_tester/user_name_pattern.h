#pragma once
// The pattern from which the set-up and the clients make the test users' names, and its check.

#include "vyr/str/str.h"

namespace NVyr::NStressTester
{
	// The setting's user name followed by "_" and the client number with at least four digits
	// ("TestUser_0007"; numbers from 10000 on keep all of theirs).
	[[nodiscard]] NStr::CWStr fg_UserNamePattern(NStr::CWStr const &_UserName);

	// Whether a name pattern renders a client number without one of the renderer's error texts in its place
	// ("###format var ...###", "| format specifier unknown (..) |" and the expression errors "| ... |").
	[[nodiscard]] bool fg_IsNamePatternSound(NStr::CWStr const &_Pattern);
}

#pragma once
// The settings of a stress tester instance: which file names them, and the keys read by more than one
// thread. The file is the settings name with ".cfg" beside the executable, in the registry text format.

#include "vyr/container/vector.h"
#include "vyr/str/mstr.h"
#include "vyr/str/str.h"

namespace NVyr::NStressTester
{
	inline constexpr char const gc_DefaultSettingsName[] = "QVZStressTestSettings";

	// The password every test user is created with and every client logs in with: a setting, never logged.
	inline constexpr char const gc_TestPasswordKey[] = "TestSettings/TestPassword";
	inline constexpr char const gc_TestPasswordDefault[] = "loadtest";

	// The last argument after the program's own that does not begin with "-" (an empty one counts), or
	// _Default when there is none.
	[[nodiscard]] NStr::CStr fg_SettingsNameFromArguments(NContainer::TCVector<NStr::CMStr> const &_Arguments, NStr::CStr const &_Default);
}

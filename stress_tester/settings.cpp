#include "stress_tester/settings.h"

#include "vyr/format/format.h"
#include "vyr/str/str_compare.h"

#include <sys/resource.h>

namespace NVyr::NStressTester
{
	namespace
	{
		// Log files, the settings file, the SDK's own descriptors and the main session.
		constexpr uint64_t gc_ReservedFiles = 64;
	}

	NStr::CStr fg_SettingsNameFromArguments(NContainer::TCVector<NStr::CMStr> const &_Arguments, NStr::CStr const &_Default)
	{
		for (size_t iArgument = _Arguments.f_GetLen(); iArgument-- > 1;)
		{
			NStr::CStr Argument;
			Argument = _Arguments[iArgument];
			if (Argument.f_GetStr()[0] != '-')
				return Argument;
		}
		return _Default;
	}

	uint64_t fg_MaxClients() noexcept
	{
		rlimit Limit;
		if (getrlimit(RLIMIT_NOFILE, &Limit) != 0)
			return 0;
		uint64_t Files = Limit.rlim_cur == RLIM_INFINITY ? UINT32_MAX : uint64_t(Limit.rlim_cur);
		return Files > gc_ReservedFiles ? Files - gc_ReservedFiles : 0;
	}

	bool fg_IsNamePatternSound(NStr::CWStr const &_Pattern)
	{
		uint32_t const Number = 0;
		NStr::CWStr Name = NStr::TCFormat<NStr::CStrTraits_CWStr>(_Pattern).f_AddArg(Number).f_GetStr();
		char16_t const *pName = Name.f_GetStr();
		if (NStr::fg_StrFind(pName, u"###format var ") >= 0 || NStr::fg_StrFind(pName, u"| format specifier unknown (") >= 0)
			return false;
		mint Open = NStr::fg_StrFind(pName, u"| ");
		return Open < 0 || NStr::fg_StrFind(pName + Open + 2, u" |") < 0;
	}

	NStr::CStr CRepeatedLine::fp_Repeated() const
	{
		return NStr::TCFormat<NStr::CStrTraits_CStr>("{} (repeated {} times)").f_AddArg(m_Text).f_AddArg(m_nRepeats).f_GetStr();
	}
}

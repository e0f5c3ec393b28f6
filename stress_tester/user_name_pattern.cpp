/*
 * Makes the pattern by appending a number placeholder to the user name, and judges a pattern by
 * its rendering of a trial number.
 */
#include "stress_tester/user_name_pattern.h"

#include "vyr/format/format.h"
#include "vyr/str/str_compare.h"

namespace NVyr::NStressTester
{
	NStr::CWStr fg_UserNamePattern(NStr::CWStr const &_UserName)
	{
		NStr::CWStr Pattern = _UserName;
		Pattern += u"_{sl4,sf0}";
		return Pattern;
	}

	bool fg_IsNamePatternSound(NStr::CWStr const &_Pattern)
	{
		uint32_t const Number = 0;
		NStr::CWStr Name = NStr::TCFormat<NStr::CStrTraits_CWStr>(_Pattern).f_AddArg(Number).f_GetStr();
		char16_t const *pName = Name.f_GetStr();
		if (NStr::fg_StrFind(pName, u"###format var ") >= 0 || NStr::fg_StrFind(pName, u"| format specifier unknown (") >= 0)
			return false;
		// Bars count only as a pair, so a name with a lone "| " still passes.
		mint Open = NStr::fg_StrFind(pName, u"| ");
		return Open < 0 || NStr::fg_StrFind(pName + Open + 2, u" |") < 0;
	}
}

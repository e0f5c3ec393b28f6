#include "stress_tester/settings.h"

namespace NVyr::NStressTester
{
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
}

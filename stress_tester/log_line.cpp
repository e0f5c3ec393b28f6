#include "stress_tester/log_line.h"

#include "vyr/format/format.h"
#include "vyr/time/format_time.h"

namespace NVyr::NStressTester
{
	NStr::CStr fg_FormatLogLine(NTime::CTime const &_Time, NStr::CStr const &_Text, bool _bWithDate)
	{
		NStr::CStr const Stamp = NTime::fg_FormatLineStamp(_Time, _bWithDate);
		NStr::CStr Line = NStr::TCFormat<NStr::CStrTraits_CStr>("{}: {}").f_AddArg(Stamp).f_AddArg(_Text).f_GetStr();
		Line += "\r\n";
		return Line;
	}
}

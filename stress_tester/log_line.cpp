#include "stress_tester/log_line.h"

#include "vyr/format/format.h"
#include "vyr/time/format_time.h"

namespace NVyr::NStressTester
{
	NStr::CStr fg_FormatLogLine(NTime::CTime const &_Time, NStr::CStr const &_Text, bool _bWithDate)
	{
		NTime::CCalendar Calendar = _Time.f_GetCalendar();
		// The fraction with three decimals, cut to its last three characters: the milliseconds.
		NStr::CStr Line;
		if (_bWithDate)
		{
			NStr::TCFormat<NStr::CStrTraits_CStr> Format("{}-{sj2,sf0}-{sj2,sf0} {sj2,sf0}:{sj2,sf0}:{sj2,sf0}.{sj3,sf0,fe3}: {}");
			Line = NTime::fg_AddDateTimeArgs(Format, Calendar).f_AddArg(Calendar.m_FractionOfSecond).f_AddArg(_Text).f_GetStr();
		}
		else
		{
			NStr::TCFormat<NStr::CStrTraits_CStr> Format("{sj2,sf0}:{sj2,sf0}:{sj2,sf0}.{sj3,sf0,fe3}: {}");
			Line = Format.f_AddArg(Calendar.m_Hour)
					   .f_AddArg(Calendar.m_Minute)
					   .f_AddArg(Calendar.m_Second)
					   .f_AddArg(Calendar.m_FractionOfSecond)
					   .f_AddArg(_Text)
					   .f_GetStr();
		}
		Line += "\r\n";
		return Line;
	}
}

#include "stress_tester/log_line.h"

#include "vyr/format/format.h"
#include "vyr/time/format_time.h"

namespace NVyr::NStressTester
{
	NStr::CStr fg_FormatLogLine(NTime::CTime const &_Time, NStr::CStr const &_Text, bool _bWithDate)
	{
		NTime::CCalendar Calendar = _Time.f_GetCalendar();
		// Cut to whole milliseconds as the log file's name is: rounding would turn 05.9995 into 05.000, a
		// stamp earlier than the line before it.
		int64_t Milliseconds = int64_t(Calendar.m_FractionOfSecond * 1000.0);
		if (Milliseconds > 999)
			Milliseconds = 999;
		NStr::CStr Line;
		if (_bWithDate)
		{
			NStr::TCFormat<NStr::CStrTraits_CStr> Format("{}-{sj2,sf0}-{sj2,sf0} {sj2,sf0}:{sj2,sf0}:{sj2,sf0}.{sj3,sf0}: {}");
			Line = NTime::fg_AddDateTimeArgs(Format, Calendar).f_AddArg(Milliseconds).f_AddArg(_Text).f_GetStr();
		}
		else
		{
			NStr::TCFormat<NStr::CStrTraits_CStr> Format("{sj2,sf0}:{sj2,sf0}:{sj2,sf0}.{sj3,sf0}: {}");
			Line = Format.f_AddArg(Calendar.m_Hour)
					   .f_AddArg(Calendar.m_Minute)
					   .f_AddArg(Calendar.m_Second)
					   .f_AddArg(Milliseconds)
					   .f_AddArg(_Text)
					   .f_GetStr();
		}
		Line += "\r\n";
		return Line;
	}
}

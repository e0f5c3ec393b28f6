#include "vyr/time/format_time_for_file_name.h"

#include "vyr/format/format.h"
#include "vyr/time/format_time.h"

namespace NVyr::NMisc
{
	NStr::CStrNonTracked fg_FormatTimeForFileName(NTime::CTime const &_Time)
	{
		NTime::CCalendar Calendar = _Time.f_GetCalendar();
		// Names sort by time: the milliseconds take seven places ("041.500"), and a fraction that would round
		// up to the next second stays in this one.
		double Milliseconds = Calendar.m_FractionOfSecond * 1000.0;
		if (Milliseconds > 999.999)
			Milliseconds = 999.999;
		NStr::TCFormat<NStr::CStrTraits_CStrNonTracked> Format("{}-{sj2,sf0}-{sj2,sf0}_{sj2,sf0}.{sj2,sf0}.{sj2,sf0}.{sj7,sf0,fe3}");
		return NTime::fg_AddDateTimeArgs(Format, Calendar).f_AddArg(Milliseconds).f_GetStr();
	}
}

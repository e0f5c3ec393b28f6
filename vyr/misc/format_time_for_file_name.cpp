#include "vyr/misc/format_time_for_file_name.h"

#include "vyr/format/format.h"
#include "vyr/time/format_time.h"

namespace NVyr::NMisc
{
	NStr::CStrNonTracked fg_FormatTimeForFileName(NTime::CTime const &_Time)
	{
		NTime::CCalendar Calendar = _Time.f_GetCalendar();
		double Milliseconds = Calendar.m_FractionOfSecond * 1000.0;
		// The milliseconds keep their whole part: a field of width three ("sj3") would cut "41.500" to "500".
		NStr::TCFormat<NStr::CStrTraits_CStrNonTracked> Format("{}-{sj2,sf0}-{sj2,sf0}_{sj2,sf0}.{sj2,sf0}.{sj2,sf0}.{fe3}");
		return NTime::fg_AddDateTimeArgs(Format, Calendar).f_AddArg(Milliseconds).f_GetStr();
	}
}

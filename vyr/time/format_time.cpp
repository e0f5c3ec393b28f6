#include "vyr/time/format_time.h"

#include "vyr/format/format.h"

#include <cmath>

namespace NVyr::NTime
{
	NStr::CStr fg_FormatTime(CTime const &_Time)
	{
		CCalendar Calendar = _Time.f_GetCalendar();
		int64_t Milliseconds = std::llround(Calendar.m_FractionOfSecond * 1000.0);
		if (Milliseconds > 999)
			Milliseconds = 999;
		NStr::TCFormat<NStr::CStrTraits_CStr> Format("{}-{sj2,sf0}-{sj2,sf0} {sj2,sf0}:{sj2,sf0}:{sj2,sf0}.{sj3,sf0}");
		return fg_AddDateTimeArgs(Format, Calendar).f_AddArg(Milliseconds).f_GetStr();
	}
}

#include "vyr/misc/format_time_for_file_name.h"

#include <cstdio>

namespace NVyr::NMisc
{
	NTime::CTimeText fg_RenderFileNameTime(int64_t _Year, int64_t _Month, int64_t _Day, int64_t _Hour,
		int64_t _Minute, int64_t _Second, double _Milliseconds) noexcept
	{
		NTime::CTimeText Text;
		// Three decimals always make the field wider than its width of three, so no zero fill is ever written.
		std::snprintf(Text.m_Text, sizeof(Text.m_Text), "%lld-%02lld-%02lld_%02lld.%02lld.%02lld.%.3f", (long long)_Year,
			(long long)_Month, (long long)_Day, (long long)_Hour, (long long)_Minute, (long long)_Second, _Milliseconds);
		return Text;
	}

	NTime::CTimeText fg_FormatTimeForFileName(NTime::CTime const &_Time) noexcept
	{
		NTime::CCalendar Calendar = _Time.f_GetCalendar();
		return fg_RenderFileNameTime(Calendar.m_Year, Calendar.m_Month, Calendar.m_DayOfMonth, Calendar.m_Hour,
			Calendar.m_Minute, Calendar.m_Second, Calendar.m_FractionOfSecond * 1000.0);
	}
}

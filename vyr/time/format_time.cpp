#include "vyr/time/format_time.h"

#include <cmath>
#include <cstdio>

namespace NVyr::NTime
{
	CTimeText fg_RenderTimeStamp(int64_t _Year, int64_t _Month, int64_t _Day, int64_t _Hour, int64_t _Minute,
		int64_t _Second, int64_t _Milliseconds) noexcept
	{
		CTimeText Text;
		std::snprintf(Text.m_Text, sizeof(Text.m_Text), "%lld-%02lld-%02lld %02lld:%02lld:%02lld.%03lld", (long long)_Year,
			(long long)_Month, (long long)_Day, (long long)_Hour, (long long)_Minute, (long long)_Second,
			(long long)_Milliseconds);
		return Text;
	}

	CTimeText fg_FormatTime(CTime const &_Time) noexcept
	{
		CCalendar Calendar = _Time.f_GetCalendar();
		int64_t Milliseconds = std::llround(Calendar.m_FractionOfSecond * 1000.0);
		if (Milliseconds > 999)
			Milliseconds = 999;
		return fg_RenderTimeStamp(Calendar.m_Year, Calendar.m_Month, Calendar.m_DayOfMonth, Calendar.m_Hour,
			Calendar.m_Minute, Calendar.m_Second, Milliseconds);
	}
}

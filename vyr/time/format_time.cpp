#include "vyr/time/format_time.h"

#include "vyr/format/format.h"

#include <cmath>

namespace NVyr::NTime
{
	namespace
	{
		// Rounding never reaches the next second: its seconds field is already written.
		int64_t fg_MillisecondsRounded(CCalendar const &_Calendar) noexcept
		{
			int64_t const Milliseconds = std::llround(_Calendar.m_FractionOfSecond * 1000.0);
			return Milliseconds > 999 ? 999 : Milliseconds;
		}

		// Cut: a stamp never reads later than the time it stands for.
		int64_t fg_MillisecondsCut(CCalendar const &_Calendar) noexcept
		{
			int64_t const Milliseconds = int64_t(_Calendar.m_FractionOfSecond * 1000.0);
			return Milliseconds > 999 ? 999 : Milliseconds;
		}

		NStr::CStr fg_FormatDateTime(CCalendar const &_Calendar, int64_t const &_Milliseconds)
		{
			NStr::TCFormat<NStr::CStrTraits_CStr> Format("{}-{sj2,sf0}-{sj2,sf0} {sj2,sf0}:{sj2,sf0}:{sj2,sf0}.{sj3,sf0}");
			return fg_AddDateTimeArgs(Format, _Calendar).f_AddArg(_Milliseconds).f_GetStr();
		}
	}

	NStr::CStr fg_FormatTime(CTime const &_Time)
	{
		CCalendar const Calendar = _Time.f_GetCalendar();
		return fg_FormatDateTime(Calendar, fg_MillisecondsRounded(Calendar));
	}

	NStr::CStr fg_FormatLineStamp(CTime const &_Time, bool _bWithDate)
	{
		CCalendar const Calendar = _Time.f_GetCalendar();
		int64_t const Milliseconds = fg_MillisecondsCut(Calendar);
		if (_bWithDate)
			return fg_FormatDateTime(Calendar, Milliseconds);
		NStr::TCFormat<NStr::CStrTraits_CStr> Format("{sj2,sf0}:{sj2,sf0}:{sj2,sf0}.{sj3,sf0}");
		return Format.f_AddArg(Calendar.m_Hour).f_AddArg(Calendar.m_Minute).f_AddArg(Calendar.m_Second).f_AddArg(Milliseconds).f_GetStr();
	}

	NStr::CStr fg_FormatFileNameStamp(CTime const &_Time)
	{
		CCalendar const Calendar = _Time.f_GetCalendar();
		int64_t const Milliseconds = fg_MillisecondsCut(Calendar);
		NStr::TCFormat<NStr::CStrTraits_CStr> Format("{}-{sj2,sf0}-{sj2,sf0}_{sj2,sf0}.{sj2,sf0}.{sj2,sf0}.{sj3,sf0}");
		return fg_AddDateTimeArgs(Format, Calendar).f_AddArg(Milliseconds).f_GetStr();
	}
}

// The crash files' time stamps. A signal-safe copy of the library's time formatting, which builds its text
// with the format engine on the heap and asks the C library for the zone offset (which takes its time zone
// lock): neither may run in a signal handler. The offset is read once, at installation.
#include "vyr/crash/crash_report_writer.h"
#include "vyr/crash/crash_report_writer_details.h"

#include "platform/clock.h"
#include "vyr/time/time.h"

#include <ctime>

namespace NVyr::NRuntime
{
	CCrashTime fg_LocalNow() noexcept
	{
		timespec Now;
		clock_gettime(CLOCK_REALTIME, &Now);
		int64_t Millisecond = (Now.tv_nsec + 500000) / 1000000;
		if (Millisecond > 999)
			Millisecond = 999;
		// Seconds since 1970-01-01 to seconds since 0000-01-01.
		constexpr int64_t mc_UnixOrigin = NTime::CTime::mc_FileTimeOrigin - NTime::CTime::mc_CalendarOrigin + NPlatform::mc_SecondsFrom1601To1970;
		NTime::CCalendar const Calendar = NTime::fg_ToCalendar(Now.tv_sec + g_UtcOffsetSeconds + mc_UnixOrigin, 0);
		return {Calendar.m_Year, Calendar.m_Month, Calendar.m_DayOfMonth, Calendar.m_Hour, Calendar.m_Minute, Calendar.m_Second, Millisecond};
	}
}

/*
 * Checks the conversion of file times, the system clock reading and the zone offsets against
 * values worked out by hand or by the C library. File times count 100-nanosecond ticks, 10,000,000
 * to the second. The zone tests change TZ for the whole process through CZoneScope, so nothing
 * else may depend on the zone while one runs.
 */
#include "vyr/time/system_time.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

using namespace NVyr::NTime;

TEST(SystemTime, FromFileTimeUnits)
{
	EXPECT_EQ(fg_TimeFromFileTime(0), CTime(CTime::mc_FileTimeOrigin, 0));
	// One day of ticks plus 5,000,000 gives 86400 whole seconds and half a fraction unit.
	CTime DayAndAHalfSecond = fg_TimeFromFileTime(86400ull * 10000000 + 5000000);
	EXPECT_EQ(DayAndAHalfSecond.m_Seconds, CTime::mc_FileTimeOrigin + 86400);
	EXPECT_NEAR(double(DayAndAHalfSecond.m_Fraction) / double(CTime::mc_FractionUnit), 0.5, 1e-12);
	// One tick short of a second: the seconds must not move.
	CTime Last = fg_TimeFromFileTime(9999999);
	EXPECT_EQ(Last.m_Seconds, CTime::mc_FileTimeOrigin);
	EXPECT_LT(Last.m_Fraction, CTime::mc_FractionUnit);
}

TEST(SystemTime, MatchesTheWallClock)
{
	timespec Before, After;
	clock_gettime(CLOCK_REALTIME, &Before);
	CTime Now = fg_GetSystemTime();
	clock_gettime(CLOCK_REALTIME, &After);
	int64_t Base = CTime::mc_FileTimeOrigin + NVyr::NPlatform::mc_SecondsFrom1601To1970;
	EXPECT_GE(Now.m_Seconds, Base + Before.tv_sec);
	EXPECT_LE(Now.m_Seconds, Base + After.tv_sec);
	CCalendar Calendar = Now.f_GetCalendar();
	tm Expected;
	gmtime_r(&Before.tv_sec, &Expected);
	EXPECT_EQ(Calendar.m_Year, Expected.tm_year + 1900);
}

namespace
{
	// Sets TZ for the scope and restores it afterwards.
	class CZoneScope
	{
	public:
		explicit CZoneScope(char const *_pZone)
		{
			if (char const *pOld = std::getenv("TZ"))
			{
				m_bHadOld = true;
				// Copied, because the setenv below may invalidate the pointer from getenv.
				m_Old = pOld;
			}
			setenv("TZ", _pZone, 1);
			// Makes the C library reread TZ; changing the variable alone need not affect later
			// conversions.
			tzset();
		}
		~CZoneScope()
		{
			if (m_bHadOld)
				setenv("TZ", m_Old.c_str(), 1);
			else
				unsetenv("TZ");
			tzset();
		}

	private:
		bool m_bHadOld = false;
		std::string m_Old;
	};
}

TEST(SystemTime, ZoneOffsetIncludesDaylightTime)
{
	// POSIX counts zones west of Greenwich as positive, so CET-1 is one hour east: 3600 in
	// January, 7200 in July (tm_mon 6).
	CZoneScope Zone("CET-1CEST,M3.5.0,M10.5.0/3");
	tm Summer{};
	Summer.tm_year = 2024 - 1900;
	Summer.tm_mon = 6;
	Summer.tm_mday = 1;
	tm Winter = Summer;
	Winter.tm_mon = 0;
	EXPECT_EQ(NVyr::NPlatform::fg_ZoneOffsetAt(timegm(&Summer)), 7200);
	EXPECT_EQ(NVyr::NPlatform::fg_ZoneOffsetAt(timegm(&Winter)), 3600);
}

TEST(SystemTime, ZoneOffsetInMinutesAndSeconds)
{
	struct CCase
	{
		char const *m_pZone;
		int64_t m_Minutes;
	};
	CCase const Cases[] = {{"UTC0", 0}, {"IST-5:30", 330}, {"NST+3:30", -210}};
	for (CCase const &Case : Cases)
	{
		CZoneScope Zone(Case.m_pZone);
		// Starts with junk in both fields, so the call has to overwrite the seconds and clear the
		// fraction; for 330 minutes that is 19800 and 0.
		CTime Offset(123, 456);
		EXPECT_EQ(fg_GetTimeZoneOffset(Offset), Case.m_Minutes) << Case.m_pZone;
		EXPECT_EQ(Offset, CTime(Case.m_Minutes * 60, 0)) << Case.m_pZone;
	}
}

#pragma once
// Scripted readings for the library's clock (TCClock over CFakeSource): the counter, the millisecond
// counter, the cycle counter, the system time and the zone, moved by the test.

#include "vyr/time/time.h"

#include <atomic>
#include <cmath>
#include <cstdint>

namespace NVyrTest
{
	// Readings a test scripts; atomics so that threads may read while the test moves them.
	struct CFakeReadings
	{
		explicit CFakeReadings(int64_t _Frequency)
			: m_Frequency(_Frequency)
		{
		}

		std::atomic<int64_t> m_Frequency; // a measured counter's rate, as the source reports it
		std::atomic<int64_t> m_Counter{1000000};
		std::atomic<int64_t> m_CounterStepPerRead{1}; // lets the cycle-rate calibration see the counter move
		std::atomic<int64_t> m_CounterTrail{0}; // how far the source says a reading may trail another thread's
		std::atomic<uint64_t> m_Cycles{0};
		std::atomic<uint32_t> m_Milliseconds{0};
		std::atomic<int64_t> m_SystemSeconds{NVyr::NTime::CTime::mc_FileTimeOrigin + 13000000000ll};
		std::atomic<uint64_t> m_SystemFraction{0};
		std::atomic<int64_t> m_ZoneSeconds{3600};
		std::atomic<int> m_ResolutionRequests{0};
		std::atomic<int> m_SystemTimeReads{0};

		NVyr::NTime::CTime f_SystemTime() const { return NVyr::NTime::CTime(m_SystemSeconds.load(), m_SystemFraction.load()); }
		void f_SetSystemTime(NVyr::NTime::CTime _Time)
		{
			m_SystemSeconds = _Time.m_Seconds;
			m_SystemFraction = _Time.m_Fraction;
		}
		// Moves the counter and the system time on together by the same span.
		void f_Advance(double _Seconds)
		{
			m_Counter += std::llround(_Seconds * double(m_Frequency.load()));
			f_SetSystemTime(f_SystemTime() + fg_Span(_Seconds));
		}

		static NVyr::NTime::CTime fg_Span(double _Seconds)
		{
			double Whole = std::floor(_Seconds);
			return NVyr::NTime::CTime(int64_t(Whole), uint64_t((_Seconds - Whole) * double(NVyr::NTime::CTime::mc_FractionUnit)));
		}
	};

	struct CFakeSource
	{
		CFakeReadings *m_pReadings;

		explicit CFakeSource(CFakeReadings *_pReadings)
			: m_pReadings(_pReadings)
		{
		}
		int64_t f_ReadCounter() { return m_pReadings->m_Counter.fetch_add(m_pReadings->m_CounterStepPerRead.load()); }
		int64_t f_ReadCounterOrdered() { return f_ReadCounter(); }
		int64_t f_GetCounterFrequency() { return m_pReadings->m_Frequency.load(); }
		int64_t f_GetCounterTrail() const { return m_pReadings->m_CounterTrail.load(); }
		uint32_t f_ReadMilliseconds() { return m_pReadings->m_Milliseconds.load(); }
		void f_InitMillisecondResolution() { ++m_pReadings->m_ResolutionRequests; }
		uint64_t f_ReadCycles() { return m_pReadings->m_Cycles.fetch_add(1000) + 1000; }
		NVyr::NTime::CTime f_GetSystemTime()
		{
			++m_pReadings->m_SystemTimeReads;
			return m_pReadings->f_SystemTime();
		}
		int64_t f_GetTimeZoneOffset(NVyr::NTime::CTime &_Offset)
		{
			_Offset = NVyr::NTime::CTime(m_pReadings->m_ZoneSeconds.load(), 0);
			return m_pReadings->m_ZoneSeconds.load() / 60;
		}
	};
}

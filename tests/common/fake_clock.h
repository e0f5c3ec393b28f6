#pragma once
// A clock that tests move by hand, for the timer context and the log file thread: a counter of
// mc_Frequency ticks a second and a UTC time that follows it from m_Base, the time at the start.
//
// It also tells a test when the timer thread has made a pass: the thread reads the frequency first in a
// pass (under its lock) and the time scale last (after it), so a pass that read the frequency after the
// test's last f_Advance has seen the advanced counter once its time-scale read has come.

#include "vyr/thread/event_auto_reset_aggregate.h"
#include "vyr/time/time.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace NVyrTest
{
	class CFakeClock
	{
	public:
		static constexpr int64_t mc_Frequency = 1000;
		static constexpr int64_t mc_StartCounter = 1000000;

		// The clock's interface
		[[nodiscard]] int64_t f_GetFrequency()
		{
			std::unique_lock Lock(m_Mutex);
			m_PassEpoch = m_Epoch;
			if (m_bHold)
			{
				m_bHeld = true;
				m_Changed.notify_all();
				m_Changed.wait(Lock, [&] { return !m_bHold; });
				m_bHeld = false;
			}
			return m_FrequencyNow;
		}
		[[nodiscard]] int64_t f_GetCounter() { return m_Counter.load(); }
		[[nodiscard]] double f_GetTimeScale()
		{
			std::lock_guard Lock(m_Mutex);
			m_DoneEpoch = m_PassEpoch;
			m_Changed.notify_all();
			return 1.0;
		}
		void f_GetTime(NVyr::NTime::CTime &_Time)
		{
			int64_t const Ticks = m_Counter.load() - mc_StartCounter;
			_Time = m_Base;
			// Rounded up, so that whole milliseconds stay whole when they are truncated again.
			_Time += NVyr::NTime::CTime(Ticks / mc_Frequency, uint64_t(Ticks % mc_Frequency) * (NVyr::NTime::CTime::mc_FractionUnit / mc_Frequency + 1));
		}
		[[nodiscard]] NVyr::NTime::CTime f_GetLocalOffset() const { return NVyr::NTime::CTime(m_LocalOffsetSeconds, 0); }

		// The test's controls
		void f_Advance(int64_t _Ticks)
		{
			std::lock_guard Lock(m_Mutex);
			m_Counter += _Ticks;
			++m_Epoch;
		}
		void f_SetFrequency(int64_t _Frequency)
		{
			std::lock_guard Lock(m_Mutex);
			m_FrequencyNow = _Frequency;
			++m_Epoch;
		}
		// Wakes the timer thread (through _WakeUp) until a pass that began after the last change has ended.
		bool f_WaitForPass(NVyr::NThread::CEventAutoResetAggregate &_WakeUp)
		{
			std::unique_lock Lock(m_Mutex);
			uint64_t const Epoch = m_Epoch;
			for (int i = 0; i < 500; ++i)
			{
				_WakeUp.f_Signal(1);
				if (m_Changed.wait_for(Lock, std::chrono::milliseconds(20), [&] { return m_DoneEpoch >= Epoch; }))
					return true;
			}
			return false;
		}
		// The next pass stops at its start, holding the timer context's lock, until f_Release.
		void f_HoldNextPass()
		{
			std::lock_guard Lock(m_Mutex);
			m_bHold = true;
		}
		bool f_WaitUntilHeld()
		{
			std::unique_lock Lock(m_Mutex);
			return m_Changed.wait_for(Lock, std::chrono::seconds(10), [&] { return m_bHeld; });
		}
		void f_Release()
		{
			std::lock_guard Lock(m_Mutex);
			m_bHold = false;
			m_Changed.notify_all();
		}

		int64_t m_LocalOffsetSeconds = 3600;
		// 2014-03-07 09:05:02 UTC
		NVyr::NTime::CTime m_Base{NVyr::NTime::CTime::mc_CalendarOrigin + 735663ll * 86400 + 32702, 0};

	private:
		std::atomic<int64_t> m_Counter{mc_StartCounter};
		std::mutex m_Mutex;
		std::condition_variable m_Changed;
		int64_t m_FrequencyNow = mc_Frequency;
		uint64_t m_Epoch = 1;
		uint64_t m_PassEpoch = 0;
		uint64_t m_DoneEpoch = 0;
		bool m_bHold = false;
		bool m_bHeld = false;
	};
}

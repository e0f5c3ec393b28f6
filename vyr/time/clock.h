#pragma once
// The process's clock: a fast tick counter for timers and time-outs, and the current UTC time derived from that
// counter and one reading of the system time. The counter is the processor's time-stamp counter where the
// kernel holds it stable (its own clock source, or kvm-clock with the counter still offered; its rate measured
// against the monotonic clock, again at every drift check); elsewhere, where the counter runs at one rate through
// sleep states, the monotonic clock's nanoseconds read off it on per-processor anchors
// (NPlatform::TCAnchoredCounter); the monotonic clock itself otherwise. Once a second it
// compares itself with the system time: it slews gently (at most 50 % fast or slow) for differences above 0.1 s
// and re-bases on the system time above 60 s.
// Slewing never makes the time go back: only a re-base does.
// When the counter is seen to run backwards it falls back for good to a millisecond counter.
//
// TCClock reads its counters and the system time through a source policy so that tests can script them;
// CClock is the clock over the platform's readings.
//
// Readers never lock on the common path: the base (time, counter, frequency) is published through a
// sequence lock, so a reader never pairs a base time with another base's counter.

#include "platform/clock.h"
#include "platform/time_stamp_counter.h"
#include "vyr/functional/double_less.h"
#include "vyr/lock/mutual.h"
#include "vyr/time/system_time.h"
#include "vyr/time/time.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>
#include <utility>

namespace NVyr::NTime
{
	enum EClockCounter : uint32_t
	{
		EClockCounter_Automatic, // the time-stamp counter where it can be trusted, else anchored where it can be, else the monotonic clock
		EClockCounter_Monotonic, // the monotonic clock even where the time-stamp counter could serve
		EClockCounter_Anchored, // the time-stamp counter on per-processor anchors where its flags allow, else the monotonic clock
	};

	// The platform readings behind the process clock.
	struct CClockSource_System
	{
		explicit CClockSource_System(EClockCounter _Counter = EClockCounter_Automatic) noexcept
		{
			m_bTimeStamp = _Counter == EClockCounter_Automatic && NPlatform::fg_TimeStampCounterIsTrusted() && m_TimeStampRate.f_Start();
			if (m_bTimeStamp || _Counter == EClockCounter_Monotonic || !NPlatform::fg_TimeStampCounterAnchors())
				return;
			// Where the kernel does not keep time by the counter, the monotonic clock's time read off it.
			m_bAnchored = m_TimeStampRate.f_Start()
				&& m_Anchored.f_Start(m_Anchored.f_GetReadings().f_Prepare(), m_TimeStampRate.f_Measure());
		}

		[[nodiscard, gnu::always_inline]] int64_t f_ReadCounter() noexcept
		{
			if (m_bTimeStamp) [[likely]]
				return NPlatform::fg_ReadTimeStampCounter();
			if (m_bAnchored) [[likely]]
				return m_Anchored.f_Read();
			return NPlatform::fg_ReadMonotonicCounter();
		}
		// No older than the loads before it (f_ReadCounter may be).
		[[nodiscard]] int64_t f_ReadCounterOrdered() noexcept
		{
			if (m_bTimeStamp)
				return NPlatform::fg_ReadTimeStampCounterOrdered();
			if (m_bAnchored)
				return m_Anchored.f_ReadOrdered();
			return NPlatform::fg_ReadMonotonicCounter();
		}
		// A measured counter's rate is measured again at each call: the clock calls this at every drift check.
		[[nodiscard]] int64_t f_GetCounterFrequency() noexcept
		{
			if (m_bTimeStamp)
				return m_TimeStampRate.f_Measure();
			if (m_bAnchored)
				m_Anchored.f_SetRate(m_TimeStampRate.f_Measure());
			return NPlatform::fg_MonotonicCounterFrequency();
		}
		// How far a reading may trail one another thread took before it: the anchored counter's processors differ.
		[[nodiscard]] int64_t f_GetCounterTrail() const noexcept { return m_bAnchored ? CAnchored::mc_TrailNanoseconds : 0; }
		[[nodiscard]] bool f_UsesTimeStampCounter() const noexcept { return m_bTimeStamp; }
		[[nodiscard]] bool f_UsesAnchoredCounter() const noexcept { return m_bAnchored; }
		[[nodiscard]] uint32_t f_ReadMilliseconds() noexcept { return NPlatform::fg_ReadMillisecondCounter(); }
		// The monotonic clock already counts in nanoseconds; there is no timer resolution to raise.
		void f_InitMillisecondResolution() noexcept {}
		[[nodiscard]] uint64_t f_ReadCycles() noexcept { return NPlatform::fg_ReadCycleCounterSerialised(); }
		[[nodiscard]] CTime f_GetSystemTime() noexcept { return NTime::fg_GetSystemTime(); }
		int64_t f_GetTimeZoneOffset(CTime &_Offset) noexcept { return NTime::fg_GetTimeZoneOffset(_Offset); }

	private:
		using CAnchored = NPlatform::TCAnchoredCounter<NPlatform::CAnchoredCounterReadings_System>;

		bool m_bTimeStamp = false;
		bool m_bAnchored = false;
		NPlatform::CTimeStampCounterRate m_TimeStampRate;
		CAnchored m_Anchored;
	};

	template <typename t_CSource>
	class TCClock
	{
	public:
		template <typename... t_CArgs>
		explicit TCClock(t_CArgs &&..._Args);
		TCClock(TCClock const &) = delete;
		TCClock &operator=(TCClock const &) = delete;

		// Takes a new base from the system time. Runs on the first f_GetTime unless start-up calls it earlier.
		void f_Init();

		// Counter ticks: the platform counter, or milliseconds after the fallback. Rises from one call to the
		// next on one thread; may be older than a value another thread stored after its own call and this thread
		// has just loaded.
		[[nodiscard, gnu::always_inline]] int64_t f_GetCounter() { return fp_GetCounter(false); }
		// Ticks of f_GetCounter per second; 0 until initialised, 1000 after the fallback. A measured counter's
		// first figure: it stays while the time follows the figures measured later (within parts per million),
		// as every change would make the timers start their periods again.
		[[nodiscard]] int64_t f_GetFrequency() const noexcept { return m_CounterFrequency.load(std::memory_order_acquire); }

		// The current UTC time. Callers outside the clock leave _bSkipSynchronize false.
		void f_GetTime(CTime &_Time, bool _bSkipSynchronize = false);

		// The local zone's offset from UTC, refreshed every 60 seconds; read without a lock.
		[[nodiscard]] CTime f_GetLocalOffset() const noexcept { return CTime(m_LocalOffsetSeconds.load(std::memory_order_relaxed), 0); }
		// Rate factor by which the library's waits are divided; 1.0 unless the time scale is switched on.
		[[nodiscard]] double f_GetTimeScale() const noexcept { return m_TimeScale; }
		// Time-stamp-counter cycles per second, measured at construction.
		[[nodiscard]] double f_GetCycleRate() const noexcept { return m_CycleRate; }
		[[nodiscard]] bool f_IsInitialised() const noexcept { return m_Initialised.load(std::memory_order_acquire) != 0; }
		[[nodiscard]] t_CSource const &f_GetSource() const noexcept { return m_Source; }

		// fork (vyr/process_wide/fork_handlers.cpp): the locks are held across it, in the order the clock nests them.
		void f_ForkPrepare() noexcept
		{
			m_InitLock.f_Lock();
			m_MillisecondLock.f_Lock();
			m_ScaledLock.f_Lock();
		}
		void f_ForkParent() noexcept
		{
			m_ScaledLock.f_Unlock();
			m_MillisecondLock.f_Unlock();
			m_InitLock.f_Unlock();
		}
		void f_ForkChild() noexcept
		{
			new (&m_ScaledLock) CMutual;
			new (&m_MillisecondLock) CMutual;
			new (&m_InitLock) CMutual;
		}

	protected:
		// Runs the counter at _Factor times the raw rate; nothing in the program switches it on.
		void fp_SetTimeScale(double _Factor);

	private:
		// Counters from this rate up convert to time by a multiply and a shift.
		static constexpr int64_t mc_MultiplyFrequency = int64_t(1) << 24;

		using CMutual = NThread::TMutual<>;
		using CLock = NThread::TCLock<CMutual>;

		// What a reader needs to turn a counter value into a time, read and written as one unit.
		struct CBase
		{
			CTime m_Time;
			int64_t m_Counter = 0;
			int64_t m_Frequency = 0;
			// Fraction units per tick times 2^m_Shift, for fast counters; 0 for the others.
			uint64_t m_Multiplier = 0;
			uint32_t m_Shift = 0;
			uint64_t m_Generation = 0; // one more at every f_Init and every change of the counter's rate
			bool m_bMillisecondMode = false;
		};

		// Inline with the reads of f_GetTime: a base copied through memory field by field stalls its reader.
		[[nodiscard, gnu::always_inline]] inline CBase fp_ReadBase() const noexcept;
		// One pass over the fields, to be checked against the sequence by the caller.
		[[nodiscard, gnu::always_inline]] inline CBase fp_ReadBaseFields() const noexcept;
		// f_GetTime's slow path: a base being written, the first reading, a counter running backwards, a re-base.
		[[gnu::noinline]] void fp_GetTimeRetrying(CTime &_Time, bool _bSkipSynchronize);
		void fp_WriteBase(CBase const &_Base) noexcept; // under m_InitLock
		static void fsp_SetFrequency(CBase &_Base, int64_t _Frequency) noexcept;
		void fp_SetThresholds(int64_t _Frequency) noexcept; // under m_InitLock
		[[nodiscard, gnu::always_inline]] static inline CTime fsp_TimeAt(CBase const &_Base, int64_t _Counter) noexcept;
		// fsp_TimeAt for the platform counter's nanoseconds a second or more from the base, or before it: exact to
		// a unit. Both take values: a base passed by address out of line goes through memory on the fast path too.
		[[nodiscard]] static CTime fsp_TimeAtNanoseconds(CTime _BaseTime, int64_t _Delta) noexcept;
		// fsp_TimeAt for slow counters (the millisecond fallback).
		[[nodiscard]] static CTime fsp_TimeAtAnyFrequency(CTime _BaseTime, int64_t _Delta, int64_t _Frequency) noexcept;

		void fp_CalibrateCycleRate();
		// _bOrdered: no older than the loads before it.
		[[nodiscard, gnu::always_inline]] int64_t fp_GetCounter(bool _bOrdered)
		{
			int64_t Raw = fp_GetRawCounter(_bOrdered);
			if (!m_bTimeScaleOn.load(std::memory_order_acquire)) [[likely]]
				return Raw;
			return fp_ScaleCounter(Raw);
		}
		[[nodiscard, gnu::always_inline]] inline int64_t fp_GetRawCounter(bool _bOrdered);
		[[nodiscard]] int64_t fp_GetMillisecondCounter();
		[[nodiscard]] int64_t fp_ScaleCounter(int64_t _Raw);
		void fp_InitMillisecondResolution(); // under m_MillisecondLock
		// Nothing to do until the next drift check while the clock does not slew: that test inline.
		[[gnu::always_inline]] void fp_Synchronize(int64_t _Counter, CTime &_Time, bool _bSkip, uint64_t _Generation)
		{
			if (_bSkip || (_Counter < m_NextDriftCheck.load(std::memory_order_relaxed) && m_SlewRate.load(std::memory_order_relaxed) == 0.0)) [[likely]]
				return;
			fp_SynchronizeDue(_Counter, _Time, _Generation);
		}
		// _Generation: of the base _Time was read on.
		void fp_SynchronizeDue(int64_t _Counter, CTime &_Time, uint64_t _Generation);
		// Under m_InitLock: shifts the base by the slew from the last step to _Counter.
		void fp_Slew(CBase &_Base, int64_t _Counter, double _Rate) noexcept;
		// Under m_InitLock: the time at _Counter on _Base, never less than the last time returned this way.
		void fp_HoldMonotonic(CBase const &_Base, int64_t _Counter, CTime &_Time) noexcept;

		t_CSource m_Source;

		double m_CycleRate = 0.0;
		int64_t m_CycleRateRounded = 0;

		// The base, behind the sequence lock m_Sequence (odd while a write is in progress).
		std::atomic<uint64_t> m_Sequence{0};
		std::atomic<int64_t> m_BaseSeconds{-1};
		std::atomic<uint64_t> m_BaseFraction{0};
		std::atomic<int64_t> m_BaseCounter{0};
		std::atomic<int64_t> m_Frequency{0};
		std::atomic<uint64_t> m_BaseMultiplier{0};
		std::atomic<uint32_t> m_BaseShift{0};
		std::atomic<uint64_t> m_Generation{0};
		std::atomic<bool> m_bBaseMillisecondMode{false};

		std::atomic<int64_t> m_LocalOffsetSeconds{INT64_MAX};
		std::atomic<int64_t> m_CounterFrequency{0}; // f_GetFrequency

		// Drift state, written under m_InitLock; the two atomics are also peeked at without it.
		std::atomic<int64_t> m_NextDriftCheck{0};
		int64_t m_NextZoneRefresh = 0;
		std::atomic<double> m_SlewRate{0.0};
		double m_SlewCarry = 0.0;
		int64_t m_SmallThreshold = 0;
		int64_t m_LargeThreshold = 0;
		int64_t m_LastSlewCounter = 0;
		// The latest time returned while slewing or checking the drift; readings under the lock never go below it.
		CTime m_LastSlewedTime;

		// Scaled counter, under m_ScaledLock.
		int64_t m_ScaledLastRaw = -1;
		int64_t m_Scaled = 0;
		double m_ScaledCarry = 0.0;
		double m_TimeScale = 1.0;

		std::atomic<uint32_t> m_Initialised{0};
		std::atomic<bool> m_bTimeScaleOn{false};

		CMutual m_ScaledLock;
		CMutual m_InitLock;
		CMutual m_MillisecondLock;

		std::atomic<bool> m_bMillisecondMode{false};
		bool m_bMillisecondResolutionRequested = false;
		uint64_t m_MillisecondTotal = 0;
		uint32_t m_LastMilliseconds = 0;
	};

	using CClock = TCClock<CClockSource_System>;

	// The process-wide clock, built on first use. It stands apart from the system object because its
	// construction measures the cycle rate, which must not run inside the process's first allocation.
	[[nodiscard]] CClock &fg_GetSystemClock();

	// The current UTC time from the process clock; never fails.
	[[nodiscard]] CTime fg_GetTime();
	// The current time plus the clock's local offset.
	[[nodiscard]] CTime fg_GetLocalTime();
}

// Template bodies

namespace NVyr::NTime
{
	template <typename t_CSource>
	template <typename... t_CArgs>
	TCClock<t_CSource>::TCClock(t_CArgs &&..._Args)
		: m_Source(std::forward<t_CArgs>(_Args)...)
	{
		fp_CalibrateCycleRate();
	}

	template <typename t_CSource>
	void TCClock<t_CSource>::fp_CalibrateCycleRate()
	{
		for (int i = 0; i < 10; ++i)
		{
			(void)m_Source.f_ReadCounter();
			(void)m_Source.f_ReadCounter();
			(void)m_Source.f_ReadCycles();
			(void)m_Source.f_ReadCycles();
		}

		int64_t Frequency = m_Source.f_GetCounterFrequency();
		int64_t Counter1 = m_Source.f_ReadCounter();
		uint64_t Cycles1 = m_Source.f_ReadCycles();
		int64_t Counter2;
		uint64_t Cycles2;
		do
		{
			Counter2 = m_Source.f_ReadCounter();
			Cycles2 = m_Source.f_ReadCycles();
		} while (Counter2 <= Counter1 || Cycles2 <= Cycles1);

		// Measure over at least 10 microseconds and 100 cycles.
		int64_t const MinTicks = Frequency / 100000 > 1 ? Frequency / 100000 : 1;
		int64_t Counter;
		uint64_t Cycles;
		do
		{
			Counter = m_Source.f_ReadCounter();
			Cycles = m_Source.f_ReadCycles() - Cycles2;
		} while (Cycles < 100 || Counter - Counter2 < MinTicks);

		Frequency = m_Source.f_GetCounterFrequency();
		m_CycleRate = double(Cycles) / (double(Counter - Counter2) / double(Frequency));
		m_CycleRateRounded = std::llround(m_CycleRate);
	}

	template <typename t_CSource>
	auto TCClock<t_CSource>::fp_ReadBaseFields() const noexcept -> CBase
	{
		// Note: acquire loads of the fields keep the sequence load that follows them after them; a field written
		// by a newer write (a release store that follows the odd sequence value) therefore shows a changed sequence.
		CBase Base;
		Base.m_Time.m_Seconds = m_BaseSeconds.load(std::memory_order_acquire);
		Base.m_Time.m_Fraction = m_BaseFraction.load(std::memory_order_acquire);
		Base.m_Counter = m_BaseCounter.load(std::memory_order_acquire);
		Base.m_Frequency = m_Frequency.load(std::memory_order_acquire);
		Base.m_Multiplier = m_BaseMultiplier.load(std::memory_order_acquire);
		Base.m_Shift = m_BaseShift.load(std::memory_order_acquire);
		Base.m_Generation = m_Generation.load(std::memory_order_acquire);
		Base.m_bMillisecondMode = m_bBaseMillisecondMode.load(std::memory_order_acquire);
		return Base;
	}

	template <typename t_CSource>
	auto TCClock<t_CSource>::fp_ReadBase() const noexcept -> CBase
	{
		for (;;)
		{
			uint64_t Sequence = m_Sequence.load(std::memory_order_acquire);
			if (Sequence & 1)
				continue;
			CBase Base = fp_ReadBaseFields();
			if (m_Sequence.load(std::memory_order_relaxed) == Sequence)
				return Base;
		}
	}

	template <typename t_CSource>
	void TCClock<t_CSource>::fp_WriteBase(CBase const &_Base) noexcept
	{
		uint64_t Sequence = m_Sequence.load(std::memory_order_relaxed);
		m_Sequence.store(Sequence + 1, std::memory_order_relaxed);
		m_BaseSeconds.store(_Base.m_Time.m_Seconds, std::memory_order_release);
		m_BaseFraction.store(_Base.m_Time.m_Fraction, std::memory_order_release);
		m_BaseCounter.store(_Base.m_Counter, std::memory_order_release);
		m_Frequency.store(_Base.m_Frequency, std::memory_order_release);
		m_BaseMultiplier.store(_Base.m_Multiplier, std::memory_order_release);
		m_BaseShift.store(_Base.m_Shift, std::memory_order_release);
		m_Generation.store(_Base.m_Generation, std::memory_order_release);
		m_bBaseMillisecondMode.store(_Base.m_bMillisecondMode, std::memory_order_release);
		m_Sequence.store(Sequence + 2, std::memory_order_release);
	}

	template <typename t_CSource>
	void TCClock<t_CSource>::fsp_SetFrequency(CBase &_Base, int64_t _Frequency) noexcept
	{
		_Base.m_Frequency = _Frequency;
		_Base.m_Multiplier = 0;
		_Base.m_Shift = 0;
		// Slower counters (the millisecond fallback) keep the floating-point conversion. The nanosecond counter
		// takes the multiply too: within a second it gives the same units as its exact conversion, without the
		// division whose latency every reading waited for.
		if (_Frequency < mc_MultiplyFrequency)
			return;
		// With 2^(Shift - 1) <= frequency < 2^Shift the multiplier stays below 2^64, and each tick is off by less
		// than 2^-Shift units: below one unit per second of ticks.
		uint32_t Shift = uint32_t(64 - __builtin_clzll(uint64_t(_Frequency)));
		_Base.m_Multiplier = uint64_t(((unsigned __int128)CTime::mc_FractionUnit << Shift) / uint64_t(_Frequency));
		_Base.m_Shift = Shift;
	}

	template <typename t_CSource>
	void TCClock<t_CSource>::fp_SetThresholds(int64_t _Frequency) noexcept
	{
		m_SmallThreshold = int64_t(double(_Frequency) * 0.1);
		m_LargeThreshold = int64_t(double(_Frequency) * 60.0);
	}

	template <typename t_CSource>
	CTime TCClock<t_CSource>::fsp_TimeAt(CBase const &_Base, int64_t _Counter) noexcept
	{
		constexpr int64_t c_Nanoseconds = 1000000000;
		int64_t Delta = _Counter - _Base.m_Counter;
		if (_Base.m_Multiplier != 0 && uint64_t(Delta) < uint64_t(_Base.m_Frequency)) [[likely]]
		{
			// Within a second of the base, as the drift checks keep it: below 2^Shift ticks, so shifted up
			// to 64 bits the units are the high half of one product.
			uint64_t Units = uint64_t(((unsigned __int128)(uint64_t(Delta) << (64 - _Base.m_Shift)) * _Base.m_Multiplier) >> 64);
			CTime Time = _Base.m_Time;
			Time += CTime(0, Units);
			return Time;
		}
		if (_Base.m_Frequency == c_Nanoseconds)
			return fsp_TimeAtNanoseconds(_Base.m_Time, Delta);
		if (_Base.m_Multiplier != 0 && Delta >= 0)
		{
			// Fraction units since the base, split into seconds: the unit lies a little below 2^63, so the
			// quotient by 2^63 is at most a few seconds short.
			unsigned __int128 Units = ((unsigned __int128)uint64_t(Delta) * _Base.m_Multiplier) >> _Base.m_Shift;
			uint64_t Seconds = uint64_t(Units >> 63);
			unsigned __int128 Rest = Units - (unsigned __int128)Seconds * CTime::mc_FractionUnit;
			while (Rest >= CTime::mc_FractionUnit)
			{
				Rest -= CTime::mc_FractionUnit;
				++Seconds;
			}
			CTime Time = _Base.m_Time;
			Time += CTime(int64_t(Seconds), uint64_t(Rest));
			return Time;
		}
		return fsp_TimeAtAnyFrequency(_Base.m_Time, Delta, _Base.m_Frequency);
	}

	template <typename t_CSource>
	CTime TCClock<t_CSource>::fsp_TimeAtNanoseconds(CTime _BaseTime, int64_t _Delta) noexcept
	{
		constexpr int64_t c_Nanoseconds = 1000000000;
		// Division by a constant, and the fraction as nanoseconds times the fraction units of one, scaled by 2^30
		// (below 2^64): at most one unit (2^-63 s) below the exact value.
		constexpr uint32_t c_Shift = 30;
		constexpr uint64_t c_Scale = uint64_t(((unsigned __int128)CTime::mc_FractionUnit << c_Shift) / uint64_t(c_Nanoseconds));
		int64_t Seconds = _Delta / c_Nanoseconds;
		int64_t Ticks = _Delta - Seconds * c_Nanoseconds;
		if (Ticks < 0)
		{
			Ticks += c_Nanoseconds;
			--Seconds;
		}
		uint64_t Fraction = uint64_t(((unsigned __int128)uint64_t(Ticks) * c_Scale) >> c_Shift);
		CTime Time = _BaseTime;
		Time += CTime(Seconds, Fraction);
		return Time;
	}

	template <typename t_CSource>
	CTime TCClock<t_CSource>::fsp_TimeAtAnyFrequency(CTime _BaseTime, int64_t _Delta, int64_t _Frequency) noexcept
	{
		int64_t Seconds = _Delta / _Frequency;
		int64_t Ticks = _Delta % _Frequency;
		if (Ticks < 0)
		{
			Ticks += _Frequency;
			--Seconds;
		}
		uint64_t Fraction = uint64_t(double(Ticks) / double(_Frequency) * double(CTime::mc_FractionUnit));
		if (Fraction >= CTime::mc_FractionUnit)
			Fraction = CTime::mc_FractionUnit - 1;
		CTime Time = _BaseTime;
		Time += CTime(Seconds, Fraction);
		return Time;
	}

	template <typename t_CSource>
	void TCClock<t_CSource>::fp_InitMillisecondResolution()
	{
		if (m_bMillisecondResolutionRequested)
			return;
		m_Source.f_InitMillisecondResolution();
		m_bMillisecondResolutionRequested = true;
	}

	template <typename t_CSource>
	int64_t TCClock<t_CSource>::fp_GetRawCounter(bool _bOrdered)
	{
		if (!m_bMillisecondMode.load(std::memory_order_acquire)) [[likely]]
			return _bOrdered ? m_Source.f_ReadCounterOrdered() : m_Source.f_ReadCounter();
		return fp_GetMillisecondCounter();
	}

	template <typename t_CSource>
	int64_t TCClock<t_CSource>::fp_GetMillisecondCounter()
	{
		CLock Lock(m_MillisecondLock);
		fp_InitMillisecondResolution();
		uint32_t Now = m_Source.f_ReadMilliseconds();
		// Unsigned 32-bit difference, so the total keeps rising across the wrap of the millisecond count.
		m_MillisecondTotal += uint32_t(Now - m_LastMilliseconds);
		m_LastMilliseconds = Now;
		return int64_t(m_MillisecondTotal);
	}

	template <typename t_CSource>
	int64_t TCClock<t_CSource>::fp_ScaleCounter(int64_t _Raw)
	{
		CLock Lock(m_ScaledLock);
		if (m_ScaledLastRaw == -1)
		{
			m_ScaledLastRaw = _Raw;
			m_Scaled = _Raw;
		}
		double Scaled = double(_Raw - m_ScaledLastRaw) * m_TimeScale + m_ScaledCarry;
		int64_t Whole = int64_t(Scaled);
		m_Scaled += Whole;
		m_ScaledCarry = Scaled - double(Whole);
		m_ScaledLastRaw = _Raw;
		return m_Scaled;
	}

	template <typename t_CSource>
	void TCClock<t_CSource>::fp_SetTimeScale(double _Factor)
	{
		CLock Lock(m_ScaledLock);
		m_TimeScale = _Factor;
		m_bTimeScaleOn.store(true, std::memory_order_release);
	}

	template <typename t_CSource>
	void TCClock<t_CSource>::f_Init()
	{
		CLock Lock(m_InitLock);
		bool bMillisecondMode = m_bMillisecondMode.load(std::memory_order_acquire);
		if (bMillisecondMode)
		{
			CLock MillisecondLock(m_MillisecondLock);
			fp_InitMillisecondResolution();
			m_LastMilliseconds = m_Source.f_ReadMilliseconds();
			m_MillisecondTotal = 0;
		}

		CBase Base;
		Base.m_Time = m_Source.f_GetSystemTime();
		Base.m_Counter = f_GetCounter();
		fsp_SetFrequency(Base, bMillisecondMode ? 1000 : m_Source.f_GetCounterFrequency());
		Base.m_Generation = m_Generation.load(std::memory_order_relaxed) + 1;
		Base.m_bMillisecondMode = bMillisecondMode;
		m_CounterFrequency.store(Base.m_Frequency, std::memory_order_release);
		fp_WriteBase(Base);

		m_SlewRate.store(0.0, std::memory_order_relaxed);
		m_SlewCarry = 0.0;
		m_LastSlewedTime = CTime();
		fp_SetThresholds(Base.m_Frequency);
		m_LastSlewCounter = Base.m_Counter;

		CTime Offset;
		m_Source.f_GetTimeZoneOffset(Offset);
		m_LocalOffsetSeconds.store(Offset.m_Seconds, std::memory_order_relaxed);

		m_NextDriftCheck.store(Base.m_Counter + Base.m_Frequency, std::memory_order_relaxed);
		m_NextZoneRefresh = Base.m_Counter + 60 * Base.m_Frequency;

		CTime Dropped;
		f_GetTime(Dropped);
		m_Initialised.store(1, std::memory_order_release);
	}

	template <typename t_CSource>
	void TCClock<t_CSource>::f_GetTime(CTime &_Time, bool _bSkipSynchronize)
	{
		// One pass with the base in registers; anything unusual takes the loop below. A base assigned again
		// inside a loop goes through memory, and its reader stalls on its own stores. The counter is read before
		// the base's fields, so that none of them has to live across the monotonic clock's call.
		uint64_t const Sequence = m_Sequence.load(std::memory_order_acquire);
		int64_t const Counter = m_Source.f_ReadCounter();
		CBase const Base = fp_ReadBaseFields();
		// The sequence unchanged: the base is whole, and was published before the counter was read, so no later
		// than it. The time-stamp counter's read may overtake the loads before it: a counter older than the base
		// goes the ordered way below, which alone decides that the counter ran backwards.
		if (!(Sequence & 1) && m_Sequence.load(std::memory_order_acquire) == Sequence && Base.m_Frequency != 0 && !Base.m_bMillisecondMode
			&& Counter >= Base.m_Counter && !m_bTimeScaleOn.load(std::memory_order_relaxed)) [[likely]]
		{
			// Written in place: a time built on the stack and copied out whole stalls on its own two stores.
			_Time = fsp_TimeAt(Base, Counter);
			fp_Synchronize(Counter, _Time, _bSkipSynchronize, Base.m_Generation);
			return;
		}
		fp_GetTimeRetrying(_Time, _bSkipSynchronize);
	}

	template <typename t_CSource>
	void TCClock<t_CSource>::fp_GetTimeRetrying(CTime &_Time, bool _bSkipSynchronize)
	{
		CBase Base;
		int64_t Counter;
		for (;;)
		{
			Base = fp_ReadBase();
			if (Base.m_Frequency == 0)
			{
				CLock Lock(m_InitLock);
				if (fp_ReadBase().m_Frequency == 0)
					f_Init();
				continue;
			}

			// The base is read before the counter: any base published since is no later than this counter.
			Counter = fp_GetCounter(true);

			if (Counter < Base.m_Counter && !Base.m_bMillisecondMode && !m_bTimeScaleOn.load(std::memory_order_acquire))
			{
				// A counter that may trail another thread's by a bounded amount is waited for past the base, for at
				// most a read per tick of the trail: one that does not get there ran backwards.
				int64_t const Trail = m_Source.f_GetCounterTrail();
				for (int64_t Reads = 0; Counter < Base.m_Counter && Base.m_Counter - Counter <= Trail && Reads < Trail; ++Reads)
					Counter = fp_GetCounter(true);
			}
			if (Counter < Base.m_Counter && !Base.m_bMillisecondMode && !m_bTimeScaleOn.load(std::memory_order_acquire))
			{
				// The counter ran backwards: fall back to the millisecond counter for good.
				CLock Lock(m_InitLock);
				if (!m_bMillisecondMode.load(std::memory_order_relaxed))
				{
					m_bMillisecondMode.store(true, std::memory_order_release);
					{
						CLock ScaledLock(m_ScaledLock);
						m_ScaledLastRaw = -1;
					}
					f_Init();
				}
				continue;
			}

			// A re-base or the fallback between reading the base and the counter: the two do not belong together.
			if (m_Generation.load(std::memory_order_acquire) != Base.m_Generation
				|| m_bMillisecondMode.load(std::memory_order_acquire) != Base.m_bMillisecondMode)
			{
				CLock Lock(m_InitLock);
				continue;
			}
			break;
		}

		// Written in place: a time built on the stack and copied out whole stalls on its own two stores.
		_Time = fsp_TimeAt(Base, Counter);
		if (!m_bTimeScaleOn.load(std::memory_order_relaxed))
			fp_Synchronize(Counter, _Time, _bSkipSynchronize, Base.m_Generation);
	}

	template <typename t_CSource>
	void TCClock<t_CSource>::fp_Slew(CBase &_Base, int64_t _Counter, double _Rate) noexcept
	{
		// A reading older than the last slew step (another thread got the lock first) shifts nothing.
		if (_Rate == 0.0 || _Counter <= m_LastSlewCounter)
			return;
		double Shift = double(_Counter - m_LastSlewCounter) * _Rate + m_SlewCarry;
		int64_t WholeShift = int64_t(Shift);
		m_SlewCarry = Shift - double(WholeShift);
		m_LastSlewCounter = _Counter;
		if (WholeShift != 0)
		{
			_Base.m_Counter += WholeShift;
			fp_WriteBase(_Base);
		}
	}

	template <typename t_CSource>
	void TCClock<t_CSource>::fp_HoldMonotonic(CBase const &_Base, int64_t _Counter, CTime &_Time) noexcept
	{
		_Time = fsp_TimeAt(_Base, _Counter);
		if (_Time < m_LastSlewedTime)
			_Time = m_LastSlewedTime;
		else
			m_LastSlewedTime = _Time;
	}

	template <typename t_CSource>
	void TCClock<t_CSource>::fp_SynchronizeDue(int64_t _Counter, CTime &_Time, uint64_t _Generation)
	{
		CLock Lock(m_InitLock);
		CBase Current = fp_ReadBase();
		if (Current.m_Generation != _Generation)
			return;
		if (_Counter < m_NextDriftCheck.load(std::memory_order_relaxed))
		{
			// Not due for a check, or another thread ran it since this counter was read: the time read on the
			// older base must still take the slew, or it would run ahead of readings taken after it.
			double Rate = m_SlewRate.load(std::memory_order_relaxed);
			if (Rate == 0.0)
				return;
			fp_Slew(Current, _Counter, Rate);
			// The shift counts in this reading already, so that the next one cannot fall behind it.
			fp_HoldMonotonic(Current, _Counter, _Time);
			return;
		}

		m_NextDriftCheck.store(_Counter + Current.m_Frequency, std::memory_order_relaxed);
		// The slew up to the check counts in the check's own time and in the gap measured.
		fp_Slew(Current, _Counter, m_SlewRate.load(std::memory_order_relaxed));
		fp_HoldMonotonic(Current, _Counter, _Time);

		if (!Current.m_bMillisecondMode)
		{
			int64_t const Measured = m_Source.f_GetCounterFrequency();
			if (Measured > 0 && (Measured != Current.m_Frequency || Current.m_Multiplier != 0))
			{
				// Re-based here, the time goes on from where it is: at a measured counter's new rate, and for
				// fast counters within a second of the next readings. A reader held up between reading the old
				// base and the counter sees the generation change.
				Current.m_Time = fsp_TimeAt(Current, _Counter);
				Current.m_Counter = _Counter;
				fsp_SetFrequency(Current, Measured);
				++Current.m_Generation;
				fp_WriteBase(Current);
				fp_SetThresholds(Measured);
			}
		}
		int64_t const Frequency = Current.m_Frequency;

		CTime SystemTime = m_Source.f_GetSystemTime();

		// Positive gap: the clock is behind the system time.
		__int128 Seconds = __int128(SystemTime.m_Seconds) - Current.m_Time.m_Seconds;
		__int128 FractionDiff = __int128(SystemTime.m_Fraction) - __int128(Current.m_Time.m_Fraction);
		if (FractionDiff < 0)
		{
			FractionDiff += CTime::mc_FractionUnit;
			--Seconds;
		}
		__int128 Gap = Seconds * Frequency
			+ __int128(double(FractionDiff) / double(CTime::mc_FractionUnit) * double(Frequency))
			- (__int128(_Counter) - Current.m_Counter);
		__int128 const AbsGap = Gap < 0 ? -Gap : Gap;

		if (AbsGap > m_LargeThreshold)
		{
			// Jump: re-base on the system time. Moving only the base counter would put it past the counter
			// when the system time was set back before the base time, which reads as a counter running backwards.
			Current.m_Time = SystemTime;
			Current.m_Counter = _Counter;
			fp_WriteBase(Current);
			m_LastSlewCounter = _Counter;
			m_SlewCarry = 0.0;
			f_GetTime(_Time, true);
			// A jump is the one step back the clock takes: readings go on from the new base.
			m_LastSlewedTime = _Time;
		}
		else if (AbsGap > m_SmallThreshold)
		{
			double Rate = -double(Gap) / (double(Frequency) * 10.0);
			Rate = fg_DoubleLess(Rate, 0.5) ? Rate : 0.5;
			Rate = fg_DoubleLess(Rate, -0.5) ? -0.5 : Rate;
			m_SlewRate.store(Rate, std::memory_order_relaxed);
			m_LastSlewCounter = _Counter;
		}
		else
			m_SlewRate.store(0.0, std::memory_order_relaxed);

		if (_Counter > m_NextZoneRefresh)
		{
			CTime Offset;
			m_Source.f_GetTimeZoneOffset(Offset);
			m_LocalOffsetSeconds.store(Offset.m_Seconds, std::memory_order_relaxed);
			m_NextZoneRefresh = _Counter + 60 * Frequency;
		}
	}
}

// The clock's common path and the calendar conversion, beside the C library's calls that do the same work.

#include "vyr/thread/auto_random.h"
#include "vyr/time/calendar.h"
#include "vyr/time/clock.h"
#include "vyr/time/format_time.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <random>
#include <x86intrin.h>

namespace
{
	void BM_ClockGetTime(benchmark::State &_State)
	{
		// Threads of one run share this clock, so the four-thread row shows what concurrent
		// readers cost each other.
		NVyr::NTime::CClock &Clock = NVyr::NTime::fg_GetSystemClock();
		for (auto _ : _State)
		{
			NVyr::NTime::CTime Time;
			Clock.f_GetTime(Time);
			benchmark::DoNotOptimize(Time);
		}
	}
	BENCHMARK(BM_ClockGetTime)->Threads(1)->Threads(4);

	// The clock over the monotonic counter it takes where the time-stamp counter cannot be trusted.
	NVyr::NTime::CClock &fg_MonotonicClock()
	{
		// Created on first use and shared by the plain, counter and spaced benchmarks.
		static NVyr::NTime::CClock s_Clock(NVyr::NTime::EClockCounter_Monotonic);
		return s_Clock;
	}

	void BM_ClockGetTimeMonotonicCounter(benchmark::State &_State)
	{
		NVyr::NTime::CClock &Clock = fg_MonotonicClock();
		for (auto _ : _State)
		{
			NVyr::NTime::CTime Time;
			Clock.f_GetTime(Time);
			benchmark::DoNotOptimize(Time);
		}
	}
	BENCHMARK(BM_ClockGetTimeMonotonicCounter);

	// Its counter alone: what the base, the scale and the slew add to the time's reading is the difference.
	void BM_ClockGetCounterMonotonicCounter(benchmark::State &_State)
	{
		NVyr::NTime::CClock &Clock = fg_MonotonicClock();
		for (auto _ : _State)
			benchmark::DoNotOptimize(Clock.f_GetCounter());
	}
	BENCHMARK(BM_ClockGetCounterMonotonicCounter);

	// The clock over the time-stamp counter on per-processor anchors, which it takes where the kernel does not
	// keep time by the counter.
	NVyr::NTime::CClock &fg_AnchoredClock()
	{
		static NVyr::NTime::CClock s_Clock(NVyr::NTime::EClockCounter_Anchored);
		return s_Clock;
	}

	void BM_ClockGetTimeAnchoredCounter(benchmark::State &_State)
	{
		NVyr::NTime::CClock &Clock = fg_AnchoredClock();
		// The clock may have settled on another counter than the one asked for. An error set
		// before the loop makes the loop run no iterations, so no figure appears under the wrong
		// name.
		if (!Clock.f_GetSource().f_UsesAnchoredCounter())
			_State.SkipWithError("no anchored counter on this machine");
		for (auto _ : _State)
		{
			NVyr::NTime::CTime Time;
			Clock.f_GetTime(Time);
			benchmark::DoNotOptimize(Time);
		}
	}
	BENCHMARK(BM_ClockGetTimeAnchoredCounter)->Threads(1)->Threads(4);

	void BM_ClockGetCounterAnchoredCounter(benchmark::State &_State)
	{
		NVyr::NTime::CClock &Clock = fg_AnchoredClock();
		for (auto _ : _State)
			benchmark::DoNotOptimize(Clock.f_GetCounter());
	}
	BENCHMARK(BM_ClockGetCounterAnchoredCounter);

	// Readings spaced _State.range(0) microseconds apart, as a program that reads the clock now and then does:
	// each read timed alone with the ordered counter read, whose own cost every row shares.
	double fg_TicksPerSecond()
	{
		// Calibrated once per process, by counting ticks over at least 20 ms of monotonic time:
		// 60,000,000 ticks in 0.02 s give 3e9 per second.
		static double const s_TicksPerSecond = [] {
			timespec Start;
			clock_gettime(CLOCK_MONOTONIC, &Start);
			// Here and at the end the counter is read right after the clock, so the delay between
			// the two reads largely cancels out.
			uint64_t const StartTicks = __rdtsc();
			timespec Now;
			// The nanosecond difference may be negative when a second has passed: from 1.99 s to
			// 2.01 s it is 1,000,000,000 - 980,000,000 = 20,000,000, which ends the loop.
			do
				clock_gettime(CLOCK_MONOTONIC, &Now);
			while ((Now.tv_sec - Start.tv_sec) * 1000000000 + (Now.tv_nsec - Start.tv_nsec) < 20000000);
			double const Seconds = double(Now.tv_sec - Start.tv_sec) + double(Now.tv_nsec - Start.tv_nsec) / 1e9;
			return double(__rdtsc() - StartTicks) / Seconds;
		}();
		return s_TicksPerSecond;
	}

	// Reports its own time through SetIterationTime, so it needs a benchmark registered with
	// UseManualTime, as fg_Spaced does, and the gap in microseconds as its argument.
	template <typename t_FRead>
	void fg_ReadSpaced(benchmark::State &_State, t_FRead _fRead)
	{
		double const TicksPerSecond = fg_TicksPerSecond();
		// Microseconds to ticks: at 3e9 ticks per second a gap of 10 becomes 30,000.
		uint64_t const Gap = uint64_t(TicksPerSecond * double(_State.range(0)) / 1e6);
		unsigned Processor;
		_fRead(); // the clock's start-up is not a reading
		for (auto _ : _State)
		{
			// The wait spins on the counter instead of sleeping, and ends before the timed part
			// starts.
			uint64_t const Until = __rdtsc() + Gap;
			while (__rdtsc() < Until)
				__builtin_ia32_pause();
			// rdtscp waits for the instructions before it to finish, so the spin does not leak
			// into the reading, nor the reading past the second call. The processor number it
			// stores is not used.
			uint64_t const Start = __rdtscp(&Processor);
			_fRead();
			uint64_t const End = __rdtscp(&Processor);
			// In seconds, as the benchmark library expects: 90 ticks at 3e9 per second are 30 ns.
			_State.SetIterationTime(double(End - Start) / TicksPerSecond);
		}
	}

	void fg_ReadClockSpaced(benchmark::State &_State, NVyr::NTime::CClock &_Clock)
	{
		fg_ReadSpaced(_State, [&_Clock] {
			NVyr::NTime::CTime Time;
			_Clock.f_GetTime(Time);
			benchmark::DoNotOptimize(Time);
		});
	}

	void fg_Spaced(benchmark::internal::Benchmark *_pBenchmark)
	{
		// The iteration count is fixed because the library would otherwise choose it from the
		// reported time, a tiny part of what an iteration really takes. At the 1000 microsecond
		// gap, 3000 iterations already spend about three seconds waiting.
		_pBenchmark->Arg(10)->Arg(100)->Arg(1000)->Iterations(3000)->UseManualTime();
	}

	void BM_ClockGetTimeSpaced(benchmark::State &_State) { fg_ReadClockSpaced(_State, NVyr::NTime::fg_GetSystemClock()); }
	BENCHMARK(BM_ClockGetTimeSpaced)->Apply(fg_Spaced);

	void BM_ClockGetTimeMonotonicCounterSpaced(benchmark::State &_State) { fg_ReadClockSpaced(_State, fg_MonotonicClock()); }
	BENCHMARK(BM_ClockGetTimeMonotonicCounterSpaced)->Apply(fg_Spaced);

	void BM_ClockGetTimeAnchoredCounterSpaced(benchmark::State &_State) { fg_ReadClockSpaced(_State, fg_AnchoredClock()); }
	BENCHMARK(BM_ClockGetTimeAnchoredCounterSpaced)->Apply(fg_Spaced);

	void BM_LibcClockGettimeRealtimeSpaced(benchmark::State &_State)
	{
		// Goes through the same loop as the clock's readings, so the cost of the two counter reads
		// is in both figures.
		fg_ReadSpaced(_State, [] {
			timespec Time;
			clock_gettime(CLOCK_REALTIME, &Time);
			benchmark::DoNotOptimize(Time);
		});
	}
	BENCHMARK(BM_LibcClockGettimeRealtimeSpaced)->Apply(fg_Spaced);

	void BM_ClockGetCounter(benchmark::State &_State)
	{
		// Set beside BM_ClockGetTime, this shows what turning the counter into a time costs.
		NVyr::NTime::CClock &Clock = NVyr::NTime::fg_GetSystemClock();
		for (auto _ : _State)
			benchmark::DoNotOptimize(Clock.f_GetCounter());
	}
	BENCHMARK(BM_ClockGetCounter);

	void BM_LibcClockGettimeRealtime(benchmark::State &_State)
	{
		for (auto _ : _State)
		{
			timespec Now;
			clock_gettime(CLOCK_REALTIME, &Now);
			benchmark::DoNotOptimize(Now);
		}
	}
	BENCHMARK(BM_LibcClockGettimeRealtime)->Threads(1)->Threads(4);

	// 684,213,945 seconds, between 21 and 22 years. The odd day count and the extra 12345 seconds
	// change the date and the time of day at each step, so successive conversions do not repeat
	// the same fields.
	constexpr int64_t mc_Step = 7919 * 86400 + 12345;

	void BM_ToCalendar(benchmark::State &_State)
	{
		int64_t Seconds = NVyr::NTime::CTime::mc_FileTimeOrigin - NVyr::NTime::CTime::mc_CalendarOrigin;
		for (auto _ : _State)
		{
			benchmark::DoNotOptimize(NVyr::NTime::fg_ToCalendar(Seconds, 0));
			Seconds += mc_Step;
		}
	}
	BENCHMARK(BM_ToCalendar);

	void BM_LibcGmtime(benchmark::State &_State)
	{
		// Negative, so the run begins before 1970 and passes it at the 18th step; both calendar
		// benchmarks advance by mc_Step.
		time_t Unix = -11644473600;
		for (auto _ : _State)
		{
			tm Fields;
			benchmark::DoNotOptimize(gmtime_r(&Unix, &Fields));
			Unix += mc_Step;
		}
	}
	BENCHMARK(BM_LibcGmtime);

	void BM_FormatTime(benchmark::State &_State)
	{
		// Read once before the loop, so only the formatting is timed, on the same time throughout.
		NVyr::NTime::CTime Time = NVyr::NTime::fg_GetTime();
		for (auto _ : _State)
			benchmark::DoNotOptimize(NVyr::NTime::fg_FormatTime(Time));
	}
	BENCHMARK(BM_FormatTime);

	void BM_AutoRandomRange(benchmark::State &_State)
	{
		NVyr::NMisc::CAutoRandom &Random = NVyr::NMisc::fg_GetAutoRandomStorage();
		for (auto _ : _State)
			benchmark::DoNotOptimize(Random.f_GetInRange(10, 1000));
	}
	BENCHMARK(BM_AutoRandomRange);

	void BM_StdMinstdRange(benchmark::State &_State)
	{
		std::minstd_rand Random(12345);
		// Both ends are included, which makes 990 possible values; the fixed seed above repeats
		// the same sequence in every run.
		std::uniform_int_distribution<int64_t> Range(10, 999);
		for (auto _ : _State)
			benchmark::DoNotOptimize(Range(Random));
	}
	BENCHMARK(BM_StdMinstdRange);
}

#include "platform/futex_semaphore.h"

#include "platform/futex.h"

#include <algorithm>
#include <cstdint>
#include <sched.h>
#include <x86intrin.h>

namespace NVyr::NPlatform
{
	namespace
	{
		// Time-stamp ticks a wait watches the word before it yields, when the last waits were woken quickly:
		// at least a fifth of a microsecond or so, what a partner running on another processor needs to
		// answer, and longer where a yield costs more (below). Longer spins lost when both threads shared one
		// processor. Counted in ticks, not pauses: a pause lasts from a few to over a hundred cycles by
		// processor.
		constexpr uint64_t mc_MinSpinTicks = 512;
		constexpr uint64_t mc_MaxSpinTicks = 8192;
		// The spin outlasts a yield: an answer that comes while the waiter is inside a yield waits for the
		// yield to return, and the partner's own spin then runs out too, so that both pay a yield at every
		// turn from then on. Where a system call costs more than the spin (half a microsecond and more on a
		// guest with the kernel's speculation mitigations) two threads handing a turn settled there at over ten times
		// the time they take otherwise. 0 until measured.
		constinit std::atomic<uint64_t> g_SpinTicks{0};

		// After this many waits in a row answered by a partner that a yield let run on this processor, a wait
		// spins only the shortest time: longer spins there only keep the partner from running.
		constexpr uint32_t mc_YieldsToPartnerToSpinLess = 2;
		constinit thread_local uint32_t t_nYieldsToPartner __attribute__((tls_model("initial-exec"))) = 0;

		uint64_t fg_SpinTicks() noexcept
		{
			uint64_t Ticks = g_SpinTicks.load(std::memory_order_relaxed);
			if (Ticks != 0) [[likely]]
				return Ticks;
			// The cheapest of a few yields is one with nothing else to run here: the system call alone.
			uint64_t Yield = UINT64_MAX;
			for (int i = 0; i < 4; ++i)
			{
				uint64_t const Start = __rdtsc();
				sched_yield();
				Yield = std::min<uint64_t>(Yield, __rdtsc() - Start);
			}
			Ticks = std::clamp(2 * Yield, mc_MinSpinTicks, mc_MaxSpinTicks);
			g_SpinTicks.store(Ticks, std::memory_order_relaxed);
			return Ticks;
		}
		// Then a few yields: on a machine with more runnable threads than processors the partner may be
		// waiting for this processor, and a yield lets it run at a fraction of the cost of a sleep and wake-up.
		constexpr int mc_SpinYields = 16;
		// A sleep shorter than this (some 50 us) was woken quickly: the wake-up itself takes a good part of it.
		// Waits of about this length and more gain nothing from a spin and would pay for it every time.
		constexpr uint64_t mc_QuickWakeTicks = uint64_t(1) << 17;
		// A wait watches the word before sleeping only after this many sleeps in a row were woken quickly.
		constexpr uint32_t mc_QuickWakesToSpin = 2;

		// How many of this thread's last waits that slept were woken quickly, up to mc_QuickWakesToSpin. Kept
		// per thread, not per semaphore: it is the waiter's partner that answers quickly or not, and the
		// semaphore stays one word.
		constinit thread_local uint32_t t_nQuickWakes __attribute__((tls_model("initial-exec"))) = 0;

		void fg_NoteSleep(uint64_t _WaitTicks) noexcept
		{
			if (_WaitTicks >= mc_QuickWakeTicks)
				t_nQuickWakes = 0;
			else if (t_nQuickWakes < mc_QuickWakesToSpin)
				++t_nQuickWakes;
		}
	}

	void CFutexSemaphore::f_Wait() noexcept { fp_Wait(-1); }

	bool CFutexSemaphore::f_WaitUntil(timespec const &_Deadline) noexcept
	{
		constexpr int64_t c_MaxSeconds = INT64_MAX / 1000000000 - 1;
		if (_Deadline.tv_sec < 0)
			return fp_Wait(0);
		if (_Deadline.tv_sec > c_MaxSeconds)
			return fp_Wait(INT64_MAX);
		return fp_Wait(int64_t(_Deadline.tv_sec) * 1000000000 + _Deadline.tv_nsec);
	}

	bool CFutexSemaphore::fp_TryTake(uint32_t &_Word) noexcept
	{
		while (_Word & mc_Count)
		{
			if (m_Word.compare_exchange_weak(_Word, _Word - mc_Count, std::memory_order_acquire, std::memory_order_relaxed))
				return true;
		}
		return false;
	}

	bool CFutexSemaphore::fp_Wait(int64_t _DeadlineNs) noexcept
	{
		uint32_t Word = m_Word.load(std::memory_order_relaxed);
		if (fp_TryTake(Word))
			return true;
		if (_DeadlineNs >= 0 && fg_MonotonicNs() >= _DeadlineNs)
			return false; // a poll, or a deadline already gone: the kernel would only say so
		// Spin only for a waiter whose partner answered quickly the last times, as two threads handing a turn
		// do. A wait that slept long (thousands of idle clients between their timer steps) goes to sleep at once
		// and never yields: each spin there would be paid at every step and seldom pay off.
		if (t_nQuickWakes >= mc_QuickWakesToSpin && fp_Spin(Word))
			return true;
		uint64_t const Start = __rdtsc();
		for (;;)
		{
			if (fp_TryTake(Word))
			{
				fg_NoteSleep(__rdtsc() - Start);
				return true;
			}
			if (!m_Word.compare_exchange_weak(Word, Word + mc_Sleeper, std::memory_order_relaxed, std::memory_order_relaxed))
				continue;
			bool bTimedOut = !fg_FutexWait(&m_Word, Word + mc_Sleeper, _DeadlineNs);
			Word = m_Word.fetch_sub(mc_Sleeper, std::memory_order_relaxed) - mc_Sleeper;
			if (bTimedOut && !(Word & mc_Count))
			{
				fg_NoteSleep(__rdtsc() - Start);
				return false;
			}
		}
	}

	bool CFutexSemaphore::fp_Spin(uint32_t &_Word) noexcept
	{
		uint64_t const SpinTicks = fg_SpinTicks();
		// Only while nobody sleeps: a sleeper would be woken by the release and take the count first.
		uint64_t const SpinEnd = __rdtsc() + (t_nYieldsToPartner >= mc_YieldsToPartnerToSpinLess ? mc_MinSpinTicks : SpinTicks);
		while (_Word < mc_Sleeper && __rdtsc() < SpinEnd)
		{
			__builtin_ia32_pause();
			_Word = m_Word.load(std::memory_order_relaxed);
			if (fp_TryTake(_Word))
			{
				t_nYieldsToPartner = 0;
				return true;
			}
		}
		for (int iYield = 0; iYield < mc_SpinYields && _Word < mc_Sleeper; ++iYield)
		{
			uint64_t const Start = __rdtsc();
			sched_yield();
			uint64_t const Took = __rdtsc() - Start;
			_Word = m_Word.load(std::memory_order_relaxed);
			if (fp_TryTake(_Word))
			{
				// A yield that took longer than a spin ran another thread on this processor: the partner, which
				// could not answer while this thread spun.
				if (Took <= SpinTicks)
					t_nYieldsToPartner = 0;
				else if (t_nYieldsToPartner < mc_YieldsToPartnerToSpinLess)
					++t_nYieldsToPartner;
				return true;
			}
		}
		return false;
	}

	bool CFutexSemaphore::f_Release() noexcept
	{
		uint32_t Previous = m_Word.fetch_or(mc_Count, std::memory_order_release);
		if (Previous & mc_Count)
			return false;
		if (Previous >= mc_Sleeper)
			fg_FutexWake(&m_Word, 1);
		return true;
	}
}

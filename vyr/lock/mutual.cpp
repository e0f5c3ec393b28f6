#include "vyr/lock/mutual.h"

#include "platform/futex.h"

#include <cstddef>
#include <cstdint>
#include <x86intrin.h>

namespace NVyr::NThread::NPrivate
{
	namespace
	{
		// Time-stamp ticks a locker watches a held lock before it sleeps: a few hundred nanoseconds, longer
		// than the short holds the library's locks see and far shorter than a sleep and its wake-up. Counted in
		// ticks, not pauses: a pause lasts from a few to over a hundred cycles by processor.
		constexpr uint64_t mc_SpinTicks = 1024;
	}

	void CMutualImp::fsp_CheckLayout() noexcept
	{
		// Field order and sizes of the lock record: state, owner, recursion.
		static_assert(offsetof(CMutualImp, m_State) == 0);
		static_assert(offsetof(CMutualImp, m_Owner) == 8);
		static_assert(offsetof(CMutualImp, m_Recursion) == 16);
		static_assert(sizeof(CMutualImp) == 24);
	}

	void CMutualImp::fp_LockContended() noexcept
	{
		// A running thread takes the lock the moment it is free, whether or not others sleep on it: handing it
		// to a sleeper on every unlock would make each hold cost a wake-up and a switch (a convoy).
		uint64_t const SpinEnd = __rdtsc() + mc_SpinTicks;
		do
		{
			__builtin_ia32_pause();
			uint32_t State = m_State.load(std::memory_order_relaxed);
			if (State == mc_Free && m_State.compare_exchange_weak(State, mc_Held, std::memory_order_acquire, std::memory_order_relaxed))
				return;
		} while (__rdtsc() < SpinEnd);
		// This thread cannot tell whether others sleep too, so it takes the lock marked as having sleepers:
		// at worst its unlock makes one wake call that finds nobody.
		while (m_State.exchange(mc_HeldWithSleepers, std::memory_order_acquire) != mc_Free)
			NPlatform::fg_FutexWait(&m_State, mc_HeldWithSleepers, -1);
	}

	void CMutualImp::fp_WakeOne() noexcept { NPlatform::fg_FutexWake(&m_State, 1); }
}

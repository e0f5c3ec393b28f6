#include "vyr/lock/mutual.h"

#include "platform/futex.h"

#include <cstddef>
#include <cstdint>

namespace NVyr::NThread::NPrivate
{
	namespace
	{
		inline void fg_Pause() noexcept { __builtin_ia32_pause(); }
	}

	void CMutualImp::fsp_CheckLayout() noexcept
	{
		// Field order and sizes of the lock record: state, owner, recursion, semaphore.
		static_assert(offsetof(CMutualImp, m_State) == 0);
		static_assert(offsetof(CMutualImp, m_Owner) == 8);
		static_assert(offsetof(CMutualImp, m_Recursion) == 16);
		static_assert(offsetof(CMutualImp, m_Semaphore) == 24);
		static_assert(sizeof(CMutualImp) == 32);
	}

	uint32_t CMutualImp::f_SemaphoreCreationCount() const noexcept
	{
		if (!(m_State.load(std::memory_order_acquire) & mc_SemaphoreExists))
			return 0;
		return m_SemaphoreCreations;
	}

	void CMutualImp::fp_Wait(int64_t _PreviousState) noexcept
	{
		if (_PreviousState & mc_SemaphoreExists)
			m_Semaphore.f_Wait();
		else
			fp_WaitSlow();
	}

	void CMutualImp::fp_WaitSlow() noexcept
	{
		fp_CreateSemaphore();
		m_Semaphore.f_Wait();
	}

	std::atomic<uint32_t> *CMutualImp::fp_UpperStateHalf() noexcept
	{
		static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && sizeof(std::atomic<int64_t>) == 8);
		return reinterpret_cast<std::atomic<uint32_t> *>(reinterpret_cast<unsigned char *>(&m_State) + 4);
	}

	void CMutualImp::fp_CreateSemaphore() noexcept
	{
		int64_t Seen = m_State.fetch_or(mc_SemaphoreCreating, std::memory_order_acq_rel);
		if (Seen & mc_SemaphoreCreating)
		{
			fp_AwaitSemaphore();
			return;
		}
		// The futex word needs no system object: setting it up cannot fail, so no waiter can ever be let
		// through without the lock.
		fp_PublishSemaphore();
	}

	void CMutualImp::fp_PublishSemaphore() noexcept
	{
		++m_SemaphoreCreations;
		m_State.fetch_or(mc_SemaphoreExists, std::memory_order_release);
		// Once in the lock's life: no count of sleepers is worth its cost on every first contention.
		NPlatform::fg_FutexWake(fp_UpperStateHalf(), UINT32_MAX);
	}

	void CMutualImp::fp_AwaitSemaphore() noexcept
	{
		// The setter's window is a few instructions; a setter still not done after the spin was preempted, and
		// spinning on would only keep it off the processor (thousands of threads may leave a lock at once).
		for (int iSpin = 0; iSpin < mc_PublishSpins; ++iSpin)
		{
			if (m_State.load(std::memory_order_acquire) & mc_SemaphoreExists)
				return;
			fg_Pause();
		}
		// Bits 32-61 of the count never move (2^32 threads do not exist), so the upper half changes only when
		// bit 63 is set, and the kernel refuses the sleep once it is.
		for (;;)
		{
			int64_t State = m_State.load(std::memory_order_acquire);
			if (State & mc_SemaphoreExists)
				return;
			NPlatform::fg_FutexWait(fp_UpperStateHalf(), uint32_t(uint64_t(State) >> 32), -1);
		}
	}

	void CMutualImp::fp_WakeWaiter(int64_t _PreviousState) noexcept
	{
		if (!(_PreviousState & mc_SemaphoreExists))
			fp_AwaitSemaphore();
		m_Semaphore.f_Release();
	}
}

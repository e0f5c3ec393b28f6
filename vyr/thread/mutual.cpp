#include "vyr/thread/mutual.h"

#include <cstddef>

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

	void CMutualImp::fp_CreateSemaphore() noexcept
	{
		int64_t Seen = m_State.fetch_or(mc_SemaphoreCreating, std::memory_order_acq_rel);
		if (Seen & mc_SemaphoreCreating)
		{
			// Another thread sets it up; the window is a few instructions long.
			while (!(m_State.load(std::memory_order_acquire) & mc_SemaphoreExists))
				fg_Pause();
			return;
		}
		// The futex word needs no system object: setting it up cannot fail, so no waiter can ever be let
		// through without the lock.
		++m_SemaphoreCreations;
		m_State.fetch_or(mc_SemaphoreExists, std::memory_order_release);
	}

	void CMutualImp::fp_WakeWaiter(int64_t _PreviousState) noexcept
	{
		if (!(_PreviousState & mc_SemaphoreExists))
		{
			while (!(m_State.load(std::memory_order_acquire) & mc_SemaphoreExists))
				fg_Pause();
		}
		m_Semaphore.f_Release();
	}
}

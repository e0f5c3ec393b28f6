#pragma once
// The default heap's lock. Recursive, and all-zero memory is an unlocked lock, like TMutual; unlike it, a
// locker spins briefly before it sleeps, and a release does not hand the lock over to a sleeper: a thread
// that is running takes it first and the woken one tries again. Heap holds last a few hundred cycles, so
// queueing behind a sleeper's wake-up costs far more than the hold itself. While the process has one
// thread (the C library's flag, which only its own thread creation clears and only a forked child sets
// again, where the heap makes its locks new) there is nobody to exclude, and the locked instructions,
// most of the cost of a short hold, are left out.

#include "platform/futex.h"
#include "platform/thread_id.h"

#include <atomic>
#include <cstdint>
#include <sys/single_threaded.h>

namespace NVyr::NMem
{
	class CHeapLock
	{
	public:
		constexpr CHeapLock() noexcept = default;
		CHeapLock(CHeapLock const &) = delete;
		CHeapLock &operator=(CHeapLock const &) = delete;

		void f_Lock() noexcept
		{
			if (!f_TryLock()) [[unlikely]]
				fp_LockSlow();
		}
		// Takes the lock unless another thread holds it; never waits.
		[[nodiscard]] bool f_TryLock() noexcept
		{
			if (__libc_single_threaded)
				return true;
			uint32_t Self = NPlatform::fg_CurrentThreadId();
			if (m_Owner.load(std::memory_order_relaxed) == Self)
			{
				++m_Recursion;
				return true;
			}
			uint32_t Expected = 0;
			if (!m_State.compare_exchange_strong(Expected, mc_Held, std::memory_order_acquire, std::memory_order_relaxed)) [[unlikely]]
				return false;
			m_Owner.store(Self, std::memory_order_relaxed);
			m_Recursion = 1;
			return true;
		}
		void f_Unlock() noexcept
		{
			if (__libc_single_threaded)
				return;
			if (--m_Recursion != 0)
				return;
			m_Owner.store(0, std::memory_order_relaxed);
			if (m_State.exchange(mc_Free, std::memory_order_release) == mc_HeldWithSleepers) [[unlikely]]
				NPlatform::fg_FutexWake(&m_State, 1);
		}

	private:
		static constexpr uint32_t mc_Free = 0;
		static constexpr uint32_t mc_Held = 1;
		static constexpr uint32_t mc_HeldWithSleepers = 2;
		static constexpr int mc_Spins = 200;

		[[gnu::noinline]] void fp_LockSlow() noexcept
		{
			fp_Wait();
			m_Owner.store(NPlatform::fg_CurrentThreadId(), std::memory_order_relaxed);
			m_Recursion = 1;
		}
		void fp_Wait() noexcept
		{
			for (int i = 0; i < mc_Spins; ++i)
			{
				__builtin_ia32_pause();
				uint32_t Expected = mc_Free;
				if (m_State.load(std::memory_order_relaxed) == mc_Free && m_State.compare_exchange_weak(Expected, mc_Held, std::memory_order_acquire, std::memory_order_relaxed))
					return;
			}
			// Marked as having sleepers from here on, so the holder's release wakes one; whoever wins takes it.
			while (m_State.exchange(mc_HeldWithSleepers, std::memory_order_acquire) != mc_Free)
				NPlatform::fg_FutexWait(&m_State, mc_HeldWithSleepers, -1);
		}

		std::atomic<uint32_t> m_State{mc_Free};
		std::atomic<uint32_t> m_Owner{0}; // read unlocked by every locker; written by the holder
		uint32_t m_Recursion = 0; // only the holder touches it
	};
}

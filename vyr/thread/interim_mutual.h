/*
 * A lock on one futex word: 0 is free, 1 is held, 2 is held with possible sleepers. Without
 * contention, locking and unlocking stay in user space. The owner id and recursion count let the
 * holder enter again.
 */
#pragma once
// Interim recursive lock for the thread classes until the library's TMutual is merged; same contract:
// all-zero memory is an unlocked lock, re-entrant for its holder, waiting never allocates.

#include "platform/futex.h"
#include "platform/thread.h"

#include <atomic>
#include <cstdint>

namespace NVyr::NThread
{
	class CInterimMutual
	{
	public:
		void f_Lock() noexcept
		{
			int64_t Self = NPlatform::fg_GetCurrentThreadId();
			// Relaxed is enough: a thread stores only its own id and clears it before releasing,
			// so a match means the caller already holds the lock.
			if (m_Owner.load(std::memory_order_relaxed) == Self)
			{
				++m_Recursion;
				return;
			}
			uint32_t Expected = 0;
			if (!m_State.compare_exchange_strong(Expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
			{
				if (Expected != 2)
					Expected = m_State.exchange(2, std::memory_order_acquire);
				while (Expected != 0)
				{
					NPlatform::fg_FutexWait(&m_State, 2, -1);
					// Takes the lock as 2, not 1, since others may still sleep; at worst that
					// costs one needless wake.
					Expected = m_State.exchange(2, std::memory_order_acquire);
				}
			}
			m_Owner.store(Self, std::memory_order_relaxed);
			m_Recursion = 1;
		}

		void f_Unlock() noexcept
		{
			if (--m_Recursion != 0)
				return;
			m_Owner.store(0, std::memory_order_relaxed);
			// From 1 this leaves 0 and is done; from 2 it leaves 1, so the word is set to 0 and
			// one sleeper woken.
			if (m_State.fetch_sub(1, std::memory_order_release) != 1)
			{
				m_State.store(0, std::memory_order_release);
				NPlatform::fg_FutexWake(&m_State, 1);
			}
		}

		[[nodiscard]] bool f_IsHeldByCaller() const noexcept
		{
			return m_Owner.load(std::memory_order_relaxed) == NPlatform::fg_GetCurrentThreadId();
		}

	private:
		std::atomic<uint32_t> m_State{0};
		std::atomic<int64_t> m_Owner{0};
		uint64_t m_Recursion = 0;
	};

	// Lock for a scope.
	class CInterimLock
	{
	public:
		explicit CInterimLock(CInterimMutual &_Lock) noexcept : m_pLock(&_Lock) { m_pLock->f_Lock(); }
		~CInterimLock() { m_pLock->f_Unlock(); }
		CInterimLock(CInterimLock const &) = delete;
		CInterimLock &operator=(CInterimLock const &) = delete;

	private:
		CInterimMutual *m_pLock;
	};

	// Release a held lock for a scope.
	class CInterimUnlock
	{
	public:
		// Gives up one level only: at recursion 2 the lock stays held.
		explicit CInterimUnlock(CInterimMutual &_Lock) noexcept : m_pLock(&_Lock) { m_pLock->f_Unlock(); }
		~CInterimUnlock() { m_pLock->f_Lock(); }
		CInterimUnlock(CInterimUnlock const &) = delete;
		CInterimUnlock &operator=(CInterimUnlock const &) = delete;

	private:
		CInterimMutual *m_pLock;
	};
}

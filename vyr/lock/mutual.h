#pragma once
// TMutual: the library's recursive lock. One locked add to take it and one to release it when nobody
// else wants it; the wait object is set up only when two threads first collide on it. All-zero memory
// is an unlocked lock, so it serves objects with static storage before any constructor has run, and
// waiting never allocates (the heaps hold this lock).
//
// Guards: TCLock (hold for a scope), TCUnlock (let go of a held lock for a scope) and TCOwnerLock
// (release at scope end only while it still owns the lock).

#include "platform/futex_semaphore.h"
#include "platform/thread_id.h"

#include <atomic>
#include <cstdint>

namespace NVyr::NThread
{
	class CEventAutoResetAggregate;

	namespace NPrivate
	{
		class CMutualImp;
	}

	// The two parameters only tell instances apart in type names; every instance behaves alike.
	template <typename t_CEvent = CEventAutoResetAggregate, int t_Variant = 0>
	class TMutual;

	template <typename t_CMutual>
	class TCLock
	{
	public:
		explicit TCLock(t_CMutual &_Lock) noexcept;
		~TCLock();
		TCLock(TCLock const &) = delete;
		TCLock &operator=(TCLock const &) = delete;

	private:
		t_CMutual *m_pLock;
	};

	// The current thread must hold the lock. Releases one level of the hold, takes it back at scope end.
	template <typename t_CMutual>
	class TCUnlock
	{
	public:
		explicit TCUnlock(t_CMutual &_Lock) noexcept;
		~TCUnlock();
		TCUnlock(TCUnlock const &) = delete;
		TCUnlock &operator=(TCUnlock const &) = delete;

	private:
		t_CMutual *m_pLock;
	};

	// Locks the lock embedded in an object. When the object (and with it the hold) goes away inside the
	// scope, the holder calls f_Disown so that the destructor leaves the lock alone.
	template <typename t_CMutual>
	class TCOwnerLock
	{
	public:
		explicit TCOwnerLock(t_CMutual &_Lock) noexcept;
		~TCOwnerLock();
		TCOwnerLock(TCOwnerLock const &) = delete;
		TCOwnerLock &operator=(TCOwnerLock const &) = delete;

		void f_Disown() noexcept { m_bOwns = false; }
		[[nodiscard]] bool f_Owns() const noexcept { return m_bOwns; }

	private:
		t_CMutual *m_pLock;
		bool m_bOwns = true;
	};
}

namespace NVyr::NThread::NPrivate
{
	class CMutualImp
	{
	public:
		// Re-entrant; never fails, never times out.
		void f_Lock() noexcept;
		// Releases one level of the calling thread's hold. Releasing a lock not held is not detected.
		void f_Unlock() noexcept;

		// How many times the wait object was set up: 0 until the first contention, then 1 for good.
		[[nodiscard]] uint32_t f_SemaphoreCreationCount() const noexcept;

		// The state word: bits 0-61 count the holder and the waiters; bit 62 is set by the thread that
		// begins to set up the semaphore, bit 63 once it may be used. Both stay set afterwards. A thread that
		// needs the semaphore between the two spins briefly, then sleeps on the word's upper half until bit 63.
		static constexpr int64_t mc_CountMask = (int64_t(1) << 62) - 1;
		static constexpr int64_t mc_SemaphoreCreating = int64_t(1) << 62;
		static constexpr int64_t mc_SemaphoreExists = int64_t(uint64_t(1) << 63);

	protected:
		constexpr CMutualImp() noexcept = default;
		// Nothing to close: the semaphore is a word inside the lock. Kept trivial so that locks in static
		// storage stay usable while the process exits.
		~CMutualImp() = default;
		CMutualImp(CMutualImp const &) = delete;
		CMutualImp &operator=(CMutualImp const &) = delete;

	private:
		void fp_Wait(int64_t _PreviousState) noexcept;
		void fp_WaitSlow() noexcept;
		void fp_CreateSemaphore() noexcept;
		void fp_PublishSemaphore() noexcept;
		// Returns once bit 63 is set.
		void fp_AwaitSemaphore() noexcept;
		void fp_WakeWaiter(int64_t _PreviousState) noexcept;
		[[nodiscard]] std::atomic<uint32_t> *fp_UpperStateHalf() noexcept;
		static void fsp_CheckLayout() noexcept;

		// Pause hints before a thread waiting for bit 63 sleeps.
		static constexpr int mc_PublishSpins = 128;

		// Tests stand in for a setter that stalls between bits 62 and 63.
		friend class CMutualSetUpProbe;

		std::atomic<int64_t> m_State{0};
		std::atomic<uint64_t> m_Owner{0}; // read unlocked by every locker, so atomic; written by the holder
		uint64_t m_Recursion = 0; // only the holder touches it
		NPlatform::CFutexSemaphore m_Semaphore;
		uint32_t m_SemaphoreCreations = 0; // written once, before bit 63 is published
	};

	inline void CMutualImp::f_Lock() noexcept
	{
		uint64_t Self = NPlatform::fg_CurrentThreadId();
		if (m_Owner.load(std::memory_order_relaxed) == Self)
		{
			++m_Recursion;
			return;
		}
		int64_t Previous = m_State.fetch_add(1, std::memory_order_acq_rel);
		if (Previous & mc_CountMask) [[unlikely]]
			fp_Wait(Previous);
		m_Owner.store(Self, std::memory_order_relaxed);
		m_Recursion = 1;
	}

	inline void CMutualImp::f_Unlock() noexcept
	{
		if (--m_Recursion != 0)
			return;
		m_Owner.store(0, std::memory_order_relaxed);
		int64_t Previous = m_State.fetch_sub(1, std::memory_order_acq_rel);
		if ((Previous & mc_CountMask) > 1) [[unlikely]]
			fp_WakeWaiter(Previous);
	}
}

namespace NVyr::NThread
{
	template <typename t_CEvent, int t_Variant>
	class TMutual : public NPrivate::CMutualImp
	{
	public:
		constexpr TMutual() noexcept = default;
	};

	static_assert(sizeof(TMutual<>) == 32, "four machine words");

	template <typename t_CMutual>
	TCLock<t_CMutual>::TCLock(t_CMutual &_Lock) noexcept
		: m_pLock(&_Lock)
	{
		_Lock.f_Lock();
	}

	template <typename t_CMutual>
	TCLock<t_CMutual>::~TCLock()
	{
		m_pLock->f_Unlock();
	}

	template <typename t_CMutual>
	TCUnlock<t_CMutual>::TCUnlock(t_CMutual &_Lock) noexcept
		: m_pLock(&_Lock)
	{
		_Lock.f_Unlock();
	}

	template <typename t_CMutual>
	TCUnlock<t_CMutual>::~TCUnlock()
	{
		m_pLock->f_Lock();
	}

	template <typename t_CMutual>
	TCOwnerLock<t_CMutual>::TCOwnerLock(t_CMutual &_Lock) noexcept
		: m_pLock(&_Lock)
	{
		_Lock.f_Lock();
	}

	template <typename t_CMutual>
	TCOwnerLock<t_CMutual>::~TCOwnerLock()
	{
		if (m_bOwns)
			m_pLock->f_Unlock();
	}
}

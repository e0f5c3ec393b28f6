#pragma once
// TMutual: the library's recursive lock, on one futex word. One atomic instruction to take it and one to
// release it when nobody else wants it. A thread that finds it held watches it briefly before it sleeps,
// and a running thread may take it as soon as it is free: an unlock only wakes one sleeper, it hands
// nothing over. All-zero memory is an unlocked lock, so it serves objects with static storage before any
// constructor has run, and waiting never allocates (the heaps hold this lock).
//
// Guards: TCLock (hold for a scope), TCUnlock (let go of a held lock for a scope) and TCOwnerLock
// (release at scope end only while it still owns the lock).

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

	// The two parameters only tell instances apart in type names; every instance behaves alike. They stay
	// because the heaps' type names, which their failure texts carry, name both instances; the event class
	// is only declared here and never used, so this layer needs nothing of thread/.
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

		// The state word: free, held, or held with threads that may sleep on it (the holder's unlock wakes one).
		static constexpr uint32_t mc_Free = 0;
		static constexpr uint32_t mc_Held = 1;
		static constexpr uint32_t mc_HeldWithSleepers = 2;

	protected:
		constexpr CMutualImp() noexcept = default;
		// Nothing to close: the lock owns no system object. Kept trivial so that locks in static storage stay
		// usable while the process exits.
		~CMutualImp() = default;
		CMutualImp(CMutualImp const &) = delete;
		CMutualImp &operator=(CMutualImp const &) = delete;

	private:
		void fp_LockContended() noexcept;
		void fp_WakeOne() noexcept;
		static void fsp_CheckLayout() noexcept;

		// Tests look at the state word.
		friend class CMutualProbe;

		std::atomic<uint32_t> m_State{mc_Free};
		std::atomic<uint64_t> m_Owner{0}; // read unlocked by every locker, so atomic; written by the holder
		uint64_t m_Recursion = 0; // only the holder touches it
	};

	inline void CMutualImp::f_Lock() noexcept
	{
		uint64_t Self = NPlatform::fg_CurrentThreadId();
		if (m_Owner.load(std::memory_order_relaxed) == Self)
		{
			++m_Recursion;
			return;
		}
		uint32_t Expected = mc_Free;
		if (!m_State.compare_exchange_strong(Expected, mc_Held, std::memory_order_acquire, std::memory_order_relaxed)) [[unlikely]]
			fp_LockContended();
		m_Owner.store(Self, std::memory_order_relaxed);
		m_Recursion = 1;
	}

	inline void CMutualImp::f_Unlock() noexcept
	{
		if (--m_Recursion != 0)
			return;
		m_Owner.store(0, std::memory_order_relaxed);
		if (m_State.exchange(mc_Free, std::memory_order_release) == mc_HeldWithSleepers) [[unlikely]]
			fp_WakeOne();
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

	static_assert(sizeof(TMutual<>) <= 32, "at most four machine words");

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

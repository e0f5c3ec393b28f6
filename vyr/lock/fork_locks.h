#pragma once
// fork and the library's process-wide locks: every one is taken before fork, released after it in the
// parent and started over in the child, so that a child never inherits a lock that a thread it does not
// have left held. The handlers and the one lock order live in vyr/process_wide/fork_handlers.cpp, which
// knows every owner; the owners below it only register.

#include "vyr/lock/mutual.h"

#include <cstdint>
#include <new>

namespace NVyr
{
	// Registers the handlers once, after the heaps' and the platform's own; each owner of such a lock calls it
	// while the process starts. Returns true.
	bool fg_RegisterForkLocks() noexcept;

	// Registers the heaps' handlers once, ahead of every other handler of the library: their prepare runs last
	// and their child handler first, so that the other handlers may allocate and the heaps' locks are the
	// innermost. The system object calls it when it builds the heaps, and fg_AtFork before every other
	// registration, whichever part of the library starts first. Returns true.
	bool fg_RegisterHeapForkHandlers() noexcept;
	// pthread_atfork for the library's own handlers, behind the heaps'.
	void fg_AtFork(void (*_fPrepare)(), void (*_fParent)(), void (*_fChild)()) noexcept;

	// The owners above this layer whose objects, and with them their locks, come and go while the process runs.
	// The order in which the handlers take them is fork_handlers.cpp's. Such an object is made and destroyed
	// outside every listed lock.
	enum class EForkLockOwner : uint32_t
	{
		mc_Logger,
		mc_LogFile,
		mc_TimerContext,
		mc_MessageNodePool,
	};

	// Lists an object's lock (a TMutual, or any lock with lock and unlock that starts over as a new one) for as
	// long as the member lives: declared after the lock, so it goes first.
	class CForkListedLock
	{
	public:
		template <typename t_CLock>
		CForkListedLock(t_CLock &_Lock, EForkLockOwner _Owner) noexcept
			: CForkListedLock(&_Lock, _Owner, &fsp_LockOrUnlock<t_CLock, true>, &fsp_LockOrUnlock<t_CLock, false>, &fsp_StartOver<t_CLock>)
		{
		}
		~CForkListedLock();
		CForkListedLock(CForkListedLock const &) = delete;
		CForkListedLock &operator=(CForkListedLock const &) = delete;

		void *m_pLock;
		void (*m_fLock)(void *_pLock) noexcept;
		void (*m_fUnlock)(void *_pLock) noexcept;
		void (*m_fStartOver)(void *_pLock) noexcept;
		CForkListedLock *m_pNext = nullptr;
		CForkListedLock *m_pPrevious = nullptr;
		EForkLockOwner m_Owner;

	private:
		CForkListedLock(void *_pLock, EForkLockOwner _Owner, void (*_fLock)(void *) noexcept, void (*_fUnlock)(void *) noexcept,
			void (*_fStartOver)(void *) noexcept) noexcept;

		// The library's locks name their calls f_Lock and f_Unlock, the standard's lock and unlock.
		template <typename t_CLock, bool t_bLock>
		static void fsp_LockOrUnlock(void *_pLock) noexcept
		{
			t_CLock &Lock = *static_cast<t_CLock *>(_pLock);
			if constexpr (requires { Lock.f_Lock(); })
				t_bLock ? Lock.f_Lock() : Lock.f_Unlock();
			else
				t_bLock ? Lock.lock() : Lock.unlock();
		}
		// The parent's waiters have no thread in the child.
		template <typename t_CLock>
		static void fsp_StartOver(void *_pLock) noexcept
		{
			new (_pLock) t_CLock;
		}
	};

	namespace NPrivate
	{
		// The owners' locks that live in their own files.
		[[nodiscard]] NThread::TMutual<> &fg_EventLinkLock() noexcept;
		[[nodiscard]] NThread::TMutual<> &fg_AutoRandomBuildLock() noexcept;
	}
}

#include "vyr/lock/fork_locks.h"

#include "platform/thread_storage.h"
#include "vyr/mem/pool_allocator.h"
#include "vyr/process_wide/thread_storage_context.h"
#include "vyr/time/clock.h"

#include <new>
#include <pthread.h>

namespace NVyr
{
	namespace
	{
		// The one order, outermost first, is the order in which the library nests these locks:
		//   1. the random generators' build lock: a build registers a per-thread variable (2);
		//   2. the thread-storage context's lock: factories run under it and may signal events (3) or read
		//      the clock (4); it takes the platform's storage registry lock (5);
		//   3. the event-link lock;
		//   4. the process clock's locks: initialisation, then the millisecond counter, then the scaled counter;
		//   5. the pools' set-up lock of fork, held for every set-up, so no pool can be half set up (not listed
		//      yet, its locks already usable) across the fork; then the node pools of the sets and maps, each
		//      set-up lock before its pool's lock (a set-up registers with the exit list, whose lock nests none
		//      of these);
		//   6. the platform's storage registry lock, by its own handler (registered before these, so it
		//      prepares after them);
		//   7. the heaps' locks, by their own handler (registered first of all, so it prepares last).
		// The parent releases in the reverse order; in the child each lock starts over as a new one.
		// The context only once it exists: a fork never builds it. The clock is built here at the latest.
		CThreadStorageContext *g_pForkContext = nullptr;
		NMem::CPoolAllocatorForkLink *g_pForkPools = nullptr;

		void fg_Prepare() noexcept
		{
			NPrivate::fg_AutoRandomBuildLock().f_Lock();
			g_pForkContext = fg_FindThreadStorageContext();
			if (g_pForkContext)
				g_pForkContext->f_ForkPrepare();
			NPrivate::fg_EventLinkLock().f_Lock();
			NTime::fg_GetSystemClock().f_ForkPrepare();
			// From here no set-up runs: every pool that is usable is listed.
			NMem::fg_PoolSetUpForkLock().f_Lock();
			g_pForkPools = NMem::fg_FirstPoolForFork();
			for (NMem::CPoolAllocatorForkLink *pPool = g_pForkPools; pPool; pPool = pPool->m_pNext)
			{
				pPool->m_pSetUpLock->f_Lock();
				pPool->m_pLock->f_Lock();
			}
		}

		void fg_Parent() noexcept
		{
			for (NMem::CPoolAllocatorForkLink *pPool = g_pForkPools; pPool; pPool = pPool->m_pNext)
			{
				pPool->m_pLock->f_Unlock();
				pPool->m_pSetUpLock->f_Unlock();
			}
			NMem::fg_PoolSetUpForkLock().f_Unlock();
			NTime::fg_GetSystemClock().f_ForkParent();
			NPrivate::fg_EventLinkLock().f_Unlock();
			if (g_pForkContext)
				g_pForkContext->f_ForkParent();
			NPrivate::fg_AutoRandomBuildLock().f_Unlock();
		}

		// The parent's waiters are counted in the lock words but have no thread in the child.
		void fg_Child() noexcept
		{
			for (NMem::CPoolAllocatorForkLink *pPool = g_pForkPools; pPool; pPool = pPool->m_pNext)
			{
				new (pPool->m_pLock) NThread::TMutual<>;
				new (pPool->m_pSetUpLock) NThread::TMutual<>;
			}
			new (&NMem::fg_PoolSetUpForkLock()) NThread::TMutual<>;
			NTime::fg_GetSystemClock().f_ForkChild();
			new (&NPrivate::fg_EventLinkLock()) NThread::TMutual<>;
			if (g_pForkContext)
				g_pForkContext->f_ForkChild();
			new (&NPrivate::fg_AutoRandomBuildLock()) NThread::TMutual<>;
		}

		pthread_once_t g_RegisterOnce = PTHREAD_ONCE_INIT;

		void fg_Register() noexcept
		{
			NPlatform::fg_ThreadStorage_RegisterForkHandlers();
			pthread_atfork(&fg_Prepare, &fg_Parent, &fg_Child);
		}
	}

	bool fg_RegisterForkLocks() noexcept
	{
		pthread_once(&g_RegisterOnce, &fg_Register);
		return true;
	}
}

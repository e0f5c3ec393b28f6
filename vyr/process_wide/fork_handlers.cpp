#include "vyr/lock/fork_locks.h"

#include "platform/thread_storage.h"
#include "vyr/mem/pool_allocator.h"
#include "vyr/process_wide/system.h"
#include "vyr/process_wide/thread_storage_context.h"
#include "vyr/time/clock.h"

#include <iterator>
#include <new>
#include <pthread.h>

namespace NVyr
{
	namespace
	{
		// The one order, outermost first, is the order in which the library nests these locks:
		//   1. the system object's thread-pool lock: the pool is made and destroyed under it, and destroying it
		//      waits for workers that may take any lock below;
		//   2. the listed objects' locks (CForkListedLock), under the list's own lock, which the objects take to
		//      come and go: the loggers', then the log files' (a logger writes a file under both), then the timer
		//      contexts' (a log writer may add a timer; a timer context starts its thread, reads its clock and
		//      links events under its lock), then the message queues' node pools (posting may come under any of
		//      those, a pool's destruction under 1; under a node pool's lock only the non-tracked heap's);
		//   3. the random generators' build lock: a build registers a per-thread variable (4);
		//   4. the thread-storage context's lock: factories run under it and may signal events (5) or read
		//      the clock (6); it takes the platform's storage registry lock (8);
		//   5. the event-link lock;
		//   6. the process clock's locks: initialisation, then the millisecond counter, then the scaled counter;
		//   7. the pools' set-up lock of fork, held for every set-up, so no pool can be half set up (not listed
		//      yet, its locks already usable) across the fork; then the node pools of the sets and maps, each
		//      set-up lock before its pool's lock (a set-up registers with the exit list, whose lock nests none
		//      of these);
		//   8. the platform's storage registry lock, by its own handler (registered before these, so it
		//      prepares after them);
		//   9. the heaps' locks, by their own handler (registered first of all the library's, so it prepares
		//      last): the default heap's arenas in their order, then the non-tracked heap's, which the exception
		//      records use. The platform's handlers take no heap lock and allocate nothing: they may stand
		//      either side of it.
		// The parent releases in the reverse order; in the child each lock starts over as a new one.
		// The system object and the context only once they exist: a fork never builds them. The clock is built
		// here at the latest.
		CSystem *g_pForkSystem = nullptr;
		CSystem *g_pForkHeaps = nullptr;

		void fg_HeapPrepare() noexcept
		{
			g_pForkHeaps = CSystem::fs_FindBuilt();
			if (!g_pForkHeaps)
				return;
			g_pForkHeaps->m_DefaultHeap.f_ForkPrepare();
			g_pForkHeaps->m_NonTrackedHeap.m_Lock.f_Lock();
		}

		void fg_HeapParent() noexcept
		{
			if (!g_pForkHeaps)
				return;
			g_pForkHeaps->m_NonTrackedHeap.m_Lock.f_Unlock();
			g_pForkHeaps->m_DefaultHeap.f_ForkParent();
		}

		// The parent's waiters are counted in the lock words but have no thread in the child: the locks start
		// over as new, unlocked ones.
		void fg_HeapChild() noexcept
		{
			if (!g_pForkHeaps)
				return;
			new (&g_pForkHeaps->m_NonTrackedHeap.m_Lock) NMem::CHeap_NonTracked::CLock;
			g_pForkHeaps->m_DefaultHeap.f_ForkChild();
		}

		pthread_once_t g_HeapOnce = PTHREAD_ONCE_INIT;

		void fg_RegisterHeaps() noexcept { pthread_atfork(&fg_HeapPrepare, &fg_HeapParent, &fg_HeapChild); }

		// The listed locks by owner, in the order they are taken; under g_ListLock.
		constexpr EForkLockOwner mc_ListedOrder[] = {
			EForkLockOwner::mc_Logger, EForkLockOwner::mc_LogFile, EForkLockOwner::mc_TimerContext, EForkLockOwner::mc_MessageNodePool};
		constinit NThread::TMutual<> g_ListLock{};
		constinit CForkListedLock *g_apListed[std::size(mc_ListedOrder)] = {};

		CThreadStorageContext *g_pForkContext = nullptr;
		NMem::CPoolAllocatorForkLink *g_pForkPools = nullptr;

		void fg_Prepare() noexcept
		{
			g_pForkSystem = CSystem::fs_FindBuilt();
			if (g_pForkSystem)
				g_pForkSystem->m_ThreadPoolLock.f_Lock();
			g_ListLock.f_Lock();
			for (EForkLockOwner Owner : mc_ListedOrder)
			{
				for (CForkListedLock *pListed = g_apListed[uint32_t(Owner)]; pListed; pListed = pListed->m_pNext)
					pListed->m_fLock(pListed->m_pLock);
			}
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
			for (size_t iOwner = std::size(mc_ListedOrder); iOwner-- > 0;)
			{
				for (CForkListedLock *pListed = g_apListed[uint32_t(mc_ListedOrder[iOwner])]; pListed; pListed = pListed->m_pNext)
					pListed->m_fUnlock(pListed->m_pLock);
			}
			g_ListLock.f_Unlock();
			if (g_pForkSystem)
				g_pForkSystem->m_ThreadPoolLock.f_Unlock();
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
			for (CForkListedLock *pFirst : g_apListed)
			{
				for (CForkListedLock *pListed = pFirst; pListed; pListed = pListed->m_pNext)
					pListed->m_fStartOver(pListed->m_pLock);
			}
			new (&g_ListLock) NThread::TMutual<>;
			if (g_pForkSystem)
				new (&g_pForkSystem->m_ThreadPoolLock) NThread::TMutual<>;
		}

		pthread_once_t g_RegisterOnce = PTHREAD_ONCE_INIT;

		void fg_Register() noexcept
		{
			NPlatform::fg_ThreadStorage_RegisterForkHandlers();
			fg_AtFork(&fg_Prepare, &fg_Parent, &fg_Child);
		}
	}

	bool fg_RegisterForkLocks() noexcept
	{
		pthread_once(&g_RegisterOnce, &fg_Register);
		return true;
	}

	bool fg_RegisterHeapForkHandlers() noexcept
	{
		pthread_once(&g_HeapOnce, &fg_RegisterHeaps);
		return true;
	}

	void fg_AtFork(void (*_fPrepare)(), void (*_fParent)(), void (*_fChild)()) noexcept
	{
		fg_RegisterHeapForkHandlers();
		pthread_atfork(_fPrepare, _fParent, _fChild);
	}

	CForkListedLock::CForkListedLock(void *_pLock, EForkLockOwner _Owner, void (*_fLock)(void *) noexcept, void (*_fUnlock)(void *) noexcept,
		void (*_fStartOver)(void *) noexcept) noexcept
		: m_pLock(_pLock)
		, m_fLock(_fLock)
		, m_fUnlock(_fUnlock)
		, m_fStartOver(_fStartOver)
		, m_Owner(_Owner)
	{
		fg_RegisterForkLocks();
		NThread::TCLock Lock(g_ListLock);
		CForkListedLock *&pFirst = g_apListed[uint32_t(_Owner)];
		m_pNext = pFirst;
		if (pFirst)
			pFirst->m_pPrevious = this;
		pFirst = this;
	}

	CForkListedLock::~CForkListedLock()
	{
		NThread::TCLock Lock(g_ListLock);
		if (m_pPrevious)
			m_pPrevious->m_pNext = m_pNext;
		else
			g_apListed[uint32_t(m_Owner)] = m_pNext;
		if (m_pNext)
			m_pNext->m_pPrevious = m_pPrevious;
	}
}

// The system object's thread pool, apart from system.cpp so that the system object does not need the actors.
#include "platform/thread.h"
#include "vyr/concurrency/thread_pool.h"
#include "vyr/process_wide/system.h"
#include "vyr/process_wide/timer_context.h"

#include <initializer_list>
#include <utility>

namespace NVyr
{
	NConcurrency::CThreadPool &CSystem::f_GetThreadPool()
	{
		NThread::TCLock Lock(m_ThreadPoolLock);
		uint32_t const Generation = NPlatform::fg_Thread_ForkGeneration();
		if (m_pThreadPool && m_ThreadPoolForkGeneration != Generation)
			m_pThreadPoolLeftInParent = std::exchange(m_pThreadPool, nullptr);
		if (!m_pThreadPool)
		{
			size_t Size = sizeof(NConcurrency::CThreadPool);
			void *pMemory = NMem::CAllocator_NonTrackedHeap::fs_Alloc(Size);
			try
			{
				m_pThreadPool = new (pMemory) NConcurrency::CThreadPool;
				m_ThreadPoolForkGeneration = Generation;
			}
			catch (...)
			{
				NMem::CAllocator_NonTrackedHeap::fs_Free(pMemory);
				throw;
			}
		}
		return *m_pThreadPool;
	}

	NConcurrency::TCActor<NConcurrency::CConcurrentActor> CSystem::f_GetDefaultActor()
	{
		return f_GetThreadPool().f_GetDefaultActor();
	}

	void CSystem::f_DestroyThreadPool()
	{
		// The timer thread stops first: its timers wake threads that the pool and its actors may own.
		if (CTimerContext *pTimerContext = fs_FindTimerContext())
			pTimerContext->f_Stop(true);
		NThread::TCLock Lock(m_ThreadPoolLock);
		// A pool made before a fork goes too: its destructor waits for none of the workers, which stayed in the
		// parent, and what it holds would otherwise be left behind unreleased.
		for (NConcurrency::CThreadPool *pPool : {std::exchange(m_pThreadPool, nullptr), std::exchange(m_pThreadPoolLeftInParent, nullptr)})
		{
			if (!pPool)
				continue;
			pPool->~CThreadPool();
			NMem::CAllocator_NonTrackedHeap::fs_Free(pPool);
		}
	}
}

/*
 * Runs posted work on a fixed set of threads and keeps a list of the actors bound to the pool.
 * f_PostWork appends to the work queue and releases the semaphore; a worker drains the queue, then
 * sleeps until a release. Shutdown polls the actor list until it is empty or the time is up, and
 * only then stops the threads, because actors need them for their last messages.
 */
#include "vyr/concurrency/thread_pool.h"

#include "platform/system_info.h"
#include "platform/thread.h"
#include "vyr/concurrency/timer_actor.h"
#include "vyr/format/format.h"

#include <cstdio>

namespace NVyr::NConcurrency
{
	class CThreadPool::CWorker : public NThread::IThreadFunction
	{
	public:
		CWorker(CThreadPool &_Pool, NStr::CStrNonTracked &&_Name)
			: m_Pool(_Pool)
			, m_Name(std::move(_Name))
		{
		}
		uintptr_t f_Run(NThread::CThread &_Thread) override { return m_Pool.fp_WorkerMain(_Thread); }
		[[nodiscard]] char const *f_GetName() override { return m_Name.f_GetStr(); }

	private:
		CThreadPool &m_Pool;
		NStr::CStrNonTracked m_Name;
	};

	// The semaphore's maximum equals the number of workers: with _nWorkers 4 it counts to 4 and
	// workers 0 to 3 start. A smaller maximum could drop releases that the destructor needs to
	// wake them.
	CThreadPool::CThreadPool(uint32_t _nWorkers, double _ActorWaitSeconds)
		: m_WorkSemaphore(_nWorkers ? _nWorkers : NPlatform::fg_ProcessorCount())
		, m_ActorWaitSeconds(_ActorWaitSeconds)
	{
		uint32_t nWorkers = _nWorkers ? _nWorkers : NPlatform::fg_ProcessorCount();
		for (uint32_t i = 0; i < nWorkers; ++i)
			fp_CreateWorker(i);
	}

	void CThreadPool::fp_CreateWorker(uint32_t _Index)
	{
		NStr::TCFormat<NStr::CStrTraits_CStrNonTracked> Format("VYRThreadPool {}");
		size_t Size = sizeof(CWorker);
		void *pMemory = NMem::CAllocator_NonTrackedHeap::fs_Alloc(Size);
		CWorker *pFunction = new (pMemory) CWorker(*this, Format.f_AddArg(_Index).f_GetStr());
		Size = sizeof(CWorkerThread);
		CWorkerThread *pThread = new (NMem::CAllocator_NonTrackedHeap::fs_Alloc(Size)) CWorkerThread(pFunction);
		m_Workers.f_InsertLast(pThread);
		pThread->f_Start(NThread::CThread::mc_PriorityNormal);
	}

	uintptr_t CThreadPool::fp_WorkerMain(NThread::CThread &_Thread)
	{
		while (_Thread.f_GetState() != NThread::CThread::EState_StopRequested)
		{
			// Drains fully before each wait: one wake may stand for several items, as releases at
			// the maximum are dropped.
			while (m_WorkQueue.f_PopRun(true))
			{
			}
			m_WorkSemaphore.f_Wait();
		}
		return 0;
	}

	void CThreadPool::f_PostWork(NFunctional::TCFunction<void()> &&_fWork)
	{
		(void)m_WorkQueue.f_Append(std::move(_fWork));
		// Comes after the append: a worker woken earlier could find the queue empty and sleep
		// again with the item left in it.
		m_WorkSemaphore.f_Release();
	}

	void CThreadPool::fp_Attach(CConcurrentActor &_Actor, CActorHolder *_pHolder)
	{
		_Actor.m_pPool.store(this, std::memory_order_release);
		{
			NThread::TCLock Lock(m_Lock);
			_Actor.m_pNext = m_pFirstActor;
			if (m_pFirstActor)
				m_pFirstActor->m_pPrevious = &_Actor;
			m_pFirstActor = &_Actor;
			++m_nActors;
		}
		_pHolder->m_pActor = &_Actor;
		_pHolder->m_pPool = this;
		// Stored last, so that whoever loads the holder finds its actor and pool set. f_OnCreated
		// then sees a live actor and runs outside m_Lock.
		_Actor.m_pHolder.store(_pHolder, std::memory_order_release);
		_Actor.f_OnCreated();
	}

	void CThreadPool::fp_Unlink(CConcurrentActor &_Actor) noexcept
	{
		// Without a predecessor the actor is either the head or not linked; the head test tells
		// these apart, so a repeated unlink leaves m_nActors alone.
		if (_Actor.m_pPrevious)
			_Actor.m_pPrevious->m_pNext = _Actor.m_pNext;
		else if (m_pFirstActor == &_Actor)
			m_pFirstActor = _Actor.m_pNext;
		else
			return; // not linked
		if (_Actor.m_pNext)
			_Actor.m_pNext->m_pPrevious = _Actor.m_pPrevious;
		_Actor.m_pPrevious = _Actor.m_pNext = nullptr;
		--m_nActors;
	}

	mint CThreadPool::f_GetActorCount()
	{
		NThread::TCLock Lock(m_Lock);
		return m_nActors;
	}

	TCActor<CConcurrentActor> CThreadPool::f_GetDefaultActor()
	{
		NThread::TCLock Lock(m_DefaultActorLock);
		if (!m_DefaultActor)
			m_DefaultActor = f_CreateActor<CConcurrentActor>();
		return m_DefaultActor;
	}

	void CThreadPool::f_SetTimerActor(TCActor<CTimerActor> const &_Actor)
	{
		NThread::TCLock Lock(m_TimerActorLock);
		m_TimerActor = _Actor;
	}

	void CThreadPool::fp_StopActors()
	{
		int64_t Waited = 0;
		for (;;)
		{
			{
				NThread::TCLock Lock(m_Lock);
				if (!m_pFirstActor)
					return;
			}
			TCActor<CTimerActor> TimerActor;
			{
				NThread::TCLock Lock(m_TimerActorLock);
				TimerActor = std::move(m_TimerActor);
			}
			// Goes before the default actor's release: f_GetDefaultActor creates one when there is
			// none, and the block below then takes it down in the same turn.
			if (TimerActor)
				fg_PostTimerActorStop(TimerActor, f_GetDefaultActor());
			{
				NThread::TCLock Lock(m_DefaultActorLock);
				if (m_DefaultActor)
				{
					m_DefaultActor->f_PostSelfDestroy();
					m_DefaultActor.f_Release();
				}
			}
			// Counts sleeps, not clock time: 0.5 s allows 500 of them, and 0 gives up after one
			// round of posts without sleeping.
			if (double(Waited) >= m_ActorWaitSeconds * 1000.0)
				break;
			NPlatform::fg_SleepMs(1);
			++Waited; // turns of 1 ms
		}

		// Someone still holds these: leave them behind rather than hang the exit.
		fp_LeaveActorsBehind(true);
	}

	void CThreadPool::fp_LeaveActorsBehind(bool _bSay)
	{
		NThread::TCLock Lock(m_Lock);
		if (_bSay)
		{
			std::fprintf(stderr, "Thread pool shutdown: %lld actor(s) still referenced after %g s, left behind:",
				(long long)m_nActors, m_ActorWaitSeconds);
		}
		while (CConcurrentActor *pActor = m_pFirstActor)
		{
			if (_bSay)
				std::fprintf(stderr, " %p (%lld references)", static_cast<void *>(pActor), (long long)pActor->m_RefCount.load());
			fp_Unlink(*pActor);
			pActor->m_pPool.store(nullptr, std::memory_order_release);
		}
		if (_bSay)
			std::fprintf(stderr, "\n");
	}

	CThreadPool::~CThreadPool()
	{
		// Workers end only when the pool stops them: none running means a forked child, whose workers stayed in
		// the parent. Nothing here runs the queues then, and what they hold was posted for the parent, which
		// runs it: the actors are left behind at once and the queued work is freed without running.
		bool bWorkersHere = false;
		for (CWorkerThread *pWorker : m_Workers)
			bWorkersHere = bWorkersHere || pWorker->f_GetState() != NThread::CThread::EState_Finished;
		if (bWorkersHere)
			fp_StopActors();
		else
			fp_LeaveActorsBehind(false);
		for (CWorkerThread *pWorker : m_Workers)
			pWorker->f_Stop(false);
		// Every worker has its stop request before the first release; one woken without it could
		// sleep again, and the wait below would not end.
		for (size_t i = 0; i < m_Workers.f_GetLen(); ++i)
			m_WorkSemaphore.f_Release();
		for (size_t i = m_Workers.f_GetLen(); i-- > 0;)
		{
			CWorkerThread *pWorker = m_Workers[i];
			pWorker->~CWorkerThread(); // stops with waiting
			NMem::CAllocator_NonTrackedHeap::fs_Free(pWorker);
		}
		m_Workers.f_Clear();
		// Work run here may append more, so popping goes on until the queue is empty.
		while (m_WorkQueue.f_PopRun(bWorkersHere))
		{
		}
	}
}

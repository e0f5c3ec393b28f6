#include "vyr/concurrency/actor.h"

#include "platform/thread_id.h"
#include "vyr/concurrency/thread_pool.h"

#include <mutex>

namespace NVyr::NConcurrency
{
	namespace
	{
		// The self-destroy message: running it does nothing; freeing it destroys the actor in place.
		class CSelfDestroyGuard
		{
		public:
			explicit CSelfDestroyGuard(CConcurrentActor *_pActor) noexcept
				: m_pActor(_pActor)
			{
			}
			CSelfDestroyGuard(CSelfDestroyGuard &&_Other) noexcept
				: m_pActor(std::exchange(_Other.m_pActor, nullptr))
			{
			}
			CSelfDestroyGuard(CSelfDestroyGuard const &) = delete;
			CSelfDestroyGuard &operator=(CSelfDestroyGuard const &) = delete;
			~CSelfDestroyGuard();
			void operator()() const noexcept {}

		private:
			CConcurrentActor *m_pActor;
		};
	}

	// Friend access through a member would widen the actor's interface; the guard calls the one entry.
	struct CActorDestroyAccess
	{
		static void fs_DestroyInPlace(CConcurrentActor &_Actor);
	};

	CConcurrentActor::~CConcurrentActor()
	{
		m_bDeleting.store(true, std::memory_order_release);
		m_DestroyingState.store(2, std::memory_order_release);
		delete m_pHolder.exchange(nullptr, std::memory_order_acq_rel);
		m_SecondQueue.f_FreeAll();
		m_FirstQueue.f_FreeAll();
		if (CThreadPool *pPool = m_pPool.load(std::memory_order_acquire))
		{
			NThread::TCLock Lock(pPool->m_Lock);
			pPool->fp_Unlink(*this);
		}
	}

	void CConcurrentActor::fp_Schedule(void (CConcurrentActor::*_fRun)())
	{
		CThreadPool *pPool = m_pPool.load(std::memory_order_acquire);
		if (!pPool)
			return; // left behind by the pool's shutdown: the queues are freed with the actor
		pPool->f_PostWork([Actor = TCActor<CConcurrentActor>(this), _fRun] { (Actor.f_Get()->*_fRun)(); });
	}

	void CConcurrentActor::f_Post(NFunctional::TCFunction<void()> &&_fMessage)
	{
		// Being deleted, or left behind by the pool's shutdown: the caller's message is freed without running.
		if (m_bDeleting.load(std::memory_order_acquire) || !m_pPool.load(std::memory_order_acquire))
			return;
		// A queue that already held messages has a run on its way (or running: a drain pops until the queue
		// is empty and looks again after releasing the run lock), so only the first message schedules one.
		if (m_FirstQueue.f_Append(std::move(_fMessage)))
			fp_Schedule(&CConcurrentActor::f_RunFirstQueue);
	}

	void CConcurrentActor::f_PostSecond(NFunctional::TCFunction<void()> &&_fMessage)
	{
		if (m_bDeleting.load(std::memory_order_acquire) || !m_pPool.load(std::memory_order_acquire))
			return;
		if (m_SecondQueue.f_Append(std::move(_fMessage)))
			fp_Schedule(&CConcurrentActor::f_RunSecondQueue);
	}

	void CConcurrentActor::f_ReleaseReference() noexcept
	{
		// Note: the self-destroy is posted while this reference still keeps the actor: once it is dropped,
		// another holder (after the destruction, the self reference being gone) may delete the actor at once.
		int64_t Old = m_RefCount.load(std::memory_order_acquire);
		for (;;)
		{
			if (Old == 2 && m_DestroyingState.load(std::memory_order_acquire) == 0)
			{
				// This is the last outside reference: the other one is the self reference.
				f_PostSelfDestroy();
				Old = m_RefCount.load(std::memory_order_acquire);
				continue;
			}
			if (m_RefCount.compare_exchange_weak(Old, Old - 1, std::memory_order_acq_rel, std::memory_order_acquire))
				break;
		}
		if (Old == 1)
			delete this;
	}

	void CConcurrentActor::f_PostSelfDestroy()
	{
		int64_t Expected = 0;
		if (m_DestroyingState.compare_exchange_strong(Expected, 1, std::memory_order_acq_rel))
			f_Post(CSelfDestroyGuard(this));
	}

	CSelfDestroyGuard::~CSelfDestroyGuard()
	{
		if (m_pActor)
			CActorDestroyAccess::fs_DestroyInPlace(*m_pActor);
	}

	void CActorDestroyAccess::fs_DestroyInPlace(CConcurrentActor &_Actor) { _Actor.fp_DestroyInPlace(); }

	void CConcurrentActor::fp_DestroyInPlace()
	{
		// Freed by the destructor's own drain: nothing is left to destroy.
		if (m_bDeleting.load(std::memory_order_acquire))
			return;
		std::unique_lock Exclusive(m_ExecutionLock);
		delete m_pHolder.exchange(nullptr, std::memory_order_acq_rel);
		m_DestroyingState.store(2, std::memory_order_release);
		if (m_RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
		{
			// The last reference: the actor must outlive the lock, so a message on the second queue (which
			// will not run, the actor being gone) carries a new reference to a worker that deletes it.
			m_RefCount.fetch_add(1, std::memory_order_relaxed);
			Exclusive.unlock();
			if (!m_pPool.load(std::memory_order_acquire))
			{
				delete this;
				return;
			}
			f_PostSecond([Actor = TCActor<CConcurrentActor>(this, true)] {});
		}
	}

	bool CConcurrentActor::fp_TryLockRun() noexcept
	{
		uint32_t Self = NPlatform::fg_CurrentThreadId();
		if (m_RunOwner.load(std::memory_order_relaxed) == Self)
		{
			++m_RunRecursion;
			return true;
		}
		uint32_t Expected = 0;
		if (!m_RunLock.compare_exchange_strong(Expected, 1, std::memory_order_acquire))
			return false;
		m_RunOwner.store(Self, std::memory_order_relaxed);
		m_RunRecursion = 1;
		return true;
	}

	void CConcurrentActor::fp_UnlockRun() noexcept
	{
		if (--m_RunRecursion != 0)
			return;
		m_RunOwner.store(0, std::memory_order_relaxed);
		m_RunLock.store(0, std::memory_order_release);
	}

	void CConcurrentActor::f_RunFirstQueue()
	{
		for (;;)
		{
			if (!fp_TryLockRun())
				return; // the holder drains the queue
			while (m_FirstQueue.f_PopRun(f_IsAlive()))
			{
			}
			if (auto fTest = ms_fTestAfterEmptyPop.load(std::memory_order_acquire)) [[unlikely]]
				fTest(*this);
			bool bNested = m_RunRecursion > 1;
			fp_UnlockRun();
			// A message appended after the last empty pop, whose work item found the run lock still taken,
			// would otherwise wait for the next post.
			if (bNested || m_FirstQueue.f_IsEmpty())
				return;
		}
	}

	void CConcurrentActor::f_RunSecondQueue()
	{
		for (bool bPopped = true; bPopped;)
		{
			bPopped = false;
			std::shared_lock Shared(m_ExecutionLock);
			while (m_SecondQueue.f_PopRun(f_IsAlive()))
				bPopped = true;
		}
	}
}

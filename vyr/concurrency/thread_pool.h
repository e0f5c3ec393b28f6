#pragma once
// CThreadPool: one worker per processor the process may run on ("VYRThreadPool 0", ...), a work queue of
// items that run actors' queues, the actors bound to it, its default actor and its timer actor.
//
// Shutdown (the destructor): the timer actor's shutdown call and the default actor's self-destroy are
// posted, then the pool waits for its actors to go, at most mc_ActorWaitSeconds: an actor that someone still
// holds is named on standard error and left behind (its later posts are freed without running), so one
// leaked reference cannot hang the process's exit. Then the workers stop and what is left in the work
// queue runs on the calling thread. In a forked child, whose workers stayed in the parent, the actors are
// left behind at once and the work queue is freed without running.

#include "vyr/concurrency/actor.h"
#include "vyr/concurrency/work_semaphore.h"
#include "vyr/container/vector.h"
#include "vyr/thread/thread.h"

#include <cstdint>

namespace NVyr::NConcurrency
{
	class CTimerActor;

	class CThreadPool
	{
	public:
		static constexpr double mc_ActorWaitSeconds = 10.0;

		// _nWorkers 0: one per processor of the affinity mask.
		explicit CThreadPool(uint32_t _nWorkers = 0, double _ActorWaitSeconds = mc_ActorWaitSeconds);
		~CThreadPool();
		CThreadPool(CThreadPool const &) = delete;
		CThreadPool &operator=(CThreadPool const &) = delete;

		[[nodiscard]] TCActor<CConcurrentActor> f_GetDefaultActor();
		// A new actor of type t_CActor bound to this pool, alive, with its holder type t_CActor::CHolder.
		template <typename t_CActor>
		[[nodiscard]] TCActor<t_CActor> f_CreateActor();
		// Sets the timer actor, whose shutdown call the pool's shutdown posts.
		void f_SetTimerActor(TCActor<CTimerActor> const &_Actor);

		void f_PostWork(NFunctional::TCFunction<void()> &&_fWork);

		[[nodiscard]] uint32_t f_GetWorkerCount() const noexcept { return uint32_t(m_Workers.f_GetLen()); }
		[[nodiscard]] NThread::CThread &f_GetWorker(uint32_t _Index) { return *m_Workers[_Index]; }
		[[nodiscard]] uint32_t f_GetWorkSemaphoreCount() const noexcept { return m_WorkSemaphore.f_GetCount(); }
		// Actors still bound to the pool.
		[[nodiscard]] mint f_GetActorCount();

	private:
		friend class CConcurrentActor;
		struct CWorkTag;
		class CWorker;
		using CWorkerThread = NThread::TCThreadObject<NMem::CAllocator_NonTrackedHeap, NStr::CStrNonTracked>;

		void fp_CreateWorker(uint32_t _Index);
		uintptr_t fp_WorkerMain(NThread::CThread &_Thread);
		void fp_Attach(CConcurrentActor &_Actor, CActorHolder *_pHolder);
		void fp_Unlink(CConcurrentActor &_Actor) noexcept; // under m_Lock
		void fp_StopActors();
		// Unlinks every actor, so that their later posts are freed without running; _bSay names them on
		// standard error.
		void fp_LeaveActorsBehind(bool _bSay);

		NThread::TMutual<> m_Lock{};
		CConcurrentActor *m_pFirstActor = nullptr; // under m_Lock
		mint m_nActors = 0;
		TCMessageQueue<CWorkTag> m_WorkQueue;
		CWorkSemaphore m_WorkSemaphore;
		NContainer::TCVector<CWorkerThread *> m_Workers;
		NThread::TMutual<> m_DefaultActorLock{};
		TCActor<CConcurrentActor> m_DefaultActor;
		NThread::TMutual<> m_TimerActorLock{};
		TCActor<CTimerActor> m_TimerActor;
		double m_ActorWaitSeconds;
	};

	template <typename t_CActor>
	TCActor<t_CActor> CThreadPool::f_CreateActor()
	{
		auto *pHolder = new typename t_CActor::CHolder;
		t_CActor *pActor;
		try
		{
			pActor = new t_CActor;
		}
		catch (...)
		{
			delete pHolder;
			throw;
		}
		fp_Attach(*pActor, pHolder);
		return TCActor<t_CActor>(pActor);
	}
}

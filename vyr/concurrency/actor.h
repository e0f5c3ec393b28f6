#pragma once
// Actors: objects that receive messages (function objects) and run them on the thread pool's workers.
// The first queue runs one message at a time, in posting order, under the run lock (a try-lock, so a
// worker never blocks on a busy actor); the second queue may run on several workers at once, under the
// shared side of the execution lock, whose exclusive side the actor's destruction takes.
//
// References: a live actor holds one on itself and every TCActor adds one. When only the self reference is
// left, a self-destroy message goes to the first queue: the messages before it still run; freeing it
// destroys the actor in place (the owner holder goes, so it is no longer alive, and the self reference is
// dropped); messages that come later are freed without running. The last reference deletes the actor.

#include "vyr/concurrency/message_queue.h"
#include "vyr/functional/function.h"

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <utility>

namespace NVyr::NConcurrency
{
	class CThreadPool;
	class CConcurrentActor;
	struct CActorDestroyAccess;

	// A counted reference to an actor.
	template <typename t_CActor>
	class TCActor
	{
	public:
		TCActor() noexcept = default;
		// Adds a reference, or adopts one already counted for it.
		explicit TCActor(t_CActor *_pActor, bool _bAdopt = false) noexcept;
		TCActor(TCActor const &_Other) noexcept
			: TCActor(_Other.m_pActor)
		{
		}
		TCActor(TCActor &&_Other) noexcept
			: m_pActor(std::exchange(_Other.m_pActor, nullptr))
		{
		}
		template <typename t_CDerived>
		requires(std::is_convertible_v<t_CDerived *, t_CActor *> && !std::is_same_v<t_CDerived, t_CActor>)
			TCActor(TCActor<t_CDerived> const &_Other)
		noexcept
			: TCActor(_Other.f_Get())
		{
		}
		TCActor &operator=(TCActor _Other) noexcept
		{
			std::swap(m_pActor, _Other.m_pActor);
			return *this;
		}
		~TCActor() { f_Release(); }

		// Drops the reference; the actor may go.
		void f_Release() noexcept;

		[[nodiscard]] t_CActor *f_Get() const noexcept { return m_pActor; }
		t_CActor *operator->() const noexcept { return m_pActor; }
		[[nodiscard]] explicit operator bool() const noexcept { return m_pActor != nullptr; }

	private:
		t_CActor *m_pActor = nullptr;
	};

	// The actor's owner object: present while the actor is alive.
	class CActorHolder
	{
	public:
		virtual ~CActorHolder() = default;
		CConcurrentActor *m_pActor = nullptr;
		CThreadPool *m_pPool = nullptr;
	};

	class CConcurrentActor
	{
	public:
		using CHolder = CActorHolder;

		CConcurrentActor() = default;
		CConcurrentActor(CConcurrentActor const &) = delete;
		CConcurrentActor &operator=(CConcurrentActor const &) = delete;
		virtual ~CConcurrentActor();

		// Append a message to a queue and schedule a run of it; from any thread.
		void f_Post(NFunctional::TCFunction<void()> &&_fMessage);
		void f_PostSecond(NFunctional::TCFunction<void()> &&_fMessage);

		[[nodiscard]] bool f_IsAlive() const noexcept { return m_pHolder.load(std::memory_order_acquire) != nullptr; }
		[[nodiscard]] CActorHolder *f_GetHolder() const noexcept { return m_pHolder.load(std::memory_order_acquire); }
		[[nodiscard]] int64_t f_GetDestroyingState() const noexcept { return m_DestroyingState.load(std::memory_order_acquire); }

		// Called once when the pool has created and registered the actor.
		virtual void f_OnCreated() {}

		// Drops one reference (TCActor does it).
		void f_ReleaseReference() noexcept;
		void f_AddReference() noexcept { m_RefCount.fetch_add(1, std::memory_order_relaxed); }
		// From 0 to 1 once: posts the self-destroy message.
		void f_PostSelfDestroy();

		void f_RunFirstQueue();
		void f_RunSecondQueue();

		// Tests only: called by the first-queue drain after its last empty pop, with the run lock still held.
		static inline std::atomic<void (*)(CConcurrentActor &_Actor)> ms_fTestAfterEmptyPop{nullptr};
		// Tests only: appends to the first queue without scheduling a run.
		void f_TestAppendFirst(NFunctional::TCFunction<void()> &&_fMessage) { (void)m_FirstQueue.f_Append(std::move(_fMessage)); }

	protected:
		// From here on the actor is not alive: later messages are freed without running.
		void fp_DeleteHolder() noexcept { delete m_pHolder.exchange(nullptr, std::memory_order_acq_rel); }

	private:
		friend class CThreadPool;
		friend struct CActorDestroyAccess;
		struct CFirstQueueTag;
		struct CSecondQueueTag;

		void fp_Schedule(void (CConcurrentActor::*_fRun)());
		[[nodiscard]] bool fp_TryLockRun() noexcept;
		void fp_UnlockRun() noexcept;
		void fp_DestroyInPlace();

		std::atomic<int64_t> m_RefCount{1}; // the self reference
		CConcurrentActor *m_pPrevious = nullptr; // the pool's actor list, under the pool lock
		CConcurrentActor *m_pNext = nullptr;
		std::atomic<CThreadPool *> m_pPool{nullptr};
		TCMessageQueue<CFirstQueueTag> m_FirstQueue;
		TCMessageQueue<CSecondQueueTag> m_SecondQueue;
		std::atomic<CActorHolder *> m_pHolder{nullptr};
		// Run lock: word 0 free, 1 taken; the owner and its recursion count are touched by the owner only.
		std::atomic<uint32_t> m_RunLock{0};
		std::atomic<uint32_t> m_RunOwner{0};
		uint32_t m_RunRecursion = 0;
		std::shared_mutex m_ExecutionLock;
		std::atomic<int64_t> m_DestroyingState{0}; // 0 alive, 1 self-destroy posted, 2 destroyed
		std::atomic<bool> m_bDeleting{false};
	};

	template <typename t_CActor>
	TCActor<t_CActor>::TCActor(t_CActor *_pActor, bool _bAdopt) noexcept
		: m_pActor(_pActor)
	{
		if (m_pActor && !_bAdopt)
			m_pActor->f_AddReference();
	}

	template <typename t_CActor>
	void TCActor<t_CActor>::f_Release() noexcept
	{
		if (t_CActor *pActor = std::exchange(m_pActor, nullptr))
			pActor->f_ReleaseReference();
	}
}

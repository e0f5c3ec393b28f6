#pragma once
// CTimerActor: an actor whose owner object keeps timer entries, each with the subscribers to notify. Only its
// shutdown exists: the thread pool's shutdown calls it (fg_PostTimerActorStop) with the default actor as the
// reply actor. Entries come from a node pool of their own.

#include "vyr/concurrency/actor.h"
#include "vyr/container/vector.h"

namespace NVyr::NConcurrency
{
	class CTimerActor : public CConcurrentActor
	{
	public:
		class ISubscriber
		{
		public:
			virtual ~ISubscriber() = default;
			// Tells the subscriber that the timer actor shuts down.
			virtual void f_OnTimerShutdown(CTimerActor &_Actor) = 0;
		};

		struct CEntry
		{
			CEntry *m_pNext = nullptr;
			NContainer::TCVector<ISubscriber *> m_Subscribers;
		};

		class CHolder : public CActorHolder
		{
		public:
			~CHolder() override;
			// Adds an entry at the front with the given subscribers.
			CEntry &f_AddEntry(NContainer::TCVector<ISubscriber *> &&_Subscribers);
			// Unlinks and frees the entry.
			void f_RemoveEntry(CEntry &_Entry) noexcept;
			CEntry *m_pFirstEntry = nullptr;
		};

		// Notifies every entry's subscribers and frees the entries without subscribers, then deletes the
		// owner object (which frees the rest): the entries are walked before their owner goes.
		void f_Shutdown();
	};

	// The shutdown call: f_Shutdown on _TimerActor; on _Reply, its outcome is raised there when it failed,
	// and the timer actor's self-destroy follows.
	void fg_PostTimerActorStop(TCActor<CTimerActor> const &_TimerActor, TCActor<CConcurrentActor> const &_Reply);
}

/*
 * Keeps timer entries in a linked list owned by the actor's holder and takes the timer actor down
 * in two steps. f_Shutdown runs on the timer actor's first queue and deletes the holder; the reply
 * then posts the self-destroy from the reply actor's second queue.
 */
#include "vyr/concurrency/timer_actor.h"

#include "vyr/concurrency/report_local.h"

namespace NVyr::NConcurrency
{
	namespace
	{
		struct CTimerEntryTag;
		using CEntryPool = TCMessageNodePool<CTimerEntryTag>;
	}

	// The entry pool's nodes are sized for a message node.
	static_assert(sizeof(CTimerActor::CEntry) <= sizeof(CMessageNode));

	CTimerActor::CEntry &CTimerActor::CHolder::f_AddEntry(NContainer::TCVector<ISubscriber *> &&_Subscribers)
	{
		CEntry *pEntry = new (CEntryPool::fs_Get().f_AllocRaw()) CEntry;
		pEntry->m_Subscribers = std::move(_Subscribers);
		pEntry->m_pNext = m_pFirstEntry;
		m_pFirstEntry = pEntry;
		return *pEntry;
	}

	void CTimerActor::CHolder::f_RemoveEntry(CEntry &_Entry) noexcept
	{
		// Walks the links rather than the entries, so the head needs no case of its own: removing
		// B from A, B, C writes C into A's m_pNext.
		for (CEntry **ppEntry = &m_pFirstEntry; *ppEntry; ppEntry = &(*ppEntry)->m_pNext)
		{
			if (*ppEntry == &_Entry)
			{
				*ppEntry = _Entry.m_pNext;
				break;
			}
		}
		_Entry.~CEntry();
		CEntryPool::fs_Get().f_FreeRaw(&_Entry);
	}

	CTimerActor::CHolder::~CHolder()
	{
		while (m_pFirstEntry)
			f_RemoveEntry(*m_pFirstEntry);
	}

	void CTimerActor::f_Shutdown()
	{
		auto *pHolder = static_cast<CHolder *>(f_GetHolder());
		if (!pHolder)
			return;
		for (CEntry *pEntry = pHolder->m_pFirstEntry; pEntry;)
		{
			// Read first, because f_RemoveEntry below may free the entry.
			CEntry *pNext = pEntry->m_pNext;
			for (ISubscriber *pSubscriber : pEntry->m_Subscribers)
				pSubscriber->f_OnTimerShutdown(*this);
			if (pEntry->m_Subscribers.f_IsEmpty())
				pHolder->f_RemoveEntry(*pEntry);
			pEntry = pNext;
		}
		fp_DeleteHolder();
	}

	void fg_PostTimerActorStop(TCActor<CTimerActor> const &_TimerActor, TCActor<CConcurrentActor> const &_Reply)
	{
		// The call drops its own target reference before it answers, so the captured one keeps the
		// timer actor valid for the continuation.
		fg_CallActor(_TimerActor, &CTimerActor::f_Shutdown, _Reply,
			[TimerActor = _TimerActor](TCAsyncResult<void> &_Result) {
				_Result.f_Get();
				TimerActor->f_PostSelfDestroy();
			});
	}
}

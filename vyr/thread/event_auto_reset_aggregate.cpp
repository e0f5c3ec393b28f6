#include "vyr/thread/event_auto_reset_aggregate.h"

#include "vyr/mem/node_pool.h"
#include "vyr/lock/fork_locks.h"
#include "vyr/lock/mutual.h"

#include <new>

namespace NVyr::NThread
{
	namespace
	{
		// The process's event-link lock. Zero-initialised, so usable before any constructor runs.
		constinit TMutual<> g_EventLinkLock{};
		[[maybe_unused]] bool const g_bForkLocks = fg_RegisterForkLocks();

		using CLink = CEventAutoResetAggregate::CLink;
		using CLinkPool = NMem::TCNodePool<56>;
		static_assert(sizeof(CLink) <= CLinkPool::mc_NodeSize - 8 && alignof(CLink) <= 8);

		// The pool of link records, guarded by the event-link lock. Set up on first use and never destroyed:
		// events may be destroyed after every static destructor has run.
		alignas(CLinkPool) constinit unsigned char g_LinkPoolStorage[sizeof(CLinkPool)]{};
		constinit CLinkPool *g_pLinkPool = nullptr;

		CLinkPool &fg_LinkPool() noexcept
		{
			if (!g_pLinkPool) [[unlikely]]
				g_pLinkPool = new (g_LinkPoolStorage) CLinkPool();
			return *g_pLinkPool;
		}

		CLink *fg_AllocLink()
		{
			return new (fg_LinkPool().f_Alloc()) CLink{};
		}

		void fg_FreeLink(CLink *_pLink) noexcept
		{
			_pLink->~CLink();
			fg_LinkPool().f_Free(_pLink);
		}
	}

	// The current path of the signalling walk, one frame per recursion level on the stack: it ends
	// cycles without allocating.
	struct CEventAutoResetAggregate::CPathFrame
	{
		CEventAutoResetAggregate const *m_pObject;
		CPathFrame const *m_pParent;
	};

	CEventAutoResetAggregate::CEventAutoResetAggregate() noexcept = default;

	CEventAutoResetAggregate::~CEventAutoResetAggregate()
	{
		fp_UnlinkFromAggregates();
		fp_UnlinkEvents();
	}

	void CEventAutoResetAggregate::f_Signal(uint32_t _Count) noexcept
	{
		// Without links the walk would release this event alone; the lock would only order the release
		// against a link being added at the same moment, which either order satisfies.
		if (!m_bHasOutgoing.load(std::memory_order_acquire))
		{
			if (_Count == 1)
				m_Semaphore.f_Release();
			return;
		}
		TCLock<TMutual<>> Lock(g_EventLinkLock);
		fsp_SignalStep(this, _Count, nullptr);
	}

	void CEventAutoResetAggregate::fsp_SignalStep(CEventAutoResetAggregate *_pObject, uint32_t _Count, CPathFrame const *_pPath) noexcept
	{
		for (CPathFrame const *pFrame = _pPath; pFrame; pFrame = pFrame->m_pParent)
		{
			if (pFrame->m_pObject == _pObject)
				return;
		}
		// The maximum count is 1: a release of more is refused as a whole, and a release of a signalled
		// event is refused too, so the event stays signalled once.
		if (_Count == 1)
			_pObject->m_Semaphore.f_Release();
		if (_pObject->m_Outgoing.f_IsEmpty())
			return;
		CPathFrame Frame{_pObject, _pPath};
		for (CLink &Link : _pObject->m_Outgoing)
			fsp_SignalStep(Link.m_pAggregate, _Count, &Frame);
	}

	void fg_LinkEventToAggregate(CEventAutoResetAggregate &_Event, CEventAutoResetAggregate &_Aggregate)
	{
		TCLock<TMutual<>> Lock(g_EventLinkLock);
		CLink *pLink = fg_AllocLink();
		pLink->m_pAggregate = &_Aggregate;
		pLink->m_pEvent = &_Event;
		_Event.m_Outgoing.f_LinkLast(*pLink);
		_Aggregate.m_Incoming.f_LinkLast(*pLink);
		_Event.fp_NoteOutgoing();
	}

	void CEventAutoResetAggregate::fp_NoteOutgoing() noexcept
	{
		m_bHasOutgoing.store(!m_Outgoing.f_IsEmpty(), std::memory_order_release);
	}

	void CEventAutoResetAggregate::fp_Unlink(ESide _Side, bool _bFreeRecords) noexcept
	{
		TCLock<TMutual<>> Lock(g_EventLinkLock);
		for (;;)
		{
			CLink *pLink = _Side == ESide::Outgoing ? m_Outgoing.f_GetFirst() : m_Incoming.f_GetFirst();
			if (!pLink)
				break;
			pLink->m_EventLink.f_Unlink();
			pLink->m_AggregateLink.f_Unlink();
			pLink->m_pEvent->fp_NoteOutgoing();
			if (_bFreeRecords)
				fg_FreeLink(pLink);
		}
	}

	void CEventAutoResetAggregate::fp_UnlinkFromAggregates() noexcept
	{
		fp_Unlink(ESide::Outgoing, true);
	}

	void CEventAutoResetAggregate::fp_UnlinkEvents() noexcept
	{
		fp_Unlink(ESide::Incoming, true);
	}

	void CEventAutoResetAggregate::fp_ClearLinkLists() noexcept
	{
		fp_Unlink(ESide::Outgoing, false);
		fp_Unlink(ESide::Incoming, false);
	}
}

namespace NVyr::NPrivate
{
	NThread::TMutual<> &fg_EventLinkLock() noexcept
	{
		return NThread::g_EventLinkLock;
	}
}

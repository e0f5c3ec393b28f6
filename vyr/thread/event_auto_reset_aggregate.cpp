#include "vyr/thread/event_auto_reset_aggregate.h"

#include "vyr/mem/allocator.h"
#include "vyr/thread/mutual.h"

#include <cstddef>
#include <new>

namespace NVyr::NThread
{
	namespace
	{
		// The process's event-link lock. Zero-initialised, so usable before any constructor runs.
		constinit TMutual<> g_EventLinkLock{};

		using CListLink = CEventAutoResetAggregate::CListLink;
		using CLink = CEventAutoResetAggregate::CLink;

		void fsp_InitList(CListLink &_Head) noexcept
		{
			_Head.m_pNext = &_Head;
			_Head.m_pPrev = &_Head;
		}

		void fsp_PushBack(CListLink &_Head, CListLink &_Link) noexcept
		{
			_Link.m_pNext = &_Head;
			_Link.m_pPrev = _Head.m_pPrev;
			_Head.m_pPrev->m_pNext = &_Link;
			_Head.m_pPrev = &_Link;
		}

		void fsp_Unlink(CListLink &_Link) noexcept
		{
			_Link.m_pPrev->m_pNext = _Link.m_pNext;
			_Link.m_pNext->m_pPrev = _Link.m_pPrev;
			_Link.m_pNext = nullptr;
			_Link.m_pPrev = nullptr;
		}

		CLink *fsp_FromEventLink(CListLink *_pLink) noexcept
		{
			return reinterpret_cast<CLink *>(reinterpret_cast<char *>(_pLink) - offsetof(CLink, m_EventLink));
		}

		CLink *fsp_FromAggregateLink(CListLink *_pLink) noexcept
		{
			return reinterpret_cast<CLink *>(reinterpret_cast<char *>(_pLink) - offsetof(CLink, m_AggregateLink));
		}

		CLink *fsp_AllocLink()
		{
			size_t Size = sizeof(CLink);
			return new (NMem::CAllocator_NonTrackedHeap::fs_Alloc(Size)) CLink{};
		}

		void fsp_FreeLink(CLink *_pLink) noexcept
		{
			NMem::CAllocator_NonTrackedHeap::fs_Free(_pLink);
		}
	}

	// The current path of the signalling walk, one frame per recursion level on the stack: it ends
	// cycles without allocating.
	struct CEventAutoResetAggregate::CPathFrame
	{
		CEventAutoResetAggregate const *m_pObject;
		CPathFrame const *m_pParent;
	};

	CEventAutoResetAggregate::CEventAutoResetAggregate() noexcept
	{
		fsp_InitList(m_Outgoing);
		fsp_InitList(m_Incoming);
	}

	CEventAutoResetAggregate::~CEventAutoResetAggregate()
	{
		fp_UnlinkFromAggregates();
		fp_UnlinkEvents();
	}

	void CEventAutoResetAggregate::f_Signal(uint32_t _Count) noexcept
	{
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
		if (_pObject->m_Outgoing.m_pNext == &_pObject->m_Outgoing)
			return;
		CPathFrame Frame{_pObject, _pPath};
		for (CListLink *pLink = _pObject->m_Outgoing.m_pNext; pLink != &_pObject->m_Outgoing; pLink = pLink->m_pNext)
			fsp_SignalStep(fsp_FromEventLink(pLink)->m_pAggregate, _Count, &Frame);
	}

	void fg_LinkEventToAggregate(CEventAutoResetAggregate &_Event, CEventAutoResetAggregate &_Aggregate)
	{
		TCLock<TMutual<>> Lock(g_EventLinkLock);
		CLink *pLink = fsp_AllocLink();
		pLink->m_pAggregate = &_Aggregate;
		pLink->m_pEvent = &_Event;
		fsp_PushBack(_Event.m_Outgoing, pLink->m_EventLink);
		fsp_PushBack(_Aggregate.m_Incoming, pLink->m_AggregateLink);
	}

	void CEventAutoResetAggregate::fp_UnlinkFromAggregates() noexcept
	{
		TCLock<TMutual<>> Lock(g_EventLinkLock);
		while (m_Outgoing.m_pNext != &m_Outgoing)
		{
			CLink *pLink = fsp_FromEventLink(m_Outgoing.m_pNext);
			fsp_Unlink(pLink->m_EventLink);
			fsp_Unlink(pLink->m_AggregateLink);
			fsp_FreeLink(pLink);
		}
	}

	void CEventAutoResetAggregate::fp_UnlinkEvents() noexcept
	{
		TCLock<TMutual<>> Lock(g_EventLinkLock);
		while (m_Incoming.m_pNext != &m_Incoming)
		{
			CLink *pLink = fsp_FromAggregateLink(m_Incoming.m_pNext);
			fsp_Unlink(pLink->m_EventLink);
			fsp_Unlink(pLink->m_AggregateLink);
			fsp_FreeLink(pLink);
		}
	}

	void CEventAutoResetAggregate::fp_ClearLinkLists() noexcept
	{
		TCLock<TMutual<>> Lock(g_EventLinkLock);
		while (m_Outgoing.m_pNext != &m_Outgoing)
		{
			CLink *pLink = fsp_FromEventLink(m_Outgoing.m_pNext);
			fsp_Unlink(pLink->m_EventLink);
			fsp_Unlink(pLink->m_AggregateLink);
		}
		while (m_Incoming.m_pNext != &m_Incoming)
		{
			CLink *pLink = fsp_FromAggregateLink(m_Incoming.m_pNext);
			fsp_Unlink(pLink->m_EventLink);
			fsp_Unlink(pLink->m_AggregateLink);
		}
	}
}

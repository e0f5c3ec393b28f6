#pragma once
// The library's auto-reset event: a semaphore of maximum count 1, so signalling a signalled event
// changes nothing and one wait consumes the signal. Events can be linked into a directed graph; signalling
// an event also signals, transitively, every aggregate it is linked to. A thread that wakes for several
// reasons waits on one event of its own and links every source of wake-ups to it.
//
// Waiters wait on f_GetSemaphore() (NSys::fg_WaitForHandle). All links of the process share one lock,
// held across linking, unlinking and the whole signalling walk; an event that signals no aggregate is
// signalled without it.

#include "platform/futex_semaphore.h"
#include "vyr/container/linked_list.h"

#include <atomic>
#include <cstdint>

namespace NVyr::NThread
{
	class CEventAutoResetAggregate
	{
	public:
		CEventAutoResetAggregate() noexcept;
		virtual ~CEventAutoResetAggregate();
		CEventAutoResetAggregate(CEventAutoResetAggregate const &) = delete;
		CEventAutoResetAggregate &operator=(CEventAutoResetAggregate const &) = delete;

		// Signals this event and every aggregate reachable from it. Never fails.
		virtual void f_Signal(uint32_t _Count = 1) noexcept;

		[[nodiscard]] NPlatform::CFutexSemaphore &f_GetSemaphore() noexcept { return m_Semaphore; }

		// One edge event -> aggregate; it sits in the event's outgoing and the aggregate's incoming list.
		struct CLink
		{
			CEventAutoResetAggregate *m_pAggregate = nullptr;
			CEventAutoResetAggregate *m_pEvent = nullptr;
			NContainer::CIntrusiveLink m_AggregateLink;
			NContainer::CIntrusiveLink m_EventLink;
		};

		friend void fg_LinkEventToAggregate(CEventAutoResetAggregate &_Event, CEventAutoResetAggregate &_Aggregate);

	protected:
		// Removes every link in which this object is the event.
		void fp_UnlinkFromAggregates() noexcept;
		// Removes every link in which this object is the aggregate.
		void fp_UnlinkEvents() noexcept;
		// Unlinks every link of this object from both lists it is in, without returning the records:
		// for owners unwinding when the link records may no longer be returned.
		void fp_ClearLinkLists() noexcept;

	private:
		struct CPathFrame;
		static void fsp_SignalStep(CEventAutoResetAggregate *_pObject, uint32_t _Count, CPathFrame const *_pPath) noexcept;

		enum class ESide
		{
			Outgoing,
			Incoming,
		};
		void fp_Unlink(ESide _Side, bool _bFreeRecords) noexcept;
		void fp_NoteOutgoing() noexcept;

		NPlatform::CFutexSemaphore m_Semaphore;
		// Whether m_Outgoing has links; written under the event-link lock, read without it by f_Signal.
		std::atomic<bool> m_bHasOutgoing{false};
		NContainer::TCLinkedList<CLink, &CLink::m_EventLink> m_Outgoing; // links where this is the event
		NContainer::TCLinkedList<CLink, &CLink::m_AggregateLink> m_Incoming; // links where this is the aggregate
	};

	// Adds the edge _Event -> _Aggregate; linking a pair twice adds a second edge.
	// Raises the heap's memory exception when no link record can be had.
	void fg_LinkEventToAggregate(CEventAutoResetAggregate &_Event, CEventAutoResetAggregate &_Aggregate);
}

#pragma once
// Callbacks with priorities that run at process end: the node pools that are built on first use
// (priority 16) and the per-thread random storage (128) release what they hold there.
// Run order: the list is sorted by priority (stably), then entries are taken from its end, so the
// highest priority runs first and, among equal priorities, the entry registered last runs first.

#include "vyr/intrusive/simple_list.h"
#include "vyr/lock/mutual.h"

#include <cstdint>

namespace NVyr
{
	// Owned by whoever registers it, usually a static record of its own.
	struct CExitEntry
	{
		static constexpr uint32_t mc_FlagRegistered = 1;
		static constexpr uint32_t mc_FlagFinished = 2;

		uint32_t m_Flags = 0;
		NContainer::CSimpleLink m_Link;
		int64_t m_Priority = 0;
		// Must unregister the entry before it returns.
		void (*m_fCallback)(CExitEntry &_Entry) = nullptr;
	};

	class CExitList
	{
	public:
		CExitList() = default;
		CExitList(CExitList const &) = delete;
		CExitList &operator=(CExitList const &) = delete;

		// Unlinks the entry from wherever it is linked and appends it.
		void f_Register(CExitEntry &_Entry);
		void f_Unregister(CExitEntry &_Entry);
		// Runs entries from the end of the sorted list while the last one's priority is at least _MinPriority.
		void f_Run(int64_t _MinPriority);
		// Runs every remaining entry; whatever a callback leaves linked is unlinked.
		void f_RunAll();

	private:
		NThread::TMutual<> m_Lock;
		NContainer::TCSimpleList<CExitEntry> m_List;
	};
}

#include "vyr/process_wide/timer_context.h"

#include <atomic>

namespace NVyr
{
	template class TCTimerContext<NTime::CClock>;

	CSystem::CTimerContext::CTimerContext()
		: TCTimerContext<NTime::CClock>(NTime::fg_GetSystemClock())
	{
	}

	namespace
	{
		constinit std::atomic<CSystem::CTimerContext *> g_pTimerContext{nullptr};
	}

	CSystem::CTimerContext &CSystem::fs_GetTimerContext()
	{
		// Never destroyed: callers may remove timers after every static destructor has run. The exit list
		// stops its thread.
		alignas(CTimerContext) static unsigned char s_Storage[sizeof(CTimerContext)];
		static CTimerContext *s_pContext = [] {
			auto *pContext = new (s_Storage) CTimerContext;
			g_pTimerContext.store(pContext, std::memory_order_release);
			return pContext;
		}();
		return *s_pContext;
	}

	CSystem::CTimerContext *CSystem::fs_FindTimerContext() noexcept
	{
		return g_pTimerContext.load(std::memory_order_acquire);
	}
}

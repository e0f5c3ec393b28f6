#include "vyr/system/timer_context.h"

namespace NVyr
{
	template class TCTimerContext<NTime::CClock>;

	CSystem::CTimerContext::CTimerContext() : TCTimerContext<NTime::CClock>(NTime::fg_GetSystemClock()) {}

	CSystem::CTimerContext &CSystem::fs_GetTimerContext()
	{
		// Never destroyed: callers may remove timers after every static destructor has run. The exit list
		// stops its thread.
		alignas(CTimerContext) static unsigned char s_Storage[sizeof(CTimerContext)];
		static CTimerContext *s_pContext = new (s_Storage) CTimerContext;
		return *s_pContext;
	}
}

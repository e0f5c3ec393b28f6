#pragma once
// The process-wide system object: the non-tracked heap, the default heap and the exit list. It is built
// on first use, allocating nothing, so that the heaps serve allocations made before any constructor has
// run, and it is never torn down, so frees that come after static destructors still find their heap.
// The timer context stands apart (timer_context.h), built on first use like the clock it reads.

#include "vyr/mem/heap_combined.h"
#include "vyr/mem/heap_standalone.h"
#include "vyr/system/exit_list.h"

#include <atomic>
#include <cstdint>
#include <new>

namespace NVyr
{
	class CSystem
	{
	public:
		class CTimerContext;

		[[nodiscard]] static CSystem &fs_Get() noexcept
		{
			if (ms_State.load(std::memory_order_acquire) == mc_Ready) [[likely]]
				return *std::launder(reinterpret_cast<CSystem *>(ms_Storage));
			return fsp_Build();
		}

		// The process's timer thread (timer_context.h); built on first use, stopped by the exit list.
		[[nodiscard]] static CTimerContext &fs_GetTimerContext();

		static void f_RegisterExitCallback(CExitEntry &_Entry) { fs_Get().m_ExitList.f_Register(_Entry); }
		static void f_UnregisterExitCallback(CExitEntry &_Entry) { fs_Get().m_ExitList.f_Unregister(_Entry); }
		// Final destruction: runs every remaining exit entry (the pools release their pages there).
		static void fp_RunExitCallbacks() { fs_Get().m_ExitList.f_RunAll(); }

		// Built before every other member and the default heap last, as allocations may start at once.
		NMem::CHeap_NonTracked m_NonTrackedHeap;
		CExitList m_ExitList;
		NMem::CHeap_Default m_DefaultHeap;

	private:
		CSystem() = default;
		~CSystem() = delete;
		static CSystem &fsp_Build() noexcept;

		static constexpr uint32_t mc_Ready = 2;
		alignas(64) static unsigned char ms_Storage[];
		static constinit std::atomic<uint32_t> ms_State;
	};
}

#include "vyr/system/system.h"

#include <new>
#include <sched.h>

namespace NVyr
{
	alignas(64) unsigned char CSystem::ms_Storage[sizeof(CSystem)];
	constinit std::atomic<uint32_t> CSystem::ms_State{0};

	CSystem &CSystem::fsp_Build() noexcept
	{
		uint32_t Expected = 0;
		if (ms_State.compare_exchange_strong(Expected, 1, std::memory_order_acq_rel))
		{
			new (ms_Storage) CSystem;
			ms_State.store(mc_Ready, std::memory_order_release);
		}
		else
		{
			// Another thread builds it; building allocates nothing and takes no lock, so this is short.
			while (ms_State.load(std::memory_order_acquire) != mc_Ready)
				sched_yield();
		}
		return *std::launder(reinterpret_cast<CSystem *>(ms_Storage));
	}
}

#pragma once
// The process-wide pools that the nodes of the ordered sets and maps come from, one per node size (24-byte
// set nodes, 32-byte map nodes): the containers take and give back whole nodes only through fs_Alloc and
// fs_Free, which set the pool up on first use and hold its lock. The pools release their pages from the
// exit list, so sets and maps must not be touched after it has run.

#include "vyr/mem/pool_allocator.h"

#include <cstdint>

namespace NVyr::NContainer
{
	template <uint64_t t_NodeSize>
	struct TCSetMapNodePool
	{
		// Raises CExceptionMemory; the pool is then unchanged.
		[[nodiscard]] static void *fs_Alloc()
		{
			ms_Pool.f_SetUp();
			NThread::TCLock<NThread::TMutual<>> Lock(ms_Pool.m_Lock);
			return ms_Pool.f_Alloc();
		}
		static void fs_Free(void *_pNode) noexcept
		{
			if (!_pNode)
				return;
			ms_Pool.f_SetUp();
			NThread::TCLock<NThread::TMutual<>> Lock(ms_Pool.m_Lock);
			ms_Pool.f_Free(_pNode);
		}

	private:
		static constinit inline NMem::TCPoolAllocator<t_NodeSize> ms_Pool{};
	};
}

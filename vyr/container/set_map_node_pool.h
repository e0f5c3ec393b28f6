#pragma once
// The process-wide pools that the nodes of the ordered sets and maps come from, one per node size: the
// containers take and give back whole nodes only through fs_Alloc and fs_Free, which lock the pool.
// For now a node pool of its own (pages of 128 nodes on the default heap under one mutex, kept until the
// process ends); the process pool allocator of vyr/mem takes its place behind the same two calls.

#include "vyr/mem/allocator.h"

#include <cstdint>
#include <mutex>

namespace NVyr::NContainer
{
	template <uint64_t t_NodeSize>
	struct TCSetMapNodePool
	{
		static_assert(t_NodeSize % 8 == 0 && t_NodeSize >= 8);
		static constexpr uint64_t mc_NodesPerPage = 128;

		// Raises CExceptionMemory; the pool is then unchanged.
		[[nodiscard]] static void *fs_Alloc();
		static void fs_Free(void *_pNode) noexcept;

	private:
		struct CState
		{
			std::mutex m_Lock;
			void *m_pFreeChain = nullptr; // each free node's first word links the next
			void *m_pPages = nullptr;     // each page's first word links the next; pages live to the end
		};
		static constinit inline CState ms_State{};
	};

	template <uint64_t t_NodeSize>
	void *TCSetMapNodePool<t_NodeSize>::fs_Alloc()
	{
		std::lock_guard Lock(ms_State.m_Lock);
		if (!ms_State.m_pFreeChain)
		{
			size_t Size = 8 + mc_NodesPerPage * t_NodeSize;
			auto *pPage = static_cast<uint8_t *>(NMem::CAllocator_Heap::fs_Alloc(Size));
			*reinterpret_cast<void **>(pPage) = ms_State.m_pPages;
			ms_State.m_pPages = pPage;
			// From the last node down, so the lowest node is handed out first.
			for (uint64_t i = mc_NodesPerPage; i-- > 0;)
			{
				void **pNode = reinterpret_cast<void **>(pPage + 8 + i * t_NodeSize);
				*pNode = ms_State.m_pFreeChain;
				ms_State.m_pFreeChain = pNode;
			}
		}
		void **pNode = static_cast<void **>(ms_State.m_pFreeChain);
		ms_State.m_pFreeChain = *pNode;
		return pNode;
	}

	template <uint64_t t_NodeSize>
	void TCSetMapNodePool<t_NodeSize>::fs_Free(void *_pNode) noexcept
	{
		if (!_pNode)
			return;
		std::lock_guard Lock(ms_State.m_Lock);
		*static_cast<void **>(_pNode) = ms_State.m_pFreeChain;
		ms_State.m_pFreeChain = _pNode;
	}
}

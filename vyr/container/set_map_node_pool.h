#pragma once
// The process-wide pools that the nodes of the ordered sets and maps come from, one per node size (24-byte
// set nodes, 32-byte map nodes): the containers take and give back whole nodes only through fs_Alloc,
// fs_Free and fs_FreeMany, which set the pool up on first use and hold its lock. The pools release their
// pages from the exit list, so sets and maps must not be touched after it has run.

#include "vyr/mem/pool_allocator.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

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
			fs_FreeMany(&_pNode, 1);
		}
		// Under one hold of the lock. _bMore: more nodes follow, so emptied pages wait for the last call, which
		// gives back what is past the pool's budget (in runs of pages back to back).
		static void fs_FreeMany(void *const *_ppNodes, size_t _nNodes, bool _bMore = false) noexcept
		{
			if (!_nNodes && (_bMore || !ms_Pool.f_IsSetUp()))
				return;
			ms_Pool.f_SetUp();
			NThread::TCLock<NThread::TMutual<>> Lock(ms_Pool.m_Lock);
			for (size_t i = 0; i < _nNodes; ++i)
				ms_Pool.f_Free(_ppNodes[i], false);
			if (!_bMore)
				ms_Pool.f_TrimEmptyPages();
		}

	private:
		static constinit inline NMem::TCPoolAllocator<t_NodeSize> ms_Pool{};
	};

	// Empties a tree whose nodes came from `t_CNodePool` in one walk, children before parents, with no
	// rebalancing on the way: `_fDestroy(Node)` releases what a node holds, and the nodes go back in batches,
	// so the pool's lock is taken once for many of them and never while a node's strings are released.
	template <typename t_CNodePool, typename t_CTree, typename t_FDestroy>
	void fg_ClearPooledTree(t_CTree &_Tree, t_FDestroy const &_fDestroy) noexcept
	{
		void *Batch[64];
		size_t nBatch = 0;
		t_CTree::fs_ClearRoot(_Tree,
			[&](auto &_Node) {
				_fDestroy(_Node);
				Batch[nBatch++] = &_Node;
				if (nBatch == std::size(Batch))
				{
					t_CNodePool::fs_FreeMany(Batch, nBatch, true);
					nBatch = 0;
				}
			});
		t_CNodePool::fs_FreeMany(Batch, nBatch);
	}
}

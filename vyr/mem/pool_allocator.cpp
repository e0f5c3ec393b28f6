/*
 * Keeps the process-wide list of pools for fork, a lock-free stack that only grows, and picks the
 * exit list a pool registers with.
 */
#include "vyr/mem/pool_allocator.h"

#include "vyr/mem/process_heaps.h"

namespace NVyr::NMem
{
	CExitList &fg_PoolExitList(CExitList *_pExitList) noexcept
	{
		return _pExitList ? *_pExitList : fg_ProcessExitList();
	}

	namespace
	{
		constinit std::atomic<CPoolAllocatorForkLink *> g_pFirstPoolForFork{nullptr};
		constinit NThread::TMutual<> g_PoolSetUpForkLock;
	}

	NThread::TMutual<> &fg_PoolSetUpForkLock() noexcept
	{
		return g_PoolSetUpForkLock;
	}

	void fg_ListPoolForFork(CPoolAllocatorForkLink &_Link) noexcept
	{
		CPoolAllocatorForkLink *pFirst = g_pFirstPoolForFork.load(std::memory_order_relaxed);
		// A failed exchange reloads pFirst, so m_pNext is set again before each try; release then
		// publishes the filled link to fg_FirstPoolForFork's acquire load.
		do
			_Link.m_pNext = pFirst;
		while (!g_pFirstPoolForFork.compare_exchange_weak(pFirst, &_Link, std::memory_order_release, std::memory_order_relaxed));
	}

	CPoolAllocatorForkLink *fg_FirstPoolForFork() noexcept
	{
		return g_pFirstPoolForFork.load(std::memory_order_acquire);
	}
}

#pragma once
// The queues of the thread pool and its actors: FIFO lists of messages (function objects) whose nodes come
// from process-wide node pools, one per kind of queue, so that posting never touches the general heap.
// A node pool is built on first use and releases its pages at process end (exit-list priority 16). The
// queue lock and a pool's lock are held for one append, pop or node return only; a message runs and is
// destroyed outside them.

#include "vyr/concurrency/queue_lock.h"
#include "vyr/functional/function.h"
#include "vyr/lock/fork_locks.h"
#include "vyr/mem/node_pool.h"
#include "vyr/process_wide/system.h"

#include <mutex>
#include <new>
#include <utility>

namespace NVyr::NConcurrency
{
	struct CMessageNode
	{
		CMessageNode *m_pNext = nullptr;
		NFunctional::TCFunction<void()> m_fMessage;
	};

	// Pages of the message node pools: an emptied page is kept for the next one instead of going back to the
	// heap, which would hand its memory to the system and take it back at every turn of a busy queue.
	struct CMessagePageSource
	{
		[[nodiscard]] static constexpr uint64_t fs_PageSize(uint64_t _NodeSize) noexcept
		{
			return NMem::CNodePoolSource_NonTrackedHeap::fs_PageSize(_NodeSize);
		}
		[[nodiscard]] void *f_AllocPage(uint64_t &_Size)
		{
			if (void *pPage = m_pKept)
			{
				m_pKept = *static_cast<void **>(pPage);
				return pPage;
			}
			return NMem::CNodePoolSource_NonTrackedHeap::f_AllocPage(_Size);
		}
		void f_FreePage(void *_pPage, uint64_t) noexcept
		{
			*static_cast<void **>(_pPage) = m_pKept;
			m_pKept = _pPage;
		}
		// At process end, after the pool gave every page back.
		void f_ReleaseKept() noexcept
		{
			while (void *pPage = m_pKept)
			{
				m_pKept = *static_cast<void **>(pPage);
				NMem::CNodePoolSource_NonTrackedHeap::f_FreePage(pPage, 0);
			}
		}

		void *m_pKept = nullptr;
	};

	// One process-wide pool of message nodes per tag type.
	template <typename t_CTag>
	class TCMessageNodePool
	{
	public:
		[[nodiscard]] static TCMessageNodePool &fs_Get()
		{
			static TCMessageNodePool *s_pPool = fsp_Build();
			return *s_pPool;
		}

		[[nodiscard]] CMessageNode *f_Take(NFunctional::TCFunction<void()> &&_fMessage)
		{
			CMessageNode *pNode = new (f_AllocRaw()) CMessageNode;
			pNode->m_fMessage = std::move(_fMessage);
			return pNode;
		}

		// Destroys the message first (which may post or release actors), then returns the node.
		void f_Return(CMessageNode *_pNode) noexcept
		{
			_pNode->~CMessageNode();
			f_FreeRaw(_pNode);
		}

		// Room for one CMessageNode (or any record no larger), and its return.
		[[nodiscard]] void *f_AllocRaw()
		{
			std::lock_guard Lock(m_Lock);
			return m_Pool.f_Alloc();
		}
		void f_FreeRaw(void *_pNode) noexcept
		{
			std::lock_guard Lock(m_Lock);
			m_Pool.f_Free(_pNode);
		}

	private:
		static constexpr uint64_t mc_NodeSize = (sizeof(CMessageNode) + 8 + 7) / 8 * 8;

		static TCMessageNodePool *fsp_Build()
		{
			alignas(TCMessageNodePool) static unsigned char s_Storage[sizeof(TCMessageNodePool)];
			auto *pPool = new (s_Storage) TCMessageNodePool;
			pPool->m_ExitEntry.m_Priority = 16;
			pPool->m_ExitEntry.m_fCallback = &fsp_AtExit;
			CSystem::f_RegisterExitCallback(pPool->m_ExitEntry);
			return pPool;
		}
		static void fsp_AtExit(CExitEntry &_Entry)
		{
			CSystem::f_UnregisterExitCallback(_Entry);
			TCMessageNodePool &Pool = fs_Get();
			std::lock_guard Lock(Pool.m_Lock);
			Pool.m_Pool.f_FreeAll();
			Pool.m_Pool.m_Source.f_ReleaseKept();
		}

		CQueueLock m_Lock;
		// A fork takes it: a forked child's own thread pool takes its nodes from here too.
		CForkListedLock m_ForkListing{m_Lock, EForkLockOwner::mc_MessageNodePool};
		NMem::TCNodePool<mc_NodeSize, CMessagePageSource> m_Pool;
		CExitEntry m_ExitEntry;
	};

	template <typename t_CTag>
	class TCMessageQueue
	{
	public:
		using CNodePool = TCMessageNodePool<t_CTag>;

		TCMessageQueue() = default;
		TCMessageQueue(TCMessageQueue const &) = delete;
		TCMessageQueue &operator=(TCMessageQueue const &) = delete;
		~TCMessageQueue() { f_FreeAll(); }

		// True when the queue was empty before.
		bool f_Append(NFunctional::TCFunction<void()> &&_fMessage)
		{
			CMessageNode *pNode = CNodePool::fs_Get().f_Take(std::move(_fMessage));
			std::lock_guard Lock(m_Lock);
			bool bWasEmpty = m_pTail == nullptr;
			if (m_pTail)
				m_pTail->m_pNext = pNode;
			else
				m_pHead = pNode;
			m_pTail = pNode;
			return bWasEmpty;
		}

		// Pops the first message, runs it when _bRun and frees it; false when the queue was empty.
		bool f_PopRun(bool _bRun)
		{
			CMessageNode *pNode;
			{
				std::lock_guard Lock(m_Lock);
				pNode = m_pHead;
				if (!pNode)
					return false;
				m_pHead = pNode->m_pNext;
				if (!m_pHead)
					m_pTail = nullptr;
			}
			struct CReturn
			{
				CMessageNode *m_pNode;
				~CReturn() { CNodePool::fs_Get().f_Return(m_pNode); }
			} Return{pNode};
			if (_bRun)
				pNode->m_fMessage();
			return true;
		}

		[[nodiscard]] bool f_IsEmpty()
		{
			std::lock_guard Lock(m_Lock);
			return m_pHead == nullptr;
		}

		// Frees every message without running it.
		void f_FreeAll()
		{
			while (f_PopRun(false))
			{
			}
		}

	private:
		CQueueLock m_Lock;
		CMessageNode *m_pHead = nullptr;
		CMessageNode *m_pTail = nullptr;
	};
}

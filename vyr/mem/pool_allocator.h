#pragma once
// A process-wide pool of equal nodes with no per-node overhead, for the very small nodes of the ordered
// sets and maps. The pool's pages are kept in an address-ordered tree; a node finds its page by rounding its
// address down to the page size where a page is one allocation granularity (every node up to 511 bytes), since
// reservations start at multiples of it, and in the tree otherwise. Emptied pages stay, up to 1 MiB of them, so
// that a container cleared and filled again costs no system call; past that most of them go back at once,
// pages lying back to back in one call (a new page is asked for right after the last one). The object is all
// zero in static storage; it sets itself up on first use under a set-up lock and registers with the exit list
// (priority 16), whose run releases every page, referenced or not. A use after that sets it up again.
//
// Lock rule: users hold m_Lock around f_Alloc and f_Free; f_SetUp takes the set-up locks itself (the
// process-wide one of fork first, then the pool's).

#include "vyr/intrusive/avl_tree.h"
#include "vyr/mem/heap_virtual_memory.h"
#include "vyr/mem/pool_page_lists.h"
#include "vyr/lock/exit_list.h"
#include "vyr/lock/mutual.h"

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>

namespace NVyr::NMem
{
	// Page header, 56 bytes; the nodes follow with no page pointer and end at the page's end.
	struct CPoolAllocatorPage
	{
		NContainer::CAVLTreeLink m_TreeLink;
		NContainer::CSimpleLink m_Link;
		void *m_pFreeChain;
		uint64_t m_UseCount;
		uint64_t m_PageSize;
	};
	static_assert(sizeof(CPoolAllocatorPage) == 56);

	// The exit list the pools register with: the system's, unless a test gives its own.
	[[nodiscard]] CExitList &fg_PoolExitList(CExitList *_pExitList) noexcept;

	// The process-wide pools that were ever set up, for fork (vyr/process_wide/fork_handlers.cpp): each links its
	// locks once, at its first set-up, and stays linked.
	struct CPoolAllocatorForkLink
	{
		NThread::TMutual<> *m_pSetUpLock = nullptr;
		NThread::TMutual<> *m_pLock = nullptr;
		CPoolAllocatorForkLink *m_pNext = nullptr;
	};
	void fg_ListPoolForFork(CPoolAllocatorForkLink &_Link) noexcept;
	[[nodiscard]] CPoolAllocatorForkLink *fg_FirstPoolForFork() noexcept;
	// Held around every set-up, outside the pool's own set-up lock, and taken by fork's prepare before it reads
	// the list: a pool is never half set up (its locks usable but not listed yet) when the process forks.
	[[nodiscard]] NThread::TMutual<> &fg_PoolSetUpForkLock() noexcept;

	template <uint64_t t_NodeSize>
	class TCPoolAllocator
	{
	public:
		static_assert(t_NodeSize % 8 == 0 && t_NodeSize >= 8);
		static constexpr uint64_t mc_Granularity = 65536;
		static constexpr uint64_t mc_PageSize = mc_Granularity * ((128 * t_NodeSize + 55) / mc_Granularity + 1);
		static constexpr uint64_t mc_NodesPerPage = (mc_PageSize - sizeof(CPoolAllocatorPage)) / t_NodeSize;
		// The room left over goes before the nodes rather than after them: 24-, 32- and 48-byte nodes then start
		// at offset 64, so a 32-byte node never straddles two cache lines.
		static constexpr uint64_t mc_FirstNodeOffset = mc_PageSize - mc_NodesPerPage * t_NodeSize;
		static constexpr int64_t mc_ExitPriority = 16;
		// Empty pages kept; one more sends all but a quarter of them back.
		static constexpr uint64_t mc_MaxEmptyPages = (uint64_t(1) << 20) / mc_PageSize > 2 ? (uint64_t(1) << 20) / mc_PageSize : 2;
		static constexpr uint64_t mc_EmptyPagesAfterTrim = mc_MaxEmptyPages / 4;

		constexpr TCPoolAllocator() = default;
		// For pools outside static storage (tests): their own exit list and virtual memory.
		constexpr TCPoolAllocator(CExitList *_pExitList, CHeapVirtualMemory *_pVirtualMemory) noexcept
			: m_pExitList(_pExitList)
			, m_pVirtualMemory(_pVirtualMemory)
		{
		}
		TCPoolAllocator(TCPoolAllocator const &) = delete;
		TCPoolAllocator &operator=(TCPoolAllocator const &) = delete;

		[[nodiscard]] bool f_IsSetUp() const noexcept { return m_Flags.load(std::memory_order_acquire) & 1; }
		void f_SetUp()
		{
			if (f_IsSetUp()) [[likely]]
				return;
			fp_SetUpSlow();
		}
		// m_Lock held.
		[[nodiscard]] void *f_Alloc();
		// Without _bTrim the emptied pages wait (beyond the budget) for f_TrimEmptyPages: a caller freeing many
		// nodes trims once at the end, when the most pages lie back to back.
		void f_Free(void *_pNode, bool _bTrim = true);
		// Past the budget of empty pages, all but a quarter of it go back.
		void f_TrimEmptyPages() noexcept;

		std::atomic<uint64_t> m_Flags{0}; // bit 0: set up
		NThread::TMutual<> m_Lock;
		uint32_t m_NumaNode = 0;

	private:
		struct CPageTreeKey
		{
			using CKey = uintptr_t;
			[[nodiscard]] static CKey fs_GetKey(CPoolAllocatorPage const &_Page) noexcept { return reinterpret_cast<uintptr_t>(&_Page); }
			[[nodiscard]] static bool fs_Less(CKey _Left, CKey _Right) noexcept { return _Left < _Right; }
		};
		using CPageTree = NContainer::TCAVLTree<CPoolAllocatorPage, &CPoolAllocatorPage::m_TreeLink, CPageTreeKey>;

		// What exists only while the pool is set up, built in place by the set-up.
		struct CLive
		{
			CExitEntry m_ExitEntry; // first: the exit callback gets back here from its entry
			TCPoolAllocator *m_pPool;
			TCPoolPageLists<CPoolAllocatorPage> m_Pages;
		};

		[[nodiscard]] CLive &fp_Live() noexcept { return *std::launder(reinterpret_cast<CLive *>(m_LiveStorage)); }
		[[nodiscard]] CHeapVirtualMemory &fp_VirtualMemory() const noexcept
		{
			return m_pVirtualMemory ? *m_pVirtualMemory : fg_SystemHeapVirtualMemory();
		}
		[[nodiscard]] CPoolAllocatorPage *fp_PageOf(void *_pNode) const noexcept
		{
			uintptr_t const Address = reinterpret_cast<uintptr_t>(_pNode);
			if constexpr (mc_PageSize == mc_Granularity)
			{
				auto *pPage = reinterpret_cast<CPoolAllocatorPage *>(Address & ~(mc_PageSize - 1));
				assert(m_PageTree.f_FindAtMost(Address) == pPage);
				return pPage;
			}
			else
				return m_PageTree.f_FindAtMost(Address);
		}
		void fp_SetUpSlow();
		void fp_Release(CPoolAllocatorPage *_pPage);
		static void fsp_Shutdown(CExitEntry &_Entry);

		alignas(CLive) unsigned char m_LiveStorage[sizeof(CLive)] = {};
		CPageTree m_PageTree;
		CExitList *m_pExitList = nullptr;
		CHeapVirtualMemory *m_pVirtualMemory = nullptr;
		uint64_t m_NextPageAt = 0; // where the next page is asked for; 0: anywhere
		CPoolAllocatorForkLink m_ForkLink;

		static constinit inline NThread::TMutual<> ms_SetUpLock;
	};

	template <uint64_t t_NodeSize>
	void TCPoolAllocator<t_NodeSize>::fp_SetUpSlow()
	{
		NThread::TCLock<NThread::TMutual<>> ForkLock(fg_PoolSetUpForkLock());
		NThread::TCLock<NThread::TMutual<>> SetUpLock(ms_SetUpLock);
		if (f_IsSetUp())
			return;
		CLive &Live = *new (m_LiveStorage) CLive;
		Live.m_pPool = this;
		m_PageTree.~CPageTree();
		new (&m_PageTree) CPageTree;
		m_NumaNode = uint32_t(-1);
		Live.m_ExitEntry.m_Priority = mc_ExitPriority;
		Live.m_ExitEntry.m_fCallback = &fsp_Shutdown;
		fg_PoolExitList(m_pExitList).f_Register(Live.m_ExitEntry);
		// Pools of the process only: a test's own pool goes away while the list stays.
		if (!m_pExitList && !m_ForkLink.m_pLock)
		{
			m_ForkLink.m_pSetUpLock = &ms_SetUpLock;
			m_ForkLink.m_pLock = &m_Lock;
			fg_ListPoolForFork(m_ForkLink);
		}
		m_Flags.fetch_or(1, std::memory_order_release);
	}

	template <uint64_t t_NodeSize>
	void *TCPoolAllocator<t_NodeSize>::f_Alloc()
	{
		auto &Pages = fp_Live().m_Pages;
		CPoolAllocatorPage *pPage = Pages.f_PageToAllocFrom();
		if (!pPage)
		{
			uint64_t Size = mc_PageSize;
			// Right after the last page when that is free: pages back to back go back in one call, and a
			// reservation placed at an aligned address needs no trimming.
			pPage = static_cast<CPoolAllocatorPage *>(fp_VirtualMemory().f_Reserve(Size, m_NextPageAt, true));
			if (!pPage) [[unlikely]]
				fg_ThrowHeapFailure(__PRETTY_FUNCTION__, __LINE__);
			m_NextPageAt = reinterpret_cast<uint64_t>(pPage) + Size;
			// Sizes are multiples of the granularity, and so are the addresses reserved.
			assert(Size == mc_PageSize && reinterpret_cast<uintptr_t>(pPage) % mc_Granularity == 0);
			new (&pPage->m_TreeLink) NContainer::CAVLTreeLink;
			new (&pPage->m_Link) NContainer::CSimpleLink;
			pPage->m_UseCount = 0;
			pPage->m_PageSize = Size;
			pPage->m_pFreeChain = fg_ChainPoolNodes(reinterpret_cast<uint8_t *>(pPage) + mc_FirstNodeOffset, mc_NodesPerPage, t_NodeSize);
			m_PageTree.f_Insert(*pPage);
			Pages.f_AddNewPage(*pPage);
		}
		return Pages.f_TakeNode(*pPage);
	}

	template <uint64_t t_NodeSize>
	void TCPoolAllocator<t_NodeSize>::f_Free(void *_pNode, bool _bTrim)
	{
		auto &Pages = fp_Live().m_Pages;
		if (Pages.f_ReturnNodeKeepEmpty(*fp_PageOf(_pNode), _pNode) && _bTrim && Pages.m_nEmpty > mc_MaxEmptyPages) [[unlikely]]
			f_TrimEmptyPages();
	}

	// In address order, each run of pages lying back to back in one call: a clear that empties many pages then
	// costs a few system calls (and TLB flushes), not one per page. The highest pages stay.
	template <uint64_t t_NodeSize>
	void TCPoolAllocator<t_NodeSize>::f_TrimEmptyPages() noexcept
	{
		auto &Pages = fp_Live().m_Pages;
		if (Pages.m_nEmpty <= mc_MaxEmptyPages)
			return;
		Pages.m_Empty.f_Sort([](CPoolAllocatorPage const &_Page) { return int64_t(reinterpret_cast<uintptr_t>(&_Page)); });
		uint64_t RunStart = 0;
		uint64_t RunSize = 0;
		while (Pages.m_nEmpty > mc_EmptyPagesAfterTrim)
		{
			CPoolAllocatorPage *pPage = Pages.f_DetachEmpty();
			m_PageTree.f_Remove(*pPage);
			uint64_t const Address = reinterpret_cast<uint64_t>(pPage);
			if (RunSize && Address == RunStart + RunSize)
			{
				RunSize += pPage->m_PageSize;
				continue;
			}
			if (RunSize)
				(void)fp_VirtualMemory().f_Release(RunStart, RunSize);
			RunStart = Address;
			RunSize = pPage->m_PageSize;
		}
		if (RunSize)
			(void)fp_VirtualMemory().f_Release(RunStart, RunSize);
	}

	template <uint64_t t_NodeSize>
	void TCPoolAllocator<t_NodeSize>::fp_Release(CPoolAllocatorPage *_pPage)
	{
		m_PageTree.f_Remove(*_pPage);
		(void)fp_VirtualMemory().f_Release(reinterpret_cast<uint64_t>(_pPage), _pPage->m_PageSize);
	}

	// Every page goes, referenced or not; then the pool is all but zero again and sets itself up on next use.
	template <uint64_t t_NodeSize>
	void TCPoolAllocator<t_NodeSize>::fsp_Shutdown(CExitEntry &_Entry)
	{
		TCPoolAllocator *pPool = reinterpret_cast<CLive *>(&_Entry)->m_pPool;
		{
			NThread::TCLock<NThread::TMutual<>> Lock(pPool->m_Lock);
			CLive &Live = pPool->fp_Live();
			while (CPoolAllocatorPage *pPage = Live.m_Pages.f_DetachAny())
				pPool->fp_Release(pPage);
			CPageTree::fs_ClearRoot(pPool->m_PageTree);
		}
		fg_PoolExitList(pPool->m_pExitList).f_Unregister(_Entry);
		NThread::TCLock<NThread::TMutual<>> SetUpLock(ms_SetUpLock);
		pPool->fp_Live().~CLive();
		pPool->m_Flags.fetch_and(~uint64_t(1), std::memory_order_release);
	}
}

#pragma once
// A pool of equal fixed-size nodes carved out of whole pages. Each node is {page pointer; payload}, so a
// freed payload finds its page in constant time. Pages come from virtual memory (the heap cores' record
// pools) or from the non-tracked heap; one empty page is kept as a spare. No lock: the owner guards it.

#include "vyr/mem/heap_virtual_memory.h"
#include "vyr/mem/pool_page_lists.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

namespace NVyr::NMem
{
	// Page header, 56 bytes; nodes follow from offset 56. A page's nodes are chained a few at a time, as
	// they are needed, so a large page touches only the memory its nodes use.
	struct CNodePoolPage
	{
		NContainer::CSimpleLink m_Link;
		void *m_pFreeChain;
		uint64_t m_UseCount;
		uint64_t m_PageSize;
		uint8_t *m_pUnchained; // the first node never on the chain
		uint8_t *m_pEnd;
	};
	static_assert(sizeof(CNodePoolPage) == 56);

	// Pages of G × ((128 × node + 39) / G + 1) bytes, reserved and committed.
	struct CNodePoolSource_Virtual
	{
		static constexpr uint64_t mc_Granularity = 65536;
		[[nodiscard]] static constexpr uint64_t fs_PageSize(uint64_t _NodeSize) noexcept
		{
			return mc_Granularity * ((128 * _NodeSize + 39) / mc_Granularity + 1);
		}
		// Null when the system refuses: the heap cores ask with their lock held.
		[[nodiscard]] void *f_AllocPage(uint64_t &_Size) noexcept;
		void f_FreePage(void *_pPage, uint64_t _Size) noexcept;

		CHeapVirtualMemory *m_pVirtualMemory = nullptr;
		uint32_t m_NumaNode = uint32_t(-1);
	};

	// Pages of 64 + 128 × node bytes from the non-tracked heap (9280, 10304 and 13376 for the pools of 72,
	// 80 and 104 bytes): 128 nodes after the 56-byte header.
	struct CNodePoolSource_NonTrackedHeap
	{
		[[nodiscard]] static constexpr uint64_t fs_PageSize(uint64_t _NodeSize) noexcept { return 64 + 128 * _NodeSize; }
		[[nodiscard]] static void *f_AllocPage(uint64_t &_Size);
		static void f_FreePage(void *_pPage, uint64_t _Size) noexcept;
	};

	template <uint64_t t_NodeSize, typename t_CSource = CNodePoolSource_NonTrackedHeap>
	class TCNodePool
	{
	public:
		static_assert(t_NodeSize % 8 == 0 && t_NodeSize >= 16);
		static constexpr uint64_t mc_NodeSize = t_NodeSize;
		static constexpr uint64_t mc_PageSize = t_CSource::fs_PageSize(t_NodeSize);
		static constexpr uint64_t mc_NodesPerPage = (mc_PageSize - sizeof(CNodePoolPage)) / t_NodeSize;

		TCNodePool() = default;
		TCNodePool(TCNodePool const &) = delete;
		TCNodePool &operator=(TCNodePool const &) = delete;
		~TCNodePool() { f_FreeAll(); }

		// The payload (node size - 8 bytes) of a free node. When no page can be had, the source raises
		// CExceptionMemory or (virtual memory) the result is null; the pool is unchanged either way.
		[[nodiscard]] void *f_Alloc()
		{
			CNodePoolPage *pPage = m_Pages.f_PageToAllocFrom();
			if (!pPage)
			{
				uint64_t Size = mc_PageSize;
				pPage = static_cast<CNodePoolPage *>(m_Source.f_AllocPage(Size));
				if (!pPage) [[unlikely]]
					return nullptr;
				fs_FormatPage(pPage, Size);
				m_Pages.f_AddNewPage(*pPage);
			}
			// The chain's last node goes with more chained behind it while the page has nodes never chained.
			else if (!*static_cast<void **>(pPage->m_pFreeChain) && pPage->m_pUnchained != pPage->m_pEnd)
				*static_cast<void **>(pPage->m_pFreeChain) = fsp_ChainMore(pPage);
			void **pNode = static_cast<void **>(m_Pages.f_TakeNode(*pPage));
			*pNode = pPage;
			return pNode + 1;
		}
		void f_Free(void *_pPayload)
		{
			void **pNode = static_cast<void **>(_pPayload) - 1;
			if (CNodePoolPage *pOldSpare = m_Pages.f_ReturnNode(*fs_PageOf(_pPayload), pNode))
				m_Source.f_FreePage(pOldSpare, pOldSpare->m_PageSize);
		}
		// Releases every page, whether or not nodes are still taken.
		void f_FreeAll()
		{
			while (CNodePoolPage *pPage = m_Pages.f_DetachAny())
				m_Source.f_FreePage(pPage, pPage->m_PageSize);
		}

		static void fs_FormatPage(CNodePoolPage *_pPage, uint64_t _Size) noexcept
		{
			new (&_pPage->m_Link) NContainer::CSimpleLink;
			_pPage->m_UseCount = 0;
			_pPage->m_PageSize = _Size;
			_pPage->m_pUnchained = reinterpret_cast<uint8_t *>(_pPage) + sizeof(CNodePoolPage);
			_pPage->m_pEnd = _pPage->m_pUnchained + (_Size - sizeof(CNodePoolPage)) / t_NodeSize * t_NodeSize;
			_pPage->m_pFreeChain = fsp_ChainMore(_pPage);
		}
		[[nodiscard]] static CNodePoolPage *fs_PageOf(void *_pPayload) noexcept { return static_cast<CNodePoolPage **>(_pPayload)[-1]; }

	private:
		static constexpr uint64_t mc_ChainBytes = 4096;
		// The next nodes never chained, about a memory page's worth, chained; the first of them.
		[[nodiscard]] static void *fsp_ChainMore(CNodePoolPage *_pPage) noexcept
		{
			uint64_t const Left = uint64_t(_pPage->m_pEnd - _pPage->m_pUnchained) / t_NodeSize;
			uint64_t const Count = std::min(Left, mc_ChainBytes / t_NodeSize > 1 ? mc_ChainBytes / t_NodeSize : 1);
			uint8_t *pFirst = _pPage->m_pUnchained;
			_pPage->m_pUnchained += Count * t_NodeSize;
			return fg_ChainPoolNodes(pFirst, Count, t_NodeSize);
		}

	public:
		t_CSource m_Source; // set by the owner before the first allocation
		TCPoolPageLists<CNodePoolPage> m_Pages;
	};
}

#pragma once
// A pool of equal fixed-size nodes carved out of whole pages. Each node is {page pointer; payload}, so a
// freed payload finds its page in constant time. Pages come from virtual memory (the heap cores' record
// pools) or from the non-tracked heap; one empty page is kept as a spare. No lock: the owner guards it.

#include "vyr/mem/heap_virtual_memory.h"
#include "vyr/container/simple_list.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>

namespace NVyr::NMem
{
	// Page header, 40 bytes; nodes follow from offset 40.
	struct CNodePoolPage
	{
		NContainer::CSimpleLink m_Link;
		void *m_pFreeChain;
		uint64_t m_UseCount;
		uint64_t m_PageSize;

		// Clears the free chain and unlinks the page, before it is released.
		void f_Detach() noexcept
		{
			m_pFreeChain = nullptr;
			m_Link.f_Unlink();
		}
	};
	static_assert(sizeof(CNodePoolPage) == 40);

	// Pages of G × ((128 × node + 39) / G + 1) bytes, reserved and committed.
	struct CNodePoolSource_Virtual
	{
		CHeapVirtualMemory *m_pVirtualMemory = nullptr;
		uint32_t m_NumaNode = uint32_t(-1);

		[[nodiscard]] static constexpr uint64_t fs_PageSize(uint64_t _NodeSize) noexcept
		{
			return mc_Granularity * ((128 * _NodeSize + 39) / mc_Granularity + 1);
		}
		[[nodiscard]] void *f_AllocPage(uint64_t &_Size);
		void f_FreePage(void *_pPage, uint64_t _Size);

		static constexpr uint64_t mc_Granularity = 65536;
	};

	// Pages of exactly 40 + 128 × node bytes from the non-tracked heap.
	struct CNodePoolSource_NonTrackedHeap
	{
		[[nodiscard]] static constexpr uint64_t fs_PageSize(uint64_t _NodeSize) noexcept { return 40 + 128 * _NodeSize; }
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

		// Returns the payload (t_NodeSize - 8 bytes) of a free node. Raises CExceptionMemory; the pool is then unchanged.
		[[nodiscard]] void *f_Alloc();
		void f_Free(void *_pPayload);
		// Releases every page, whether or not nodes are still taken.
		void f_FreeAll();

		static void fs_FormatPage(CNodePoolPage *_pPage, uint64_t _Size) noexcept;
		[[nodiscard]] static CNodePoolPage *fs_PageOf(void *_pPayload) noexcept
		{
			return static_cast<CNodePoolPage **>(_pPayload)[-1];
		}

		using CPageList = NContainer::TCSimpleList<CNodePoolPage, &CNodePoolPage::m_Link>;

		t_CSource m_Source; // set by the owner before the first allocation
		CPageList m_Full;
		CPageList m_InUse;
		CPageList m_Empty;

	private:
		void fp_Release(CNodePoolPage *_pPage);
	};

	template <uint64_t t_NodeSize, typename t_CSource>
	void TCNodePool<t_NodeSize, t_CSource>::fs_FormatPage(CNodePoolPage *_pPage, uint64_t _Size) noexcept
	{
		new (&_pPage->m_Link) NContainer::CSimpleLink;
		_pPage->m_UseCount = 0;
		_pPage->m_PageSize = _Size;
		uint64_t Count = (_Size - sizeof(CNodePoolPage)) / t_NodeSize;
		uint8_t *pNodes = reinterpret_cast<uint8_t *>(_pPage) + sizeof(CNodePoolPage);
		void *pChain = nullptr;
		for (uint64_t i = Count; i-- > 0;) // from the last node down: the lowest node is handed out first
		{
			void **pNode = reinterpret_cast<void **>(pNodes + i * t_NodeSize);
			*pNode = pChain;
			pChain = pNode;
		}
		_pPage->m_pFreeChain = pChain;
	}

	template <uint64_t t_NodeSize, typename t_CSource>
	void *TCNodePool<t_NodeSize, t_CSource>::f_Alloc()
	{
		CNodePoolPage *pPage = m_InUse.f_GetFirst();
		if (!pPage && (pPage = m_Empty.f_GetFirst()))
		{
			pPage->m_Link.f_Unlink();
			m_InUse.f_LinkLast(*pPage);
		}
		else if (!pPage)
		{
			uint64_t Size = mc_PageSize;
			pPage = static_cast<CNodePoolPage *>(m_Source.f_AllocPage(Size));
			fs_FormatPage(pPage, Size);
			m_InUse.f_LinkLast(*pPage);
		}
		void **pNode = static_cast<void **>(pPage->m_pFreeChain);
		pPage->m_pFreeChain = *pNode;
		++pPage->m_UseCount;
		if (!pPage->m_pFreeChain)
		{
			pPage->m_Link.f_Unlink();
			m_Full.f_LinkLast(*pPage);
		}
		*pNode = pPage;
		return pNode + 1;
	}

	template <uint64_t t_NodeSize, typename t_CSource>
	void TCNodePool<t_NodeSize, t_CSource>::f_Free(void *_pPayload)
	{
		void **pNode = static_cast<void **>(_pPayload) - 1;
		CNodePoolPage *pPage = static_cast<CNodePoolPage *>(*pNode);
		bool bWasFull = !pPage->m_pFreeChain;
		*pNode = pPage->m_pFreeChain;
		pPage->m_pFreeChain = pNode;
		if (--pPage->m_UseCount == 0)
		{
			if (CNodePoolPage *pOldSpare = m_Empty.f_GetFirst())
				fp_Release(pOldSpare);
			pPage->m_Link.f_Unlink();
			m_Empty.f_LinkLast(*pPage);
		}
		else if (bWasFull)
		{
			pPage->m_Link.f_Unlink();
			m_InUse.f_LinkFirst(*pPage);
		}
	}

	template <uint64_t t_NodeSize, typename t_CSource>
	void TCNodePool<t_NodeSize, t_CSource>::fp_Release(CNodePoolPage *_pPage)
	{
		uint64_t Size = _pPage->m_PageSize;
		_pPage->f_Detach();
		m_Source.f_FreePage(_pPage, Size);
	}

	template <uint64_t t_NodeSize, typename t_CSource>
	void TCNodePool<t_NodeSize, t_CSource>::f_FreeAll()
	{
		for (CPageList *pList : {&m_Full, &m_InUse, &m_Empty})
		{
			while (CNodePoolPage *pPage = pList->f_GetFirst())
				fp_Release(pPage);
		}
	}
}

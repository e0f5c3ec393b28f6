#pragma once
// The page bookkeeping that both node pools share: three lists (full, in use, empty) and the moves
// between them as nodes are taken and returned. A page is on the full list exactly when its free chain
// is empty, on the empty list exactly when its use count is 0, on the in-use list otherwise. With
// f_ReturnNode at most one page (the spare) is empty; with f_ReturnNodeKeepEmpty the owner keeps empty
// pages up to a budget of its own and trims them with f_DetachEmpty. Allocation uses the first page of a
// list, so live nodes stay packed.

#include "vyr/intrusive/simple_list.h"

#include <cstdint>
#include <initializer_list>

namespace NVyr::NMem
{
	// t_CPage has m_Link (CSimpleLink), m_pFreeChain (void *) and m_UseCount (uint64_t).
	template <typename t_CPage>
	class TCPoolPageLists
	{
	public:
		using CList = NContainer::TCSimpleList<t_CPage, &t_CPage::m_Link>;

		// The first in-use page, else the spare (moved to the in-use list); null when a new page is needed.
		[[nodiscard]] t_CPage *f_PageToAllocFrom() noexcept
		{
			if (t_CPage *pPage = m_InUse.f_GetFirst())
				return pPage;
			// The most recently emptied page: the likeliest to be in the cache.
			t_CPage *pSpare = m_Empty.f_GetLast();
			if (pSpare)
			{
				pSpare->m_Link.f_Unlink();
				m_InUse.f_LinkLast(*pSpare);
				--m_nEmpty;
			}
			return pSpare;
		}
		void f_AddNewPage(t_CPage &_Page) noexcept { m_InUse.f_LinkLast(_Page); }

		// Takes the first node of the page's free chain.
		[[nodiscard]] void *f_TakeNode(t_CPage &_Page) noexcept
		{
			void **pNode = static_cast<void **>(_Page.m_pFreeChain);
			_Page.m_pFreeChain = *pNode;
			++_Page.m_UseCount;
			if (!_Page.m_pFreeChain)
			{
				_Page.m_Link.f_Unlink();
				m_Full.f_LinkLast(_Page);
			}
			return pNode;
		}

		// Returns a node to its page. When the page becomes empty it is the new spare, and the old spare (now
		// unlinked) is returned for the caller to release; else null.
		[[nodiscard]] t_CPage *f_ReturnNode(t_CPage &_Page, void *_pNode) noexcept
		{
			if (!f_ReturnNodeKeepEmpty(_Page, _pNode))
				return nullptr;
			// The new spare went last: the first empty page is the old spare, if there was one.
			return m_nEmpty > 1 ? f_DetachEmpty() : nullptr;
		}

		// Returns a node to its page; true when the page became empty (it joins the empty pages).
		[[nodiscard]] bool f_ReturnNodeKeepEmpty(t_CPage &_Page, void *_pNode) noexcept
		{
			bool bWasFull = !_Page.m_pFreeChain;
			*static_cast<void **>(_pNode) = _Page.m_pFreeChain;
			_Page.m_pFreeChain = _pNode;
			if (--_Page.m_UseCount == 0)
			{
				_Page.m_Link.f_Unlink();
				m_Empty.f_LinkLast(_Page);
				++m_nEmpty;
				return true;
			}
			if (bWasFull)
			{
				_Page.m_Link.f_Unlink();
				m_InUse.f_LinkFirst(_Page);
			}
			return false;
		}

		// Unlinks and returns the first empty page (emptied longest ago, unless the owner sorted the list);
		// null when none is empty.
		[[nodiscard]] t_CPage *f_DetachEmpty() noexcept
		{
			t_CPage *pPage = m_Empty.f_GetFirst();
			if (pPage)
			{
				pPage->m_pFreeChain = nullptr;
				pPage->m_Link.f_Unlink();
				--m_nEmpty;
			}
			return pPage;
		}

		// Unlinks and returns some page, full ones first, then in use, then empty; null when none is left.
		[[nodiscard]] t_CPage *f_DetachAny() noexcept
		{
			for (CList *pList : {&m_Full, &m_InUse, &m_Empty})
			{
				if (t_CPage *pPage = pList->f_GetFirst())
				{
					if (pList == &m_Empty)
						--m_nEmpty;
					pPage->m_pFreeChain = nullptr;
					pPage->m_Link.f_Unlink();
					return pPage;
				}
			}
			return nullptr;
		}

		CList m_Full;
		CList m_InUse;
		CList m_Empty;
		uint64_t m_nEmpty = 0; // pages on m_Empty
	};

	// Chains the nodes of a fresh page from the last down, so the lowest node is handed out first.
	inline void *fg_ChainPoolNodes(uint8_t *_pFirst, uint64_t _Count, uint64_t _NodeSize) noexcept
	{
		void *pChain = nullptr;
		for (uint64_t i = _Count; i-- > 0;)
		{
			void **pNode = reinterpret_cast<void **>(_pFirst + i * _NodeSize);
			*pNode = pChain;
			pChain = pNode;
		}
		return pChain;
	}
}

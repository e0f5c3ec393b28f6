#pragma once
// The three page lists of a node pool (full, in use, empty) and the page header fields they share.
// A page is on the full list exactly when its free chain is empty, on the empty list exactly when its
// use count is 0, and on the in-use list otherwise; at most one page (the spare) is on the empty list.

#include <cstdint>

namespace NVyr::NMem
{
	// Circular list with a two-word head {first, back | 1}; element links are {next, back}.
	struct CPoolPageLink
	{
		CPoolPageLink *m_pNext = nullptr;
		uintptr_t m_Back = 0; // address of the node before; bit 0 set on a head
	};

	class CPoolPageList
	{
	public:
		constexpr CPoolPageList() = default;
		CPoolPageList(CPoolPageList const &) = delete;
		CPoolPageList &operator=(CPoolPageList const &) = delete;

		[[nodiscard]] bool f_IsEmpty() const noexcept { return m_Head.m_pNext == nullptr || m_Head.m_pNext == &m_Head; }
		[[nodiscard]] CPoolPageLink *f_First() noexcept { return f_IsEmpty() ? nullptr : m_Head.m_pNext; }
		void f_Append(CPoolPageLink *_pLink) noexcept
		{
			fp_Init();
			CPoolPageLink *pLast = reinterpret_cast<CPoolPageLink *>(m_Head.m_Back & ~uintptr_t(1));
			fp_InsertAfter(pLast, _pLink);
		}
		void f_Prepend(CPoolPageLink *_pLink) noexcept
		{
			fp_Init();
			fp_InsertAfter(&m_Head, _pLink);
		}
		static void fs_Unlink(CPoolPageLink *_pLink) noexcept
		{
			if (!_pLink->m_pNext)
				return;
			CPoolPageLink *pNext = _pLink->m_pNext;
			CPoolPageLink *pBack = reinterpret_cast<CPoolPageLink *>(_pLink->m_Back & ~uintptr_t(1));
			pNext->m_Back = (pNext->m_Back & 1) | uintptr_t(pBack);
			pBack->m_pNext = pNext;
			_pLink->m_pNext = nullptr;
			_pLink->m_Back = 0;
		}
		// Forgets every element without touching it (the pages are being released).
		void f_Reset() noexcept { m_Head = {}; }

	private:
		// Note: an all-zero head counts as empty so pools in zeroed static storage need no constructor.
		void fp_Init() noexcept
		{
			if (!m_Head.m_pNext)
			{
				m_Head.m_pNext = &m_Head;
				m_Head.m_Back = uintptr_t(&m_Head) | 1;
			}
		}
		void fp_InsertAfter(CPoolPageLink *_pBefore, CPoolPageLink *_pLink) noexcept
		{
			CPoolPageLink *pNext = _pBefore->m_pNext;
			_pLink->m_pNext = pNext;
			_pLink->m_Back = uintptr_t(_pBefore);
			pNext->m_Back = (pNext->m_Back & 1) | uintptr_t(_pLink);
			_pBefore->m_pNext = _pLink;
		}

		CPoolPageLink m_Head;
	};
}

#pragma once
// Intrusive doubly linked list with a one-word head. The two link words live in the element, so
// linking and unlinking never allocate, need no search and an element leaves its list by itself
// when it is destroyed.
//
// Layout: an element's link is {next, prev}, {0, 0} while in no list. The head is one word: the
// first element's address with bit 0 set, or its own address with bit 0 set when empty; bit 0
// set in a node's first word marks the head. next of the last element is the head's address;
// prev of the first element is the last element, so the last is found without a walk.

#include "vyr/intrusive/intrusive_member.h"
#include "vyr/mem/allocator.h"

#include <cstdint>
#include <iterator>
#include <type_traits>

namespace NVyr::NContainer
{
	class CLinkedListHead;

	// An element's link. Destroying it unlinks it.
	class CIntrusiveLink
	{
	public:
		CIntrusiveLink() = default;
		~CIntrusiveLink() { f_Unlink(); }
		CIntrusiveLink(CIntrusiveLink const &) = delete;
		CIntrusiveLink &operator=(CIntrusiveLink const &) = delete;

		// Links this unlinked element as the first of the list.
		void f_Link(CLinkedListHead &_Position) noexcept;
		// Links this unlinked element directly after the linked element `_Position`.
		void f_Link(CIntrusiveLink &_Position) noexcept;
		// Leaves the list and reads {0, 0} again; nothing happens when it is in no list.
		void f_Unlink() noexcept;

		[[nodiscard]] bool f_IsLinked() const noexcept { return m_Next >= 2; }
		[[nodiscard]] CIntrusiveLink *f_GetNext() const noexcept; // null after the last
		[[nodiscard]] CIntrusiveLink *f_GetPrev() const noexcept; // null before the first
		// The head of the list when this element is its last one, else null.
		[[nodiscard]] CLinkedListHead *f_GetHeadIfLast() const noexcept;

	private:
		friend class CLinkedListHead;

		static bool fsp_IsHead(uintptr_t _Node) noexcept { return *reinterpret_cast<uintptr_t const *>(_Node) & 1; }
		static CIntrusiveLink &fsp_Link(uintptr_t _Node) noexcept { return *reinterpret_cast<CIntrusiveLink *>(_Node); }

		uintptr_t m_Next = 0;
		uintptr_t m_Prev = 0;
	};
	static_assert(sizeof(CIntrusiveLink) == 16);

	// The one-word head of a list of links. It refers to itself, so it is built in place and
	// never moved. Destroying it unlinks every element.
	class CLinkedListHead
	{
	public:
		CLinkedListHead() noexcept
			: m_First(reinterpret_cast<uintptr_t>(this) | 1)
		{
		}
		~CLinkedListHead() { f_UnlinkAll(); }
		CLinkedListHead(CLinkedListHead const &) = delete;
		CLinkedListHead &operator=(CLinkedListHead const &) = delete;

		[[nodiscard]] bool f_IsEmpty() const noexcept { return (m_First & ~uintptr_t(1)) == reinterpret_cast<uintptr_t>(this); }
		[[nodiscard]] CIntrusiveLink *f_GetFirst() const noexcept;
		[[nodiscard]] CIntrusiveLink *f_GetLast() const noexcept;
		// Unlinks the first element until the list is empty; the elements are not destroyed.
		void f_UnlinkAll() noexcept;

	private:
		friend class CIntrusiveLink;

		uintptr_t m_First;
	};
	static_assert(sizeof(CLinkedListHead) == 8);

	// A list of elements of type t_CElement linked through their member `t_pLink`.
	template <typename t_CElement, CIntrusiveLink t_CElement::*t_pLink = &t_CElement::m_Link>
	class TCLinkedList
	{
	public:
		class CIterator;

		void f_LinkFirst(t_CElement &_Element) noexcept { (_Element.*t_pLink).f_Link(m_Head); }
		void f_LinkLast(t_CElement &_Element) noexcept;
		void f_LinkAfter(t_CElement &_Element, t_CElement &_Position) noexcept { (_Element.*t_pLink).f_Link(_Position.*t_pLink); }
		static void fs_Unlink(t_CElement &_Element) noexcept { (_Element.*t_pLink).f_Unlink(); }
		[[nodiscard]] static bool fs_IsLinked(t_CElement const &_Element) noexcept { return (_Element.*t_pLink).f_IsLinked(); }

		[[nodiscard]] bool f_IsEmpty() const noexcept { return m_Head.f_IsEmpty(); }
		[[nodiscard]] t_CElement *f_GetFirst() const noexcept { return fsp_Element(m_Head.f_GetFirst()); }
		[[nodiscard]] t_CElement *f_GetLast() const noexcept { return fsp_Element(m_Head.f_GetLast()); }
		[[nodiscard]] static t_CElement *fs_GetNext(t_CElement const &_Element) noexcept { return fsp_Element((_Element.*t_pLink).f_GetNext()); }
		[[nodiscard]] static t_CElement *fs_GetPrev(t_CElement const &_Element) noexcept { return fsp_Element((_Element.*t_pLink).f_GetPrev()); }

		// Unlinks every element without destroying it.
		void f_UnlinkAll() noexcept { m_Head.f_UnlinkAll(); }
		// Destroys every element, last to first, through its (virtual) destructor, which unlinks it,
		// and frees its memory to the default heap. The elements must come from that heap.
		void f_DeleteAll() noexcept;

		[[nodiscard]] CIterator begin() const noexcept { return CIterator(f_GetFirst()); }
		[[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }

	private:
		static t_CElement *fsp_Element(CIntrusiveLink *_pLink) noexcept
		{
			return _pLink ? &fg_GetElementOfMember<t_pLink>(*_pLink) : nullptr;
		}

		CLinkedListHead m_Head;
	};

	// Forward walk. The current element may be unlinked only after the iterator has left it.
	template <typename t_CElement, CIntrusiveLink t_CElement::*t_pLink>
	class TCLinkedList<t_CElement, t_pLink>::CIterator
	{
	public:
		explicit CIterator(t_CElement *_pElement) noexcept
			: m_pElement(_pElement)
		{
		}
		[[nodiscard]] t_CElement &operator*() const noexcept { return *m_pElement; }
		[[nodiscard]] t_CElement *operator->() const noexcept { return m_pElement; }
		CIterator &operator++() noexcept
		{
			m_pElement = fs_GetNext(*m_pElement);
			return *this;
		}
		[[nodiscard]] bool operator==(std::default_sentinel_t) const noexcept { return m_pElement == nullptr; }

	private:
		t_CElement *m_pElement;
	};

	// Implementation

	inline void CIntrusiveLink::f_Link(CLinkedListHead &_Position) noexcept
	{
		uintptr_t const This = reinterpret_cast<uintptr_t>(this);
		if (_Position.f_IsEmpty())
		{
			m_Next = reinterpret_cast<uintptr_t>(&_Position);
			m_Prev = This;
		}
		else
		{
			CIntrusiveLink &First = *_Position.f_GetFirst();
			m_Next = reinterpret_cast<uintptr_t>(&First);
			m_Prev = First.m_Prev;
			First.m_Prev = This;
		}
		_Position.m_First = This | 1;
	}

	inline void CIntrusiveLink::f_Link(CIntrusiveLink &_Position) noexcept
	{
		uintptr_t const This = reinterpret_cast<uintptr_t>(this);
		uintptr_t const Next = _Position.m_Next;
		m_Prev = reinterpret_cast<uintptr_t>(&_Position);
		m_Next = Next;
		if (fsp_IsHead(Next))
			fsp_Link(reinterpret_cast<CLinkedListHead *>(Next)->m_First & ~uintptr_t(1)).m_Prev = This; // new last
		else
			fsp_Link(Next).m_Prev = This;
		_Position.m_Next = This;
	}

	inline void CIntrusiveLink::f_Unlink() noexcept
	{
		if (!f_IsLinked())
			return;
		uintptr_t const This = reinterpret_cast<uintptr_t>(this);
		uintptr_t const Next = m_Next;
		uintptr_t const Prev = m_Prev;
		bool const bLast = fsp_IsHead(Next);
		if (fsp_Link(Prev).m_Next != This)
		{
			// First element: Prev is the last element, whose next is the head.
			CLinkedListHead &Head = *reinterpret_cast<CLinkedListHead *>(fsp_Link(Prev).m_Next);
			if (bLast)
				Head.m_First = reinterpret_cast<uintptr_t>(&Head) | 1;
			else
			{
				fsp_Link(Next).m_Prev = Prev;
				Head.m_First = Next | 1;
			}
		}
		else
		{
			if (bLast)
				fsp_Link(reinterpret_cast<CLinkedListHead *>(Next)->m_First & ~uintptr_t(1)).m_Prev = Prev;
			else
				fsp_Link(Next).m_Prev = Prev;
			fsp_Link(Prev).m_Next = Next;
		}
		m_Next = 0;
		m_Prev = 0;
	}

	inline CIntrusiveLink *CIntrusiveLink::f_GetNext() const noexcept
	{
		return fsp_IsHead(m_Next) ? nullptr : &fsp_Link(m_Next);
	}

	inline CIntrusiveLink *CIntrusiveLink::f_GetPrev() const noexcept
	{
		CIntrusiveLink &Prev = fsp_Link(m_Prev);
		return Prev.m_Next == reinterpret_cast<uintptr_t>(this) ? &Prev : nullptr;
	}

	inline CLinkedListHead *CIntrusiveLink::f_GetHeadIfLast() const noexcept
	{
		return fsp_IsHead(m_Next) ? reinterpret_cast<CLinkedListHead *>(m_Next) : nullptr;
	}

	inline CIntrusiveLink *CLinkedListHead::f_GetFirst() const noexcept
	{
		return f_IsEmpty() ? nullptr : reinterpret_cast<CIntrusiveLink *>(m_First & ~uintptr_t(1));
	}

	inline CIntrusiveLink *CLinkedListHead::f_GetLast() const noexcept
	{
		CIntrusiveLink *pFirst = f_GetFirst();
		return pFirst ? reinterpret_cast<CIntrusiveLink *>(pFirst->m_Prev) : nullptr;
	}

	inline void CLinkedListHead::f_UnlinkAll() noexcept
	{
		while (CIntrusiveLink *pFirst = f_GetFirst())
			pFirst->f_Unlink();
	}

	template <typename t_CElement, CIntrusiveLink t_CElement::*t_pLink>
	void TCLinkedList<t_CElement, t_pLink>::f_LinkLast(t_CElement &_Element) noexcept
	{
		if (CIntrusiveLink *pLast = m_Head.f_GetLast())
			(_Element.*t_pLink).f_Link(*pLast);
		else
			(_Element.*t_pLink).f_Link(m_Head);
	}

	template <typename t_CElement, CIntrusiveLink t_CElement::*t_pLink>
	void TCLinkedList<t_CElement, t_pLink>::f_DeleteAll() noexcept
	{
		while (t_CElement *pLast = f_GetLast())
		{
			void *pBlock = pLast;
			if constexpr (std::is_polymorphic_v<t_CElement>)
				pBlock = dynamic_cast<void *>(pLast); // the start of the most derived object
			pLast->~t_CElement();
			NMem::CAllocator_Heap::fs_Free(pBlock);
		}
	}
}

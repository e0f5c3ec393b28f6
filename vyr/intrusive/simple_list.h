#pragma once
// Intrusive circular list with a two-word head, which can be sorted stably by a signed 64-bit key.
// Linking and unlinking never allocate and need no search; an element leaves its list by itself
// when it is destroyed.
//
// Layout: every node, element or head, is {next, back}. An element in no list is {0, 0}. The
// head's back word points to the last element and has bit 0 set, which marks the head; an empty
// head is {itself, itself | 1}. next of the last element and back of the first are the head.

#include "vyr/intrusive/intrusive_member.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace NVyr::NContainer
{
	// The two words of a node; element links and heads both begin with one.
	struct CSimpleNode
	{
		uintptr_t m_Next;
		uintptr_t m_Back;
	};

	// An element's link. Destroying it unlinks it.
	class CSimpleLink : private CSimpleNode
	{
	public:
		CSimpleLink() noexcept
			: CSimpleNode{0, 0}
		{
		}
		~CSimpleLink() { f_Unlink(); }
		CSimpleLink(CSimpleLink const &) = delete;
		CSimpleLink &operator=(CSimpleLink const &) = delete;

		// Leaves the list and reads {0, 0} again; nothing happens when it is in no list.
		void f_Unlink() noexcept;
		[[nodiscard]] bool f_IsLinked() const noexcept { return m_Next != 0; }

	private:
		template <typename t_CElement, CSimpleLink t_CElement::*t_pLink>
		friend class TCSimpleList;

		static CSimpleNode &fsp_Node(uintptr_t _Address) noexcept { return *reinterpret_cast<CSimpleNode *>(_Address); }
		// Links this element between _Before and the node after it.
		void fp_LinkAfter(CSimpleNode &_Before) noexcept;
		// Node addresses handed out by the list are those of the CSimpleNode base.
		CSimpleNode &fp_Node() noexcept { return *this; }
		static CSimpleLink &fsp_Link(CSimpleNode &_Node) noexcept { return static_cast<CSimpleLink &>(_Node); }
	};
	static_assert(sizeof(CSimpleLink) == 16);

	// A list of elements of type t_CElement linked through their member `t_pLink`. The head
	// refers to itself, so it is built in place and never moved; destroying it unlinks every
	// element.
	template <typename t_CElement, CSimpleLink t_CElement::*t_pLink = &t_CElement::m_Link>
	class TCSimpleList
	{
	public:
		class CIterator;

		TCSimpleList() noexcept;
		~TCSimpleList() { f_UnlinkAll(); }
		TCSimpleList(TCSimpleList const &) = delete;
		TCSimpleList &operator=(TCSimpleList const &) = delete;

		void f_LinkFirst(t_CElement &_Element) noexcept { (_Element.*t_pLink).fp_LinkAfter(m_Head); }
		void f_LinkLast(t_CElement &_Element) noexcept { (_Element.*t_pLink).fp_LinkAfter(CSimpleLink::fsp_Node(m_Head.m_Back & ~uintptr_t(1))); }
		void f_LinkAfter(t_CElement &_Element, t_CElement &_Position) noexcept { (_Element.*t_pLink).fp_LinkAfter((_Position.*t_pLink).fp_Node()); }
		static void fs_Unlink(t_CElement &_Element) noexcept { (_Element.*t_pLink).f_Unlink(); }
		[[nodiscard]] static bool fs_IsLinked(t_CElement const &_Element) noexcept { return (_Element.*t_pLink).f_IsLinked(); }

		[[nodiscard]] bool f_IsEmpty() const noexcept { return m_Head.m_Next == fp_HeadAddress(); }
		[[nodiscard]] t_CElement *f_GetFirst() const noexcept { return fp_Element(m_Head.m_Next); }
		[[nodiscard]] t_CElement *f_GetLast() const noexcept { return fp_Element(m_Head.m_Back & ~uintptr_t(1)); }
		[[nodiscard]] t_CElement *f_GetNext(t_CElement const &_Element) const noexcept;
		[[nodiscard]] t_CElement *f_GetPrev(t_CElement const &_Element) const noexcept;

		// Unlinks every element without destroying it.
		void f_UnlinkAll() noexcept;
		// Sorts ascending by `_fGetKey(t_CElement const &) -> int64_t`; elements with equal keys
		// keep their order.
		template <typename t_FGetKey>
		void f_Sort(t_FGetKey &&_fGetKey);

		[[nodiscard]] CIterator begin() const noexcept { return CIterator(*this, f_GetFirst()); }
		[[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }

	private:
		uintptr_t fp_HeadAddress() const noexcept { return reinterpret_cast<uintptr_t>(&m_Head); }
		t_CElement *fp_Element(uintptr_t _Node) const noexcept;

		CSimpleNode m_Head;
	};

	// Forward walk. The current element may be unlinked only after the iterator has left it.
	template <typename t_CElement, CSimpleLink t_CElement::*t_pLink>
	class TCSimpleList<t_CElement, t_pLink>::CIterator
	{
	public:
		CIterator(TCSimpleList const &_List, t_CElement *_pElement) noexcept
			: m_pList(&_List)
			, m_pElement(_pElement)
		{
		}
		[[nodiscard]] t_CElement &operator*() const noexcept { return *m_pElement; }
		[[nodiscard]] t_CElement *operator->() const noexcept { return m_pElement; }
		CIterator &operator++() noexcept
		{
			m_pElement = m_pList->f_GetNext(*m_pElement);
			return *this;
		}
		[[nodiscard]] bool operator==(std::default_sentinel_t) const noexcept { return m_pElement == nullptr; }

	private:
		TCSimpleList const *m_pList;
		t_CElement *m_pElement;
	};

	// Implementation

	inline void CSimpleLink::f_Unlink() noexcept
	{
		if (!m_Next)
			return;
		// The next node keeps its own bit 0, so a head stays marked.
		CSimpleNode &Next = fsp_Node(m_Next);
		Next.m_Back = (Next.m_Back & 1) | m_Back;
		fsp_Node(m_Back).m_Next = m_Next;
		m_Next = 0;
		m_Back = 0;
	}

	inline void CSimpleLink::fp_LinkAfter(CSimpleNode &_Before) noexcept
	{
		uintptr_t const This = reinterpret_cast<uintptr_t>(&fp_Node());
		CSimpleNode &After = fsp_Node(_Before.m_Next);
		m_Next = _Before.m_Next;
		m_Back = reinterpret_cast<uintptr_t>(&_Before);
		After.m_Back = (After.m_Back & 1) | This;
		_Before.m_Next = This;
	}

	template <typename t_CElement, CSimpleLink t_CElement::*t_pLink>
	TCSimpleList<t_CElement, t_pLink>::TCSimpleList() noexcept
		: m_Head{fp_HeadAddress(), fp_HeadAddress() | 1}
	{
	}

	template <typename t_CElement, CSimpleLink t_CElement::*t_pLink>
	t_CElement *TCSimpleList<t_CElement, t_pLink>::fp_Element(uintptr_t _Node) const noexcept
	{
		if (_Node == fp_HeadAddress())
			return nullptr;
		return &fg_GetElementOfMember<t_pLink>(CSimpleLink::fsp_Link(CSimpleLink::fsp_Node(_Node)));
	}

	template <typename t_CElement, CSimpleLink t_CElement::*t_pLink>
	t_CElement *TCSimpleList<t_CElement, t_pLink>::f_GetNext(t_CElement const &_Element) const noexcept
	{
		return fp_Element(const_cast<CSimpleLink &>(_Element.*t_pLink).fp_Node().m_Next);
	}

	template <typename t_CElement, CSimpleLink t_CElement::*t_pLink>
	t_CElement *TCSimpleList<t_CElement, t_pLink>::f_GetPrev(t_CElement const &_Element) const noexcept
	{
		return fp_Element(const_cast<CSimpleLink &>(_Element.*t_pLink).fp_Node().m_Back);
	}

	template <typename t_CElement, CSimpleLink t_CElement::*t_pLink>
	void TCSimpleList<t_CElement, t_pLink>::f_UnlinkAll() noexcept
	{
		while (t_CElement *pFirst = f_GetFirst())
			(pFirst->*t_pLink).f_Unlink();
	}

	// Insertion sort in runs of 8, then bottom-up merges of neighbouring runs until one run covers
	// the whole list. The work is done on the next words alone, as a null-ended chain; the circle
	// and the back words are rebuilt at the end in one pass.
	template <typename t_CElement, CSimpleLink t_CElement::*t_pLink>
	template <typename t_FGetKey>
	void TCSimpleList<t_CElement, t_pLink>::f_Sort(t_FGetKey &&_fGetKey)
	{
		constexpr size_t mc_RunLength = 8;
		auto fNext = [](uintptr_t _Node) -> uintptr_t & { return CSimpleLink::fsp_Node(_Node).m_Next; };
		auto fKey = [&](uintptr_t _Node) -> int64_t {
			return _fGetKey(fg_GetElementOfMember<t_pLink>(CSimpleLink::fsp_Link(CSimpleLink::fsp_Node(_Node))));
		};
		// The last node of the run of at most _Width nodes that starts at _Node.
		auto fRunLast = [&](uintptr_t _Node, size_t _Width) -> uintptr_t {
			for (size_t i = 1; i < _Width && fNext(_Node); ++i)
				_Node = fNext(_Node);
			return _Node;
		};

		// 1. Runs of up to 8, each sorted by inserting every element after the last one whose key
		// is not greater, so equal keys keep their order.
		uintptr_t const HeadAddress = fp_HeadAddress();
		uintptr_t First = 0;
		uintptr_t *pTail = &First;
		size_t nElements = 0;
		for (uintptr_t Node = m_Head.m_Next; Node != HeadAddress;)
		{
			uintptr_t Run[mc_RunLength];
			int64_t Keys[mc_RunLength];
			size_t nRun = 0;
			for (; nRun < mc_RunLength && Node != HeadAddress; ++nRun, Node = fNext(Node))
			{
				int64_t const Key = fKey(Node);
				size_t iInsert = nRun;
				for (; iInsert > 0 && Keys[iInsert - 1] > Key; --iInsert)
				{
					Run[iInsert] = Run[iInsert - 1];
					Keys[iInsert] = Keys[iInsert - 1];
				}
				Run[iInsert] = Node;
				Keys[iInsert] = Key;
			}
			for (size_t i = 0; i < nRun; ++i)
			{
				*pTail = Run[i];
				pTail = &fNext(Run[i]);
			}
			nElements += nRun;
		}
		*pTail = 0;

		// 2. Merge neighbouring runs of Width elements until one run covers the list.
		for (size_t Width = mc_RunLength; Width < nElements; Width *= 2)
		{
			uintptr_t Rest = First;
			pTail = &First;
			while (Rest)
			{
				uintptr_t Left = Rest;
				uintptr_t const LeftLast = fRunLast(Left, Width);
				uintptr_t Right = fNext(LeftLast);
				if (!Right)
				{
					*pTail = Left; // a lone run at the end stays as it is
					break;
				}
				uintptr_t const RightLast = fRunLast(Right, Width);
				Rest = fNext(RightLast);
				fNext(RightLast) = 0;

				if (fKey(Right) >= fKey(LeftLast))
				{
					// Already in order: only join.
					*pTail = Left;
					pTail = &fNext(RightLast);
					continue;
				}
				fNext(LeftLast) = 0;
				// Take from the right run only when strictly less, so equal keys stay in order.
				while (Left && Right)
				{
					uintptr_t &Take = fKey(Right) < fKey(Left) ? Right : Left;
					*pTail = Take;
					pTail = &fNext(Take);
					Take = fNext(Take);
				}
				*pTail = Left ? Left : Right;
				pTail = &fNext(Left ? LeftLast : RightLast);
			}
		}

		// 3. Close the circle and rebuild the back words.
		uintptr_t Back = HeadAddress;
		m_Head.m_Next = First ? First : HeadAddress;
		for (uintptr_t Node = First; Node;)
		{
			uintptr_t const Next = fNext(Node);
			CSimpleLink::fsp_Node(Node).m_Back = Back;
			Back = Node;
			if (!Next)
				fNext(Node) = HeadAddress;
			Node = Next;
		}
		m_Head.m_Back = Back | 1;
	}
}

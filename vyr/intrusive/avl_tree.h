#pragma once
// Intrusive AVL tree: the two child words live in the element, so inserting and removing never
// allocate and membership is known without a search. The node's balance code rides in bit 0 of
// its two child words, which costs no memory. Keys are unique; the head is one word.

#include "vyr/intrusive/avl_engine.h"
#include "vyr/intrusive/intrusive_member.h"

#include <concepts>
#include <cstdint>
#include <iterator>

namespace NVyr::NContainer
{
	// The two child words embedded in an element: left, then right. Bit 0 of the left word and of
	// the right word hold this node's balance code (CAVLBalance) as left + 2 x right; the rest is
	// the child's address. Starts detached (code 3, both words 1).
	struct CAVLTreeLink
	{
		uintptr_t m_Left = 1;
		uintptr_t m_Right = 1;

		[[nodiscard]] uint32_t f_GetBalance() const noexcept { return uint32_t(m_Left & 1) | uint32_t(m_Right & 1) << 1; }
		[[nodiscard]] bool f_IsInTree() const noexcept { return f_GetBalance() != CAVLBalance::mc_Detached; }
	};
	static_assert(sizeof(CAVLTreeLink) == 16);

	// Key of an element that keeps it in a member ordered by operator<.
	template <auto t_pMember>
	struct TCAVLTreeMemberKey;

	// `t_CKeyTraits` gives `CKey`, `fs_GetKey(t_CElement const &)` and `fs_Less(CKey const &, CKey const &)`,
	// and may give `fs_Compare(CKey const &, CKey const &)`, a three-way order in the sign (the same order),
	// where one call costs less than two: the walks then compare once a level.
	template <typename t_CElement, CAVLTreeLink t_CElement::*t_pLink, typename t_CKeyTraits>
	class TCAVLTree
	{
	public:
		using CKey = typename t_CKeyTraits::CKey;
		class CIterator;

		TCAVLTree() = default;
		TCAVLTree(TCAVLTree const &) = delete;
		TCAVLTree &operator=(TCAVLTree const &) = delete;

		// False, leaving every word unchanged, when an element with an equal key is in the tree.
		bool f_Insert(t_CElement &_Element);
		// The element whose key equals _Key; when there is none, `_fNew()` makes one with that key (a
		// t_CElement &), which goes in where the search ended: one descent either way. `_fNew` may
		// throw; the tree is then unchanged.
		template <typename t_FNew>
		t_CElement &f_FindOrInsert(CKey const &_Key, t_FNew &&_fNew);
		// `_Element` must be in this tree; afterwards it reads detached.
		void f_Remove(t_CElement &_Element);

		[[nodiscard]] t_CElement *f_Find(CKey const &_Key) const;
		[[nodiscard]] t_CElement *f_FindAtLeast(CKey const &_Key) const; // smallest key >= _Key
		[[nodiscard]] t_CElement *f_FindAtMost(CKey const &_Key) const; // greatest key <= _Key

		[[nodiscard]] bool f_IsEmpty() const noexcept { return fsp_Node(m_Head) == nullptr; }
		// Bit 0 of the head word is the owner's: no tree operation changes it.
		[[nodiscard]] bool f_GetHeadBit() const noexcept { return m_Head & 1; }
		void f_SetHeadBit(bool _bSet) noexcept { m_Head = (m_Head & ~uintptr_t(1)) | uintptr_t(_bSet); }
		[[nodiscard]] t_CElement *f_GetRoot() const noexcept { return fsp_Element(fsp_Node(m_Head)); }
		[[nodiscard]] static bool fs_IsInTree(t_CElement const &_Element) noexcept { return (_Element.*t_pLink).f_IsInTree(); }

		// Marks every element of the tree detached, children before parents, and empties the head.
		// Nothing is freed.
		static void fs_ClearRoot(TCAVLTree &_Tree);
		// The same, handing each element, once marked, to `_fVisit(t_CElement &)`, which may destroy
		// and free it: the walk never reads it again. For a container that owns its elements.
		template <typename t_FVisit>
		static void fs_ClearRoot(TCAVLTree &_Tree, t_FVisit const &_fVisit);
		// Marks `_Element` and every element below it detached; the word that points to it is left
		// to the caller.
		static void fs_ClearSubtree(t_CElement &_Element);
		// Fills an empty tree with `_nElements` elements that `_fNext()` (a t_CElement &) hands out in
		// ascending key order, each once, in one pass without comparisons. `_fNext` may chain the elements
		// through their link words if it reads an element's words when it hands that element out.
		template <typename t_FNext>
		void f_BuildSorted(size_t _nElements, t_FNext &&_fNext)
		{
			assert(f_IsEmpty());
			CEngine::fs_BuildSorted(m_Head, _nElements, [&]() -> CAVLTreeLink & { return _fNext().*t_pLink; });
		}

		// In key order.
		[[nodiscard]] CIterator begin() const { return CIterator(*this); }
		[[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }

	private:
		struct CForm;
		using CEngine = TCAVLEngine<CForm>;

		static CAVLTreeLink *fsp_Node(uintptr_t _Word) noexcept { return reinterpret_cast<CAVLTreeLink *>(_Word & ~uintptr_t(1)); }
		static t_CElement *fsp_Element(CAVLTreeLink *_pLink) noexcept
		{
			return _pLink ? &fg_GetElementOfMember<t_pLink>(*_pLink) : nullptr;
		}
		struct CNodeLess;
		static auto fsp_KeyCompare(CKey const &_Key);

		// The root's address; bit 0 belongs to no node and is kept as it is.
		uintptr_t m_Head = 0;
	};

	// In-order walk without parent links: a stack of the nodes whose left side has been visited.
	template <typename t_CElement, CAVLTreeLink t_CElement::*t_pLink, typename t_CKeyTraits>
	class TCAVLTree<t_CElement, t_pLink, t_CKeyTraits>::CIterator
	{
	public:
		explicit CIterator(TCAVLTree const &_Tree) noexcept;

		[[nodiscard]] explicit operator bool() const noexcept { return m_Depth >= 0; }
		[[nodiscard]] t_CElement &operator*() const noexcept { return *fsp_Element(m_Stack[m_Depth]); }
		[[nodiscard]] t_CElement *operator->() const noexcept { return fsp_Element(m_Stack[m_Depth]); }
		CIterator &operator++() noexcept;
		[[nodiscard]] bool operator==(std::default_sentinel_t) const noexcept { return m_Depth < 0; }

	private:
		void fp_PushLeftmost(CAVLTreeLink *_pNode) noexcept;

		int64_t m_Depth = -1; // index of the current node; -1 past the end
		CAVLTreeLink *m_Stack[CEngine::mc_MaxDepth];
	};

	template <typename t_CKeyTraits>
	concept TAVLTreeThreeWayKey = requires(typename t_CKeyTraits::CKey const &_Key)
	{
		{
			t_CKeyTraits::fs_Compare(_Key, _Key)
			} -> std::convertible_to<int64_t>;
	};

	template <auto t_pMember>
	struct TCAVLTreeMemberKey
	{
		using CElement = typename NPrivate::TCMemberPointer<decltype(t_pMember)>::CElement;
		using CKey = typename NPrivate::TCMemberPointer<decltype(t_pMember)>::CMember;
		[[nodiscard]] static CKey const &fs_GetKey(CElement const &_Element) noexcept { return _Element.*t_pMember; }
		[[nodiscard]] static bool fs_Less(CKey const &_Left, CKey const &_Right) { return _Left < _Right; }
	};

	// Implementation

	template <typename t_CElement, CAVLTreeLink t_CElement::*t_pLink, typename t_CKeyTraits>
	struct TCAVLTree<t_CElement, t_pLink, t_CKeyTraits>::CForm
	{
		using CNode = CAVLTreeLink;
		using CWord = uintptr_t;

		static CNode *fs_GetNode(CWord _Word) noexcept { return fsp_Node(_Word); }
		static void fs_SetNode(CWord &_Word, CNode *_pNode) noexcept { _Word = (_Word & 1) | reinterpret_cast<uintptr_t>(_pNode); }
		static CWord &fs_GetChild(CNode &_Node, uint32_t _Dir) noexcept { return _Dir ? _Node.m_Right : _Node.m_Left; }
		static uint32_t fs_GetBalance(CNode const &_Node) noexcept { return _Node.f_GetBalance(); }
		static void fs_SetBalance(CNode &_Node, uint32_t _Balance) noexcept
		{
			_Node.m_Left = (_Node.m_Left & ~uintptr_t(1)) | (_Balance & 1);
			_Node.m_Right = (_Node.m_Right & ~uintptr_t(1)) | (_Balance >> 1);
		}
		static void fs_InitLeaf(CNode &_Node) noexcept
		{
			_Node.m_Left = 0;
			_Node.m_Right = 1;
		}
	};

	template <typename t_CElement, CAVLTreeLink t_CElement::*t_pLink, typename t_CKeyTraits>
	struct TCAVLTree<t_CElement, t_pLink, t_CKeyTraits>::CNodeLess
	{
		bool operator()(CAVLTreeLink const &_Left, CAVLTreeLink const &_Right) const
		{
			return t_CKeyTraits::fs_Less(t_CKeyTraits::fs_GetKey(fg_GetElementOfMember<t_pLink>(_Left)),
				t_CKeyTraits::fs_GetKey(fg_GetElementOfMember<t_pLink>(_Right)));
		}
	};

	template <typename t_CElement, CAVLTreeLink t_CElement::*t_pLink, typename t_CKeyTraits>
	auto TCAVLTree<t_CElement, t_pLink, t_CKeyTraits>::fsp_KeyCompare(CKey const &_Key)
	{
		// Inlined into the walks: a call per level costs more than a cheap comparison itself.
		return [&_Key](CAVLTreeLink const &_Node) __attribute__((always_inline))->int64_t
		{
			decltype(auto) NodeKey = t_CKeyTraits::fs_GetKey(fg_GetElementOfMember<t_pLink>(_Node));
			if constexpr (TAVLTreeThreeWayKey<t_CKeyTraits>)
				return t_CKeyTraits::fs_Compare(NodeKey, _Key);
			else
			{
				if (t_CKeyTraits::fs_Less(NodeKey, _Key))
					return -1;
				return t_CKeyTraits::fs_Less(_Key, NodeKey) ? 1 : 0;
			}
		};
	}

	template <typename t_CElement, CAVLTreeLink t_CElement::*t_pLink, typename t_CKeyTraits>
	bool TCAVLTree<t_CElement, t_pLink, t_CKeyTraits>::f_Insert(t_CElement &_Element)
	{
		if constexpr (TAVLTreeThreeWayKey<t_CKeyTraits>)
		{
			auto fNew = [&]() -> CAVLTreeLink & { return _Element.*t_pLink; };
			return !CEngine::fs_FindOrInsert(m_Head, fsp_KeyCompare(t_CKeyTraits::fs_GetKey(_Element)), fNew);
		}
		else
			return CEngine::fs_Insert(m_Head, _Element.*t_pLink, CNodeLess());
	}

	template <typename t_CElement, CAVLTreeLink t_CElement::*t_pLink, typename t_CKeyTraits>
	template <typename t_FNew>
	t_CElement &TCAVLTree<t_CElement, t_pLink, t_CKeyTraits>::f_FindOrInsert(CKey const &_Key, t_FNew &&_fNew)
	{
		t_CElement *pNew = nullptr;
		auto fNewLink = [&]() -> CAVLTreeLink & {
			pNew = &_fNew();
			return pNew->*t_pLink;
		};
		CAVLTreeLink *pFound = CEngine::fs_FindOrInsert(m_Head, fsp_KeyCompare(_Key), fNewLink);
		return pFound ? *fsp_Element(pFound) : *pNew;
	}

	template <typename t_CElement, CAVLTreeLink t_CElement::*t_pLink, typename t_CKeyTraits>
	void TCAVLTree<t_CElement, t_pLink, t_CKeyTraits>::f_Remove(t_CElement &_Element)
	{
		CEngine::fs_Remove(m_Head, _Element.*t_pLink, CNodeLess());
	}

	template <typename t_CElement, CAVLTreeLink t_CElement::*t_pLink, typename t_CKeyTraits>
	t_CElement *TCAVLTree<t_CElement, t_pLink, t_CKeyTraits>::f_Find(CKey const &_Key) const
	{
		return fsp_Element(CEngine::fs_Find(m_Head, fsp_KeyCompare(_Key)));
	}

	template <typename t_CElement, CAVLTreeLink t_CElement::*t_pLink, typename t_CKeyTraits>
	t_CElement *TCAVLTree<t_CElement, t_pLink, t_CKeyTraits>::f_FindAtLeast(CKey const &_Key) const
	{
		return fsp_Element(CEngine::fs_FindAtLeast(m_Head, fsp_KeyCompare(_Key)));
	}

	template <typename t_CElement, CAVLTreeLink t_CElement::*t_pLink, typename t_CKeyTraits>
	t_CElement *TCAVLTree<t_CElement, t_pLink, t_CKeyTraits>::f_FindAtMost(CKey const &_Key) const
	{
		return fsp_Element(CEngine::fs_FindAtMost(m_Head, fsp_KeyCompare(_Key)));
	}

	template <typename t_CElement, CAVLTreeLink t_CElement::*t_pLink, typename t_CKeyTraits>
	void TCAVLTree<t_CElement, t_pLink, t_CKeyTraits>::fs_ClearRoot(TCAVLTree &_Tree)
	{
		CEngine::fs_ClearSubtree(fsp_Node(_Tree.m_Head));
		// A head left pointing at detached nodes would send the next insertion through stale words.
		_Tree.m_Head &= 1;
	}

	template <typename t_CElement, CAVLTreeLink t_CElement::*t_pLink, typename t_CKeyTraits>
	template <typename t_FVisit>
	void TCAVLTree<t_CElement, t_pLink, t_CKeyTraits>::fs_ClearRoot(TCAVLTree &_Tree, t_FVisit const &_fVisit)
	{
		CEngine::fs_ClearSubtree(fsp_Node(_Tree.m_Head), [&](CAVLTreeLink &_Link) { _fVisit(*fsp_Element(&_Link)); });
		_Tree.m_Head &= 1;
	}

	template <typename t_CElement, CAVLTreeLink t_CElement::*t_pLink, typename t_CKeyTraits>
	void TCAVLTree<t_CElement, t_pLink, t_CKeyTraits>::fs_ClearSubtree(t_CElement &_Element)
	{
		CEngine::fs_ClearSubtree(&(_Element.*t_pLink));
	}

	template <typename t_CElement, CAVLTreeLink t_CElement::*t_pLink, typename t_CKeyTraits>
	TCAVLTree<t_CElement, t_pLink, t_CKeyTraits>::CIterator::CIterator(TCAVLTree const &_Tree) noexcept
	{
		fp_PushLeftmost(fsp_Node(_Tree.m_Head));
	}

	template <typename t_CElement, CAVLTreeLink t_CElement::*t_pLink, typename t_CKeyTraits>
	auto TCAVLTree<t_CElement, t_pLink, t_CKeyTraits>::CIterator::operator++() noexcept -> CIterator &
	{
		CAVLTreeLink *pCurrent = m_Stack[m_Depth--];
		fp_PushLeftmost(fsp_Node(pCurrent->m_Right));
		return *this;
	}

	template <typename t_CElement, CAVLTreeLink t_CElement::*t_pLink, typename t_CKeyTraits>
	void TCAVLTree<t_CElement, t_pLink, t_CKeyTraits>::CIterator::fp_PushLeftmost(CAVLTreeLink *_pNode) noexcept
	{
		for (; _pNode; _pNode = fsp_Node(_pNode->m_Left))
			m_Stack[++m_Depth] = _pNode;
	}
}

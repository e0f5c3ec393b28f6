#pragma once
// The AVL insertion, removal, lookups and clearing shared by both intrusive node forms: the
// tagged two-word node of TCAVLTree and the three-word node of the heaps' CHeapTree. Nothing
// allocates and nothing recurses deeper than the tree: the path from the head is kept in a
// fixed stack on the caller's stack instead of parent links.
//
// A node form `t_CForm` tells how its words work:
//   CNode, CWord                      the node's link part and a link word (a head or a child word)
//   fs_GetNode(CWord) -> CNode *      the address part of a word; null for no node
//   fs_SetNode(CWord &, CNode *)      stores an address, keeping whatever else the word holds
//   fs_GetChild(CNode &, Dir)         the node's child word, Dir 0 left, 1 right
//   fs_GetBalance / fs_SetBalance     the node's balance code (CAVLBalance)
//   fs_InitLeaf(CNode &)              a balanced node without children

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>

namespace NVyr::NContainer
{
	// Balance codes of a node. The two heavy codes equal the direction of the higher side.
	struct CAVLBalance
	{
		static constexpr uint32_t mc_LeftHigher = 0;
		static constexpr uint32_t mc_RightHigher = 1;
		static constexpr uint32_t mc_Balanced = 2;
		static constexpr uint32_t mc_Detached = 3; // in no tree
	};

	template <typename t_CForm>
	class TCAVLEngine
	{
	public:
		using CNode = typename t_CForm::CNode;
		using CWord = typename t_CForm::CWord;

		// Enough for any AVL tree that fits in a 64-bit address space.
		static constexpr size_t mc_MaxDepth = 92;

		// `_fLess(CNode const &, CNode const &)` orders the nodes' keys. False (tree unchanged) when
		// a node with an equal key is present.
		template <typename t_FLess>
		static bool fs_Insert(CWord &_Head, CNode &_Node, t_FLess const &_fLess);
		// One descent for both: the node whose key equals the key of `_fCompare` (as for fs_Find), or,
		// when there is none, null after the node that `_fNew()` returns (a CNode &, with that key) went
		// in where the search ended. `_fNew` may throw; the tree is then unchanged.
		template <typename t_FCompare, typename t_FNew>
		static CNode *fs_FindOrInsert(CWord &_Head, t_FCompare const &_fCompare, t_FNew &&_fNew);

		// `_Node` must be in the tree (a node that is not found changes nothing). It leaves
		// detached; its place goes to its in-order predecessor, or to its successor when it has no
		// left subtree.
		template <typename t_FLess>
		static void fs_Remove(CWord &_Head, CNode &_Node, t_FLess const &_fLess);

		// `_fCompare(CNode const &)` is negative when the node's key orders before the key looked
		// for, positive after it and 0 when equal.
		template <typename t_FCompare>
		[[nodiscard]] static CNode *fs_Find(CWord _Head, t_FCompare const &_fCompare);
		// The node with the smallest key at least the key looked for.
		template <typename t_FCompare>
		[[nodiscard]] static CNode *fs_FindAtLeast(CWord _Head, t_FCompare const &_fCompare)
		{
			return fsp_FindNearest<1>(_Head, _fCompare);
		}
		// The node with the greatest key at most the key looked for.
		template <typename t_FCompare>
		[[nodiscard]] static CNode *fs_FindAtMost(CWord _Head, t_FCompare const &_fCompare)
		{
			return fsp_FindNearest<-1>(_Head, _fCompare);
		}

		// Marks every node below and including `_pNode` detached, children before parents; each node,
		// once marked, goes to `_fVisit(CNode &)`, which may free it: nothing reads it afterwards.
		template <typename t_FVisit>
		static void fs_ClearSubtree(CNode *_pNode, t_FVisit const &_fVisit);
		static void fs_ClearSubtree(CNode *_pNode)
		{
			fs_ClearSubtree(_pNode, [](CNode &) {});
		}

		// Fills an empty head with `_Count` nodes that `_fNext()` (a CNode &) hands out in ascending key
		// order, each once: no comparison and no rotation. A node's words are written only after it was
		// handed out, so `_fNext` may keep its own chain in them if it reads a node's words as it hands it out.
		template <typename t_FNext>
		static void fs_BuildSorted(CWord &_Head, size_t _Count, t_FNext &&_fNext)
		{
			t_CForm::fs_SetNode(_Head, fsp_BuildSorted(_Count, _fNext));
		}

	private:
		struct CPathEntry
		{
			CWord *m_pWord; // the word through which the node was reached
			uint32_t m_Dir; // the side taken below it
		};

		static CNode &fsp_Child(CNode &_Node, uint32_t _Dir)
		{
			return *t_CForm::fs_GetNode(t_CForm::fs_GetChild(_Node, _Dir));
		}
		static bool fsp_Rotate(CWord &_Word, CNode &_Node, uint32_t _HighSide);
		template <typename t_FNext>
		static CNode *fsp_BuildSorted(size_t _Count, t_FNext &_fNext);
		// t_Side 1: the smallest key at least the key looked for; -1: the greatest at most it.
		template <int t_Side, typename t_FCompare>
		static CNode *fsp_FindNearest(CWord _Head, t_FCompare const &_fCompare);
	};

	template <typename t_CForm>
	template <typename t_FLess>
	bool TCAVLEngine<t_CForm>::fs_Insert(CWord &_Head, CNode &_Node, t_FLess const &_fLess)
	{
		auto fCompare = [&](CNode const &_Current) -> int {
			if (_fLess(_Current, _Node))
				return -1;
			return _fLess(_Node, _Current) ? 1 : 0;
		};
		return !fs_FindOrInsert(_Head, fCompare, [&]() -> CNode & { return _Node; });
	}

	template <typename t_CForm>
	template <typename t_FCompare, typename t_FNew>
	auto TCAVLEngine<t_CForm>::fs_FindOrInsert(CWord &_Head, t_FCompare const &_fCompare, t_FNew &&_fNew) -> CNode *
	{
		CPathEntry Path[mc_MaxDepth];
		size_t nPath = 0;
		CWord *pWord = &_Head;
		while (CNode *pCurrent = t_CForm::fs_GetNode(*pWord))
		{
			auto const Order = _fCompare(*pCurrent);
			if (Order == 0)
				return pCurrent;
			uint32_t const Dir = Order < 0 ? 1 : 0;
			Path[nPath++] = {pWord, Dir};
			pWord = &t_CForm::fs_GetChild(*pCurrent, Dir);
		}
		CNode &Node = _fNew();
		t_CForm::fs_InitLeaf(Node);
		t_CForm::fs_SetNode(*pWord, &Node);

		while (nPath > 0)
		{
			CPathEntry const &Entry = Path[--nPath];
			CNode &Current = *t_CForm::fs_GetNode(*Entry.m_pWord);
			uint32_t const Balance = t_CForm::fs_GetBalance(Current);
			if (Balance == CAVLBalance::mc_Balanced)
				t_CForm::fs_SetBalance(Current, Entry.m_Dir);
			else
			{
				if (Balance == Entry.m_Dir)
					fsp_Rotate(*Entry.m_pWord, Current, Entry.m_Dir);
				else
					t_CForm::fs_SetBalance(Current, CAVLBalance::mc_Balanced);
				break;
			}
		}
		return nullptr;
	}

	template <typename t_CForm>
	template <typename t_FLess>
	void TCAVLEngine<t_CForm>::fs_Remove(CWord &_Head, CNode &_Node, t_FLess const &_fLess)
	{
		CPathEntry Path[mc_MaxDepth];
		size_t nPath = 0;
		CWord *pWord = &_Head;
		for (;;)
		{
			CNode *pCurrent = t_CForm::fs_GetNode(*pWord);
			if (!pCurrent)
			{
				assert(!"removing a node that is not in the tree");
				return; // the tree stays as it is
			}
			if (pCurrent == &_Node)
				break;
			uint32_t const Dir = _fLess(*pCurrent, _Node) ? 1 : 0;
			Path[nPath++] = {pWord, Dir};
			pWord = &t_CForm::fs_GetChild(*pCurrent, Dir);
		}

		CWord &NodeWord = *pWord;
		bool const bHasLeft = t_CForm::fs_GetNode(t_CForm::fs_GetChild(_Node, 0));
		bool const bHasRight = t_CForm::fs_GetNode(t_CForm::fs_GetChild(_Node, 1));
		if (!bHasLeft && !bHasRight)
			t_CForm::fs_SetNode(NodeWord, nullptr);
		else
		{
			// The replacement is the node next to _Node in order on the side that has a subtree.
			uint32_t const Dir = bHasLeft ? 0 : 1;
			size_t const iNode = nPath;
			Path[nPath++] = {&NodeWord, Dir};
			CWord *pReplacementWord = &t_CForm::fs_GetChild(_Node, Dir);
			CNode *pReplacement = t_CForm::fs_GetNode(*pReplacementWord);
			while (CNode *pNext = t_CForm::fs_GetNode(t_CForm::fs_GetChild(*pReplacement, 1 - Dir)))
			{
				Path[nPath++] = {pReplacementWord, 1 - Dir};
				pReplacementWord = &t_CForm::fs_GetChild(*pReplacement, 1 - Dir);
				pReplacement = pNext;
			}
			t_CForm::fs_SetNode(*pReplacementWord, t_CForm::fs_GetNode(t_CForm::fs_GetChild(*pReplacement, Dir)));

			for (uint32_t Side = 0; Side < 2; ++Side)
				t_CForm::fs_SetNode(t_CForm::fs_GetChild(*pReplacement, Side), t_CForm::fs_GetNode(t_CForm::fs_GetChild(_Node, Side)));
			t_CForm::fs_SetBalance(*pReplacement, t_CForm::fs_GetBalance(_Node));
			t_CForm::fs_SetNode(NodeWord, pReplacement);
			// The path went down through a child word of _Node, which now is the replacement's.
			if (nPath > iNode + 1)
				Path[iNode + 1].m_pWord = &t_CForm::fs_GetChild(*pReplacement, Dir);
		}

		// Retrace: m_Dir of each entry is the side that became lower.
		while (nPath > 0)
		{
			CPathEntry const &Entry = Path[--nPath];
			CNode &Node = *t_CForm::fs_GetNode(*Entry.m_pWord);
			uint32_t const Balance = t_CForm::fs_GetBalance(Node);
			if (Balance == CAVLBalance::mc_Balanced)
			{
				t_CForm::fs_SetBalance(Node, 1 - Entry.m_Dir);
				break;
			}
			if (Balance == Entry.m_Dir)
				t_CForm::fs_SetBalance(Node, CAVLBalance::mc_Balanced);
			else if (!fsp_Rotate(*Entry.m_pWord, Node, 1 - Entry.m_Dir))
				break;
		}
		t_CForm::fs_SetBalance(_Node, CAVLBalance::mc_Detached);
	}

	// _Node, reached through _Word, is two levels higher on _HighSide. Rotates the subtree and
	// returns true when it became one level lower than before the rotation.
	template <typename t_CForm>
	bool TCAVLEngine<t_CForm>::fsp_Rotate(CWord &_Word, CNode &_Node, uint32_t _HighSide)
	{
		uint32_t const High = _HighSide;
		uint32_t const Low = 1 - _HighSide;
		CNode &Child = fsp_Child(_Node, High);
		uint32_t const ChildBalance = t_CForm::fs_GetBalance(Child);
		if (ChildBalance != Low)
		{
			// Single rotation: the child becomes the subtree's root.
			t_CForm::fs_SetNode(t_CForm::fs_GetChild(_Node, High), t_CForm::fs_GetNode(t_CForm::fs_GetChild(Child, Low)));
			t_CForm::fs_SetNode(t_CForm::fs_GetChild(Child, Low), &_Node);
			t_CForm::fs_SetNode(_Word, &Child);
			if (ChildBalance == High)
			{
				t_CForm::fs_SetBalance(_Node, CAVLBalance::mc_Balanced);
				t_CForm::fs_SetBalance(Child, CAVLBalance::mc_Balanced);
				return true;
			}
			// Only after a removal: a balanced child keeps the height.
			t_CForm::fs_SetBalance(_Node, High);
			t_CForm::fs_SetBalance(Child, Low);
			return false;
		}

		// Double rotation: the child's inner child becomes the subtree's root.
		CNode &Inner = fsp_Child(Child, Low);
		uint32_t const InnerBalance = t_CForm::fs_GetBalance(Inner);
		t_CForm::fs_SetNode(t_CForm::fs_GetChild(Child, Low), t_CForm::fs_GetNode(t_CForm::fs_GetChild(Inner, High)));
		t_CForm::fs_SetNode(t_CForm::fs_GetChild(_Node, High), t_CForm::fs_GetNode(t_CForm::fs_GetChild(Inner, Low)));
		t_CForm::fs_SetNode(t_CForm::fs_GetChild(Inner, High), &Child);
		t_CForm::fs_SetNode(t_CForm::fs_GetChild(Inner, Low), &_Node);
		t_CForm::fs_SetNode(_Word, &Inner);
		t_CForm::fs_SetBalance(_Node, InnerBalance == High ? Low : CAVLBalance::mc_Balanced);
		t_CForm::fs_SetBalance(Child, InnerBalance == Low ? High : CAVLBalance::mc_Balanced);
		t_CForm::fs_SetBalance(Inner, CAVLBalance::mc_Balanced);
		return true;
	}

	template <typename t_CForm>
	template <typename t_FCompare>
	auto TCAVLEngine<t_CForm>::fs_Find(CWord _Head, t_FCompare const &_fCompare) -> CNode *
	{
		CNode *pNode = t_CForm::fs_GetNode(_Head);
		while (pNode)
		{
			int const Order = _fCompare(*pNode);
			if (Order == 0)
				break;
			pNode = t_CForm::fs_GetNode(t_CForm::fs_GetChild(*pNode, Order < 0 ? 1 : 0));
		}
		return pNode;
	}

	// One comparison a level and no stop at an equal key: an equal key ends up as the last
	// candidate anyway, and the walk stays free of hard-to-predict branches.
	template <typename t_CForm>
	template <int t_Side, typename t_FCompare>
	auto TCAVLEngine<t_CForm>::fsp_FindNearest(CWord _Head, t_FCompare const &_fCompare) -> CNode *
	{
		CNode *pNearest = nullptr;
		for (CNode *pNode = t_CForm::fs_GetNode(_Head); pNode;)
		{
			int const Order = _fCompare(*pNode);
			bool const bGoRight = t_Side > 0 ? Order < 0 : Order <= 0;
			if (bGoRight == (t_Side < 0))
				pNearest = pNode;
			pNode = t_CForm::fs_GetNode(t_CForm::fs_GetChild(*pNode, bGoRight));
		}
		return pNearest;
	}

	template <typename t_CForm>
	template <typename t_FVisit>
	void TCAVLEngine<t_CForm>::fs_ClearSubtree(CNode *_pNode, t_FVisit const &_fVisit)
	{
		if (!_pNode)
			return;
		CNode *pRight = t_CForm::fs_GetNode(t_CForm::fs_GetChild(*_pNode, 1));
		// Loaded while the left side is walked: for the many small subtrees at the bottom the two sides'
		// misses then overlap.
		__builtin_prefetch(pRight);
		// Recursion depth is bounded by the tree's height.
		fs_ClearSubtree(t_CForm::fs_GetNode(t_CForm::fs_GetChild(*_pNode, 0)), _fVisit);
		fs_ClearSubtree(pRight, _fVisit);
		t_CForm::fs_SetBalance(*_pNode, CAVLBalance::mc_Detached);
		_fVisit(*_pNode);
	}

	// The middle node at the root and the halves below it, the right half never smaller: a subtree of n
	// nodes is std::bit_width(n) high, so two sibling subtrees differ by at most one level. Recursion depth
	// is that height.
	template <typename t_CForm>
	template <typename t_FNext>
	auto TCAVLEngine<t_CForm>::fsp_BuildSorted(size_t _Count, t_FNext &_fNext) -> CNode *
	{
		if (!_Count)
			return nullptr;
		size_t const nLeft = (_Count - 1) / 2;
		size_t const nRight = _Count - 1 - nLeft;
		CNode *pLeft = fsp_BuildSorted(nLeft, _fNext);
		CNode &Node = _fNext();
		CNode *pRight = fsp_BuildSorted(nRight, _fNext);
		t_CForm::fs_InitLeaf(Node);
		t_CForm::fs_SetNode(t_CForm::fs_GetChild(Node, 0), pLeft);
		t_CForm::fs_SetNode(t_CForm::fs_GetChild(Node, 1), pRight);
		t_CForm::fs_SetBalance(Node, std::bit_width(nRight) > std::bit_width(nLeft) ? CAVLBalance::mc_RightHigher : CAVLBalance::mc_Balanced);
		return &Node;
	}
}

/*
 * Forwards each call to the tree's by-address or by-size variant, chosen at compile time, so the
 * choice costs nothing at run time. The tree object does not carry its order in its type here: a
 * tree filled through one alias must be searched and changed through the same one. The lowest,
 * highest and one-node queries read the child links directly and work for both orders.
 */
#pragma once
// The heaps' three kinds of tree (free sizes, chunks by base, reservations by address) seen through one
// set of calls, so the core reads the same for each: insert, remove, lookups, lowest and highest, clear.

#include "vyr/intrusive/heap_tree.h"

#include <cstdint>

namespace NVyr::NMem
{
	using CHeapTreeNode = CHeapTree::CNode;

	template <bool t_ByAddress>
	struct TCHeapTreeAccess
	{
		static bool fs_Insert(CHeapTree &_Tree, CHeapTreeNode *_pNode)
		{
			if constexpr (t_ByAddress)
				return _Tree.f_InsertByAddress(*_pNode);
			else
				return _Tree.f_InsertBySize(*_pNode);
		}
		static void fs_Remove(CHeapTree &_Tree, CHeapTreeNode *_pNode)
		{
			if constexpr (t_ByAddress)
				_Tree.f_RemoveByAddress(*_pNode);
			else
				_Tree.f_RemoveBySize(*_pNode);
		}
		[[nodiscard]] static CHeapTreeNode *fs_Find(CHeapTree const &_Tree, uint64_t _Key)
		{
			if constexpr (t_ByAddress)
				return _Tree.f_FindByAddress(_Key);
			else
				return _Tree.f_FindBySize(_Key);
		}
		[[nodiscard]] static CHeapTreeNode *fs_FindAtLeast(CHeapTree const &_Tree, uint64_t _Key)
		{
			if constexpr (t_ByAddress)
				return _Tree.f_FindAtLeastByAddress(_Key);
			else
				return _Tree.f_FindAtLeastBySize(_Key);
		}
		[[nodiscard]] static CHeapTreeNode *fs_FindAtMost(CHeapTree const &_Tree, uint64_t _Key)
		{
			// Only address trees offer this search. As a template member it is instantiated only
			// when called, so the size alias still compiles.
			static_assert(t_ByAddress);
			return _Tree.f_FindAtMostByAddress(_Key);
		}
		[[nodiscard]] static CHeapTreeNode *fs_Lowest(CHeapTree const &_Tree) noexcept
		{
			CHeapTreeNode *pNode = _Tree.f_GetRoot();
			while (pNode && pNode->m_pChild[0])
				pNode = pNode->m_pChild[0];
			return pNode;
		}
		[[nodiscard]] static CHeapTreeNode *fs_Highest(CHeapTree const &_Tree) noexcept
		{
			CHeapTreeNode *pNode = _Tree.f_GetRoot();
			while (pNode && pNode->m_pChild[1])
				pNode = pNode->m_pChild[1];
			return pNode;
		}
		[[nodiscard]] static bool fs_HasOneNode(CHeapTree const &_Tree) noexcept
		{
			CHeapTreeNode *pRoot = _Tree.f_GetRoot();
			// An empty tree gives false, as does a root with a child.
			return pRoot && !pRoot->m_pChild[0] && !pRoot->m_pChild[1];
		}
	};

	using CHeapSizeTree = TCHeapTreeAccess<false>;
	using CHeapAddressTree = TCHeapTreeAccess<true>;
}

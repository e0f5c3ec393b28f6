#pragma once
// TCSet: an ordered set of strings whose nodes come from a process-wide pool instead of the heap. A stored
// string shares its block with the string it was copied from. Strings order by unsigned code units, a null
// handle as the empty text and a proper prefix first. Not locked: the owner guards it; the pool locks itself.

#include "vyr/intrusive/avl_tree.h"
#include "vyr/container/set_map_node_pool.h"
#include "vyr/str/str_compare.h"

#include <new>

namespace NVyr::NContainer
{
	// The node: the two tagged child words, then the string (24 bytes for one handle).
	template <typename t_CStr>
	struct TCSetNode
	{
		CAVLTreeLink m_Link;
		t_CStr m_Str;
	};

	template <typename t_CStr, typename t_CNodePool = TCSetMapNodePool<sizeof(TCSetNode<t_CStr>)>>
	class TCSet
	{
	public:
		TCSet() = default;
		~TCSet() { f_Clear(); }
		TCSet(TCSet const &) = delete;
		TCSet &operator=(TCSet const &) = delete;

		// The stored string equal to _Str, or null.
		[[nodiscard]] t_CStr const *f_Find(t_CStr const &_Str) const;
		// The stored string equal to _Str; a copy of _Str is stored first when there is none.
		t_CStr const *f_Insert(t_CStr const &_Str);
		// Releases every string and gives every node back to the pool.
		void f_Clear() noexcept;
		[[nodiscard]] bool f_IsEmpty() const noexcept { return m_Tree.f_IsEmpty(); }

	private:
		using CNode = TCSetNode<t_CStr>;
		struct CKeyTraits
		{
			using CKey = t_CStr;
			[[nodiscard]] static t_CStr const &fs_GetKey(CNode const &_Node) noexcept { return _Node.m_Str; }
			[[nodiscard, gnu::always_inline]] static mint fs_Compare(t_CStr const &_Left, t_CStr const &_Right) noexcept
			{
				return NStr::fg_CompareStr(_Left, _Right);
			}
			[[nodiscard]] static bool fs_Less(t_CStr const &_Left, t_CStr const &_Right) noexcept { return fs_Compare(_Left, _Right) < 0; }
		};

		TCAVLTree<CNode, &CNode::m_Link, CKeyTraits> m_Tree;
	};

	// Template bodies

	template <typename t_CStr, typename t_CNodePool>
	t_CStr const *TCSet<t_CStr, t_CNodePool>::f_Find(t_CStr const &_Str) const
	{
		CNode *pNode = m_Tree.f_Find(_Str);
		return pNode ? &pNode->m_Str : nullptr;
	}

	template <typename t_CStr, typename t_CNodePool>
	t_CStr const *TCSet<t_CStr, t_CNodePool>::f_Insert(t_CStr const &_Str)
	{
		// A node fresh from the pool is written detached (both child words 1), as every tree element starts.
		auto fNew = [&]() -> CNode & { return *new (t_CNodePool::fs_Alloc()) CNode{CAVLTreeLink{}, _Str}; };
		return &m_Tree.f_FindOrInsert(_Str, fNew).m_Str;
	}

	template <typename t_CStr, typename t_CNodePool>
	void TCSet<t_CStr, t_CNodePool>::f_Clear() noexcept
	{
		fg_ClearPooledTree<t_CNodePool>(m_Tree, [](CNode &_Node) { _Node.~CNode(); });
	}

	static_assert(sizeof(TCSetNode<NStr::CWStr>) == 24);
}

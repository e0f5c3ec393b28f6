#pragma once
// TCMap: an ordered map from strings to values whose nodes come from a process-wide pool instead of the
// heap; stored strings share their blocks with the strings they were copied from. Keys order by unsigned
// code units, a null handle as the empty text and a proper prefix first. Not locked: the owner guards it.

#include "vyr/intrusive/avl_tree.h"
#include "vyr/container/set_map_node_pool.h"
#include "vyr/str/str_compare.h"

#include <new>

namespace NVyr::NContainer
{
	// The node: the two tagged child words, the key, the value (32 bytes for two handles).
	template <typename t_CKey, typename t_CValue>
	struct TCMapNode
	{
		CAVLTreeLink m_Link;
		t_CKey m_Key;
		t_CValue m_Value;
	};

	template <typename t_CKey, typename t_CValue, typename t_CNodePool = TCSetMapNodePool<sizeof(TCMapNode<t_CKey, t_CValue>)>>
	class TCMap
	{
	public:
		TCMap() = default;
		// Puts every pair of the source into the new map, in key order.
		TCMap(TCMap const &_Other);
		// Afterwards the map holds exactly the source's pairs.
		TCMap &operator=(TCMap const &_Other);
		~TCMap() { f_Clear(); }

		// The stored value of _Key. An absent key is stored first with a copy of _Value; a present key keeps
		// its value and _Value is not used.
		t_CValue *f_FindOrInsert(t_CKey const &_Key, t_CValue const &_Value);
		// The stored value of _Key; null when absent.
		[[nodiscard]] t_CValue *f_Find(t_CKey const &_Key) const
		{
			CNode *pNode = m_Tree.f_Find(_Key);
			return pNode ? &pNode->m_Value : nullptr;
		}
		// Releases every value and key and gives every node back to the pool.
		void f_Clear() noexcept;
		[[nodiscard]] bool f_IsEmpty() const noexcept { return m_Tree.f_IsEmpty(); }

	private:
		using CNode = TCMapNode<t_CKey, t_CValue>;
		struct CKeyTraits
		{
			using CKey = t_CKey;
			[[nodiscard]] static t_CKey const &fs_GetKey(CNode const &_Node) noexcept { return _Node.m_Key; }
			[[nodiscard, gnu::always_inline]] static mint fs_Compare(t_CKey const &_Left, t_CKey const &_Right) noexcept
			{
				return NStr::fg_CompareStr(_Left, _Right);
			}
			[[nodiscard]] static bool fs_Less(t_CKey const &_Left, t_CKey const &_Right) noexcept { return fs_Compare(_Left, _Right) < 0; }
		};
		void fp_CopyFrom(TCMap const &_Other);

		TCAVLTree<CNode, &CNode::m_Link, CKeyTraits> m_Tree;
	};

	// Template bodies

	template <typename t_CKey, typename t_CValue, typename t_CNodePool>
	TCMap<t_CKey, t_CValue, t_CNodePool>::TCMap(TCMap const &_Other)
	{
		try
		{
			fp_CopyFrom(_Other);
		}
		catch (...)
		{
			f_Clear();
			throw;
		}
	}

	template <typename t_CKey, typename t_CValue, typename t_CNodePool>
	auto TCMap<t_CKey, t_CValue, t_CNodePool>::operator=(TCMap const &_Other) -> TCMap &
	{
		if (this != &_Other)
		{
			// Keys already here would keep their old values under f_FindOrInsert: start empty.
			f_Clear();
			fp_CopyFrom(_Other);
		}
		return *this;
	}

	template <typename t_CKey, typename t_CValue, typename t_CNodePool>
	void TCMap<t_CKey, t_CValue, t_CNodePool>::fp_CopyFrom(TCMap const &_Other)
	{
		for (CNode const &Node : _Other.m_Tree)
			f_FindOrInsert(Node.m_Key, Node.m_Value);
	}

	template <typename t_CKey, typename t_CValue, typename t_CNodePool>
	t_CValue *TCMap<t_CKey, t_CValue, t_CNodePool>::f_FindOrInsert(t_CKey const &_Key, t_CValue const &_Value)
	{
		auto fNew = [&]() -> CNode & {
			void *pMemory = t_CNodePool::fs_Alloc();
			try
			{
				return *new (pMemory) CNode{CAVLTreeLink{}, _Key, _Value};
			}
			catch (...)
			{
				t_CNodePool::fs_Free(pMemory); // a value whose copy throws leaves no node behind
				throw;
			}
		};
		return &m_Tree.f_FindOrInsert(_Key, fNew).m_Value;
	}

	template <typename t_CKey, typename t_CValue, typename t_CNodePool>
	void TCMap<t_CKey, t_CValue, t_CNodePool>::f_Clear() noexcept
	{
		fg_ClearPooledTree<t_CNodePool>(m_Tree,
			[](CNode &_Node) {
				// The value goes before the key.
				_Node.m_Value.~t_CValue();
				_Node.m_Key.~t_CKey();
			});
	}

	static_assert(sizeof(TCMapNode<NStr::CStr, NStr::CStr>) == 32);
}

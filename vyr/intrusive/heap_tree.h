#pragma once
// The heaps' AVL tree of records (free sizes, regions, reservations). The node keeps its balance
// in a word of its own, and the key is not in the node but in the 64-bit word beside it in the
// record: the size word just before the node, or the address word just after it. A tree keeps
// to one of the two keys; the operations say which.

#include "vyr/intrusive/avl_engine.h"

#include <cstddef>
#include <cstdint>

namespace NVyr::NMem
{
	class CHeapTree
	{
	public:
		struct CNode
		{
			CNode *m_pChild[2] = {nullptr, nullptr}; // left, right
			uint64_t m_Balance = NContainer::CAVLBalance::mc_Detached;
		};

		CHeapTree() = default;
		CHeapTree(CHeapTree const &) = delete;
		CHeapTree &operator=(CHeapTree const &) = delete;

		// False (tree unchanged) when a node with the same key is present.
		bool f_InsertBySize(CNode &_Node);
		bool f_InsertByAddress(CNode &_Node);
		// `_Node` must be in the tree; it leaves with balance detached.
		void f_RemoveBySize(CNode &_Node);
		void f_RemoveByAddress(CNode &_Node);

		[[nodiscard]] CNode *f_FindBySize(uint64_t _Size) const;
		[[nodiscard]] CNode *f_FindAtLeastBySize(uint64_t _Size) const; // best fit
		[[nodiscard]] CNode *f_FindByAddress(uint64_t _Address) const;
		[[nodiscard]] CNode *f_FindAtMostByAddress(uint64_t _Address) const; // greatest key <= _Address
		[[nodiscard]] CNode *f_FindAtLeastByAddress(uint64_t _Address) const; // smallest key >= _Address

		[[nodiscard]] static uint64_t fs_GetSize(CNode const &_Node) noexcept;
		[[nodiscard]] static uint64_t fs_GetAddress(CNode const &_Node) noexcept;
		[[nodiscard]] static bool fs_IsInTree(CNode const &_Node) noexcept { return _Node.m_Balance != NContainer::CAVLBalance::mc_Detached; }

		[[nodiscard]] bool f_IsEmpty() const noexcept { return m_pRoot == nullptr; }
		[[nodiscard]] CNode *f_GetRoot() const noexcept { return m_pRoot; }

		// Marks every node detached, children before parents, and empties the tree. Nothing is freed.
		static void fs_Clear(CHeapTree &_Tree);
		// Marks `_pNode` and every node below it detached.
		static void fs_ClearSubtree(CNode *_pNode);

	private:
		struct CForm;
		using CEngine = NContainer::TCAVLEngine<CForm>;
		struct CBySize;
		struct CByAddress;
		template <typename t_CKeyOf>
		struct TCKeyCompare;

		CNode *m_pRoot = nullptr;
	};
	static_assert(sizeof(CHeapTree::CNode) == 24);
	static_assert(offsetof(CHeapTree::CNode, m_Balance) == 16);
	static_assert(sizeof(CHeapTree) == 8);

	// Implementation

	inline uint64_t CHeapTree::fs_GetSize(CNode const &_Node) noexcept
	{
		return *reinterpret_cast<uint64_t const *>(reinterpret_cast<std::byte const *>(&_Node) - sizeof(uint64_t));
	}

	inline uint64_t CHeapTree::fs_GetAddress(CNode const &_Node) noexcept
	{
		return *reinterpret_cast<uint64_t const *>(reinterpret_cast<std::byte const *>(&_Node) + sizeof(CNode));
	}

	struct CHeapTree::CForm
	{
		using CNode = CHeapTree::CNode;
		using CWord = CNode *;

		static CNode *fs_GetNode(CWord _Word) noexcept { return _Word; }
		static void fs_SetNode(CWord &_Word, CNode *_pNode) noexcept { _Word = _pNode; }
		static CWord &fs_GetChild(CNode &_Node, uint32_t _Dir) noexcept { return _Node.m_pChild[_Dir]; }
		static uint32_t fs_GetBalance(CNode const &_Node) noexcept { return uint32_t(_Node.m_Balance); }
		static void fs_SetBalance(CNode &_Node, uint32_t _Balance) noexcept { _Node.m_Balance = _Balance; }
		static void fs_InitLeaf(CNode &_Node) noexcept
		{
			_Node.m_pChild[0] = nullptr;
			_Node.m_pChild[1] = nullptr;
			_Node.m_Balance = NContainer::CAVLBalance::mc_Balanced;
		}
	};

	struct CHeapTree::CBySize
	{
		static uint64_t fs_Key(CNode const &_Node) noexcept { return fs_GetSize(_Node); }
		bool operator()(CNode const &_Left, CNode const &_Right) const noexcept { return fs_GetSize(_Left) < fs_GetSize(_Right); }
	};

	struct CHeapTree::CByAddress
	{
		static uint64_t fs_Key(CNode const &_Node) noexcept { return fs_GetAddress(_Node); }
		bool operator()(CNode const &_Left, CNode const &_Right) const noexcept { return fs_GetAddress(_Left) < fs_GetAddress(_Right); }
	};

	template <typename t_CKeyOf>
	struct CHeapTree::TCKeyCompare
	{
		uint64_t m_Key;
		int operator()(CNode const &_Node) const noexcept
		{
			uint64_t const NodeKey = t_CKeyOf::fs_Key(_Node);
			return (NodeKey > m_Key) - (NodeKey < m_Key);
		}
	};

	inline bool CHeapTree::f_InsertBySize(CNode &_Node)
	{
		return CEngine::fs_Insert(m_pRoot, _Node, CBySize());
	}

	inline bool CHeapTree::f_InsertByAddress(CNode &_Node)
	{
		return CEngine::fs_Insert(m_pRoot, _Node, CByAddress());
	}

	inline void CHeapTree::f_RemoveBySize(CNode &_Node)
	{
		CEngine::fs_Remove(m_pRoot, _Node, CBySize());
	}

	inline void CHeapTree::f_RemoveByAddress(CNode &_Node)
	{
		CEngine::fs_Remove(m_pRoot, _Node, CByAddress());
	}

	inline CHeapTree::CNode *CHeapTree::f_FindBySize(uint64_t _Size) const
	{
		return CEngine::fs_Find(m_pRoot, TCKeyCompare<CBySize>{_Size});
	}

	inline CHeapTree::CNode *CHeapTree::f_FindAtLeastBySize(uint64_t _Size) const
	{
		return CEngine::fs_FindAtLeast(m_pRoot, TCKeyCompare<CBySize>{_Size});
	}

	inline CHeapTree::CNode *CHeapTree::f_FindByAddress(uint64_t _Address) const
	{
		return CEngine::fs_Find(m_pRoot, TCKeyCompare<CByAddress>{_Address});
	}

	inline CHeapTree::CNode *CHeapTree::f_FindAtMostByAddress(uint64_t _Address) const
	{
		return CEngine::fs_FindAtMost(m_pRoot, TCKeyCompare<CByAddress>{_Address});
	}

	inline CHeapTree::CNode *CHeapTree::f_FindAtLeastByAddress(uint64_t _Address) const
	{
		return CEngine::fs_FindAtLeast(m_pRoot, TCKeyCompare<CByAddress>{_Address});
	}

	inline void CHeapTree::fs_Clear(CHeapTree &_Tree)
	{
		CEngine::fs_ClearSubtree(_Tree.m_pRoot);
		_Tree.m_pRoot = nullptr;
	}

	inline void CHeapTree::fs_ClearSubtree(CNode *_pNode)
	{
		CEngine::fs_ClearSubtree(_pNode);
	}
}

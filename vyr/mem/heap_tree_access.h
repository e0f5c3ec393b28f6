#pragma once
// The heaps' three kinds of tree (free sizes, chunks by base, reservations by address) seen through one
// set of calls: insert, remove, exact / greatest-at-most / smallest-at-least lookups, clear.
// The size tree keys a node by the word just before it, the address trees by the word just after it.

#include <cstdint>

namespace NVyr::NMem
{
	struct CHeapTreeNode
	{
		CHeapTreeNode *m_pLeft;
		CHeapTreeNode *m_pRight;
		uint64_t m_Balance; // 0 left higher, 1 right higher, 2 balanced, 3 detached
	};
	static_assert(sizeof(CHeapTreeNode) == 24);

	inline constexpr uint64_t mc_HeapTreeDetached = 3;

	template <bool t_KeyAfter>
	struct TCHeapTreeAccess
	{
		[[nodiscard]] static uint64_t fs_Key(CHeapTreeNode const *_pNode) noexcept
		{
			if constexpr (t_KeyAfter)
				return reinterpret_cast<uint64_t const *>(_pNode + 1)[0];
			else
				return reinterpret_cast<uint64_t const *>(_pNode)[-1];
		}
		// False (tree unchanged) when the key is present.
		static bool fs_Insert(CHeapTreeNode *&_pRoot, CHeapTreeNode *_pNode) noexcept;
		static void fs_Remove(CHeapTreeNode *&_pRoot, CHeapTreeNode *_pNode) noexcept;
		// Marks every node detached; frees nothing.
		static void fs_Clear(CHeapTreeNode *&_pRoot) noexcept;

		[[nodiscard]] static CHeapTreeNode *fs_Find(CHeapTreeNode *_pRoot, uint64_t _Key) noexcept
		{
			while (_pRoot)
			{
				uint64_t Key = fs_Key(_pRoot);
				if (Key == _Key)
					return _pRoot;
				_pRoot = _Key < Key ? _pRoot->m_pLeft : _pRoot->m_pRight;
			}
			return nullptr;
		}
		[[nodiscard]] static CHeapTreeNode *fs_FindAtMost(CHeapTreeNode *_pRoot, uint64_t _Key) noexcept
		{
			CHeapTreeNode *pBest = nullptr;
			while (_pRoot)
			{
				uint64_t Key = fs_Key(_pRoot);
				if (Key == _Key)
					return _pRoot;
				if (Key < _Key)
				{
					pBest = _pRoot;
					_pRoot = _pRoot->m_pRight;
				}
				else
					_pRoot = _pRoot->m_pLeft;
			}
			return pBest;
		}
		[[nodiscard]] static CHeapTreeNode *fs_FindAtLeast(CHeapTreeNode *_pRoot, uint64_t _Key) noexcept
		{
			CHeapTreeNode *pBest = nullptr;
			while (_pRoot)
			{
				uint64_t Key = fs_Key(_pRoot);
				if (Key == _Key)
					return _pRoot;
				if (_Key < Key)
				{
					pBest = _pRoot;
					_pRoot = _pRoot->m_pLeft;
				}
				else
					_pRoot = _pRoot->m_pRight;
			}
			return pBest;
		}
	};

	using CHeapSizeTree = TCHeapTreeAccess<false>;
	using CHeapAddressTree = TCHeapTreeAccess<true>;
}

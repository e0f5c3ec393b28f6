/*
 * Keeps a height-balanced binary tree whose links and balance live inside the nodes, so no call
 * allocates. Insertion and removal descend recursively by key, holding a reference to the parent's
 * link, and report on the way back whether the subtree changed height. That report drives the
 * rebalancing: an ancestor adjusts its balance only while the change still reaches it, and rotates
 * when one side is two higher. A removed node ends marked detached.
 */
#include "vyr/mem/heap_tree_access.h"

// Interim balanced-tree engine until the container library's heap tree is merged in.
namespace NVyr::NMem
{
	namespace
	{
		using CNode = CHeapTreeNode;

		// Stored balance 0 means left higher, 1 right higher and anything else even; as -1, 1 and
		// 0, a height change can simply be added.
		int fg_Bf(CNode const *_pNode) noexcept { return _pNode->m_Balance == 0 ? -1 : _pNode->m_Balance == 1 ? 1 : 0; }
		void fg_SetBf(CNode *_pNode, int _Bf) noexcept { _pNode->m_Balance = _Bf < 0 ? 0 : _Bf > 0 ? 1 : 2; }

		void fg_RotateRight(CNode *&_pTop) noexcept
		{
			CNode *pLeft = _pTop->m_pLeft;
			_pTop->m_pLeft = pLeft->m_pRight;
			pLeft->m_pRight = _pTop;
			_pTop = pLeft;
		}
		void fg_RotateLeft(CNode *&_pTop) noexcept
		{
			CNode *pRight = _pTop->m_pRight;
			_pTop->m_pRight = pRight->m_pLeft;
			pRight->m_pLeft = _pTop;
			_pTop = pRight;
		}

		// Left subtree of _pTop is two higher; returns true when the subtree's height dropped (removal case).
		bool fg_FixLeftHeavy(CNode *&_pTop) noexcept
		{
			CNode *pTop = _pTop;
			CNode *pLeft = pTop->m_pLeft;
			int LeftBf = fg_Bf(pLeft);
			if (LeftBf <= 0)
			{
				fg_RotateRight(_pTop);
				// An even left child occurs only after a removal. The rotation then leaves the
				// height as it was, so the ancestors need no rebalancing.
				if (LeftBf == 0)
				{
					fg_SetBf(pTop, -1);
					fg_SetBf(pLeft, 1);
					return false;
				}
				fg_SetBf(pTop, 0);
				fg_SetBf(pLeft, 0);
				return true;
			}
			CNode *pMid = pLeft->m_pRight;
			int MidBf = fg_Bf(pMid);
			fg_RotateLeft(pTop->m_pLeft);
			fg_RotateRight(_pTop);
			// pMid's left subtree went to pLeft and its right one to pTop, so the one that got the
			// shorter subtree leans away from it: with MidBf -1, pTop becomes 1 and pLeft 0.
			fg_SetBf(pTop, MidBf < 0 ? 1 : 0);
			fg_SetBf(pLeft, MidBf > 0 ? -1 : 0);
			fg_SetBf(pMid, 0);
			return true;
		}
		bool fg_FixRightHeavy(CNode *&_pTop) noexcept
		{
			CNode *pTop = _pTop;
			CNode *pRight = pTop->m_pRight;
			int RightBf = fg_Bf(pRight);
			if (RightBf >= 0)
			{
				fg_RotateLeft(_pTop);
				if (RightBf == 0)
				{
					fg_SetBf(pTop, 1);
					fg_SetBf(pRight, -1);
					return false;
				}
				fg_SetBf(pTop, 0);
				fg_SetBf(pRight, 0);
				return true;
			}
			CNode *pMid = pRight->m_pLeft;
			int MidBf = fg_Bf(pMid);
			fg_RotateRight(pTop->m_pRight);
			fg_RotateLeft(_pTop);
			fg_SetBf(pTop, MidBf > 0 ? -1 : 0);
			fg_SetBf(pRight, MidBf < 0 ? 1 : 0);
			fg_SetBf(pMid, 0);
			return true;
		}

		// After the left (_bLeft) or right subtree of _pTop shrank; returns true when _pTop's subtree shrank.
		bool fg_AfterShrink(CNode *&_pTop, bool _bLeft) noexcept
		{
			// Losing height on the left turns balance -1 into 0 (the whole is lower), 0 into 1
			// (same height) and 1 into 2, which needs a rotation.
			int Bf = fg_Bf(_pTop) + (_bLeft ? 1 : -1);
			if (Bf == 0)
			{
				fg_SetBf(_pTop, 0);
				return true;
			}
			if (Bf == 1 || Bf == -1)
			{
				fg_SetBf(_pTop, Bf);
				return false;
			}
			return Bf > 0 ? fg_FixRightHeavy(_pTop) : fg_FixLeftHeavy(_pTop);
		}

		template <bool t_KeyAfter>
		struct TCImp
		{
			using CAccess = TCHeapTreeAccess<t_KeyAfter>;

			// Returns 0 = present, 1 = inserted, 2 = inserted and the subtree grew.
			static int fs_Insert(CNode *&_pTop, CNode *_pNode, uint64_t _Key) noexcept
			{
				if (!_pTop)
				{
					_pNode->m_pLeft = nullptr;
					_pNode->m_pRight = nullptr;
					_pNode->m_Balance = 2;
					_pTop = _pNode;
					return 2;
				}
				uint64_t Key = CAccess::fs_Key(_pTop);
				if (Key == _Key)
					return 0;
				bool bLeft = _Key < Key;
				int Result = fs_Insert(bLeft ? _pTop->m_pLeft : _pTop->m_pRight, _pNode, _Key);
				if (Result != 2)
					return Result;
				int Bf = fg_Bf(_pTop) + (bLeft ? -1 : 1);
				if (Bf == 0)
				{
					fg_SetBf(_pTop, 0);
					return 1;
				}
				if (Bf == 1 || Bf == -1)
				{
					fg_SetBf(_pTop, Bf);
					return 2;
				}
				// The result is not needed: after an insertion the rotation brings back the height
				// from before it, so nothing above changes.
				if (Bf < 0)
					fg_FixLeftHeavy(_pTop);
				else
					fg_FixRightHeavy(_pTop);
				return 1;
			}

			// Takes the rightmost node out of the subtree; returns true when the subtree shrank.
			static bool fs_RemoveMax(CNode *&_pTop, CNode *&_pMax) noexcept
			{
				if (_pTop->m_pRight)
				{
					if (fs_RemoveMax(_pTop->m_pRight, _pMax))
						return fg_AfterShrink(_pTop, false);
					return false;
				}
				_pMax = _pTop;
				_pTop = _pTop->m_pLeft;
				return true;
			}

			static bool fs_Remove(CNode *&_pTop, CNode *_pNode, uint64_t _Key) noexcept
			{
				if (!_pTop)
					return false;
				if (_pTop != _pNode)
				{
					// The node is recognised by its address and the key only steers, equal keys
					// going left. If the node is not met, the tree stays as it was.
					bool bLeft = !(CAccess::fs_Key(_pTop) < _Key);
					if (fs_Remove(bLeft ? _pTop->m_pLeft : _pTop->m_pRight, _pNode, _Key))
						return fg_AfterShrink(_pTop, bLeft);
					return false;
				}
				if (!_pNode->m_pLeft || !_pNode->m_pRight)
				{
					_pTop = _pNode->m_pLeft ? _pNode->m_pLeft : _pNode->m_pRight;
					return true;
				}
				CNode *pMax = nullptr;
				bool bShrank = fs_RemoveMax(_pNode->m_pLeft, pMax);
				// The links are read after fs_RemoveMax, which may have rotated or emptied the
				// left subtree. pMax takes the balance from before the removal, and fg_AfterShrink
				// then corrects it.
				pMax->m_pLeft = _pNode->m_pLeft;
				pMax->m_pRight = _pNode->m_pRight;
				pMax->m_Balance = _pNode->m_Balance;
				_pTop = pMax;
				return bShrank ? fg_AfterShrink(_pTop, true) : false;
			}
		};

		void fg_ClearSubtree(CNode *_pNode) noexcept
		{
			while (_pNode)
			{
				fg_ClearSubtree(_pNode->m_pLeft);
				CNode *pRight = _pNode->m_pRight;
				_pNode->m_Balance = mc_HeapTreeDetached;
				_pNode = pRight;
			}
		}
	}

	template <bool t_KeyAfter>
	bool TCHeapTreeAccess<t_KeyAfter>::fs_Insert(CHeapTreeNode *&_pRoot, CHeapTreeNode *_pNode) noexcept
	{
		return TCImp<t_KeyAfter>::fs_Insert(_pRoot, _pNode, fs_Key(_pNode)) != 0;
	}

	template <bool t_KeyAfter>
	void TCHeapTreeAccess<t_KeyAfter>::fs_Remove(CHeapTreeNode *&_pRoot, CHeapTreeNode *_pNode) noexcept
	{
		TCImp<t_KeyAfter>::fs_Remove(_pRoot, _pNode, fs_Key(_pNode));
		_pNode->m_Balance = mc_HeapTreeDetached;
	}

	template <bool t_KeyAfter>
	void TCHeapTreeAccess<t_KeyAfter>::fs_Clear(CHeapTreeNode *&_pRoot) noexcept
	{
		fg_ClearSubtree(_pRoot);
	}

	template struct TCHeapTreeAccess<false>;
	template struct TCHeapTreeAccess<true>;
}

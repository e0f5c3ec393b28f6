#pragma once
// A heap of one lock, one core with 16-byte block headers and its own chunk tree. Two instances exist:
// the non-tracked heap (64 KiB regions committed page by page), which serves the code that reports
// failures so that it never depends on the default heap, and the private heap (4 MiB regions committed
// whole) of the crash reporter's symbol resolver.

#include "vyr/mem/heap_core.h"
#include "vyr/mem/heap_params.h"

#include <cstring>

namespace NVyr::NMem
{
	template <typename t_CParams>
	class TCHeap_StandAlone
	{
	public:
		using CCore = TCHeapCore<uint64_t, typename t_CParams::CVirtual>;
		using CChunk = typename CCore::CChunk;
		using CLock = typename t_CParams::CLock;

		explicit TCHeap_StandAlone(CHeapVirtualMemory &_VirtualMemory = fg_SystemHeapVirtualMemory()) noexcept
		{
			m_Core.f_Setup(&m_ChunkTree, &_VirtualMemory, t_CParams::mc_RegionSize, t_CParams::mc_CutFactor);
		}
		~TCHeap_StandAlone()
		{
			f_ReleaseAll();
			m_Core.f_DestroyCore();
			CHeapTree::fs_Clear(m_ChunkTree);
		}
		TCHeap_StandAlone(TCHeap_StandAlone const &) = delete;
		TCHeap_StandAlone &operator=(TCHeap_StandAlone const &) = delete;

		// Size in: requested; out: usable. Raises CExceptionMemory, never returns null.
		[[nodiscard]] void *f_Alloc(uint64_t &_Size)
		{
			fp_CheckSize(_Size);
			fg_HeapVirtualFailure() = {}; // only this request's failure names the error
			void *pBlock;
			{
				NThread::TCLock<CLock> Lock(m_Lock);
				pBlock = m_Core.f_Alloc(_Size);
			}
			// Raised once the lock is released: the exception's own allocation may need it.
			if (!pBlock) [[unlikely]]
				fg_ThrowHeapFailure(__PRETTY_FUNCTION__, __LINE__);
			return pBlock;
		}
		void f_Free(void *_pBlock) noexcept
		{
			if (!_pBlock)
				return;
			NThread::TCLock<CLock> Lock(m_Lock);
			fp_Free(_pBlock);
		}
		// As f_Resize: the old block goes only once the new one is there.
		[[nodiscard]] void *f_Realloc(void *_pBlock, uint64_t &_Size) { return f_Resize(_pBlock, _Size); }
		// A new block with the old content up to the smaller usable size; the old block is freed after the copy.
		[[nodiscard]] void *f_Resize(void *_pBlock, uint64_t &_Size)
		{
			fp_CheckSize(_Size);
			fg_HeapVirtualFailure() = {}; // only this request's failure names the error
			void *pNew;
			{
				NThread::TCLock<CLock> Lock(m_Lock);
				pNew = m_Core.f_Alloc(_Size);
				if (pNew && _pBlock)
				{
					uint64_t Old = CCore::fs_UsableSize(_pBlock);
					std::memcpy(pNew, _pBlock, Old < _Size ? Old : _Size);
					fp_Free(_pBlock);
				}
			}
			if (!pNew) [[unlikely]]
				fg_ThrowHeapFailure(__PRETTY_FUNCTION__, __LINE__);
			return pNew;
		}
		[[nodiscard]] uint64_t f_GetBlockSize(void *_pBlock)
		{
			if (!_pBlock)
				return 0;
			NThread::TCLock<CLock> Lock(m_Lock);
			return CCore::fs_UsableSize(_pBlock);
		}
		// Flushes the lookaside lists and releases every region, whether or not blocks are still in use.
		void f_ReleaseAll()
		{
			NThread::TCLock<CLock> Lock(m_Lock);
			m_Core.f_FlushLookaside();
			while (CHeapTreeNode *pRoot = m_ChunkTree.f_GetRoot())
				CHeapChunk::fs_FromNode(pRoot)->f_Destroy(m_ChunkTree);
		}

		CLock m_Lock;
		CCore m_Core;
		CHeapTree m_ChunkTree;

	private:
		static void fp_CheckSize(uint64_t _Size)
		{
			if (_Size > mc_HeapMaxRequest)
				fg_ThrowHeapTooBig(__PRETTY_FUNCTION__, __LINE__);
		}
		void fp_Free(void *_pBlock) noexcept
		{
			m_Core.f_FreeBlock(static_cast<CChunk *>(fg_FindChunk(m_ChunkTree, reinterpret_cast<uint64_t>(_pBlock))), _pBlock);
		}
	};

	using CHeap_NonTracked = TCHeap_StandAlone<CHeapParams_NonTracked>;
	using CHeap_Private = TCHeap_StandAlone<CHeapParams_Private>;
	using CHeapChunk_NonTracked = CHeap_NonTracked::CChunk;
	using CHeapChunk_Private = CHeap_Private::CChunk;
}

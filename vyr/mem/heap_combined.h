#pragma once
// The default heap: one lock over three cores that differ in the width of their block headers, chosen
// by the requested size (small up to 1998 bytes, medium up to 524236, large above), and one chunk tree
// that holds every region of all three. Blocks move to a larger core when resized past their core's
// limit, never to a smaller one.

#include "vyr/mem/heap_core.h"
#include "vyr/mem/heap_params.h"

#include <cstring>

namespace NVyr::NMem
{
	template <int t_NumaNode, typename t_CParams, typename t_CParamsLarge, int t_Flags>
	class TCHeap_Combined
	{
	public:
		using CLock = typename t_CParams::CLock;
		using CSmallCore = TCHeapCore<uint16_t, typename t_CParams::CVirtual>;
		using CMediumCore = TCHeapCore<uint32_t, typename t_CParams::CVirtual>;
		using CLargeCore = TCHeapCore<uint64_t, typename t_CParamsLarge::CVirtual>;

		static constexpr uint64_t mc_SmallMax = 1998;
		static constexpr uint64_t mc_MediumMax = 524236;

		explicit TCHeap_Combined(CHeapVirtualMemory &_VirtualMemory = fg_SystemHeapVirtualMemory()) noexcept
		{
			m_Small.f_Setup(&m_ChunkTree, &_VirtualMemory, t_CParams::mc_RegionSize, t_CParams::mc_CutFactor);
			m_Medium.f_Setup(&m_ChunkTree, &_VirtualMemory, t_CParams::mc_RegionSize, t_CParams::mc_CutFactor);
			m_Large.f_Setup(&m_ChunkTree, &_VirtualMemory, t_CParamsLarge::mc_RegionSize, t_CParamsLarge::mc_CutFactor);
			m_Small.m_ppChunkCache = &m_pLastChunk;
			m_Medium.m_ppChunkCache = &m_pLastChunk;
			m_Large.m_ppChunkCache = &m_pLastChunk;
		}
		~TCHeap_Combined()
		{
			fp_ReleaseAll();
			m_Large.fp_DestroyCore();
			m_Medium.fp_DestroyCore();
			m_Small.fp_DestroyCore();
			CHeapTree::fs_Clear(m_ChunkTree);
		}
		TCHeap_Combined(TCHeap_Combined const &) = delete;
		TCHeap_Combined &operator=(TCHeap_Combined const &) = delete;

		// Size in: requested; out: usable. Raises CExceptionMemory, never returns null.
		[[nodiscard]] void *f_Alloc(uint64_t &_Size)
		{
			NThread::TCLock<CLock> Lock(m_Lock);
			return fp_Alloc(_Size);
		}
		void f_Free(void *_pBlock)
		{
			if (!_pBlock)
				return;
			NThread::TCLock<CLock> Lock(m_Lock);
			fp_ChunkOf(_pBlock)->f_Free(_pBlock);
		}
		[[nodiscard]] uint64_t f_GetBlockSize(void *_pBlock)
		{
			if (!_pBlock)
				return 0;
			NThread::TCLock<CLock> Lock(m_Lock);
			return fp_ChunkOf(_pBlock)->f_GetBlockSize(_pBlock);
		}
		// A block of the new size; the content is not kept. The old block is freed before the new one is taken.
		[[nodiscard]] void *f_Realloc(void *_pBlock, uint64_t &_Size);
		// A new block holding the old content up to the smaller usable size; always a new address.
		[[nodiscard]] void *f_Resize(void *_pBlock, uint64_t &_Size);
		// The granule string code weighs giving back room against (not the address alignment, which is 16).
		[[nodiscard]] static constexpr uint64_t f_GetAlignment() noexcept { return 32; }

		// Lock held. Chooses the core by the requested size.
		[[nodiscard]] void *fp_Alloc(uint64_t &_Size);
		void fp_ReleaseAll();

		CLock m_Lock;
		CHeapTree m_ChunkTree;
		// The chunk last looked up by a block address: frees come in runs from one region. A core clears it
		// when it destroys that chunk.
		CHeapChunk *m_pLastChunk = nullptr;
		CSmallCore m_Small;
		CMediumCore m_Medium;
		CLargeCore m_Large;

	private:
		[[nodiscard]] CHeapChunk *fp_ChunkOf(void *_pBlock) noexcept
		{
			uint64_t Address = reinterpret_cast<uint64_t>(_pBlock);
			if (CHeapChunk *pChunk = m_pLastChunk; pChunk && pChunk->f_Contains(Address)) [[likely]]
				return pChunk;
			m_pLastChunk = fg_FindChunk(m_ChunkTree, Address);
			return m_pLastChunk;
		}
		// True when a block of this core must move up to serve _Size.
		[[nodiscard]] bool fp_MustMoveUp(void *_pCore, uint64_t _Size) const noexcept
		{
			return (_pCore == &m_Small && _Size > mc_SmallMax) || (_pCore == &m_Medium && _Size > mc_MediumMax);
		}
	};

	template <int t_NumaNode, typename t_CParams, typename t_CParamsLarge, int t_Flags>
	void *TCHeap_Combined<t_NumaNode, t_CParams, t_CParamsLarge, t_Flags>::fp_Alloc(uint64_t &_Size)
	{
		void *pBlock;
		if (_Size <= mc_SmallMax)
			pBlock = m_Small.f_Alloc(_Size);
		else if (_Size <= mc_MediumMax)
			pBlock = m_Medium.f_Alloc(_Size);
		else if (_Size <= mc_HeapMaxRequest)
			pBlock = m_Large.f_Alloc(_Size);
		else
			fg_ThrowHeapTooBig(__PRETTY_FUNCTION__, __LINE__);
		if (!pBlock) [[unlikely]]
			fg_ThrowHeapTooBig(__PRETTY_FUNCTION__, __LINE__);
		return pBlock;
	}

	template <int t_NumaNode, typename t_CParams, typename t_CParamsLarge, int t_Flags>
	void *TCHeap_Combined<t_NumaNode, t_CParams, t_CParamsLarge, t_Flags>::f_Realloc(void *_pBlock, uint64_t &_Size)
	{
		NThread::TCLock<CLock> Lock(m_Lock);
		if (!_pBlock)
			return fp_Alloc(_Size);
		if (_Size > mc_HeapMaxRequest) // checked before the old block goes
			fg_ThrowHeapTooBig(__PRETTY_FUNCTION__, __LINE__);
		CHeapChunk *pChunk = fp_ChunkOf(_pBlock);
		if (fp_MustMoveUp(pChunk->f_GetHeap(), _Size))
		{
			pChunk->f_Free(_pBlock);
			return fp_Alloc(_Size);
		}
		return pChunk->f_Realloc(_pBlock, _Size);
	}

	template <int t_NumaNode, typename t_CParams, typename t_CParamsLarge, int t_Flags>
	void *TCHeap_Combined<t_NumaNode, t_CParams, t_CParamsLarge, t_Flags>::f_Resize(void *_pBlock, uint64_t &_Size)
	{
		NThread::TCLock<CLock> Lock(m_Lock);
		if (!_pBlock)
			return fp_Alloc(_Size);
		if (_Size > mc_HeapMaxRequest)
			fg_ThrowHeapTooBig(__PRETTY_FUNCTION__, __LINE__);
		CHeapChunk *pChunk = fp_ChunkOf(_pBlock);
		void *pCore = nullptr;
		uint64_t Old = pChunk->f_GetBlockSizeAndHeap(_pBlock, pCore);
		if (fp_MustMoveUp(pCore, _Size))
		{
			void *pNew = fp_Alloc(_Size);
			std::memcpy(pNew, _pBlock, Old < _Size ? Old : _Size);
			fp_ChunkOf(_pBlock)->f_Free(_pBlock);
			return pNew;
		}
		return pChunk->f_Resize(_pBlock, _Size);
	}

	template <int t_NumaNode, typename t_CParams, typename t_CParamsLarge, int t_Flags>
	void TCHeap_Combined<t_NumaNode, t_CParams, t_CParamsLarge, t_Flags>::fp_ReleaseAll()
	{
		NThread::TCLock<CLock> Lock(m_Lock);
		m_Small.fp_FlushLookaside();
		m_Medium.fp_FlushLookaside();
		m_Large.fp_FlushLookaside();
		while (CHeapTreeNode *pRoot = m_ChunkTree.f_GetRoot())
			CHeapChunk::fs_FromNode(pRoot)->f_Destroy(m_ChunkTree);
	}

	using CHeap_Default = TCHeap_Combined<-1, CHeapParams_Default, CHeapParams_Default, 7>;
	using CHeapChunk_Small = CHeap_Default::CSmallCore::CChunk;
	using CHeapChunk_Medium = CHeap_Default::CMediumCore::CChunk;
	using CHeapChunk_Large = CHeap_Default::CLargeCore::CChunk;
}

#include "vyr/mem/crt_allocation.h"

#include "vyr/mem/process_heaps.h"

#include <cstring>

namespace NVyr::NMem
{
	namespace
	{
		// Pages that hold memory among pages that hold none, given back with them by calloc: cheaper than a call
		// of their own, even when they fault in again.
		constexpr uint64_t mc_CallocGiveBackWrittenPages = 4;

		CHeap_Default &fg_Heap() noexcept
		{
			return fg_DefaultHeap();
		}

		uint64_t fg_CountTimesSize(size_t _Count, size_t _Size, char const *_pFunction, uint32_t _Line)
		{
			uint64_t Bytes;
			if (__builtin_mul_overflow(uint64_t(_Count), uint64_t(_Size), &Bytes))
				fg_ThrowHeapTooBig(_pFunction, _Line);
			return Bytes;
		}

		// The large core's block of _Size bytes with an address of _Alignment inside it, split there under the
		// arena's lock; null when memory cannot be had.
		void *fg_AllocAlignedLocked(CHeap_Default &_Heap, uint64_t _Size, uint64_t _Alignment) noexcept
		{
			using CFormat = TCBlockFormat<uint64_t>;
			CHeap_Default::CArena &Arena = _Heap.f_ThreadArena();
			NThread::TCLock<CHeap_Default::CLock> Lock(Arena.m_Lock);
			uint64_t Size = _Size;
			void *pBlock = Arena.m_Large.f_Alloc(Size);
			if (!pBlock)
				return nullptr;
			uint64_t User = reinterpret_cast<uint64_t>(pBlock);
			if ((User & (_Alignment - 1)) == 0)
				return pBlock;

			uint64_t Aligned = (User + 32 + _Alignment - 1) & ~(_Alignment - 1);
			uint64_t h = User - CFormat::mc_HeaderSize;
			uint64_t hAligned = Aligned - CFormat::mc_HeaderSize;
			uint64_t BlockSize = CFormat::fs_Size(h);
			uint64_t hNext = h + BlockSize;
			uint64_t FrontSize = hAligned - h;
			uint64_t AlignedSize = BlockSize - FrontSize;

			// Both halves are in use and lie in committed pages; the next block's back link learns the new size.
			CFormat::fs_WriteUsed(h, FrontSize);
			CFormat::fs_InitUsed(hAligned, h, FrontSize, AlignedSize);
			CFormat::fs_SetPrev(hNext, hAligned, AlignedSize);
			_Heap.f_Free(pBlock);
			return reinterpret_cast<void *>(Aligned);
		}
	}

	void *fg_CrtCalloc(size_t _Count, size_t _Size)
	{
		return fg_HeapCalloc(fg_Heap(), _Count, _Size);
	}

	void *fg_HeapCalloc(CHeap_Default &_Heap, uint64_t _Count, uint64_t _Size)
	{
		uint64_t const Bytes = fg_CountTimesSize(_Count, _Size, __PRETTY_FUNCTION__, __LINE__);
		uint64_t Size = Bytes;
		void *pBlock = _Heap.f_Alloc(Size);
		uint64_t const p = reinterpret_cast<uint64_t>(pBlock);
		uint64_t const From = fg_RoundUp(p, mc_HeapPageSize), To = fg_RoundDown(p + Bytes, mc_HeapPageSize);
		if (To <= From || To - From < CHeap_Default::CLargeCore::mc_ResidencyFromPages * mc_HeapPageSize)
		{
			std::memset(pBlock, 0, Bytes);
			return pBlock;
		}
		// Pages fresh from the system, or given back since their last use, hold no memory: writing zeros there
		// would fault every one of them in. They are given back once more, which costs nothing for such pages
		// and makes them read zero whatever happened to them (a page swapped out looks the same); the pages that
		// hold memory are written. A few of those between pages that hold none go back with them: a block
		// written a word here and there would otherwise cost a call per word.
		std::memset(pBlock, 0, From - p);
		std::memset(reinterpret_cast<void *>(To), 0, p + Bytes - To);
		CHeapVirtualMemory &VirtualMemory = *CHeap_Default::f_ArenaOf(pBlock).m_pVirtualMemory;
		uint64_t GiveFrom = 0, GiveTo = 0;
		auto fGiveBack = [&] {
			if (GiveTo > GiveFrom && !VirtualMemory.f_Zero(GiveFrom, GiveTo - GiveFrom))
				std::memset(reinterpret_cast<void *>(GiveFrom), 0, GiveTo - GiveFrom);
			GiveFrom = GiveTo = 0;
		};
		fg_ForEachResidencyStretch(VirtualMemory, From, To, [&](uint64_t _Start, uint64_t _End, bool _bResident) {
			if (!_bResident || (GiveTo == _Start && _End - _Start <= mc_CallocGiveBackWrittenPages * mc_HeapPageSize))
			{
				if (GiveTo != _Start)
				{
					fGiveBack();
					GiveFrom = _Start;
				}
				GiveTo = _End;
				return true;
			}
			fGiveBack();
			std::memset(reinterpret_cast<void *>(_Start), 0, _End - _Start);
			return true;
		});
		fGiveBack();
		return pBlock;
	}

	void *fg_CrtRealloc(void *_pBlock, size_t _Size)
	{
		uint64_t Size = _Size;
		return fg_Heap().f_Resize(_pBlock, Size);
	}

	void *fg_CrtRecalloc(void *_pBlock, size_t _Count, size_t _Size)
	{
		uint64_t Size = fg_CountTimesSize(_Count, _Size, __PRETTY_FUNCTION__, __LINE__);
		return fg_Heap().f_Resize(_pBlock, Size);
	}

	size_t fg_CrtBlockSize(void *_pBlock)
	{
		return fg_Heap().f_GetBlockSize(_pBlock);
	}

	void *fg_CrtAllocAligned(size_t _Size, size_t _Alignment)
	{
		return fg_HeapAllocAligned(fg_Heap(), _Size, _Alignment);
	}

	void *fg_HeapAllocAligned(CHeap_Default &_Heap, uint64_t _Size, uint64_t _Alignment)
	{
		if (_Alignment <= 16)
			return _Heap.f_Alloc(_Size);

		// The aligned address lies at least 32 bytes into the block, so the front part is a block of its own,
		// and at most _Alignment + 16, which leaves the aligned part at least 32 bytes more than _Size.
		uint64_t Extra = _Alignment + 32;
		if (_Alignment > mc_HeapMaxRequest || _Size > mc_HeapMaxRequest - Extra)
			fg_ThrowHeapTooBig(__PRETTY_FUNCTION__, __LINE__);

		fg_HeapVirtualFailure() = {}; // only this request's failure names the error
		void *pAligned = fg_AllocAlignedLocked(_Heap, _Size + Extra, _Alignment);
		if (!pAligned && _Heap.f_ReleaseRetained()) [[unlikely]]
			pAligned = fg_AllocAlignedLocked(_Heap, _Size + Extra, _Alignment);
		// Raised once the arena's lock is released: the exception's own allocation may need it.
		if (!pAligned) [[unlikely]]
			fg_ThrowHeapFailure(__PRETTY_FUNCTION__, __LINE__);
		return pAligned;
	}
}

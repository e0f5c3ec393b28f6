/*
 * Turns requests for address space into platform calls and raises CExceptionMemory when one fails.
 * Reservations funnel through fg_TryAllocVirtualMemory, which settles size, placement and page
 * kind and reports failure through its out parameters; fg_AllocVirtualMemory wraps it and throws
 * instead. The NSys functions hand an existing range to the platform. The shutdown flag is the one
 * shared state and overrides the placement of later reservations.
 */
#include "vyr/mem/virtual_memory.h"

#include "platform/system_info.h"
#include "platform/virtual_memory.h"
#include "vyr/exception/exception.h"
#include "vyr/sys/system_call_error.h"

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace NVyr::NMem
{
	namespace
	{
		// Constant-initialised, so a reservation made before any constructor has run reads a valid
		// false. Relaxed order is enough because the flag publishes no other data.
		constinit std::atomic<bool> g_bShutDown{false};

		// The message is built on the stack: the heaps call this with their lock held, and it may be
		// reporting that memory ran out.
		[[noreturn]] void fg_ThrowSystemError(NPlatform::CSystemCallError _Error, char const *_pFunction, uint32_t _Line)
		{
			NStr::CStrFixed256 Message = NSys::fg_SystemCallErrorMessage(_Error.m_pCall, _Error.m_Error);
			throw NException::CExceptionMemory(__FILE__, _Line, _pFunction, Message);
		}

		// An error that tests false means success. _Request is a copy, so the placement set here
		// does not reach the caller's retry.
		NPlatform::CSystemCallError fg_ReserveAt(NPlatform::CReserveRequest _Request, uintptr_t _Placement, void *&_pAddress) noexcept
		{
			if (_Placement == 0 || _Placement == 2)
				_Request.m_Placement = NPlatform::EReservePlacement_TopDown;
			else if (_Placement == 1)
				_Request.m_Placement = NPlatform::EReservePlacement_BottomUp;
			else
			{
				_Request.m_Placement = NPlatform::EReservePlacement_Exact;
				_Request.m_pAddress = reinterpret_cast<void *>(_Placement);
				// A failure at the exact address is dropped: the search goes on bottom-up and only
				// that second result is reported.
				if (!NPlatform::fg_VirtualReserve(_Request, _pAddress))
					return {};
				_Request.m_Placement = NPlatform::EReservePlacement_BottomUp;
			}
			return NPlatform::fg_VirtualReserve(_Request, _pAddress);
		}
	}

	void *fg_TryAllocVirtualMemory(size_t &_Size, uintptr_t _Placement, uint32_t _Type, int32_t _NumaNode, size_t _Alignment,
		int &_oError, char const *&_opCall) noexcept
	{
		size_t const Granularity = NPlatform::fg_AllocationGranularity();
		size_t Size = _Size ? _Size : Granularity;
		if (g_bShutDown.load(std::memory_order_relaxed))
			_Placement = 0;

		bool const bLargePages = _Type & mc_MemLargePages;
		size_t Unit = Granularity;
		if (bLargePages && NPlatform::fg_LargePageMinimum() > Unit)
			Unit = NPlatform::fg_LargePageMinimum();
		size_t const Rounding = _Alignment > Unit ? _Alignment : Unit;
		if (Size > SIZE_MAX - (Rounding - 1))
		{
			_oError = ENOMEM;
			_opCall = "mmap";
			return nullptr;
		}
		// Rounds up to whole units: with a Rounding of 65536, a Size of 100000 becomes 165535 /
		// 65536 * 65536 = 131072. The check above keeps the sum from wrapping.
		Size = (Size + Rounding - 1) / Rounding * Rounding;

		// An aligned range is reserved first and committed once it is in place.
		uint32_t Type = _Type;
		if (_Alignment)
			Type &= ~mc_MemCommit;

		NPlatform::CReserveRequest Request;
		Request.m_Size = Size;
		Request.m_Alignment = _Alignment > Granularity ? _Alignment : 0;
		Request.m_bCommit = Type & mc_MemCommit;
		Request.m_bLargePages = bLargePages;
		Request.m_NumaNode = _NumaNode != -1 && NPlatform::fg_NumaAvailable() ? _NumaNode : -1;

		void *pAddress = nullptr;
		NPlatform::CSystemCallError Error = fg_ReserveAt(Request, _Placement, pAddress);
		if (Error && bLargePages)
		{
			// The second try starts over with the wanted placement. Size stays rounded to the
			// large-page unit, and the first error is overwritten.
			Request.m_bLargePages = false;
			Error = fg_ReserveAt(Request, _Placement, pAddress);
		}
		// Tests _Type, since the commit bit was cleared from Type for an aligned range. If the
		// commit fails, the reservation is released because the caller gets no address to free,
		// and the commit's error is the one kept.
		if (!Error && _Alignment && (_Type & mc_MemCommit))
		{
			Error = NPlatform::fg_VirtualCommit(pAddress, Size);
			if (Error)
				(void)NPlatform::fg_VirtualRelease(pAddress, Size);
		}
		if (Error)
		{
			_oError = Error.m_Error;
			_opCall = Error.m_pCall;
			return nullptr;
		}
		// Written only on success, so a failed call leaves the caller's requested size as it was.
		_Size = Size;
		return pAddress;
	}

	void *fg_AllocVirtualMemory(size_t &_Size, uintptr_t _Placement, uint32_t _Type, int32_t _NumaNode, size_t _Alignment)
	{
		int Error = 0;
		char const *pCall = nullptr;
		void *pAddress = fg_TryAllocVirtualMemory(_Size, _Placement, _Type, _NumaNode, _Alignment, Error, pCall);
		if (!pAddress)
			fg_ThrowSystemError({Error, pCall}, "fg_AllocVirtualMemory", __LINE__);
		return pAddress;
	}

	void fg_ThrowSystemCallFailure(int _Error, char const *_pCall, char const *_pFunction, uint32_t _Line)
	{
		fg_ThrowSystemError({_Error, _pCall}, _pFunction, _Line);
	}

	void *fg_Mem_VirtualReserve(size_t &_Size, uintptr_t _Placement, uint32_t _Flags, int32_t _NumaNode)
	{
		// Flags 6 (2 + 4) give mc_MemReserve | mc_MemLargePages where large pages are available;
		// flags 0 reserve and commit in one call, as the alignment passed is 0.
		uint32_t Type = (_Flags & mc_VirtualReserveOnly) ? mc_MemReserve : mc_MemReserve | mc_MemCommit;
		if ((_Flags & mc_VirtualLargePages) && NPlatform::fg_LargePagesAvailable())
			Type |= mc_MemLargePages;
		return fg_AllocVirtualMemory(_Size, _Placement, Type, _NumaNode, 0);
	}

	void fg_Mem_SetShutDown(bool _bShutDown) noexcept { g_bShutDown.store(_bShutDown, std::memory_order_relaxed); }
}

namespace NVyr::NSys
{
	void fg_Mem_VirtualCommit(void *_pAddress, size_t _Size)
	{
		if (NPlatform::CSystemCallError Error = NPlatform::fg_VirtualCommit(_pAddress, _Size))
			NMem::fg_ThrowSystemError(Error, "NVyr::NSys::fg_Mem_VirtualCommit", __LINE__);
	}

	void fg_Mem_VirtualDecommit(void *_pAddress, size_t _Size)
	{
		if (NPlatform::CSystemCallError Error = NPlatform::fg_VirtualDecommit(_pAddress, _Size))
			NMem::fg_ThrowSystemError(Error, "NVyr::NSys::fg_Mem_VirtualDecommit", __LINE__);
	}

	void fg_Mem_VirtualFree(void *_pAddress, size_t _Size)
	{
		if (!_pAddress)
			return;
		// Reservations are whole granules; a caller that kept its unrounded request still frees it all.
		size_t const Granularity = NPlatform::fg_AllocationGranularity();
		_Size = (_Size + Granularity - 1) / Granularity * Granularity;
		if (NPlatform::CSystemCallError Error = NPlatform::fg_VirtualRelease(_pAddress, _Size))
			NMem::fg_ThrowSystemError(Error, "NVyr::NSys::fg_Mem_VirtualFree", __LINE__);
	}
}

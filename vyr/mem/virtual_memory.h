#pragma once
// Address space for the heaps, node pools and pool allocators: reserve (optionally commit), commit,
// decommit and release. Every failure of the system becomes CExceptionMemory naming the system call and
// carrying the system's error text; no function returns a null address.
//
// Sizes are reserved in multiples of the allocation granularity (64 KiB) at addresses that are
// multiples of it. Releasing takes the size the reservation reported, since the system needs it.

#include <cstddef>
#include <cstdint>

namespace NVyr::NMem
{
	// Allocation type bits (the values the callers of the library use).
	inline constexpr uint32_t mc_MemCommit = 0x1000;
	inline constexpr uint32_t mc_MemReserve = 0x2000;
	inline constexpr uint32_t mc_MemTopDown = 0x100000;
	inline constexpr uint32_t mc_MemLargePages = 0x20000000;

	// Placement: 0 or 2 = anywhere, top-down; 1 = anywhere, bottom-up; any other value = at that address
	// if it is free, else anywhere bottom-up.
	inline constexpr uintptr_t mc_PlacementTopDown = 0;
	inline constexpr uintptr_t mc_PlacementBottomUp = 1;

	// Flags of fg_Mem_VirtualReserve.
	inline constexpr uint32_t mc_VirtualReserveOnly = 2; // else reserve and commit
	inline constexpr uint32_t mc_VirtualLargePages = 4; // when large pages are available

	// Reserves (and, with mc_MemCommit in _Type, commits) a range and returns its address; _Size (0 = one
	// granularity) comes back as the size reserved: rounded up to the granularity (or the large-page
	// size with mc_MemLargePages) and to _Alignment. _NumaNode -1 = no preferred node; _Alignment 0 = none.
	// A request for large pages that cannot be met is served with ordinary pages.
	[[nodiscard]] void *fg_AllocVirtualMemory(size_t &_Size, uintptr_t _Placement, uint32_t _Type, int32_t _NumaNode, size_t _Alignment);
	// The same without raising: null, with the errno value and the system call that failed.
	[[nodiscard]] void *fg_TryAllocVirtualMemory(size_t &_Size, uintptr_t _Placement, uint32_t _Type, int32_t _NumaNode, size_t _Alignment,
		int &_oError, char const *&_opCall) noexcept;
	// Raises the CExceptionMemory of a failed system call, as the functions here do.
	[[noreturn]] void fg_ThrowSystemCallFailure(int _Error, char const *_pCall, char const *_pFunction, uint32_t _Line);

	// The heap cores' reservation: flags as above, no alignment. The cores pass flags 10 (reserve only)
	// and node -1.
	[[nodiscard]] void *fg_Mem_VirtualReserve(size_t &_Size, uintptr_t _Placement, uint32_t _Flags, int32_t _NumaNode);

	// Once the process has shut the system object down, reservations go anywhere top-down.
	void fg_Mem_SetShutDown(bool _bShutDown) noexcept;
}

namespace NVyr::NSys
{
	// Makes the pages holding the range usable.
	void fg_Mem_VirtualCommit(void *_pAddress, size_t _Size);
	// Gives the pages holding any byte of the range back; they read zero when used again.
	void fg_Mem_VirtualDecommit(void *_pAddress, size_t _Size);
	// Releases the reservation at _pAddress of the _Size that fg_AllocVirtualMemory reported. Null does nothing.
	void fg_Mem_VirtualFree(void *_pAddress, size_t _Size);
}

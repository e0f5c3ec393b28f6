#pragma once
// Address-space reservations over mmap, the stand-in for reserving, committing, decommitting and
// releasing virtual memory. A reservation is readable and writable at once and backed by pages on
// first touch (MAP_NORESERVE unless asked to commit), so committing needs no system call and never
// splits a mapping with mprotect (which could exhaust vm.max_map_count). Decommitting drops the pages
// (MADV_DONTNEED), so they read back as zero. Releasing needs the reserved size.
//
// Every function reports failure as the errno value and the name of the system call that failed; the
// calls go through a table that tests replace to inject failures.

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace NVyr::NPlatform
{
	struct CSystemCallError
	{
		int m_Error = 0; // errno value; 0 = success
		char const *m_pCall = nullptr; // "mmap", "munmap", "madvise", "mbind"

		[[nodiscard]] explicit operator bool() const noexcept { return m_Error != 0; }
	};

	enum EReservePlacement : uint8_t
	{
		EReservePlacement_TopDown, // anywhere, from the top of the address space down (the kernel's own order)
		EReservePlacement_BottomUp, // anywhere, from low addresses up
		EReservePlacement_Exact, // exactly at the given address, or fail with EEXIST
	};

	struct CReserveRequest
	{
		size_t m_Size = 0; // multiple of the allocation granularity
		size_t m_Alignment = 0; // 0 = the allocation granularity
		EReservePlacement m_Placement = EReservePlacement_TopDown;
		void *m_pAddress = nullptr; // for EReservePlacement_Exact
		bool m_bCommit = false; // charge the memory to the system's commit limit now
		bool m_bLargePages = false; // MAP_HUGETLB; size and alignment must be multiples of the huge page size
		int32_t m_NumaNode = -1; // preferred node (mbind MPOL_PREFERRED); -1 = none
	};

	// Reserves a range of the requested size whose address is a multiple of the alignment. On failure
	// nothing stays reserved.
	[[nodiscard]] CSystemCallError fg_VirtualReserve(CReserveRequest const &_Request, void *&_pAddress) noexcept;
	// The pages holding [_pAddress, _pAddress + _Size) are usable after this (no call on Linux).
	[[nodiscard]] CSystemCallError fg_VirtualCommit(void *_pAddress, size_t _Size) noexcept;
	// Drops the pages holding any byte of the range; they read zero afterwards.
	[[nodiscard]] CSystemCallError fg_VirtualDecommit(void *_pAddress, size_t _Size) noexcept;
	// Releases a reservation, or part of one, given its address and size.
	[[nodiscard]] CSystemCallError fg_VirtualRelease(void *_pAddress, size_t _Size) noexcept;
	// Which pages of a range hold memory: one byte per page, bit 0 set when the page is resident (a page
	// swapped out may read as not resident). The range must be reserved.
	[[nodiscard]] CSystemCallError fg_VirtualResidency(void *_pAddress, size_t _Size, uint8_t *_opPages) noexcept;
	// Moves the pages of the reserved range [_pFrom, +_FromSize) to _pTo, where they replace the caller's own
	// reservation of _ToSize (at least _FromSize) bytes: the content moves without a copy and the old range
	// is released. On failure the old range is as it was, and the range at _pTo is no longer the caller's: it
	// was released here, or the system took it.
	[[nodiscard]] CSystemCallError fg_VirtualMove(void *_pFrom, size_t _FromSize, void *_pTo, size_t _ToSize) noexcept;
	// Resizes a reservation where it is: grows it into the free address space right after it, or releases its
	// tail. On failure (the space after it is taken, or the address-space limit) it is as it was.
	[[nodiscard]] CSystemCallError fg_VirtualResize(void *_pAddress, size_t _Size, size_t _NewSize) noexcept;

	// Whether preferred NUMA nodes can be set (the kernel has mbind).
	[[nodiscard]] bool fg_NumaAvailable() noexcept;

	// The system calls the layer makes. Tests swap entries to inject failures (set errno and fail as the
	// real call would); not to be changed while another thread uses the layer.
	struct CVirtualMemorySystemCalls
	{
		void *(*m_fMmap)(void *_pAddress, size_t _Size, int _Protection, int _Flags, int _File, off_t _Offset);
		int (*m_fMunmap)(void *_pAddress, size_t _Size);
		int (*m_fMadvise)(void *_pAddress, size_t _Size, int _Advice);
		long (*m_fMbind)(void *_pAddress, unsigned long _Size, int _Mode, unsigned long const *_pNodeMask, unsigned long _MaxNode,
			unsigned _Flags);
		int (*m_fMincore)(void *_pAddress, size_t _Size, unsigned char *_opPages);
		void *(*m_fMremap)(void *_pOld, size_t _OldSize, size_t _NewSize, int _Flags, void *_pNew);
	};
	[[nodiscard]] CVirtualMemorySystemCalls &fg_VirtualMemorySystemCalls() noexcept;
	[[nodiscard]] CVirtualMemorySystemCalls const &fg_DefaultVirtualMemorySystemCalls() noexcept;
}

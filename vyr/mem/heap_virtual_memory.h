#pragma once
// The heaps' window on address space. Cores, regions and record pools make every reserve, commit, decommit
// and release through one of these, so a test can put a recording, failing layer in place of the system's.

#include "vyr/mem/heap_layout.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace NVyr::NMem
{
	class CHeapVirtualMemory
	{
	public:
		// The heaps call these with their lock held, where nothing may raise or allocate: a failure is a null
		// address or false, and the heap raises once its lock is released (fg_ThrowHeapFailure).
		// Reserves at least _Size bytes (rounded up to the allocation granularity; the size reserved is stored
		// back). _Placement: 0 = anywhere, top-down; 1 = anywhere, bottom-up; else that address first.
		// _Commit = the range is usable at once. Null when the system refuses.
		[[nodiscard]] virtual void *f_Reserve(uint64_t &_Size, uint64_t _Placement, bool _Commit) noexcept = 0;
		[[nodiscard]] virtual bool f_Commit(uint64_t _Address, uint64_t _Size) noexcept = 0;
		// A failed decommit leaves the pages in place, a failed release leaves the range reserved; either costs
		// memory, never data.
		virtual bool f_Decommit(uint64_t _Address, uint64_t _Size) noexcept = 0;
		// Releases whole reservations made by f_Reserve: one, or several lying back to back (the set and map
		// node pools give back runs of their pages in one call).
		virtual bool f_Release(uint64_t _Address, uint64_t _Size) noexcept = 0;
		// Which pages of a reserved range hold memory, one byte per page (bit 0 = resident), so that a decommit
		// can leave alone pages nobody touched. False when not known: every page counts as resident.
		[[nodiscard]] virtual bool f_Residency(uint64_t, uint64_t, uint8_t *) noexcept { return false; }
		// Committed pages (of one reservation or several back to back) read zero from now on and stay committed;
		// the memory they hold goes back, and pages that hold none cost nothing. False: not done, the caller
		// writes the zeros itself.
		[[nodiscard]] virtual bool f_Zero(uint64_t, uint64_t) noexcept { return false; }
		// Moves the content of the reservation [_From, +_FromSize) onto the caller's reservation at _To of _ToSize
		// (at least _FromSize) bytes without copying it; the old reservation is released. False: nothing moved
		// (the content is where it was), and the reservation at _To is no longer the caller's.
		[[nodiscard]] virtual bool f_Move(uint64_t, uint64_t, uint64_t, uint64_t) noexcept { return false; }
		// Resizes the reservation [_Address, +_Size) where it is, to _NewSize bytes: grows it into the free address
		// space right after it (uncommitted), or releases its tail. False: nothing changed.
		[[nodiscard]] virtual bool f_Resize(uint64_t, uint64_t, uint64_t) noexcept { return false; }

	protected:
		constexpr CHeapVirtualMemory() = default;
		~CHeapVirtualMemory() = default;
	};

	// Walks the pages [_From, _To) (page-aligned, reserved) by whether they hold memory, asking a batch at a time:
	// _fStretch(_Start, _End, _bResident) gets each stretch of pages alike in turn, and ends the walk by returning
	// false. Where residency is not known, the rest of the range counts as resident.
	template <typename tf_Stretch>
	void fg_ForEachResidencyStretch(CHeapVirtualMemory &_VirtualMemory, uint64_t _From, uint64_t _To, tf_Stretch &&_fStretch) noexcept
	{
		constexpr uint64_t c_BatchPages = 2048;
		uint8_t Pages[c_BatchPages];
		uint64_t Start = _From; // of the stretch not reported yet
		bool bResident = false;
		for (uint64_t a = _From; a < _To;)
		{
			uint64_t const n = std::min((_To - a) / mc_HeapPageSize, c_BatchPages);
			if (!_VirtualMemory.f_Residency(a, n * mc_HeapPageSize, Pages))
			{
				if (!bResident && Start < a && !_fStretch(Start, a, false))
					return;
				(void)_fStretch(bResident ? Start : a, _To, true);
				return;
			}
			for (uint64_t i = 0; i < n;)
			{
				// Mostly long stretches (pages nobody touched, a block written whole): eight at a time along them.
				uint64_t const Same = bResident ? 0x0101010101010101 : 0;
				if (uint64_t Word; i + 8 <= n && (std::memcpy(&Word, Pages + i, 8), (Word & 0x0101010101010101) == Same))
				{
					i += 8;
					continue;
				}
				if (bool(Pages[i] & 1) != bResident)
				{
					uint64_t const At = a + i * mc_HeapPageSize;
					if (Start < At && !_fStretch(Start, At, bResident))
						return;
					Start = At;
					bResident = !bResident;
				}
				++i;
			}
			a += n * mc_HeapPageSize;
		}
		if (Start < _To)
			(void)_fStretch(Start, _To, bResident);
	}

	// The calling thread's last refused reserve, commit or move of the system's layer (errno value 0 = none).
	// A request that may raise clears it first, so it names only that request's own failure.
	struct CHeapVirtualFailure
	{
		int m_Error = 0;
		char const *m_pCall = nullptr;
	};
	[[nodiscard]] CHeapVirtualFailure &fg_HeapVirtualFailure() noexcept;

	// Raises the CExceptionMemory of a request a heap could not serve, after its lock is released: the system
	// call's failure when one was recorded on this thread (and clears it), else "bigger than heap supports".
	[[noreturn]] void fg_ThrowHeapFailure(char const *_pFunction, uint32_t _Line);

	// The process's own virtual memory; usable before any constructor has run.
	[[nodiscard]] CHeapVirtualMemory &fg_SystemHeapVirtualMemory() noexcept;

	// How a core gets its regions. Placement: the default heap's cores ask for the address after their last
	// region so that a new reservation can merge behind it; the non-tracked heap takes any top-down address.
	struct CAllocator_Virtual
	{
		static constexpr bool mc_CommitOnUse = true;
		static constexpr bool mc_PlaceAfterLastRegion = true;
	};
	struct CAllocator_VirtualNoTracking
	{
		static constexpr bool mc_CommitOnUse = true;
		static constexpr bool mc_PlaceAfterLastRegion = false;
	};
	// Regions are committed whole when reserved; nothing is ever committed or decommitted afterwards.
	struct CAllocator_VirtualNoTrackingNoCommit
	{
		static constexpr bool mc_CommitOnUse = false;
		static constexpr bool mc_PlaceAfterLastRegion = false;
	};
}

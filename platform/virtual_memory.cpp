#include "platform/virtual_memory.h"

#include "platform/system_info.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/mempolicy.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace NVyr::NPlatform
{
	namespace
	{
		void *fg_SystemMmap(void *_pAddress, size_t _Size, int _Protection, int _Flags, int _File, off_t _Offset)
		{
			return mmap(_pAddress, _Size, _Protection, _Flags, _File, _Offset);
		}

		int fg_SystemMunmap(void *_pAddress, size_t _Size) { return munmap(_pAddress, _Size); }

		int fg_SystemMadvise(void *_pAddress, size_t _Size, int _Advice) { return madvise(_pAddress, _Size, _Advice); }

		long fg_SystemMbind(void *_pAddress, unsigned long _Size, int _Mode, unsigned long const *_pNodeMask, unsigned long _MaxNode,
			unsigned _Flags)
		{
			return syscall(SYS_mbind, _pAddress, _Size, _Mode, _pNodeMask, _MaxNode, _Flags);
		}

		int fg_SystemMincore(void *_pAddress, size_t _Size, unsigned char *_opPages) { return mincore(_pAddress, _Size, _opPages); }

		void *fg_SystemMremap(void *_pOld, size_t _OldSize, size_t _NewSize, int _Flags, void *_pNew)
		{
			return mremap(_pOld, _OldSize, _NewSize, _Flags, _pNew);
		}

		constexpr CVirtualMemorySystemCalls mc_DefaultCalls{
			&fg_SystemMmap, &fg_SystemMunmap, &fg_SystemMadvise, &fg_SystemMbind, &fg_SystemMincore, &fg_SystemMremap};
		constinit CVirtualMemorySystemCalls g_Calls = mc_DefaultCalls;

		// Bottom-up reservations are searched from here upwards: clear of the first pages (where stray
		// small pointers point) and of the image and brk heap of an executable linked at a fixed address.
		constexpr uintptr_t mc_BottomUpStart = uintptr_t(256) << 20;
		constexpr unsigned mc_BottomUpProbes = 32;
		constexpr size_t mc_BottomUpMinStep = size_t(16) << 20;
		// The next bottom-up search starts at the cursor, which moves past each range found. Releases below
		// the highest bottom-up range pull it back down so that freed low ranges are found again; when a
		// search runs out of probes the cursor parks at mc_BottomUpExhausted and requests go anywhere until
		// something low is released.
		constexpr uintptr_t mc_BottomUpExhausted = UINTPTR_MAX;
		constinit std::atomic<uintptr_t> g_BottomUpCursor{mc_BottomUpStart};
		constinit std::atomic<uintptr_t> g_BottomUpHigh{mc_BottomUpStart};

		void fg_RaiseTo(std::atomic<uintptr_t> &_Value, uintptr_t _Wanted) noexcept
		{
			uintptr_t Seen = _Value.load(std::memory_order_relaxed);
			while (Seen < _Wanted && !_Value.compare_exchange_weak(Seen, _Wanted, std::memory_order_relaxed))
				;
		}

		void fg_LowerTo(std::atomic<uintptr_t> &_Value, uintptr_t _Wanted) noexcept
		{
			uintptr_t Seen = _Value.load(std::memory_order_relaxed);
			while (Seen > _Wanted && !_Value.compare_exchange_weak(Seen, _Wanted, std::memory_order_relaxed))
				;
		}

		constexpr int mc_Protection = PROT_READ | PROT_WRITE;
		constexpr uint64_t mc_MoveMark = 0x6d6f7665d4c3b2a1; // fg_VirtualMove's mark, beside the target's address
		constexpr unsigned mc_MaxNumaNodes = 1024;

		CSystemCallError fg_Error(char const *_pCall) noexcept { return {errno ? errno : EINVAL, _pCall}; }

		uintptr_t fg_AlignUp(uintptr_t _Value, size_t _Alignment) noexcept
		{
			return (_Value + _Alignment - 1) / _Alignment * _Alignment;
		}

		int fg_MapFlags(CReserveRequest const &_Request) noexcept
		{
			int Flags = MAP_PRIVATE | MAP_ANONYMOUS;
			if (!_Request.m_bCommit)
				Flags |= MAP_NORESERVE;
			if (_Request.m_bLargePages)
				Flags |= MAP_HUGETLB;
			return Flags;
		}

		// One mapping at exactly _Address. Kernels before MAP_FIXED_NOREPLACE take it as a hint only.
		CSystemCallError fg_MapExact(uintptr_t _Address, size_t _Size, int _Flags) noexcept
		{
			void *pWanted = reinterpret_cast<void *>(_Address);
			void *pResult = g_Calls.m_fMmap(pWanted, _Size, mc_Protection, _Flags | MAP_FIXED_NOREPLACE, -1, 0);
			if (pResult == MAP_FAILED)
				return fg_Error("mmap");
			if (pResult != pWanted)
			{
				g_Calls.m_fMunmap(pResult, _Size);
				return {EEXIST, "mmap"};
			}
			return {};
		}

		// Anywhere the kernel likes (top-down), at an address that is a multiple of _Alignment. Tries the
		// exact size first: consecutive granularity-sized reservations usually come out aligned.
		CSystemCallError fg_MapAnywhere(void *&_pAddress, size_t _Size, size_t _Alignment, int _Flags) noexcept
		{
			void *pResult = g_Calls.m_fMmap(nullptr, _Size, mc_Protection, _Flags, -1, 0);
			if (pResult == MAP_FAILED)
				return fg_Error("mmap");
			uintptr_t Address = reinterpret_cast<uintptr_t>(pResult);
			if (Address % _Alignment == 0)
			{
				_pAddress = pResult;
				return {};
			}
			if (g_Calls.m_fMunmap(pResult, _Size) != 0)
				return fg_Error("munmap");

			// Over-reserve by the alignment and give back the ends.
			size_t OverSize = _Size + _Alignment;
			if (OverSize < _Size)
				return {ENOMEM, "mmap"};
			pResult = g_Calls.m_fMmap(nullptr, OverSize, mc_Protection, _Flags, -1, 0);
			if (pResult == MAP_FAILED)
				return fg_Error("mmap");
			Address = reinterpret_cast<uintptr_t>(pResult);
			uintptr_t Aligned = fg_AlignUp(Address, _Alignment);
			size_t Head = Aligned - Address;
			size_t Tail = OverSize - Head - _Size;
			if ((Head && g_Calls.m_fMunmap(pResult, Head) != 0) || (Tail && g_Calls.m_fMunmap(reinterpret_cast<void *>(Aligned + _Size), Tail) != 0))
			{
				CSystemCallError Error = fg_Error("munmap");
				g_Calls.m_fMunmap(pResult, OverSize);
				return Error;
			}
			_pAddress = reinterpret_cast<void *>(Aligned);
			return {};
		}

		CSystemCallError fg_MapBottomUp(void *&_pAddress, size_t _Size, size_t _Alignment, int _Flags) noexcept
		{
			uintptr_t const Start = g_BottomUpCursor.load(std::memory_order_relaxed);
			uintptr_t Cursor = Start;
			size_t Step = _Size > mc_BottomUpMinStep ? _Size : mc_BottomUpMinStep;
			for (unsigned iProbe = 0; Start != mc_BottomUpExhausted && iProbe < mc_BottomUpProbes; ++iProbe)
			{
				uintptr_t Address = fg_AlignUp(Cursor, _Alignment);
				if (Address < Cursor || Address + _Size < Address)
					break;
				CSystemCallError Error = fg_MapExact(Address, _Size, _Flags);
				if (!Error)
				{
					uintptr_t End = Address + _Size;
					fg_RaiseTo(g_BottomUpCursor, End);
					fg_RaiseTo(g_BottomUpHigh, End);
					_pAddress = reinterpret_cast<void *>(Address);
					return {};
				}
				if (Error.m_Error != EEXIST)
					break;
				Cursor = Address + Step;
			}
			// The low addresses are taken or refused: anywhere will do, and the next requests go there
			// directly until a low range is released.
			if (Start != mc_BottomUpExhausted)
			{
				uintptr_t Expected = Start;
				g_BottomUpCursor.compare_exchange_strong(Expected, mc_BottomUpExhausted, std::memory_order_relaxed);
			}
			return fg_MapAnywhere(_pAddress, _Size, _Alignment, _Flags);
		}

		CSystemCallError fg_PreferNode(void *_pAddress, size_t _Size, int32_t _Node) noexcept
		{
			if (_Node < 0 || unsigned(_Node) >= mc_MaxNumaNodes)
				return {EINVAL, "mbind"};
			constexpr unsigned BitsPerWord = 8 * sizeof(unsigned long);
			unsigned long Mask[mc_MaxNumaNodes / BitsPerWord] = {};
			Mask[unsigned(_Node) / BitsPerWord] = 1ul << (unsigned(_Node) % BitsPerWord);
			if (g_Calls.m_fMbind(_pAddress, _Size, MPOL_PREFERRED, Mask, mc_MaxNumaNodes + 1, 0) != 0)
				return fg_Error("mbind");
			return {};
		}
	}

	CVirtualMemorySystemCalls &fg_VirtualMemorySystemCalls() noexcept { return g_Calls; }

	CVirtualMemorySystemCalls const &fg_DefaultVirtualMemorySystemCalls() noexcept { return mc_DefaultCalls; }

	CSystemCallError fg_VirtualReserve(CReserveRequest const &_Request, void *&_pAddress) noexcept
	{
		size_t Alignment = _Request.m_Alignment ? _Request.m_Alignment : fg_AllocationGranularity();
		if (_Request.m_Size == 0)
			return {EINVAL, "mmap"};
		int Flags = fg_MapFlags(_Request);
		void *pAddress = nullptr;
		CSystemCallError Error;
		switch (_Request.m_Placement)
		{
		case EReservePlacement_Exact:
			if (reinterpret_cast<uintptr_t>(_Request.m_pAddress) % Alignment != 0)
				return {EINVAL, "mmap"};
			Error = fg_MapExact(reinterpret_cast<uintptr_t>(_Request.m_pAddress), _Request.m_Size, Flags);
			pAddress = _Request.m_pAddress;
			break;
		case EReservePlacement_BottomUp:
			Error = fg_MapBottomUp(pAddress, _Request.m_Size, Alignment, Flags);
			break;
		case EReservePlacement_TopDown:
		default:
			Error = fg_MapAnywhere(pAddress, _Request.m_Size, Alignment, Flags);
			break;
		}
		if (Error)
			return Error;
		if (_Request.m_NumaNode != -1)
		{
			Error = fg_PreferNode(pAddress, _Request.m_Size, _Request.m_NumaNode);
			if (Error)
			{
				g_Calls.m_fMunmap(pAddress, _Request.m_Size);
				return Error;
			}
		}
		_pAddress = pAddress;
		return {};
	}

	CSystemCallError fg_VirtualCommit(void *, size_t) noexcept
	{
		// Reservations are usable at once; committing only states the intent.
		return {};
	}

	CSystemCallError fg_VirtualDecommit(void *_pAddress, size_t _Size) noexcept
	{
		if (_Size == 0)
			return {};
		size_t PageSize = fg_PageSize();
		uintptr_t Start = reinterpret_cast<uintptr_t>(_pAddress) / PageSize * PageSize;
		uintptr_t End = fg_AlignUp(reinterpret_cast<uintptr_t>(_pAddress) + _Size, PageSize);
		if (g_Calls.m_fMadvise(reinterpret_cast<void *>(Start), End - Start, MADV_DONTNEED) != 0)
			return fg_Error("madvise");
		return {};
	}

	CSystemCallError fg_VirtualRelease(void *_pAddress, size_t _Size) noexcept
	{
		if (g_Calls.m_fMunmap(_pAddress, _Size) != 0)
			return fg_Error("munmap");
		uintptr_t Address = reinterpret_cast<uintptr_t>(_pAddress);
		if (Address >= mc_BottomUpStart && Address < g_BottomUpHigh.load(std::memory_order_relaxed))
			fg_LowerTo(g_BottomUpCursor, Address);
		return {};
	}

	CSystemCallError fg_VirtualResidency(void *_pAddress, size_t _Size, uint8_t *_opPages) noexcept
	{
		if (_Size && g_Calls.m_fMincore(_pAddress, _Size, _opPages) != 0)
			return fg_Error("mincore");
		return {};
	}

	CSystemCallError fg_VirtualMove(void *_pFrom, size_t _FromSize, void *_pTo, size_t _ToSize) noexcept
	{
		// A refused move may have unmapped the target first (a kernel that checks the address-space limit after
		// that) or not (one that checks before), and once unmapped, another thread's mapping may have taken its
		// place. So the target carries a mark that only this call wrote: after a failure, a target that still
		// holds it is the caller's reservation as it was, and goes back here; without it, nothing is ours.
		static constinit std::atomic<uint64_t> s_Moves{0};
		uint64_t const Mark[2] = {reinterpret_cast<uintptr_t>(_pTo) ^ mc_MoveMark, s_Moves.fetch_add(1, std::memory_order_relaxed)};
		std::memcpy(_pTo, Mark, sizeof(Mark));
		if (g_Calls.m_fMremap(_pFrom, _FromSize, _ToSize, MREMAP_MAYMOVE | MREMAP_FIXED, _pTo) == MAP_FAILED)
		{
			CSystemCallError const Error = fg_Error("mremap");
			// Read without faulting: an unmapped or inaccessible target fails the read.
			uint64_t Seen[2] = {};
			iovec Local{Seen, sizeof(Seen)}, Remote{_pTo, sizeof(Seen)};
			if (process_vm_readv(getpid(), &Local, 1, &Remote, 1, 0) == ssize_t(sizeof(Seen)) && std::memcmp(Seen, Mark, sizeof(Mark)) == 0)
				(void)fg_VirtualRelease(_pTo, _ToSize);
			return Error;
		}
		uintptr_t Address = reinterpret_cast<uintptr_t>(_pFrom);
		if (Address >= mc_BottomUpStart && Address < g_BottomUpHigh.load(std::memory_order_relaxed))
			fg_LowerTo(g_BottomUpCursor, Address);
		return {};
	}

	CSystemCallError fg_VirtualResize(void *_pAddress, size_t _Size, size_t _NewSize) noexcept
	{
		// Without MREMAP_MAYMOVE the mapping stays where it is or the call fails with nothing changed.
		if (_NewSize != _Size && g_Calls.m_fMremap(_pAddress, _Size, _NewSize, 0, nullptr) == MAP_FAILED)
			return fg_Error("mremap");
		uintptr_t const Tail = reinterpret_cast<uintptr_t>(_pAddress) + _NewSize;
		if (_NewSize < _Size && Tail >= mc_BottomUpStart && Tail < g_BottomUpHigh.load(std::memory_order_relaxed))
			fg_LowerTo(g_BottomUpCursor, Tail);
		return {};
	}

	bool fg_NumaAvailable() noexcept
	{
		// -1 unknown, 0 no, 1 yes.
		static constinit std::atomic<int> s_Available{-1};
		int Available = s_Available.load(std::memory_order_relaxed);
		if (Available < 0)
		{
			int Mode = 0;
			Available = syscall(SYS_get_mempolicy, &Mode, nullptr, 0ul, nullptr, 0ul) == 0 ? 1 : 0;
			s_Available.store(Available, std::memory_order_relaxed);
		}
		return Available != 0;
	}
}

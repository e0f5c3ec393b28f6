/*
 * Backs the heaps' address space with the platform's calls, turning a call's error into a null
 * address or false. Refused reserves, commits and moves also leave their error and call name in a
 * per-thread record; the other operations report only through their result. The layer object holds
 * no data of its own, so threads calling it share no state here.
 */
#include "vyr/mem/heap_virtual_memory.h"

#include "platform/virtual_memory.h"
#include "vyr/mem/virtual_memory.h"

#include <cstddef>

namespace NVyr::NMem
{
	namespace
	{
		class CSystemHeapVirtualMemory final : public CHeapVirtualMemory
		{
		public:
			constexpr CSystemHeapVirtualMemory() = default;

			void *f_Reserve(uint64_t &_Size, uint64_t _Placement, bool _Commit) noexcept override
			{
				// The call works on a copy, so _Size changes only on success and a refused request
				// leaves the caller's value as it was.
				size_t Size = _Size;
				CHeapVirtualFailure &Failure = fg_HeapVirtualFailure();
				void *pAddress = fg_TryAllocVirtualMemory(Size, _Placement, _Commit ? mc_MemReserve | mc_MemCommit : mc_MemReserve, -1, 0,
					Failure.m_Error, Failure.m_pCall);
				if (pAddress)
					_Size = Size;
				return pAddress;
			}
			bool f_Commit(uint64_t _Address, uint64_t _Size) noexcept override
			{
				NPlatform::CSystemCallError Error = NPlatform::fg_VirtualCommit(reinterpret_cast<void *>(_Address), _Size);
				// Kept for fg_ThrowHeapFailure, which runs once the heap's lock is released. A
				// success does not clear an older record.
				if (Error)
					fg_HeapVirtualFailure() = {Error.m_Error, Error.m_pCall};
				return !Error;
			}
			bool f_Decommit(uint64_t _Address, uint64_t _Size) noexcept override
			{
				return !NPlatform::fg_VirtualDecommit(reinterpret_cast<void *>(_Address), _Size);
			}
			bool f_Release(uint64_t _Address, uint64_t _Size) noexcept override
			{
				return !NPlatform::fg_VirtualRelease(reinterpret_cast<void *>(_Address), _Size);
			}
			bool f_Residency(uint64_t _Address, uint64_t _Size, uint8_t *_opPages) noexcept override
			{
				return !NPlatform::fg_VirtualResidency(reinterpret_cast<void *>(_Address), _Size, _opPages);
			}
			// A page decommitted here is usable at once and reads zero.
			bool f_Zero(uint64_t _Address, uint64_t _Size) noexcept override
			{
				return !NPlatform::fg_VirtualDecommit(reinterpret_cast<void *>(_Address), _Size);
			}
			bool f_Move(uint64_t _From, uint64_t _FromSize, uint64_t _To, uint64_t _ToSize) noexcept override
			{
				NPlatform::CSystemCallError Error =
					NPlatform::fg_VirtualMove(reinterpret_cast<void *>(_From), _FromSize, reinterpret_cast<void *>(_To), _ToSize);
				if (Error)
					fg_HeapVirtualFailure() = {Error.m_Error, Error.m_pCall};
				return !Error;
			}
			// Not recorded as a failure: the space after a reservation is mostly taken, and the caller moves it then.
			bool f_Resize(uint64_t _Address, uint64_t _Size, uint64_t _NewSize) noexcept override
			{
				return !NPlatform::fg_VirtualResize(reinterpret_cast<void *>(_Address), _Size, _NewSize);
			}
		};

		constinit CSystemHeapVirtualMemory g_SystemHeapVirtualMemory;
	}

	CHeapVirtualMemory &fg_SystemHeapVirtualMemory() noexcept
	{
		return g_SystemHeapVirtualMemory;
	}

	CHeapVirtualFailure &fg_HeapVirtualFailure() noexcept
	{
		// Constant initialization needs no first-use guard, and initial-exec finds the variable at
		// a fixed offset from the thread pointer, so reaching it under a heap's lock cannot
		// allocate.
		constinit thread_local CHeapVirtualFailure t_Failure __attribute__((tls_model("initial-exec")));
		return t_Failure;
	}
}

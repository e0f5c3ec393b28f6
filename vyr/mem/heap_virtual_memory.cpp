#include "vyr/mem/heap_virtual_memory.h"

#include "platform/virtual_memory.h"
#include "vyr/mem/virtual_memory.h"

namespace NVyr::NMem
{
	namespace
	{
		class CSystemHeapVirtualMemory final : public CHeapVirtualMemory
		{
		public:
			constexpr CSystemHeapVirtualMemory() = default;

			void *f_Reserve(uint64_t &_Size, uint64_t _Placement, bool _Commit) override
			{
				size_t Size = _Size;
				void *pAddress = _Commit ? fg_AllocVirtualMemory(Size, _Placement, mc_MemReserve | mc_MemCommit, -1, 0)
										 : fg_Mem_VirtualReserve(Size, _Placement, 10, -1);
				_Size = Size;
				return pAddress;
			}
			void f_Commit(uint64_t _Address, uint64_t _Size) override { NSys::fg_Mem_VirtualCommit(reinterpret_cast<void *>(_Address), _Size); }
			bool f_Decommit(uint64_t _Address, uint64_t _Size) noexcept override
			{
				return !NPlatform::fg_VirtualDecommit(reinterpret_cast<void *>(_Address), _Size);
			}
			bool f_Release(uint64_t _Address, uint64_t _Size) noexcept override
			{
				return !NPlatform::fg_VirtualRelease(reinterpret_cast<void *>(_Address), _Size);
			}
		};

		constinit CSystemHeapVirtualMemory g_SystemHeapVirtualMemory;
	}

	CHeapVirtualMemory &fg_SystemHeapVirtualMemory() noexcept
	{
		return g_SystemHeapVirtualMemory;
	}
}

#pragma once
// The compile-time parameters of a heap: region size, virtual-memory policy, the factor by which a free
// span at a region's end must exceed the region size before it is cut back, the number of lookaside
// lists, and the lock type. The look-aside count can only be 4 and the combined heap takes CHeapLock
// whatever lock is named: both stay because these five arguments make up the heaps' type names, which
// their failure texts carry; the stand-alone heaps do use the lock type.

#include "vyr/mem/heap_virtual_memory.h"
#include "vyr/lock/mutual.h"

#include <cstdint>

namespace NVyr::NMem
{
	template <uint64_t t_RegionSize, typename t_CVirtual, uint64_t t_CutFactor, uint32_t t_nLookasides, typename t_CLock>
	struct TCHeapParams
	{
		static_assert(t_nLookasides == 4, "the cores keep lists of 32, 48, 64 and 80 bytes");
		static constexpr uint64_t mc_RegionSize = t_RegionSize;
		static constexpr uint64_t mc_CutFactor = t_CutFactor;
		using CVirtual = t_CVirtual;
		using CLock = t_CLock;
	};

	using CHeapParams_Default = TCHeapParams<4194304, CAllocator_Virtual, 2, 4, NThread::TMutual<NThread::CEventAutoResetAggregate, 0>>;
	using CHeapParams_NonTracked = TCHeapParams<65536, CAllocator_VirtualNoTracking, 2, 4, NThread::TMutual<NThread::CEventAutoResetAggregate, 0>>;
	using CHeapParams_Private =
		TCHeapParams<4194304, CAllocator_VirtualNoTrackingNoCommit, 2, 4, NThread::TMutual<NThread::CEventAutoResetAggregate, 1>>;
}

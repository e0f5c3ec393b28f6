#pragma once
// The process's default heap and exit list live in the system object (vyr/process_wide/system.h), a layer
// up; the heap's own entry points (the allocators, the C runtime's functions, the pools) reach them through
// these, which the system object's layer defines (vyr/process_wide/system_heaps.cpp).

#include "vyr/mem/heap_combined.h"

namespace NVyr
{
	class CExitList;
}

namespace NVyr::NMem
{
	[[nodiscard]] CHeap_Default &fg_DefaultHeap() noexcept;
	[[nodiscard]] CExitList &fg_ProcessExitList() noexcept;
}

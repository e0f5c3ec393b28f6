#pragma once
// Machine facts the library sizes its memory by.

#include <cstddef>

namespace NVyr::NPlatform
{
	// The page size of the machine.
	[[nodiscard]] size_t fg_PageSize() noexcept;
	// The granularity at which address space is reserved; 64 KiB, as the library's region sizes assume.
	[[nodiscard]] constexpr size_t fg_AllocationGranularity() noexcept { return 65536; }
	// The smallest large (huge) page, or the page size when the system has none.
	[[nodiscard]] size_t fg_LargePageMinimum() noexcept;
	// Whether large pages can be had at all: the system keeps a pool of them.
	[[nodiscard]] bool fg_LargePagesAvailable() noexcept;
	// Number of processors the process may run on.
	[[nodiscard]] unsigned fg_ProcessorCount() noexcept;
}

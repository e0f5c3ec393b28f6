#pragma once
// Machine facts the library sizes its memory by.

#include <cstddef>

namespace NVyr::NPlatform
{
	// The page size of the machine.
	[[nodiscard]] size_t fg_PageSize() noexcept;
	// The granularity at which address space is reserved; 64 KiB, as the library's region sizes assume.
	[[nodiscard]] constexpr size_t fg_AllocationGranularity() noexcept { return 65536; }
	// Number of processors the process may run on.
	[[nodiscard]] unsigned fg_ProcessorCount() noexcept;
}

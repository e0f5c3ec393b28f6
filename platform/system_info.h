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

	// Reads a small /proc or /sys file into a buffer, zero-terminated, without allocating; false when it is
	// unreadable or empty.
	bool fg_ReadSmallFile(char const *_pPath, char *_pBuffer, size_t _BufferSize) noexcept;

	// CPUID: the processor's answer for a leaf (eax, ebx, ecx, edx).
	void fg_CpuId(unsigned _Leaf, unsigned (&_oRegisters)[4]) noexcept;
	// Whether the processor has MMX, SSE and SSE2 (CPUID leaf 1, EDX bits 23, 25, 26).
	[[nodiscard]] bool fg_HasMmxSseSse2() noexcept;
	// Whether a hypervisor says it is present (CPUID leaf 1, ECX bit 31).
	[[nodiscard]] bool fg_HypervisorPresent() noexcept;
}

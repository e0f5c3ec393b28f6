#pragma once
// What the library records about the machine: the processor check of start-up, and whether the process
// runs in a virtual machine (diagnostic information that the system object keeps).

#include <cstdint>

namespace NVyr::NSys
{
	struct CVirtualMachineInfo
	{
		uint32_t m_bVirtual = 0; // 1 in a virtual machine
		char const *m_pVendor = nullptr; // "VMware", "Parallels", "VirtualBox", "VirtualPC", "kvm", "unknown" or null
	};

	// Where the firmware's vendor and product names are read (files sys_vendor and product_name).
	inline constexpr char const *mc_pDmiRoot = "/sys/class/dmi/id";

	// Fills the information from the hypervisor flag of the processor and the firmware's manufacturer and
	// product names under _pDmiRoot (compared case-sensitively at their start); returns the flag.
	uint32_t fg_DetectVirtualMachine(CVirtualMachineInfo &_oInfo, char const *_pDmiRoot = mc_pDmiRoot) noexcept;

	// The processor check of start-up: MMX, SSE and SSE2.
	[[nodiscard]] bool fg_HasSse2() noexcept;
}

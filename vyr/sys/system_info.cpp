/*
 * Decides whether the process runs in a virtual machine and under which vendor, and answers the
 * processor check of start-up. The processor's hypervisor flag is read first; then the firmware's
 * strings are matched against two prefix tables.
 */
#include "vyr/sys/system_info.h"

#include "platform/system_info.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace NVyr::NSys
{
	namespace
	{
		struct CVendorPrefix
		{
			char const *m_pPrefix;
			char const *m_pVendor;
		};

		// The first prefix that begins the firmware value _pName names, or null.
		char const *fg_MatchVendor(char const *_pDmiRoot, char const *_pName, CVendorPrefix const *_pTable, size_t _nEntries) noexcept
		{
			char Path[512];
			char Value[256];
			// snprintf returns the length it wanted to write, so 512 or more means the path was
			// cut short and must not be opened.
			if (std::snprintf(Path, sizeof(Path), "%s/%s", _pDmiRoot, _pName) >= int(sizeof(Path)))
				return nullptr;
			if (!NPlatform::fg_ReadSmallFile(Path, Value, sizeof(Value)))
				return nullptr;
			for (size_t i = 0; i < _nEntries; ++i)
			{
				if (std::strncmp(Value, _pTable[i].m_pPrefix, std::strlen(_pTable[i].m_pPrefix)) == 0)
					return _pTable[i].m_pVendor;
			}
			return nullptr;
		}
	}

	uint32_t fg_DetectVirtualMachine(CVirtualMachineInfo &_oInfo, char const *_pDmiRoot) noexcept
	{
		static constexpr CVendorPrefix mc_Manufacturers[] = {
			{"VMware", "VMware"}, {"Parallels", "Parallels"}, {"innotek", "VirtualBox"}, {"Microsoft", "VirtualPC"}};
		static constexpr CVendorPrefix mc_Products[] = {{"VMware", "VMware"}, {"KVM", "kvm"}, {"Bochs", "kvm"}};

		_oInfo.m_bVirtual = NPlatform::fg_HypervisorPresent() ? 1 : 0;
		_oInfo.m_pVendor = fg_MatchVendor(_pDmiRoot, "sys_vendor", mc_Manufacturers, std::size(mc_Manufacturers));
		// The product name is read only when the manufacturer matched nothing.
		if (!_oInfo.m_pVendor)
			_oInfo.m_pVendor = fg_MatchVendor(_pDmiRoot, "product_name", mc_Products, std::size(mc_Products));
		// A firmware match sets the flag even if the processor reported no hypervisor. The flag
		// without a match gives "unknown", and neither leaves the vendor null.
		if (_oInfo.m_pVendor)
			_oInfo.m_bVirtual = 1;
		else if (_oInfo.m_bVirtual)
			_oInfo.m_pVendor = "unknown";
		return _oInfo.m_bVirtual;
	}

	bool fg_HasSse2() noexcept
	{
		return NPlatform::fg_HasMmxSseSse2();
	}
}

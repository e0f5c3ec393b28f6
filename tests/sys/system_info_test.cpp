// Virtual-machine detection from the firmware's names, read from a folder that stands in for the DMI one.

#include "platform/system_info.h"
#include "tests/common/temp_folder.h"
#include "vyr/sys/system_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace
{
	// A firmware name as sysfs gives it; no file for null.
	void fg_WriteDmi(std::filesystem::path const &_Folder, char const *_pName, char const *_pValue)
	{
		if (!_pValue)
			return;
		FILE *pFile = std::fopen((_Folder / _pName).c_str(), "w");
		ASSERT_NE(pFile, nullptr);
		std::fprintf(pFile, "%s\n", _pValue); // sysfs values end with a line feed
		std::fclose(pFile);
	}

	TEST(SystemInfo, VirtualMachineVendor)
	{
		struct CCase
		{
			char const *m_pManufacturer; // null: no such file
			char const *m_pProduct;
			char const *m_pVendor; // null: only the processor's flag decides
		} const Cases[] = {
			{"VMware, Inc.", "VMware7,1", "VMware"},
			{"Parallels Software International Inc.", nullptr, "Parallels"},
			{"innotek GmbH", "VirtualBox", "VirtualBox"},
			{"Microsoft Corporation", "Virtual Machine", "VirtualPC"},
			{"QEMU", "KVM", "kvm"},
			{"Bochs", "Bochs", "kvm"},
			{"Dell Inc. VMware", "PowerEdge", nullptr}, // merely contains VMware further on
			{"vmware", nullptr, nullptr}, // case-sensitive
			{nullptr, "VMware Virtual Platform", "VMware"},
			{"QEMU", "Standard PC (Q35 + ICH9, 2009)", nullptr},
			{nullptr, nullptr, nullptr},
		};
		bool const bHypervisor = NVyr::NPlatform::fg_HypervisorPresent();
		for (auto const &Case : Cases)
		{
			NVyrTest::CTempFolder Folder;
			fg_WriteDmi(Folder.f_Path(), "sys_vendor", Case.m_pManufacturer);
			fg_WriteDmi(Folder.f_Path(), "product_name", Case.m_pProduct);
			NVyr::NSys::CVirtualMachineInfo Info;
			uint32_t bVirtual = NVyr::NSys::fg_DetectVirtualMachine(Info, Folder.f_Path().c_str());
			EXPECT_EQ(bVirtual, Info.m_bVirtual);
			char const *pExpected = Case.m_pVendor ? Case.m_pVendor : (bHypervisor ? "unknown" : nullptr);
			EXPECT_EQ(Info.m_bVirtual, pExpected ? 1u : 0u) << (Case.m_pManufacturer ? Case.m_pManufacturer : "-");
			if (pExpected)
				EXPECT_STREQ(Info.m_pVendor, pExpected);
			else
				EXPECT_EQ(Info.m_pVendor, nullptr);
		}
	}

	TEST(SystemInfo, ProcessorCheck)
	{
		EXPECT_TRUE(NVyr::NSys::fg_HasSse2()); // every x86-64 processor has them
	}
}

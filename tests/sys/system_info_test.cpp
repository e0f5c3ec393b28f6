// Virtual-machine detection from the firmware's names, read from a folder that stands in for the DMI one.

#include "platform/system_info.h"
#include "vyr/sys/system_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{
	struct CDmiFolder
	{
		std::string m_Path;
		CDmiFolder()
		{
			char Template[] = "/tmp/vyr_dmi_XXXXXX";
			m_Path = mkdtemp(Template);
		}
		~CDmiFolder()
		{
			unlink((m_Path + "/sys_vendor").c_str());
			unlink((m_Path + "/product_name").c_str());
			rmdir(m_Path.c_str());
		}
		void f_Write(char const *_pName, char const *_pValue)
		{
			std::string Path = m_Path + "/" + _pName;
			unlink(Path.c_str());
			if (!_pValue)
				return;
			FILE *pFile = std::fopen(Path.c_str(), "w");
			ASSERT_NE(pFile, nullptr);
			std::fprintf(pFile, "%s\n", _pValue); // sysfs values end with a line feed
			std::fclose(pFile);
		}
	};

	TEST(SystemInfo, VirtualMachineVendor)
	{
		struct CCase
		{
			char const *m_pManufacturer; // null: no such file
			char const *m_pProduct;
			char const *m_pVendor;		 // null: only the processor's flag decides
		} const Cases[] = {
			{"VMware, Inc.", "VMware7,1", "VMware"},
			{"Parallels Software International Inc.", nullptr, "Parallels"},
			{"innotek GmbH", "VirtualBox", "VirtualBox"},
			{"Microsoft Corporation", "Virtual Machine", "VirtualPC"},
			{"QEMU", "KVM", "kvm"},
			{"Bochs", "Bochs", "kvm"},
			{"Dell Inc. VMware", "PowerEdge", nullptr}, // merely contains VMware further on
			{"vmware", nullptr, nullptr},			   // case-sensitive
			{nullptr, "VMware Virtual Platform", "VMware"},
			{"QEMU", "Standard PC (Q35 + ICH9, 2009)", nullptr},
			{nullptr, nullptr, nullptr},
		};
		bool const bHypervisor = NVyr::NPlatform::fg_HypervisorPresent();
		for (auto const &Case : Cases)
		{
			CDmiFolder Folder;
			Folder.f_Write("sys_vendor", Case.m_pManufacturer);
			Folder.f_Write("product_name", Case.m_pProduct);
			NVyr::NSys::CVirtualMachineInfo Info;
			uint32_t bVirtual = NVyr::NSys::fg_DetectVirtualMachine(Info, Folder.m_Path.c_str());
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

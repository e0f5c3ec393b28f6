// The built library exports exactly the names of the one list, each resolvable by name.

#include "qvz_sdk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <dlfcn.h>
#include <fstream>
#include <set>
#include <string>

namespace
{
	std::set<std::string> fg_ListedNames()
	{
		std::set<std::string> Names;
		std::ifstream File(QVZSDK_EXPORT_LIST);
		for (std::string Line; std::getline(File, Line);)
			Names.insert(Line);
		return Names;
	}

	std::set<std::string> fg_DefinedDynamicSymbols(char const *_pPath)
	{
		std::set<std::string> Names;
		std::string Command = std::string("nm -D --defined-only --format=posix '") + _pPath + "'";
		FILE *pPipe = popen(Command.c_str(), "r");
		if (!pPipe)
			return Names;
		char Line[512];
		while (fgets(Line, sizeof(Line), pPipe))
		{
			std::string Text(Line);
			Names.insert(Text.substr(0, Text.find(' ')));
		}
		pclose(pPipe);
		return Names;
	}
}

TEST(SdkExports, ListHoldsEveryNameInSlotOrder)
{
	static char const *const s_Names[] = {
#define QVZSDK_NAME(_Name, _Served) "QVZSdk_" #_Name,
#include "qvz_sdk_names.inc"
#undef QVZSDK_NAME
	};
	static_assert(std::size(s_Names) == EQVZSdkSlot_Count);
	EXPECT_STREQ(s_Names[EQVZSdkSlot_TaskCreateUnified], "QVZSdk_TaskCreateUnified");
	EXPECT_STREQ(s_Names[EQVZSdkSlot_SessionLock], "QVZSdk_SessionLock");
	EXPECT_EQ(fg_ListedNames().size(), std::size(s_Names));
}

TEST(SdkExports, LibraryExportsExactlyTheListedNames)
{
	auto Listed = fg_ListedNames();
	ASSERT_EQ(Listed.size(), 537u);
	EXPECT_EQ(fg_DefinedDynamicSymbols(QVZSDK_LIBRARY_PATH), Listed);

	void *pLibrary = dlopen(QVZSDK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(pLibrary, nullptr) << dlerror();
	for (auto const &Name : Listed)
		EXPECT_NE(dlsym(pLibrary, Name.c_str()), nullptr) << Name;
	// An export that is not served answers 31.
	auto fLock = reinterpret_cast<int32_t (*)()>(dlsym(pLibrary, "QVZSdk_SessionLock"));
	ASSERT_NE(fLock, nullptr);
	EXPECT_EQ(fLock(), EQVZSdkResult_NotAvailable);
	dlclose(pLibrary);
}

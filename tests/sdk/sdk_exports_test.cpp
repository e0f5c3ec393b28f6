// The built library exports exactly the names of the one list, each resolvable by name.

#include "tests/common/test_server_process.h"
#include "tests/common/child_process.h"

#include "qvz_sdk.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace
{
	// Takes each line of the list file as it stands for one name, so a blank line counts as an
	// empty name. A file that cannot be opened gives an empty set, and a name listed twice is held
	// once; the size checks in the first two tests catch both.
	std::set<std::string> fg_ListedNames()
	{
		std::set<std::string> Names;
		std::ifstream File(QVZSDK_EXPORT_LIST);
		for (std::string Line; std::getline(File, Line);)
			Names.insert(Line);
		return Names;
	}

	// Gets the names from the output of nm, which in its posix format puts the symbol name first:
	// a line such as "QVZSdk_SessionLock T 1a20 10" gives the text before its first space.
	std::set<std::string> fg_DefinedDynamicSymbols(char const *_pPath)
	{
		std::set<std::string> Names;
		NVyrTest::CChildResult Result = NVyrTest::fg_RunProgram("/usr/bin/nm", {"-D", "--defined-only", "--format=posix", _pPath});
		// An EXPECT, since a fatal ASSERT returns without a value and does not compile in a
		// function that returns one.
		EXPECT_TRUE(Result.f_Passed()) << Result.f_Text() << "\n"
									   << Result.m_Error;
		std::istringstream Lines(Result.m_Output);
		for (std::string Line; std::getline(Lines, Line);)
			Names.insert(Line.substr(0, Line.find(' ')));
		return Names;
	}
}

TEST(SdkExports, ListHoldsEveryNameInSlotOrder)
{
	// Expands each entry of the names file to a string, in the order of that file:
	// QVZSDK_NAME(SessionLock, ...) becomes "QVZSdk_SessionLock".
	static char const *const s_Names[] = {
#define QVZSDK_NAME(_Name, _Served) "QVZSdk_" #_Name,
#include "qvz_sdk_names.inc"
#undef QVZSDK_NAME
	};
	// Slot numbers index this array, so its length must match the slot count; the two lookups
	// below then sample that the order agrees too.
	static_assert(std::size(s_Names) == EQVZSdkSlot_Count);
	EXPECT_STREQ(s_Names[EQVZSdkSlot_TaskCreateUnified], "QVZSdk_TaskCreateUnified");
	EXPECT_STREQ(s_Names[EQVZSdkSlot_SessionLock], "QVZSdk_SessionLock");
	EXPECT_EQ(fg_ListedNames().size(), std::size(s_Names));
}

TEST(SdkExports, LibraryExportsExactlyTheListedNames)
{
	auto Listed = fg_ListedNames();
	ASSERT_EQ(Listed.size(), size_t(EQVZSdkSlot_Count));
	// Beside the list only the load announcements of the library's own runtime and the stop of logins.
	auto Expected = Listed;
	Expected.insert({"VyrLoadLibraryExternal", "VyrFreeLibraryExternal", "QVZSdk_SessionOpenStop"});
	EXPECT_EQ(fg_DefinedDynamicSymbols(QVZSDK_LIBRARY_PATH), Expected);

	// RTLD_NOW resolves function references at once, so an unresolved one fails here and not at a
	// later call.
	void *pLibrary = dlopen(QVZSDK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(pLibrary, nullptr) << dlerror();
	for (auto const &Name : Listed)
		EXPECT_NE(dlsym(pLibrary, Name.c_str()), nullptr) << Name;
	// An export that is not served answers 31.
	auto fLock = reinterpret_cast<int32_t (*)()>(dlsym(pLibrary, "QVZSdk_SessionLock"));
	ASSERT_NE(fLock, nullptr);
	EXPECT_EQ(fLock(), EQVZSdkResult_NotAvailable);
	auto fLoaded = reinterpret_cast<int64_t (*)()>(dlsym(pLibrary, "VyrLoadLibraryExternal"));
	auto fFreed = reinterpret_cast<int64_t (*)()>(dlsym(pLibrary, "VyrFreeLibraryExternal"));
	ASSERT_TRUE(fLoaded && fFreed);
	EXPECT_EQ(fLoaded(), -1);
	EXPECT_EQ(fFreed(), 0);
	dlclose(pLibrary);
}

TEST(SdkExports, LoadedLibraryLogsInAndStaysMapped)
{
	NVyr::NSdkTest::CTestServerProcess Server;
	ASSERT_TRUE(Server.f_IsListening());
	ASSERT_EQ(Server.f_Command("user add Main alice secret1"), "ok");
	// The second round opens the library again after the first closed it, and must get through the
	// same login and calls.
	for (int Load = 0; Load < 2; ++Load)
	{
		void *pLibrary = dlopen(QVZSDK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
		ASSERT_NE(pLibrary, nullptr) << dlerror();
		// The pointer types come from the header's declarations, so calls through them are checked
		// like direct ones.
		auto fOpen = reinterpret_cast<decltype(&QVZSdk_SessionOpen)>(dlsym(pLibrary, "QVZSdk_SessionOpen"));
		auto fEnum = reinterpret_cast<decltype(&QVZSdk_ResourceEnum)>(dlsym(pLibrary, "QVZSdk_ResourceEnum"));
		auto fFree = reinterpret_cast<decltype(&QVZSdk_ObjectFree)>(dlsym(pLibrary, "QVZSdk_ObjectFree"));
		auto fClose = reinterpret_cast<decltype(&QVZSdk_SessionClose)>(dlsym(pLibrary, "QVZSdk_SessionClose"));
		int32_t Result = -1;
		QVZSdkSession *pSession = fOpen(&Result, u"localhost", Server.f_GetPort(), u"Main", u"alice", u"secret1", 1, nullptr, QVZSDK_VERSION, 0,
			0, u"", 0, 0);
		ASSERT_EQ(Result, 0);
		CSdkIdList *pList = nullptr;
		EXPECT_EQ(fEnum(pSession, &pList), 0);
		ASSERT_NE(pList, nullptr);
		EXPECT_EQ(pList->m_Count, 1u);
		EXPECT_EQ(fFree(pSession, pList, 0), 0);
		EXPECT_EQ(fClose(pSession), 0);
		dlclose(pLibrary);
	}
}

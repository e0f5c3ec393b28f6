/*
 * Checks queries about the running process against facts the test controls: the loader lock is
 * held in a scope and released again, an environment variable is set and removed, and the
 * arguments are compared with gtest's own copy.
 */
#include "platform/process.h"
#include "vyr/sys/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
	TEST(NSysProcess, LoaderLockQueryAfterStartup)
	{
		// Start-up recorded the entry points before main; a second call succeeds at once.
		bool bHeld = true;
		ASSERT_TRUE(NVyr::NSys::fg_IsLoaderLockHeld(bHeld));
		ASSERT_TRUE(NVyr::NSys::fg_InitSystemEntryPoints());
		EXPECT_TRUE(NVyr::NSys::fg_InitSystemEntryPoints());
		EXPECT_GE(NVyr::NSys::fg_GetSystemMajorVersion(), 3u);

		ASSERT_TRUE(NVyr::NSys::fg_IsLoaderLockHeld(bHeld));
		EXPECT_FALSE(bHeld);
		{
			// Holds the lock until the inner block closes, so the same query has to change its
			// answer twice.
			NVyr::NPlatform::CLoaderLockScope Scope;
			ASSERT_TRUE(NVyr::NSys::fg_IsLoaderLockHeld(bHeld));
			EXPECT_TRUE(bHeld);
		}
		ASSERT_TRUE(NVyr::NSys::fg_IsLoaderLockHeld(bHeld));
		EXPECT_FALSE(bHeld);
	}

	TEST(NSysProcess, EnvironmentVariable)
	{
		// The two escaped bytes form one UTF-8 character and must come back unchanged; once unset,
		// the variable reads as an empty string.
		setenv("VYR_TEST_VARIABLE", "v\xC3\xA4lue", 1);
		EXPECT_STREQ(NVyr::NSys::fg_GetEnvironmentVariable("VYR_TEST_VARIABLE").f_GetStr(), "v\xC3\xA4lue");
		unsetenv("VYR_TEST_VARIABLE");
		EXPECT_STREQ(NVyr::NSys::fg_GetEnvironmentVariable("VYR_TEST_VARIABLE").f_GetStr(), "");
	}

	TEST(NSysProcess, CommandLineStartsWithTheProgram)
	{
		NVyr::NContainer::TCVector<NVyr::NStr::CMStr> Arguments;
		NVyr::NSys::fg_GetCommandLineArguments(Arguments);
		std::vector<std::string> const Expected = testing::internal::GetArgvs();
		ASSERT_EQ(Arguments.f_GetLen(), Expected.size());
		for (size_t i = 0; i < Expected.size(); ++i)
			EXPECT_STREQ(Arguments[i].f_GetStr(true).f_GetStr(), Expected[i].c_str());
		EXPECT_NE(std::string(Arguments[0].f_GetStr(true).f_GetStr()).find("test_thread"), std::string::npos);
	}
}

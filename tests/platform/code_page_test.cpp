#include "platform/code_page.h"
#include "tests/common/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

// System text is in the user's character set even when the program never called setlocale, as the
// C library's own locale then is plain ASCII.
TEST(CodePage, SystemCodeSetComesFromTheEnvironmentWithoutSetlocale)
{
	NVyrTest::CChildResult Result = NVyrTest::fg_RunInChild(60, [] {
		setenv("LC_ALL", "C.UTF-8", 1);
		return std::strcmp(NVyr::NPlatform::fg_SystemCodeSet(), "UTF-8") == 0 ? 0 : 1;
	});
	EXPECT_TRUE(Result.f_Passed()) << Result.f_Text();
}

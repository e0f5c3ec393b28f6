#include "platform/code_page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

// System text is in the user's character set even when the program never called setlocale, as the
// C library's own locale then is plain ASCII.
TEST(CodePage, SystemCodeSetComesFromTheEnvironmentWithoutSetlocale)
{
	pid_t Child = fork();
	ASSERT_GE(Child, 0);
	if (Child == 0)
	{
		setenv("LC_ALL", "C.UTF-8", 1);
		_exit(std::strcmp(NVyr::NPlatform::fg_SystemCodeSet(), "UTF-8") == 0 ? 0 : 1);
	}
	int Status = 0;
	ASSERT_EQ(waitpid(Child, &Status, 0), Child);
	ASSERT_TRUE(WIFEXITED(Status));
	EXPECT_EQ(WEXITSTATUS(Status), 0);
}

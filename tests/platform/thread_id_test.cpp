/*
 * Compares the thread id with the kernel's gettid in the calling thread and in a forked child, and
 * checks that a second thread's differs.
 */
#include "platform/thread_id.h"
#include "tests/common/child_process.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using NVyr::NPlatform::fg_CurrentThreadId;

TEST(ThreadId, IsTheKernelIdOfEachThread)
{
	uint32_t const Main = fg_CurrentThreadId();
	EXPECT_EQ(Main, uint32_t(syscall(SYS_gettid)));
	EXPECT_EQ(fg_CurrentThreadId(), Main);
	uint32_t Other = 0;
	// The join makes the write to Other visible to the checks below.
	std::thread([&] { Other = fg_CurrentThreadId(); }).join();
	EXPECT_NE(Other, 0u);
	EXPECT_NE(Other, Main);
}

TEST(ThreadId, ForkedChildDoesNotKeepItsParentsId)
{
	// Asked before the fork: an id kept in memory would be copied into the child and equal Parent
	// there.
	uint32_t const Parent = fg_CurrentThreadId();
	NVyrTest::CChildResult Result = NVyrTest::fg_RunInChild(60, [&] {
		uint32_t Id = fg_CurrentThreadId();
		return Id != Parent && Id == uint32_t(syscall(SYS_gettid)) ? 0 : 1;
	});
	EXPECT_TRUE(Result.f_Passed()) << Result.f_Text();
}

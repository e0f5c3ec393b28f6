// Writing to a standard handle whose reader has gone.

#include "platform/console.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace
{
	using namespace NVyr;

	bool fg_IsPipeSignalPending()
	{
		sigset_t Pending;
		sigpending(&Pending);
		return sigismember(&Pending, SIGPIPE) == 1;
	}

	bool fg_IsPipeSignalBlocked()
	{
		sigset_t Mask;
		pthread_sigmask(SIG_BLOCK, nullptr, &Mask);
		return sigismember(&Mask, SIGPIPE) == 1;
	}

	// With SIGPIPE's default action in place, a raised signal would end the test process.
	TEST(Console, ClosedPipeFailsTheWriteAndLeavesNoSignal)
	{
		ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
		int Pipe[2];
		ASSERT_EQ(pipe2(Pipe, O_CLOEXEC), 0);
		close(Pipe[0]);
		for (int iWrite = 0; iWrite < 3; ++iWrite)
		{
			errno = 0;
			EXPECT_FALSE(NPlatform::fg_WriteAll(Pipe[1], "line\n", 5));
			EXPECT_EQ(errno, EPIPE);
			EXPECT_FALSE(fg_IsPipeSignalPending());
			EXPECT_FALSE(fg_IsPipeSignalBlocked());
		}

		// A SIGPIPE that was pending before the write is not the write's: it stays.
		sigset_t PipeSignal, OldMask;
		sigemptyset(&PipeSignal);
		sigaddset(&PipeSignal, SIGPIPE);
		pthread_sigmask(SIG_BLOCK, &PipeSignal, &OldMask);
		pthread_kill(pthread_self(), SIGPIPE);
		EXPECT_FALSE(NPlatform::fg_WriteAll(Pipe[1], "line\n", 5));
		EXPECT_TRUE(fg_IsPipeSignalPending());
		EXPECT_TRUE(fg_IsPipeSignalBlocked());
		int Signal = 0;
		EXPECT_EQ(sigwait(&PipeSignal, &Signal), 0);
		pthread_sigmask(SIG_SETMASK, &OldMask, nullptr);
		close(Pipe[1]);

		// A reader that is there gets every byte.
		ASSERT_EQ(pipe2(Pipe, O_CLOEXEC), 0);
		EXPECT_TRUE(NPlatform::fg_WriteAll(Pipe[1], "abc", 3));
		char Buffer[4] = {};
		EXPECT_EQ(read(Pipe[0], Buffer, sizeof(Buffer)), 3);
		EXPECT_STREQ(Buffer, "abc");
		close(Pipe[0]);
		close(Pipe[1]);
	}
}

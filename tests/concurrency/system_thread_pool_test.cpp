// The system object's thread pool in forked children: the workers of the pool made before the fork stayed
// in the parent, so a child's first use makes a pool of its own, whichever parent thread held its lock.

#include "tests/common/fork_while_held.h"
#include "tests/common/sanitizer.h"
#include "vyr/concurrency/thread_pool.h"
#include "vyr/process_wide/system.h"
#include "vyr/sys/thread.h"
#include "vyr/thread/event_auto_reset_aggregate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace NVyr;

namespace
{
	// In a child: an item posted to the system pool runs (1: never in 5 s).
	int fg_PostedWorkRuns()
	{
		NThread::CEventAutoResetAggregate Ran;
		CSystem::fs_Get().f_GetThreadPool().f_PostWork([&Ran] { Ran.f_Signal(1); });
		return NSys::fg_WaitForHandle(Ran.f_GetSemaphore(), 5.0) ? 1 : 0;
	}

	TEST(SystemThreadPool, AForkedChildRunsWhatItPostsWhileAParentThreadHeldThePoolsLock)
	{
		if (NVyrTest::fg_HasSanitizer())
			GTEST_SKIP() << "the child's pool starts threads, which the sanitizers' runtimes refuse after a fork";
		CSystem &System = CSystem::fs_Get();
		ASSERT_EQ(fg_PostedWorkRuns(), 0); // the parent's pool exists and runs
		NVyrTest::CChildResult Result = NVyrTest::fg_ForkWhileHeld(
			20,
			[&](NVyrTest::CForkWhileHeld &_Fork) {
				NThread::TCLock Lock(System.m_ThreadPoolLock);
				_Fork.f_HoldAcrossFork();
			},
			&fg_PostedWorkRuns);
		EXPECT_TRUE(Result.f_Passed()) << Result.f_Text() << " (exit 1: the posted item never ran)";
		// Children of a parent that keeps using its pool: 0 of 50 saw their item run.
		std::atomic<bool> bStop{false};
		std::thread Poster([&] {
			while (!bStop.load(std::memory_order_relaxed))
				System.f_GetThreadPool().f_PostWork([] {});
		});
		EXPECT_TRUE(NVyrTest::fg_RunChildren(20, 20, [](int) { return fg_PostedWorkRuns(); }));
		bStop.store(true);
		Poster.join();
		EXPECT_EQ(fg_PostedWorkRuns(), 0); // the parent's own goes on
	}
}

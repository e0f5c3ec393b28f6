#include "platform/futex_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using NVyr::NPlatform::CFutexSemaphore;

namespace
{
	timespec fg_DeadlineIn(long _Milliseconds)
	{
		timespec Now;
		clock_gettime(CLOCK_MONOTONIC, &Now);
		Now.tv_nsec += _Milliseconds * 1000000;
		Now.tv_sec += Now.tv_nsec / 1000000000;
		Now.tv_nsec %= 1000000000;
		return Now;
	}
}

TEST(FutexSemaphore, CountNeverExceedsOne)
{
	CFutexSemaphore Semaphore;
	EXPECT_FALSE(Semaphore.f_WaitUntil(fg_DeadlineIn(1)));
	EXPECT_TRUE(Semaphore.f_Release());
	EXPECT_FALSE(Semaphore.f_Release());
	EXPECT_TRUE(Semaphore.f_WaitUntil(fg_DeadlineIn(1)));
	EXPECT_FALSE(Semaphore.f_WaitUntil(fg_DeadlineIn(1)));
}

TEST(FutexSemaphore, EveryReleaseWakesExactlyOneWaiter)
{
	constexpr int c_nWaiters = 4;
	constexpr int c_nRounds = 2000;
	CFutexSemaphore Semaphore;
	CFutexSemaphore Done;
	std::atomic<int> nTaken{0};
	std::atomic<int> nStopped{0};
	std::atomic<bool> bStop{false};
	std::vector<std::thread> Waiters;
	for (int iWaiter = 0; iWaiter < c_nWaiters; ++iWaiter)
		Waiters.emplace_back(
			[&]
			{
				for (;;)
				{
					Semaphore.f_Wait();
					if (bStop.load())
						break;
					nTaken.fetch_add(1);
					Done.f_Release();
				}
				nStopped.fetch_add(1);
			});
	for (int iRound = 0; iRound < c_nRounds; ++iRound)
	{
		EXPECT_TRUE(Semaphore.f_Release());
		Done.f_Wait();
	}
	bStop.store(true);
	while (nStopped.load() < c_nWaiters)
	{
		Semaphore.f_Release();
		std::this_thread::yield();
	}
	for (auto &Waiter : Waiters)
		Waiter.join();
	EXPECT_EQ(nTaken.load(), c_nRounds);
}

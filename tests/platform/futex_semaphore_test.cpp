#include "platform/futex.h"
#include "platform/futex_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using NVyr::NPlatform::CFutexSemaphore;

namespace
{
	std::atomic<int> g_nYields{0};
}

// Counts every yield of this test program, the library's included; passed on to the kernel.
extern "C" int sched_yield() noexcept
{
	g_nYields.fetch_add(1, std::memory_order_relaxed);
	return int(syscall(SYS_sched_yield));
}

namespace
{
	// The word's bits above the count count the threads asleep in the kernel.
	bool fg_HasSleeper(CFutexSemaphore &_Semaphore)
	{
		return reinterpret_cast<std::atomic<uint32_t> &>(_Semaphore).load() >= 2;
	}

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
			[&] {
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

// Hand-offs whose release comes long after the wait began, as a client's timer step does: the waiter goes to
// sleep in the kernel and never yields on the way, so thousands of idle waiters cost nothing between steps.
// The release comes a millisecond after the waiter is seen asleep, so that every wait is long.
TEST(FutexSemaphore, LateReleasesFindTheWaiterAsleepWithoutYields)
{
	constexpr int c_nRounds = 20;
	CFutexSemaphore Semaphore;
	std::atomic<int> nWoken{0};
	int const nYieldsBefore = g_nYields.load();
	std::thread Waiter(
		[&] {
			for (int iRound = 0; iRound < c_nRounds; ++iRound)
			{
				Semaphore.f_Wait();
				nWoken.fetch_add(1);
			}
		});
	for (int iRound = 0; iRound < c_nRounds; ++iRound)
	{
		while (!fg_HasSleeper(Semaphore))
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
		EXPECT_TRUE(Semaphore.f_Release());
		while (nWoken.load() <= iRound)
			std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	Waiter.join();
	EXPECT_EQ(g_nYields.load() - nYieldsBefore, 0);
}

// A wait that finds the word changed (EAGAIN) or times out, and a wake, leave errno as they found it: a lock
// taken inside free() or on a failed malloc's way out must not change what the caller reads.
TEST(Futex, WaitAndWakeKeepErrno)
{
	std::atomic<uint32_t> Word{1};
	errno = ENOMEM;
	EXPECT_TRUE(NVyr::NPlatform::fg_FutexWait(&Word, 0, -1));
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_FALSE(NVyr::NPlatform::fg_FutexWait(&Word, 1, NVyr::NPlatform::fg_DeadlineAfter(1000000)));
	EXPECT_EQ(errno, ENOMEM);
	NVyr::NPlatform::fg_FutexWake(&Word, 1);
	EXPECT_EQ(errno, ENOMEM);
}

// Two threads handing a turn back and forth answer each other within microseconds: after the first few
// rounds a wait finds the release while it watches the word (or yields to the partner), so most waits never
// sleep in the kernel, where each would cost a wake-up system call and a switch.
TEST(FutexSemaphore, QuickHandOffsMostlyDoNotSleep)
{
	constexpr int c_nRounds = 4000;
	CFutexSemaphore Ping;
	CFutexSemaphore Pong;
	auto fSleeps = [] {
		rusage Usage;
		getrusage(RUSAGE_THREAD, &Usage);
		return Usage.ru_nvcsw;
	};
	long nPartnerSleeps = 0;
	std::thread Partner(
		[&] {
			long const nBefore = fSleeps();
			for (int iRound = 0; iRound < c_nRounds; ++iRound)
			{
				Ping.f_Wait();
				Pong.f_Release();
			}
			nPartnerSleeps = fSleeps() - nBefore;
		});
	long const nBefore = fSleeps();
	for (int iRound = 0; iRound < c_nRounds; ++iRound)
	{
		Ping.f_Release();
		Pong.f_Wait();
	}
	long const nSleeps = fSleeps() - nBefore;
	Partner.join();
	EXPECT_LT(nSleeps, c_nRounds / 4);
	EXPECT_LT(nPartnerSleeps, c_nRounds / 4);
}

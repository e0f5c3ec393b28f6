#include "vyr/thread/mutual.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

using namespace NVyr::NThread;

namespace
{
	using CLock = TMutual<>;

	// Locks with static storage are taken before any constructor runs.
	constinit CLock g_StaticLock;

	static_assert(std::is_trivially_destructible_v<CLock>);
	static_assert(!std::is_same_v<TMutual<CEventAutoResetAggregate, 0>, TMutual<CEventAutoResetAggregate, 1>>);

	// A thread that takes the lock once and reports when it got it.
	class CContender
	{
	public:
		explicit CContender(CLock &_Lock)
			: m_Thread(
				  [this, &_Lock]
				  {
					  TCLock Guard(_Lock);
					  m_bAcquired.store(true);
				  })
		{
		}
		~CContender()
		{
			if (m_Thread.joinable())
				m_Thread.join();
		}
		[[nodiscard]] bool f_Acquired() const { return m_bAcquired.load(); }
		void f_Join() { m_Thread.join(); }

	private:
		std::atomic<bool> m_bAcquired{false};
		std::thread m_Thread;
	};

	// Gives a blocked contender ample chance to get through wrongly; never used to measure speed.
	void fg_LetOthersRun() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

	// Starts _nThreads threads on _fWork together, so that they collide on first use.
	template <typename tf_Work>
	void fg_RunTogether(unsigned _nThreads, tf_Work &&_fWork)
	{
		std::atomic<unsigned> nReady{0};
		std::vector<std::thread> Threads;
		for (unsigned iThread = 0; iThread < _nThreads; ++iThread)
		{
			Threads.emplace_back(
				[&, iThread]
				{
					nReady.fetch_add(1);
					while (nReady.load() < _nThreads)
						;
					_fWork(iThread);
				});
		}
		for (auto &Thread : Threads)
			Thread.join();
	}
}

TEST(Mutual, ZeroFilledMemoryIsAnUnlockedLock)
{
	alignas(CLock) unsigned char Storage[sizeof(CLock)];
	std::memset(Storage, 0, sizeof(Storage));
	auto *pLock = std::launder(reinterpret_cast<CLock *>(Storage));
	pLock->f_Lock();
	CContender Other(*pLock);
	fg_LetOthersRun();
	EXPECT_FALSE(Other.f_Acquired());
	pLock->f_Unlock();
	Other.f_Join();
	EXPECT_TRUE(Other.f_Acquired());
	EXPECT_EQ(pLock->f_SemaphoreCreationCount(), 1u);

	TCLock Guard(g_StaticLock);
	EXPECT_EQ(g_StaticLock.f_SemaphoreCreationCount(), 0u);
}

TEST(Mutual, RecursionKeepsOthersOutUntilTheLastUnlock)
{
	CLock Lock;
	Lock.f_Lock();
	Lock.f_Lock();
	Lock.f_Lock();
	CContender Other(Lock);
	for (int iUnlock = 0; iUnlock < 2; ++iUnlock)
	{
		Lock.f_Unlock();
		fg_LetOthersRun();
		EXPECT_FALSE(Other.f_Acquired()) << "after unlock " << iUnlock + 1;
	}
	Lock.f_Unlock();
	Other.f_Join();
	EXPECT_TRUE(Other.f_Acquired());

	// The lock is free again for its first owner, at any depth.
	TCLock Outer(Lock);
	TCLock Inner(Lock);
}

TEST(Mutual, NoLostUpdatesUnderContention)
{
	constexpr unsigned c_nThreads = 8;
	constexpr unsigned c_nRounds = 20000;
	CLock Lock;
	uint64_t Counter = 0;    // plain on purpose: only the lock protects it
	uint64_t NestedHits = 0;
	fg_RunTogether(c_nThreads,
				   [&](unsigned iThread)
				   {
					   for (unsigned iRound = 0; iRound < c_nRounds; ++iRound)
					   {
						   TCLock Guard(Lock);
						   ++Counter;
						   if ((iRound + iThread) % 7 == 0)
						   {
							   TCLock Nested(Lock);
							   ++NestedHits;
						   }
					   }
				   });
	EXPECT_EQ(Counter, uint64_t(c_nThreads) * c_nRounds);
	uint64_t ExpectedNested = 0;
	for (unsigned iThread = 0; iThread < c_nThreads; ++iThread)
		for (unsigned iRound = 0; iRound < c_nRounds; ++iRound)
			ExpectedNested += (iRound + iThread) % 7 == 0;
	EXPECT_EQ(NestedHits, ExpectedNested);
	// On a loaded machine the threads may happen never to meet, so no semaphore is a valid outcome.
	EXPECT_LE(Lock.f_SemaphoreCreationCount(), 1u);
}

TEST(Mutual, FirstContentionCreatesTheWaitObjectOnce)
{
	// Many fresh locks, each hit first by eight threads at once, so that several threads enter the
	// set-up together and unlocks meet waiters whose semaphore is still being published.
	constexpr unsigned c_nLocks = 64;
	std::vector<CLock> Locks(c_nLocks);
	std::vector<std::atomic<unsigned>> nInside(c_nLocks);
	std::atomic<bool> bOverlap{false};
	fg_RunTogether(8,
				   [&](unsigned)
				   {
					   for (unsigned iLock = 0; iLock < c_nLocks; ++iLock)
					   {
						   TCLock Guard(Locks[iLock]);
						   if (nInside[iLock].fetch_add(1) != 0)
							   bOverlap.store(true);
						   std::this_thread::yield();
						   nInside[iLock].fetch_sub(1);
					   }
				   });
	EXPECT_FALSE(bOverlap.load());
	unsigned nContended = 0;
	for (auto &Lock : Locks)
	{
		EXPECT_LE(Lock.f_SemaphoreCreationCount(), 1u);
		nContended += Lock.f_SemaphoreCreationCount();
	}
	EXPECT_GT(nContended, 0u);

	// A lock that never saw contention never sets one up.
	CLock Quiet;
	for (int iRound = 0; iRound < 3; ++iRound)
		fg_RunTogether(1, [&](unsigned) { TCLock Guard(Quiet); });
	EXPECT_EQ(Quiet.f_SemaphoreCreationCount(), 0u);
}

TEST(Mutual, LockGuardReleasesOnException)
{
	CLock Lock;
	EXPECT_THROW(
		{
			TCLock Guard(Lock);
			throw std::runtime_error("unwind");
		},
		std::runtime_error);
	CContender Other(Lock);
	Other.f_Join();
	EXPECT_TRUE(Other.f_Acquired());
}

TEST(Mutual, UnlockGuardLetsOthersInForItsScope)
{
	CLock Lock;
	TCLock Held(Lock);
	std::atomic<bool> bOtherHolds{false};
	std::atomic<bool> bRelease{false};
	std::thread Other(
		[&]
		{
			TCLock Guard(Lock);
			bOtherHolds.store(true);
			while (!bRelease.load())
				std::this_thread::yield();
			bOtherHolds.store(false);
		});
	{
		TCUnlock Released(Lock);
		while (!bOtherHolds.load())
			std::this_thread::yield();
		bRelease.store(true);
	}
	// Taken back: the other thread has finished its hold.
	EXPECT_FALSE(bOtherHolds.load());
	Other.join();
}

TEST(Mutual, OwnerLockUnlocksOnlyWhileItOwns)
{
	CLock Lock;
	{
		TCOwnerLock Guard(Lock);
		EXPECT_TRUE(Guard.f_Owns());
	}
	{
		CContender Other(Lock);
		Other.f_Join();
		EXPECT_TRUE(Other.f_Acquired());
	}

	// The holder released the lock itself (as when the object holding it went away) and disowned it.
	Lock.f_Lock();
	{
		TCOwnerLock Guard(Lock);
		Lock.f_Unlock();
		Lock.f_Unlock();
		Guard.f_Disown();
	}
	CContender Other(Lock);
	Other.f_Join();
	EXPECT_TRUE(Other.f_Acquired());
}

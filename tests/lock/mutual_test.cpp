#include "vyr/lock/mutual.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <string>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

using namespace NVyr::NThread;

namespace NVyr::NThread::NPrivate
{
	class CMutualProbe
	{
	public:
		[[nodiscard]] static uint32_t fs_State(CMutualImp const &_Lock) { return _Lock.m_State.load(); }
	};
}

namespace
{
	using NVyr::NThread::NPrivate::CMutualImp;
	using NVyr::NThread::NPrivate::CMutualProbe;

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
				[this, &_Lock] {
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

	// Many threads on small stacks, each running _fWork with its index; joined by the destructor.
	class CManyThreads
	{
	public:
		CManyThreads(unsigned _nThreads, std::function<void(unsigned)> _fWork)
			: m_fWork(std::move(_fWork))
			, m_ThreadIds(_nThreads)
		{
			pthread_attr_t Attributes;
			pthread_attr_init(&Attributes);
			pthread_attr_setstacksize(&Attributes, 512 * 1024);
			m_Threads.reserve(_nThreads);
			m_Starts.reserve(_nThreads);
			for (unsigned iThread = 0; iThread < _nThreads; ++iThread)
			{
				m_Starts.push_back({this, iThread});
				pthread_t Thread;
				int Error = pthread_create(&Thread, &Attributes, &fsp_Run, &m_Starts.back());
				EXPECT_EQ(Error, 0) << "thread " << iThread;
				if (Error)
					break;
				m_Threads.push_back(Thread);
			}
			pthread_attr_destroy(&Attributes);
		}
		~CManyThreads()
		{
			for (pthread_t Thread : m_Threads)
				pthread_join(Thread, nullptr);
		}
		[[nodiscard]] unsigned f_Count() const { return unsigned(m_Threads.size()); }
		// The kernel's id of each thread, once it runs (0 before).
		[[nodiscard]] pid_t f_ThreadId(unsigned _iThread) const { return m_ThreadIds[_iThread].load(); }

	private:
		struct CStart
		{
			CManyThreads *m_pThis;
			unsigned m_iThread;
		};
		static void *fsp_Run(void *_pStart)
		{
			auto &Start = *static_cast<CStart *>(_pStart);
			Start.m_pThis->m_ThreadIds[Start.m_iThread].store(pid_t(syscall(SYS_gettid)));
			Start.m_pThis->m_fWork(Start.m_iThread);
			return nullptr;
		}

		std::function<void(unsigned)> m_fWork;
		std::vector<std::atomic<pid_t>> m_ThreadIds;
		std::vector<CStart> m_Starts;
		std::vector<pthread_t> m_Threads;
	};

	// Whether the kernel has the thread asleep ('S'), as a thread blocked in a futex wait is; a spinning
	// thread is running or runnable ('R').
	bool fg_ThreadSleeps(pid_t _ThreadId)
	{
		std::ifstream Stat("/proc/self/task/" + std::to_string(_ThreadId) + "/stat");
		std::string Line;
		std::getline(Stat, Line);
		size_t End = Line.rfind(')');
		return End != std::string::npos && End + 2 < Line.size() && Line[End + 2] == 'S';
	}

	// Waits until _fDone holds; false if it still does not after a minute, far beyond what it needs.
	template <typename tf_Done>
	bool fg_Eventually(tf_Done &&_fDone)
	{
		for (auto Deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1); std::chrono::steady_clock::now() < Deadline;)
		{
			if (_fDone())
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		return false;
	}

	// Threads that meet on one lock at once; fewer under TSan, where each hand-over costs milliseconds.
#if defined(__SANITIZE_THREAD__)
	constexpr unsigned mc_nCrowd = 400;
#else
	constexpr unsigned mc_nCrowd = 2000;
#endif

	// Starts _nThreads threads on _fWork together, so that they collide on first use.
	template <typename tf_Work>
	void fg_RunTogether(unsigned _nThreads, tf_Work &&_fWork)
	{
		std::atomic<unsigned> nReady{0};
		std::vector<std::thread> Threads;
		for (unsigned iThread = 0; iThread < _nThreads; ++iThread)
		{
			Threads.emplace_back(
				[&, iThread] {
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
	EXPECT_EQ(CMutualProbe::fs_State(*pLock), CMutualImp::mc_Free);

	TCLock Guard(g_StaticLock);
	EXPECT_EQ(CMutualProbe::fs_State(g_StaticLock), CMutualImp::mc_Held);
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
	uint64_t Counter = 0; // plain on purpose: only the lock protects it
	uint64_t NestedHits = 0;
	fg_RunTogether(c_nThreads,
		[&](unsigned iThread) {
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
	EXPECT_EQ(CMutualProbe::fs_State(Lock), CMutualImp::mc_Free);
}

TEST(Mutual, FreshLocksHitByManyThreadsAtOnceKeepThemApart)
{
	// Many fresh locks, each hit first by eight threads at once, so that unlocks meet waiters that are still
	// on their way to sleep.
	constexpr unsigned c_nLocks = 64;
	std::vector<CLock> Locks(c_nLocks);
	std::vector<std::atomic<unsigned>> nInside(c_nLocks);
	std::atomic<bool> bOverlap{false};
	fg_RunTogether(8,
		[&](unsigned) {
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
	for (auto &Lock : Locks)
		EXPECT_EQ(CMutualProbe::fs_State(Lock), CMutualImp::mc_Free);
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
		[&] {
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

TEST(Mutual, ThousandsLeaveAFreshLockAtOnce)
{
	// All threads meet on a lock that has never seen contention; most of them end up asleep on it.
	constexpr unsigned c_nThreads = mc_nCrowd;
	constexpr unsigned c_nRounds = 3;
	for (int iLock = 0; iLock < 2; ++iLock)
	{
		CLock Lock;
		uint64_t Counter = 0; // plain on purpose: only the lock protects it
		std::latch Start(c_nThreads);
		{
			CManyThreads Threads(c_nThreads,
				[&](unsigned) {
					Start.arrive_and_wait();
					for (unsigned iRound = 0; iRound < c_nRounds; ++iRound)
					{
						TCLock Guard(Lock);
						++Counter;
					}
				});
			ASSERT_EQ(Threads.f_Count(), c_nThreads);
		}
		EXPECT_EQ(Counter, uint64_t(c_nThreads) * c_nRounds);
		EXPECT_EQ(CMutualProbe::fs_State(Lock), CMutualImp::mc_Free);
	}
}

TEST(Mutual, WaitersOfALongHoldSleepAndTheUnlockWakesThem)
{
	// Lockers that find the lock held for long watch it only briefly, then sleep in the kernel with the lock
	// marked, so that the holder's unlock wakes them; each then gets its turn.
	struct CCase
	{
		unsigned m_nLockers;
	};
	for (CCase const &Case : {CCase{1}, CCase{mc_nCrowd}})
	{
		CLock Lock;
		uint64_t Counter = 0;
		Lock.f_Lock();
		{
			CManyThreads Lockers(Case.m_nLockers,
				[&](unsigned) {
					TCLock Guard(Lock);
					++Counter;
				});
			ASSERT_EQ(Lockers.f_Count(), Case.m_nLockers);
			auto fAllSleep = [&] {
				for (unsigned iThread = 0; iThread < Case.m_nLockers; ++iThread)
				{
					pid_t ThreadId = Lockers.f_ThreadId(iThread);
					if (!ThreadId || !fg_ThreadSleeps(ThreadId))
						return false;
				}
				return true;
			};
			EXPECT_TRUE(fg_Eventually(fAllSleep)) << Case.m_nLockers << " lockers";
			EXPECT_EQ(CMutualProbe::fs_State(Lock), CMutualImp::mc_HeldWithSleepers);
			EXPECT_EQ(Counter, 0u);
			Lock.f_Unlock();
		}
		EXPECT_EQ(Counter, Case.m_nLockers);
		EXPECT_EQ(CMutualProbe::fs_State(Lock), CMutualImp::mc_Free);
	}
}

TEST(Mutual, AFreedLockGoesToARunningThreadBeforeASleeper)
{
	// The holder lets go and takes the lock back at once while another thread sleeps on it. Handing the lock
	// to the sleeper would make the holder wait for the sleeper's wake-up and hold (a convoy); a thread that
	// runs takes it. Preemption between the two calls may let the sleeper win a round, so one round in many
	// must show it.
	constexpr int c_nRounds = 20;
	int nTakenBack = 0;
	for (int iRound = 0; iRound < c_nRounds; ++iRound)
	{
		CLock Lock;
		Lock.f_Lock();
		std::atomic<pid_t> SleeperId{0};
		std::atomic<bool> bSleeperHeld{false};
		std::thread Sleeper(
			[&] {
				SleeperId.store(pid_t(syscall(SYS_gettid)));
				TCLock Guard(Lock);
				bSleeperHeld.store(true);
			});
		EXPECT_TRUE(fg_Eventually([&] { return SleeperId.load() && fg_ThreadSleeps(SleeperId.load()) && CMutualProbe::fs_State(Lock) == CMutualImp::mc_HeldWithSleepers; }));
		Lock.f_Unlock();
		Lock.f_Lock();
		nTakenBack += !bSleeperHeld.load();
		Lock.f_Unlock();
		Sleeper.join();
		EXPECT_TRUE(bSleeperHeld.load());
	}
	EXPECT_GT(nTakenBack, 0);
}

TEST(Mutual, ManyThreadsForSecondsKeepTheLockExclusive)
{
	// More threads than processors take one lock for a few seconds, in every way callers do: plain holds,
	// three nested, holds let go for a while through TCUnlock, and now and then a hold long enough that the
	// others sleep. Nobody may get in beside the holder, no update may be lost and no waiter stranded.
#if defined(__SANITIZE_THREAD__)
	constexpr auto c_Duration = std::chrono::seconds(2);
#else
	constexpr auto c_Duration = std::chrono::seconds(3);
#endif
	unsigned const nThreads = std::max(16u, 2 * std::thread::hardware_concurrency());
	CLock Lock;
	uint64_t Counter = 0; // plain on purpose: only the lock protects it
	int nInside = 0; // likewise
	std::atomic<bool> bOverlap{false};
	std::vector<uint64_t> nHolds(nThreads, 0);
	auto fEnter = [&] {
		if (nInside++ != 0)
			bOverlap.store(true, std::memory_order_relaxed);
		++Counter;
	};
	auto fLeave = [&] { --nInside; };
	fg_RunTogether(nThreads,
		[&](unsigned iThread) {
			uint64_t &nMine = nHolds[iThread];
			// From the moment all threads run: starting them may take long on a loaded machine.
			auto const Deadline = std::chrono::steady_clock::now() + c_Duration;
			for (uint64_t iRound = 0;; ++iRound)
			{
				if (iRound % 64 == 0 && std::chrono::steady_clock::now() >= Deadline)
					return;
				TCLock Guard(Lock);
				fEnter();
				++nMine;
				switch ((iRound + iThread) % 8)
				{
				case 0:
				{
					TCLock Second(Lock);
					TCLock Third(Lock);
					++Counter;
					++nMine;
				}
				break;
				case 1:
				{
					fLeave();
					TCUnlock Released(Lock);
					std::this_thread::yield();
				}
					fEnter();
					++nMine;
					break;
				case 2:
					if (iRound % 512 == 2)
						std::this_thread::sleep_for(std::chrono::microseconds(200));
					break;
				default:
					break;
				}
				fLeave();
			}
		});
	EXPECT_FALSE(bOverlap.load());
	uint64_t nExpected = 0;
	for (uint64_t nMine : nHolds)
	{
		EXPECT_GT(nMine, 0u);
		nExpected += nMine;
	}
	EXPECT_EQ(Counter, nExpected);
	EXPECT_EQ(nInside, 0);
	EXPECT_EQ(CMutualProbe::fs_State(Lock), CMutualImp::mc_Free);
}

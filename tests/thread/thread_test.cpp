#include "platform/thread.h"
#include "platform/thread_storage.h"
#include "tests/common/child_process.h"
#include "tests/common/sanitizer.h"
#include "tests/common/thread_state.h"
#include "vyr/container/set.h"
#include "vyr/container/set_map_node_pool.h"
#include "vyr/exception/exception.h"
#include "vyr/thread/auto_random.h"
#include "vyr/startup/exit_hooks.h"
#include "vyr/sys/thread.h"
#include "vyr/sys/thread_storage.h"
#include "vyr/process_wide/thread_storage_context.h"
#include "vyr/thread/thread.h"
#include "vyr/time/clock.h"

#include "tests/thread/semaphore_probe.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using NVyr::NThread::CEventAutoResetAggregate;
using NVyr::NThread::CThread;

namespace NVyr::NThread
{
	struct CThreadTestAccess
	{
		// As a thread of this process leaves the object when a fork comes while it starts the lock over.
		static void fs_CutStartOverShort(CThread &_Thread)
		{
			_Thread.m_ForkGeneration.store(CThread::fsp_StartingOver(NPlatform::fg_Thread_ForkGeneration()));
		}
	};
}

namespace
{
	using NVyrTest::fg_SignalCount;
	using NVyrTest::fg_TryTake;

	std::atomic<int> g_nDestroyed{0};
	std::atomic<int> g_nEntered{0};

	// Runs until a stop is requested (or at once when m_bReturnAtOnce), waiting on a wake event of its own
	// to which the stop event is linked; returns m_Result.
	class CTestThread : public CThread
	{
	public:
		explicit CTestThread(uintptr_t _Result, bool _bReturnAtOnce = false, char const *_pName = "TestThread")
			: m_Result(_Result)
			, m_bReturnAtOnce(_bReturnAtOnce)
			, m_pName(_pName)
		{
			NVyr::NThread::fg_LinkEventToAggregate(f_GetStopEvent(), m_Wake);
		}
		~CTestThread() override
		{
			fp_StopForDestruction();
			++g_nDestroyed;
		}
		NVyr::NStr::CStr f_GetName() const override { return NVyr::NStr::CStr(m_pName, NVyr::NStr::EStrEncoding_Utf); }

		// Until allowed, the body keeps running after a stop request, so the state stays 3.
		void f_HoldAfterStop() { m_bMayEnd = false; }
		void f_AllowEnd()
		{
			m_bMayEnd = true;
			m_Wake.f_Signal(1);
		}

		std::atomic<int> m_nRuns{0};
		std::string m_KernelName;
		int64_t m_CreatorInSlot = 0;

	protected:
		uintptr_t fp_Run() override
		{
			++g_nEntered;
			++m_nRuns;
			std::ifstream Comm("/proc/self/task/" + std::to_string(NVyr::NPlatform::fg_CurrentThreadId()) + "/comm");
			std::getline(Comm, m_KernelName);
			m_CreatorInSlot = reinterpret_cast<int64_t>(NVyr::NPlatform::fg_ThreadStorage_GetLocal(
				NVyr::NSys::fg_GetLibraryStorageIndex() + NVyr::NSys::mc_NormalStorageOffset));
			while (!m_bReturnAtOnce && !(f_GetState() == EState_StopRequested && m_bMayEnd))
				(void)NVyr::NSys::fg_WaitForHandle(m_Wake.f_GetSemaphore(), 30.0);
			return m_Result;
		}

	private:
		CEventAutoResetAggregate m_Wake;
		std::atomic<bool> m_bMayEnd{true};
		uintptr_t m_Result;
		bool m_bReturnAtOnce;
		char const *m_pName;
	};

	void fg_WaitForDestroyed(int _nExpected)
	{
		for (int i = 0; i < 10000 && g_nDestroyed != _nExpected; ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		ASSERT_EQ(g_nDestroyed, _nExpected);
	}

	enum EAction
	{
		EAction_Start,
		EAction_StopNoWait,
		EAction_StopWait,
		EAction_AllowEndAndStopWait,
		EAction_GetReturnValue,
		EAction_ConsumeStopSignal,
	};

	struct CStep
	{
		EAction m_Action;
		CThread::EState m_StateAfter;
		uintptr_t m_Result; // of a stop or a read of the return value
		char const *m_pThrows; // message, or null
		uint32_t m_StopSignalled; // stop event count after the step
	};

	TEST(CThread, StateTransitions)
	{
		char const *const pNotRunning = "You are trying to get a return value from a thread that isn't stopped (or has never run)";
		char const *const pRunning = "You cannot start a thread that is already running";
		CStep const Steps[] = {
			{EAction_GetReturnValue, CThread::EState_NeverStarted, 0, pNotRunning, 0},
			{EAction_StopNoWait, CThread::EState_NeverStarted, 0, nullptr, 0},
			{EAction_StopWait, CThread::EState_NeverStarted, 0, nullptr, 0},
			{EAction_Start, CThread::EState_Running, 0, nullptr, 0},
			{EAction_GetReturnValue, CThread::EState_Running, 0, pNotRunning, 0},
			{EAction_Start, CThread::EState_Running, 0, pRunning, 0},
			{EAction_StopNoWait, CThread::EState_StopRequested, 0, nullptr, 1},
			{EAction_ConsumeStopSignal, CThread::EState_StopRequested, 0, nullptr, 0},
			{EAction_StopNoWait, CThread::EState_StopRequested, 0, nullptr, 0}, // no second signal
			{EAction_Start, CThread::EState_StopRequested, 0, pRunning, 0},
			{EAction_AllowEndAndStopWait, CThread::EState_Finished, 1234, nullptr, 0},
			{EAction_GetReturnValue, CThread::EState_Finished, 1234, nullptr, 0},
			{EAction_StopWait, CThread::EState_Finished, 1234, nullptr, 0},
			{EAction_StopNoWait, CThread::EState_Finished, 1234, nullptr, 0},
			{EAction_Start, CThread::EState_Running, 0, nullptr, 0}, // restart after finish
			{EAction_StopWait, CThread::EState_Finished, 1234, nullptr, 1},
		};
		CTestThread Thread(1234);
		Thread.f_HoldAfterStop();
		int iStep = 0;
		for (CStep const &Step : Steps)
		{
			SCOPED_TRACE("step " + std::to_string(iStep++));
			uintptr_t Result = 0;
			std::string Thrown;
			try
			{
				switch (Step.m_Action)
				{
				case EAction_Start:
					Thread.f_Start();
					break;
				case EAction_StopNoWait:
					Result = Thread.f_Stop(false);
					break;
				case EAction_StopWait:
					Result = Thread.f_Stop(true);
					break;
				case EAction_AllowEndAndStopWait:
					Thread.f_AllowEnd();
					Result = Thread.f_Stop(true);
					break;
				case EAction_GetReturnValue:
					Result = Thread.f_GetReturnValue();
					break;
				case EAction_ConsumeStopSignal:
					(void)fg_TryTake(Thread.f_GetStopEvent().f_GetSemaphore());
					break;
				}
			}
			catch (NVyr::NException::CException const &Exception)
			{
				Thrown = Exception.f_GetMessageText();
			}
			EXPECT_EQ(Thrown, Step.m_pThrows ? Step.m_pThrows : "");
			EXPECT_EQ(Thread.f_GetState(), Step.m_StateAfter);
			if (Step.m_Action != EAction_Start)
			{
				EXPECT_EQ(Result, Step.m_Result);
			}
			EXPECT_EQ(fg_SignalCount(Thread.f_GetStopEvent().f_GetSemaphore()), Step.m_StopSignalled);
		}
		EXPECT_EQ(Thread.m_nRuns, 2);
	}

	TEST(CThread, ReturnValueDeliveredAfterTheBodyReturned)
	{
		CTestThread Thread(77, true);
		Thread.f_Start(CThread::mc_PriorityNormal, 256 * 1024, 0, false, true);
		ASSERT_TRUE(NVyrTest::fg_WaitForState(Thread, CThread::EState_Finished));
		EXPECT_EQ(Thread.f_GetReturnValue(), 77u);
		EXPECT_EQ(Thread.f_Stop(true), 77u);
		EXPECT_EQ(Thread.f_GetCreatorThreadId(), NVyr::NPlatform::fg_CurrentThreadId());
		EXPECT_EQ(Thread.m_CreatorInSlot, NVyr::NPlatform::fg_CurrentThreadId());
	}

	TEST(CThread, AutoDeleteWhenTheBodyReturns)
	{
		int const Before = g_nDestroyed;
		auto *pThread = new CTestThread(5, true);
		pThread->f_Start(CThread::mc_PriorityNormal, 0, 0, true);
		fg_WaitForDestroyed(Before + 1);
	}

	TEST(CThread, AutoDeleteStoppedWithWaitIsDeletedByTheStopper)
	{
		int const Before = g_nDestroyed;
		auto *pThread = new CTestThread(6);
		pThread->f_Start(CThread::mc_PriorityNormal, 0, 0, true);
		EXPECT_EQ(pThread->f_Stop(true), 6u);
		EXPECT_EQ(g_nDestroyed, Before + 1);
	}

	// A body that only ends on a stop request and has nothing of its own, so only CThread's destructor
	// stops it.
	class CBareThread final : public CThread
	{
	public:
		~CBareThread() override { ++g_nDestroyed; }
		NVyr::NStr::CStr f_GetName() const override { return "Bare"; }

	protected:
		uintptr_t fp_Run() override
		{
			++g_nEntered;
			while (f_GetState() != EState_StopRequested)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			return 8;
		}
	};

	class CLoopFunction final : public NVyr::NThread::IThreadFunction
	{
	public:
		uintptr_t f_Run(CThread &_Thread) override
		{
			++g_nEntered;
			while (_Thread.f_GetState() != CThread::EState_StopRequested)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			return 9;
		}
		char const *f_GetName() override { return "LoopFunction"; }
		~CLoopFunction() override { ++g_nDestroyed; }
	};

	TEST(CThread, DestroyingARunningAutoDeleteThreadDeletesItOnce)
	{
		struct CCase
		{
			char const *m_pName;
			CThread *(*m_fMake)();
		};
		CCase const Cases[] = {
			{"CThread subclass", []() -> CThread * { return new CBareThread; }},
			{"TCThreadObject", []() -> CThread * {
				 size_t Size = sizeof(CLoopFunction);
				 auto *pFunction = new (NVyr::NMem::CAllocator_Heap::fs_Alloc(Size)) CLoopFunction;
				 return new NVyr::NThread::TCThreadObject<>(pFunction);
			 }},
			{"CTestThread", []() -> CThread * { return new CTestThread(3); }},
		};
		for (CCase const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pName);
			int const Before = g_nDestroyed;
			int const Entered = g_nEntered;
			CThread *pThread = Case.m_fMake();
			pThread->f_Start(CThread::mc_PriorityNormal, 0, 0, true, true);
			// A subclass without a stop in its own destructor must not lose its body while it starts.
			while (g_nEntered == Entered)
				std::this_thread::yield();
			delete pThread;
			EXPECT_EQ(g_nDestroyed, Before + 1);
		}
	}

	TEST(CThread, NamesReachTheKernelShortenedAndStayWholeInTheObject)
	{
		struct CCase
		{
			char const *m_pName;
			char const *m_pKernel;
		};
		for (CCase const &Case : {CCase{"QV_StressTesterThread", "QV_Stre~rThread"}, CCase{"QV_StressTester", "QV_StressTester"},
				 CCase{"Log", "Log"}})
		{
			CTestThread Thread(0, true, Case.m_pName);
			Thread.f_Start();
			Thread.f_Stop(true);
			EXPECT_EQ(Thread.m_KernelName, Case.m_pKernel);
			EXPECT_STREQ(Thread.f_GetStartedName().f_GetStr(), Case.m_pName);
		}
	}

	TEST(NPlatformThread, ShortenName)
	{
		struct CCase
		{
			char const *m_pName;
			char const *m_pShort;
		};
		for (CCase const &Case : {CCase{"", ""}, CCase{"123456789012345", "123456789012345"}, CCase{"1234567890123456", "1234567~0123456"},
				 // "é" is two bytes: cuts move to character boundaries.
				 CCase{"abcdef\xC3\xA9ghijklm\xC3\xA9opq", "abcdef~lm\xC3\xA9opq"}, CCase{"abcdefghijklmn\xC3\xA9pqrstu", "abcdefg~pqrstu"}})
		{
			char Short[NVyr::NPlatform::mc_ThreadNameKernelLength + 1];
			NVyr::NPlatform::fg_Thread_ShortenName(Case.m_pName, Short);
			EXPECT_STREQ(Short, Case.m_pShort) << Case.m_pName;
			EXPECT_LE(std::strlen(Short), NVyr::NPlatform::mc_ThreadNameKernelLength);
		}
	}

	TEST(NSysThread, PriorityLevels)
	{
		struct CCase
		{
			int64_t m_Priority;
			int m_Level;
		};
		for (CCase const &Case : {CCase{0, -15}, CCase{8191, -15}, CCase{8192, -2}, CCase{16383, -2}, CCase{16384, -1}, CCase{32767, -1},
				 CCase{32768, 0}, CCase{49151, 0}, CCase{49152, 1}, CCase{57343, 1}, CCase{57344, 2}, CCase{65535, 2}, CCase{65536, 15},
				 CCase{-1, 15}})
			EXPECT_EQ(NVyr::NSys::fg_Thread_PriorityLevel(Case.m_Priority), Case.m_Level) << Case.m_Priority;
	}

	// Runs in a process of its own, without privileges (dropped when run as root) and without room to raise
	// priorities: threads start above normal and from a creator below normal all the same.
	void fg_StartThreadsWithoutPrivileges()
	{
		// This process ends while main runs, on purpose: no crash report for that.
		NVyr::NRuntime::fg_AllowExitProcess();
		if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
			std::_Exit(10);
		rlimit const NoRaise{0, 0};
		if (setrlimit(RLIMIT_NICE, &NoRaise) != 0)
			std::_Exit(11);
		int const Base = NVyr::NPlatform::fg_Thread_NiceForLevel(0);
		auto fNiceOfNewThread = [](uint32_t _Priority) {
			std::atomic<int> Nice{-100};
			int64_t ThreadId = 0;
			auto *pHandle = NVyr::NSys::fg_Thread_Create(
				[](void *_pNice) -> uintptr_t {
					errno = 0;
					static_cast<std::atomic<int> *>(_pNice)->store(getpriority(PRIO_PROCESS, 0));
					return 0;
				},
				&Nice, _Priority, 0, nullptr, 0, ThreadId);
			NVyr::NSys::fg_Thread_Join(pHandle);
			NVyr::NSys::fg_Thread_CloseHandle(pHandle);
			return Nice.load();
		};
		try
		{
			if (fNiceOfNewThread(0xC000) != Base) // above normal: refused, runs at the base
				std::_Exit(1);
			if (setpriority(PRIO_PROCESS, 0, Base + 10) != 0)
				std::_Exit(12);
			if (fNiceOfNewThread(CThread::mc_PriorityNormal) != Base + 10) // cannot leave its creator's value
				std::_Exit(2);
			if (fNiceOfNewThread(0x1000) != NVyr::NPlatform::fg_Thread_NiceForLevel(-15)) // lower still works
				std::_Exit(3);
		}
		catch (NVyr::NException::CException const &Exception)
		{
			std::fprintf(stderr, "%s\n", Exception.f_GetMessageText());
			std::_Exit(4);
		}
		std::_Exit(0);
	}

	TEST(NSysThread, StartsWithoutThePrivilegeToRaisePriorities)
	{
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		// Said once on standard error, however many threads it concerns.
		EXPECT_EXIT(fg_StartThreadsWithoutPrivileges(), testing::ExitedWithCode(0), "^Thread priorities above the process's base are refused \\(setpriority: [^\n]*\\); threads run at the nearest allowed\n$");
	}

	// Children forked while other threads start and end threads, signal, read the clock and draw random
	// numbers find every lock of the library free, and the context lists the forking thread alone.
	TEST(Fork, ChildFindsTheLibraryLocksFree)
	{
		std::atomic<bool> bStop{false};
		std::vector<std::thread> Busy;
		Busy.emplace_back([&] {
			while (!bStop)
			{
				CTestThread Thread(0, true);
				Thread.f_Start();
				(void)Thread.f_Stop(true);
			}
		});
		Busy.emplace_back([&] {
			CEventAutoResetAggregate Event;
			while (!bStop)
				Event.f_Signal(1);
		});
		Busy.emplace_back([&] {
			NVyr::NContainer::TCSet<NVyr::NStr::CStr> Set;
			NVyr::NStr::CStr const Key("key");
			while (!bStop)
			{
				(void)NVyr::NTime::fg_GetTime();
				(void)NVyr::NMisc::fg_GetAutoRandomStorage().f_Next();
				(void)Set.f_Insert(Key);
				Set.f_Clear();
			}
		});
		for (int i = 0; i < 40; ++i)
		{
			// A lock left held fails the test instead of hanging it.
			NVyrTest::CChildResult Result = NVyrTest::fg_RunInChild(10, [] {
				CEventAutoResetAggregate Event;
				Event.f_Signal(1);
				(void)NVyr::NTime::fg_GetTime();
				(void)NVyr::NMisc::fg_GetAutoRandomStorage().f_Next();
				NVyr::NContainer::TCSet<NVyr::NStr::CStr> Set;
				(void)Set.f_Insert(NVyr::NStr::CStr("key"));
				int Exit = fg_TryTake(Event.f_GetSemaphore()) ? 0 : 1;
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__) // the sanitizers' own locks are not fork-safe for new threads
				CTestThread Thread(7, true);
				Thread.f_Start();
				Exit = Exit ? Exit : Thread.f_Stop(true) == 7 ? 0
															  : 2;
#endif
				uint32_t const Self = NVyr::NPlatform::fg_CurrentThreadId();
				NVyr::fg_GetThreadStorageContext().f_ForEachThread([&](int64_t _ThreadId) {
					if (_ThreadId != Self)
						Exit = Exit ? Exit : 3;
				});
				return Exit;
			});
			EXPECT_TRUE(Result.f_Passed()) << Result.f_Text();
		}
		bStop = true;
		for (std::thread &Thread : Busy)
			Thread.join();
	}

	// Node pools of the process that nothing else uses, so each is set up for the first time in the test.
	template <size_t t_iPool>
	using TCFreshPool = NVyr::NContainer::TCSetMapNodePool<1024 + 8 * t_iPool>;

	template <size_t t_iPool>
	void fg_UseFreshPool()
	{
		TCFreshPool<t_iPool>::fs_Free(TCFreshPool<t_iPool>::fs_Alloc());
	}

	// Forks while threads set a pool up for the first time, once for each of many fresh pools: the child
	// finds the pool (set up or not) and its locks free, whatever point of the set-up the fork met.
	TEST(Fork, ChildFindsAPoolSetUpAcrossTheForkFree)
	{
		constexpr size_t c_nPools = 64;
		constexpr unsigned c_nSetters = 3;
		auto const Pools = []<size_t... t_iPools>(std::index_sequence<t_iPools...>)
		{
			return std::vector<void (*)()>{&fg_UseFreshPool<t_iPools>...};
		}
		(std::make_index_sequence<c_nPools>());
		for (size_t iPool = 0; iPool < c_nPools; ++iPool)
		{
			std::atomic<unsigned> nReady{0};
			std::atomic<bool> bGo{false};
			std::atomic<bool> bForked{false};
			std::vector<std::thread> Setters;
			for (unsigned iSetter = 0; iSetter < c_nSetters; ++iSetter)
			{
				Setters.emplace_back([&] {
					nReady.fetch_add(1);
					while (!bGo.load())
						;
					Pools[iPool]();
					// Not ended before the fork: a child of TSan's counts ended threads not joined as leaks.
					while (!bForked.load())
						std::this_thread::yield();
				});
			}
			while (nReady.load() < c_nSetters)
				;
			bGo.store(true);
			pid_t Child = fork();
			bForked.store(true);
			ASSERT_GE(Child, 0);
			if (Child == 0)
			{
				alarm(10); // a pool lock left held fails the test instead of hanging it
				Pools[iPool]();
				Pools[iPool]();
				_exit(0);
			}
			int Status = 0;
			ASSERT_EQ(waitpid(Child, &Status, 0), Child);
			EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "pool " << iPool << ", status " << Status;
			for (std::thread &Setter : Setters)
				Setter.join();
		}
	}

	// A thread started before the fork stayed in the parent: in the forked child it reads as finished with 0,
	// stopping and destroying it wait for nothing, and it starts again there. In the parent it runs on.
	TEST(Fork, ChildDoesNotWaitForAThreadThatStayedInTheParent)
	{
		CTestThread Thread(7);
		Thread.f_Start();
		while (Thread.m_nRuns.load() == 0)
			std::this_thread::yield();
		// Past its first state check, into its wait: a fork must not copy its lock held.
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		NVyrTest::CChildResult Result = NVyrTest::fg_RunInChild(20, [&] {
			if (Thread.f_GetState() != CThread::EState_Finished || Thread.f_GetThreadId() != 0)
				return 1;
			if (Thread.f_Stop(true) != 0 || Thread.f_GetReturnValue() != 0)
				return 2;
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__) // the sanitizers' own locks are not fork-safe for new threads
			Thread.f_Start();
			if (Thread.f_Stop(true) != 7)
				return 3;
#endif
			return 0;
		});
		EXPECT_TRUE(Result.f_Passed()) << Result.f_Text();
		EXPECT_EQ(Thread.f_GetState(), CThread::EState_Running);
		EXPECT_EQ(Thread.f_Stop(true), 7u);
	}

	// Holds its own lock while the test forks: a starter asks for the name under it, and the thread at its end
	// hands an auto-delete object to f_DeleteSelf under it (which keeps it here). The body returns 5 at once.
	class CLockHoldingThread : public CThread
	{
	public:
		~CLockHoldingThread() override { fp_StopForDestruction(); }
		NVyr::NStr::CStr f_GetName() const override
		{
			fp_HoldOnce(m_bHoldInName);
			return NVyr::NStr::CStr("LockHolder", NVyr::NStr::EStrEncoding_Utf);
		}
		bool f_DeleteSelf() override
		{
			fp_HoldOnce(m_bHoldInDeleteSelf);
			return false;
		}
		void f_WaitUntilHeld() const
		{
			while (m_Step.load() != 1)
				std::this_thread::yield();
		}
		void f_Release() { m_Step.store(2); }

		mutable std::atomic<bool> m_bHoldInName{false};
		std::atomic<bool> m_bHoldInDeleteSelf{false};

	protected:
		uintptr_t fp_Run() override { return 5; }

	private:
		void fp_HoldOnce(std::atomic<bool> &_bHold) const
		{
			if (!_bHold.exchange(false))
				return;
			m_Step.store(1);
			while (m_Step.load() != 2)
				std::this_thread::yield();
		}

		mutable std::atomic<int> m_Step{0};
	};

	// Whichever thread of the parent held a thread object's lock at the fork, the child takes it at once, reads a
	// state that names no thread of the parent, and can start the thread there.
	TEST(Fork, ChildTakesAThreadObjectsLockThatAParentThreadHeld)
	{
		struct CCase
		{
			char const *m_pHolder;
			bool m_bStarter;
			CThread::EState m_StateInChild;
			uintptr_t m_ValueInChild;
		};
		for (CCase const &Case : {CCase{"a starter", true, CThread::EState_NeverStarted, 0}, CCase{"the ending thread", false, CThread::EState_Finished, 5}})
		{
			CLockHoldingThread Thread;
			std::thread Starter;
			if (Case.m_bStarter)
			{
				Thread.m_bHoldInName = true;
				Starter = std::thread([&] { Thread.f_Start(); });
			}
			else
			{
				Thread.m_bHoldInDeleteSelf = true;
				Thread.f_Start(CThread::mc_PriorityNormal, 0, 0, true);
			}
			Thread.f_WaitUntilHeld();
			NVyrTest::CChildResult Result = NVyrTest::fg_RunInChild(20 * NVyrTest::fg_DeadlineScale(), [&] {
				if (Thread.f_GetState() != Case.m_StateInChild || Thread.f_GetThreadId() != 0)
					return 1;
				if (Thread.f_Stop(true) != Case.m_ValueInChild)
					return 2;
				// The sanitizers' own locks are not fork-safe for new threads.
				if (!NVyrTest::fg_HasSanitizer())
				{
					Thread.f_Start();
					if (Thread.f_Stop(true) != 5)
						return 3;
				}
				return 0;
			});
			Thread.f_Release();
			if (Starter.joinable())
				Starter.join();
			EXPECT_TRUE(Result.f_Passed()) << Case.m_pHolder << ": " << Result.f_Text();
			EXPECT_EQ(Thread.f_Stop(true), 5u) << Case.m_pHolder;
		}
	}

	// A child's thread was starting a thread object over when another of its threads forked: the grandchild
	// has no thread to finish it, so it takes it over itself and finds the thread of the first process ended.
	TEST(Fork, AGrandchildTakesOverAStartOverItsParentLeftUnfinished)
	{
		CTestThread Thread(7);
		Thread.f_Start();
		NVyrTest::CChildResult Result = NVyrTest::fg_RunInChild(30 * NVyrTest::fg_DeadlineScale(), [&] {
			NVyr::NThread::CThreadTestAccess::fs_CutStartOverShort(Thread);
			NVyrTest::CChildResult Grandchild = NVyrTest::fg_RunInChild(10 * NVyrTest::fg_DeadlineScale(), [&] {
				if (Thread.f_GetState() != CThread::EState_Finished || Thread.f_Stop(true) != 0)
					return 1;
				return 0;
			});
			return Grandchild.f_Passed() ? 0 : Grandchild.f_Text() == "hung" ? 2
																			 : 3;
		});
		EXPECT_TRUE(Result.f_Passed()) << Result.f_Text() << " (exit 2: the grandchild hung)";
		EXPECT_EQ(Thread.f_Stop(true), 7u);
	}

	// The same at random points: in each child a thread reads a thread object of the top process (which starts
	// it over) 0-100 us after it starts, while the child's main thread forks. Scaled to a test's time: 100
	// children (about 15% of the grandchildren hung while the start-over carried no generation).
	TEST(Fork, GrandchildrenForkedWhileTheirParentStartsAThreadObjectOverUseIt)
	{
		if (NVyrTest::fg_HasSanitizer())
			GTEST_SKIP() << "the children start threads, which the sanitizers' runtimes do not allow after a fork";
		CTestThread Thread(7);
		Thread.f_Start();
		int nFailed = 0;
		std::string Failures;
		for (int iChild = 0; iChild < 100; ++iChild)
		{
			NVyrTest::CChildResult Result = NVyrTest::fg_RunInChild(20, [&] {
				std::thread Reader([&] {
					auto const Until = std::chrono::steady_clock::now() + std::chrono::microseconds(iChild * 37 % 101);
					while (std::chrono::steady_clock::now() < Until)
					{
					}
					(void)Thread.f_GetState();
				});
				NVyrTest::CChildResult Grandchild =
					NVyrTest::fg_RunInChild(10, [&] { return Thread.f_GetState() == CThread::EState_Finished ? 0 : 1; });
				Reader.join();
				return Grandchild.f_Passed() ? 0 : Grandchild.f_Text() == "hung" ? 2
																				 : 3;
			});
			if (!Result.f_Passed() && ++nFailed <= 5)
				Failures += " child " + std::to_string(iChild) + ": " + Result.f_Text() + ";";
		}
		EXPECT_EQ(nFailed, 0) << "exit 2: the grandchild hung;" << Failures;
		EXPECT_EQ(Thread.f_Stop(true), 7u);
	}

	TEST(NSysThread, LowerPriorityReachesTheThread)
	{
		CTestThread Thread(0);
		Thread.f_Start(0x4000); // below normal
		int64_t const ThreadId = Thread.f_GetThreadId();
		errno = 0;
		int const Nice = getpriority(PRIO_PROCESS, (id_t)ThreadId);
		EXPECT_EQ(Nice, NVyr::NPlatform::fg_Thread_NiceForLevel(-1));
		Thread.f_Stop(true);
	}
}

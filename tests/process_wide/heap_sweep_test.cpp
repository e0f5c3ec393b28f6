// What the default heap keeps after a burst goes back while the process allocates nothing at all, once a
// thread has said it goes idle: in a process of its own, watched from outside, since reading a process's
// memory allocates.

#include "tests/common/child_process.h"
#include "tests/common/proc_status.h"
#include "tests/common/sanitizer.h"
#include "vyr/mem/allocator.h"
#include "vyr/process_wide/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace NVyr;

#if defined(__SANITIZE_THREAD__)
// The forked children start a sweeping thread of their own, which the thread sanitizer refuses after a fork
// unless told otherwise.
extern "C" char const *__tsan_default_options()
{
	return "die_after_fork=0";
}
#endif

namespace
{
	void fg_Say(char const *_pLine)
	{
		(void)!write(STDOUT_FILENO, _pLine, std::strlen(_pLine));
	}

	// The child's side: a worker allocates a burst on an arena of its own, frees it and then waits without
	// saying idle; the main thread, on another arena, says idle, then watches the heaps' totals without
	// allocating. Steps go through standard input and output as bytes and lines. Exit codes above 0 name
	// what went wrong.
	int fg_BurstThenIdle()
	{
		char Byte = 0;
		std::atomic<int> Step{0};
		void *pOnWorkerArena = nullptr;
		std::thread Worker([&] {
			Step.wait(0);
			constexpr size_t c_nLarge = 48;
			constexpr size_t c_nSmall = 16384;
			void *Large[c_nLarge];
			static void *s_Small[c_nSmall];
			auto fAlloc = [](size_t _Size) {
				void *pBlock = NMem::CAllocator_Heap::fs_Alloc(_Size);
				std::memset(pBlock, 1, _Size);
				return pBlock;
			};
			for (void *&pBlock : Large)
				pBlock = fAlloc(1 << 20);
			for (void *&pBlock : s_Small)
				pBlock = fAlloc(1024);
			pOnWorkerArena = fAlloc(64);
			for (void *pBlock : Large)
				NMem::CAllocator_Heap::fs_Free(pBlock);
			for (void *pBlock : s_Small)
				NMem::CAllocator_Heap::fs_Free(pBlock);
			Step.store(2);
			Step.notify_all();
			Step.wait(2);
		});
		fg_Say("ready\n");
		if (read(STDIN_FILENO, &Byte, 1) != 1) // the parent has read the baseline
			return 1;
		Step.store(1);
		Step.notify_all();
		Step.wait(1);
		// From here nothing allocates.
		NMem::CHeap_Default &Heap = CSystem::fs_Get().m_DefaultHeap;
		if (&NMem::CHeap_Default::f_ArenaOf(pOnWorkerArena) == &Heap.f_ThreadArena())
			return 2; // one arena: the idle thread's own trim would give the burst back
		NMem::fg_HeapThreadIdle();
		fg_Say("idle\n");
		bool bEmpty = false;
		for (int i = 0; i < 300 && !bEmpty; ++i)
		{
			timespec Time{0, 50000000};
			nanosleep(&Time, nullptr);
			bEmpty = NMem::CHeapArenaBase::fs_PendingTotal() + NMem::CHeapArenaBase::fs_CachedTotal() == 0;
		}
		fg_Say(bEmpty ? "empty\n" : "kept\n");
		if (read(STDIN_FILENO, &Byte, 1) != 1)
			return 3;
		Step.store(3);
		Step.notify_all();
		Worker.join();
		NMem::CAllocator_Heap::fs_Free(pOnWorkerArena);
		return 0;
	}

	// The id of the process's thread of that name; 0 when there is none.
	pid_t fg_FindThread(pid_t _Process, std::string const &_Name)
	{
		std::error_code Error;
		for (auto const &Entry : std::filesystem::directory_iterator("/proc/" + std::to_string(_Process) + "/task", Error))
		{
			std::ifstream Comm(Entry.path() / "comm");
			std::string Name;
			if (std::getline(Comm, Name) && Name == _Name)
				return pid_t(std::stol(Entry.path().filename().string()));
		}
		return 0;
	}

	TEST(HeapSweep, AnIdleProcessGivesBackWhatItsArenasKept)
	{
		if (NVyrTest::fg_RunsOneTestAlone())
			_exit(fg_BurstThenIdle());
		::testing::TestInfo const *pTest = ::testing::UnitTest::GetInstance()->current_test_info();
		NVyrTest::CChildProcess Child("/proc/self/exe", {std::string("--gtest_filter=") + pTest->test_suite_name() + "." + pTest->name()},
			NVyrTest::CChildOptions()
				.f_Environment({"VyrTestAlone=1"})
				.f_Unset({"GTEST_OUTPUT", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"})
				.f_Input(NVyrTest::CChildOptions::EInput_Pipe));
		pid_t const Pid = Child.f_GetPid();
		ASSERT_NE(Child.f_ReadUntil("ready\n", 30).find("ready\n"), std::string::npos);
		uint64_t const Baseline = NVyrTest::fg_ProcStatus(Pid, "VmRSS:");
		ASSERT_TRUE(Child.f_Write("g"));
		ASSERT_NE(Child.f_ReadUntil("idle\n", 60).find("idle\n"), std::string::npos) << Child.f_Wait(10);
		uint64_t const AfterBurst = NVyrTest::fg_ProcStatus(Pid, "VmRSS:");
		// A sweep a period after the last one gives back the kept blocks and what was held all through the
		// period before; a few periods for a loaded machine.
		uint64_t Last = AfterBurst;
		auto const Start = std::chrono::steady_clock::now();
		double Seconds = 0;
		while (Last > Baseline + 2048 && Seconds < 10)
		{
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
			Last = NVyrTest::fg_ProcStatus(Pid, "VmRSS:");
			Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
		}
		std::string const &Output = Child.f_ReadUntil("empty\n", 20); // "kept" after 15 s
		bool const bEmpty = Output.find("empty\n") != std::string::npos;
		// Once nothing is kept the sweeping thread sleeps without a deadline: its count of waits stops.
		pid_t const Sweeper = fg_FindThread(Pid, "Vyr_HeapSweep");
		bool bSleeps = false;
		uint64_t Waits = ~uint64_t(0);
		for (int i = 0; i < 8 && !bSleeps; ++i)
		{
			std::this_thread::sleep_for(std::chrono::milliseconds(1500));
			uint64_t const Now = NVyrTest::fg_ProcStatus(Sweeper, "voluntary_ctxt_switches:");
			bSleeps = Sweeper > 0 && Now == Waits;
			Waits = Now;
		}
		EXPECT_TRUE(Child.f_Write("q"));
		EXPECT_EQ(Child.f_Wait(30), 0) << Output;
		EXPECT_TRUE(bEmpty) << Output;
		EXPECT_TRUE(bSleeps);
		// What the process holds (KiB): the sanitizers' shadow of the burst stays.
		if (!NVyrTest::fg_HasSanitizer())
		{
			EXPECT_GT(AfterBurst, Baseline + 32768) << "baseline " << Baseline;
			EXPECT_LE(Last, Baseline + 2048) << "baseline " << Baseline << ", after the burst " << AfterBurst << ", " << Seconds << " s later";
		}
	}

	// Threads that allocate and go idle over and over keep the sweeping thread's object busy: each idle call
	// reads its state under its lock. A child forked among them allocates and goes idle too, so it reads that
	// state and starts a sweeping thread of its own. Scaled to a test's time: 8 threads, 150 forks (about 5%
	// of the children hung before the lock started over in a child).
	TEST(HeapSweep, ChildrenForkedAmongIdlingThreadsGoIdleToo)
	{
		constexpr size_t c_nThreads = 8;
		constexpr int c_nForks = 150;
		auto fAllocAndIdle = [](size_t _Seed) {
			void *Blocks[4];
			for (size_t i = 0; i < std::size(Blocks); ++i)
			{
				size_t Size = 16 + (_Seed * 7919 + i * 613) % 4000;
				Blocks[i] = NMem::CAllocator_Heap::fs_Alloc(Size);
			}
			for (void *pBlock : Blocks)
				NMem::CAllocator_Heap::fs_Free(pBlock);
			NMem::fg_HeapThreadIdle();
		};
		std::atomic<bool> bStop{false};
		std::vector<std::thread> Threads;
		for (size_t iThread = 0; iThread < c_nThreads; ++iThread)
			Threads.emplace_back([&, iThread] {
				for (size_t Seed = iThread; !bStop.load(std::memory_order_relaxed); Seed += c_nThreads)
					fAllocAndIdle(Seed);
			});
		EXPECT_TRUE(NVyrTest::fg_RunChildren(c_nForks, 10 * NVyrTest::fg_DeadlineScale(), [&](int _iFork) {
			fAllocAndIdle(size_t(_iFork));
			return 0;
		}));
		bStop.store(true);
		for (std::thread &Thread : Threads)
			Thread.join();
	}
}

// What the default heap keeps after a burst goes back while the process allocates nothing at all, once a
// thread has said it goes idle: watched from outside, since reading a process's memory allocates.

#include "tests/common/proc_status.h"
#include "tests/common/sanitizer.h"
#include "vyr/mem/allocator.h"
#include "vyr/process_wide/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace NVyr;

namespace
{
	// The child's side: a worker allocates a burst on an arena of its own, frees it and then waits without
	// saying idle; the main thread, on another arena, says idle. Steps go through the pipes as bytes, so that
	// nothing allocates between the burst and the end. Exit codes above 0 name what went wrong.
	int fg_BurstThenIdle(int _ToParent, int _FromParent)
	{
		alarm(60);
		char Byte = 0;
		std::atomic<int> Step{0};
		void *pOnWorkerArena = nullptr;
		std::thread Worker([&] {
			Step.wait(0);
			constexpr size_t c_nLarge = 48;
			constexpr size_t c_nSmall = 16384;
			void *Large[c_nLarge];
			static void *s_Small[c_nSmall];
			for (void *&pBlock : Large)
				std::memset(pBlock = std::malloc(1 << 20), 1, 1 << 20);
			for (void *&pBlock : s_Small)
				std::memset(pBlock = std::malloc(1024), 1, 1024);
			pOnWorkerArena = std::malloc(64);
			for (void *pBlock : Large)
				std::free(pBlock);
			for (void *pBlock : s_Small)
				std::free(pBlock);
			Step.store(2);
			Step.notify_all();
			Step.wait(2);
		});
		if (write(_ToParent, "b", 1) != 1 || read(_FromParent, &Byte, 1) != 1) // the parent reads the baseline
			return 1;
		Step.store(1);
		Step.notify_all();
		Step.wait(1);
		// From here nothing allocates.
		NMem::CHeap_Default &Heap = CSystem::fs_Get().m_DefaultHeap;
		if (&NMem::CHeap_Default::f_ArenaOf(pOnWorkerArena) == &Heap.f_ThreadArena())
			return 2; // one arena: the idle thread's own trim would give the burst back
		NMem::fg_HeapThreadIdle();
		if (write(_ToParent, "d", 1) != 1 || read(_FromParent, &Byte, 1) != 1)
			return 3;
		Step.store(3);
		Step.notify_all();
		Worker.join();
		std::free(pOnWorkerArena);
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
		if (NVyrTest::fg_HasSanitizer())
			GTEST_SKIP() << "the library's heap does not serve malloc here";
		int ToParent[2];
		int FromParent[2];
		ASSERT_EQ(pipe(ToParent), 0);
		ASSERT_EQ(pipe(FromParent), 0);
		pid_t Child = fork();
		ASSERT_GE(Child, 0);
		if (Child == 0)
			_exit(fg_BurstThenIdle(ToParent[1], FromParent[0]));
		char Byte = 0;
		uint64_t Baseline = 0;
		uint64_t AfterBurst = 0;
		uint64_t Last = 0;
		double Seconds = 0;
		bool bSleeps = false;
		if (read(ToParent[0], &Byte, 1) == 1)
		{
			Baseline = NVyrTest::fg_ProcStatus(Child, "VmRSS:");
			(void)!write(FromParent[1], "g", 1);
			if (read(ToParent[0], &Byte, 1) == 1)
			{
				AfterBurst = NVyrTest::fg_ProcStatus(Child, "VmRSS:");
				// A sweep a period after the last one gives back the kept blocks and what was held all through
				// the period before; two periods and a margin for a loaded machine.
				auto const Start = std::chrono::steady_clock::now();
				do
				{
					std::this_thread::sleep_for(std::chrono::milliseconds(50));
					Last = NVyrTest::fg_ProcStatus(Child, "VmRSS:");
					Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
				} while (Last > Baseline + 2048 && Seconds < 10);
				// Once nothing is kept the sweeping thread sleeps without a deadline: its count of waits stops.
				pid_t const Sweeper = fg_FindThread(Child, "Vyr_HeapSweep");
				uint64_t Waits = ~uint64_t(0);
				for (int i = 0; i < 8 && !bSleeps; ++i)
				{
					std::this_thread::sleep_for(std::chrono::milliseconds(1500));
					uint64_t const Now = NVyrTest::fg_ProcStatus(Sweeper, "voluntary_ctxt_switches:");
					bSleeps = Sweeper > 0 && Now == Waits;
					Waits = Now;
				}
			}
			(void)!write(FromParent[1], "q", 1);
		}
		int Status = 0;
		ASSERT_EQ(waitpid(Child, &Status, 0), Child);
		for (int File : {ToParent[0], ToParent[1], FromParent[0], FromParent[1]})
			close(File);
		ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "status " << Status;
		// The burst was kept (KiB)...
		EXPECT_GT(AfterBurst, Baseline + 32768) << "baseline " << Baseline;
		// ...and went back with nothing allocated since.
		EXPECT_TRUE(bSleeps);
		EXPECT_LE(Last, Baseline + 2048) << "baseline " << Baseline << ", after the burst " << AfterBurst << ", " << Seconds << " s later";
	}
}

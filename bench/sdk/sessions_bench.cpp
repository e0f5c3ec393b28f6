// A login storm of N sessions against the test server on loopback (N from QVZ_BENCH_SESSIONS, default
// 1000,10000,18000), then the resident memory each idle session costs the client process (the SDK) and the
// server process. Both processes raise their soft open-file limit to the hard one first, as a user would.

#include "tests/common/test_server_process.h"
#include "tests/common/proc_status.h"

#include "qvz_sdk.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace NVyr::NSdkTest;

namespace
{
	constexpr int mc_StormThreads = 32;

	// Resident bytes of a process.
	int64_t fg_ResidentBytes(pid_t _Pid)
	{
		return int64_t(NVyrTest::fg_ProcStatus(_Pid, "VmRSS:") * 1024);
	}

	void fg_RaiseFileLimit()
	{
		rlimit Limit;
		if (getrlimit(RLIMIT_NOFILE, &Limit) == 0)
		{
			Limit.rlim_cur = Limit.rlim_max;
			setrlimit(RLIMIT_NOFILE, &Limit);
		}
	}

	void fg_LoginStorm(benchmark::State &_State)
	{
		fg_RaiseFileLimit();
		size_t const nSessions = size_t(_State.range(0));
		CTestServerProcess Server;
		if (!Server.f_IsListening() || Server.f_Command("user add Main bench benchpw") != "ok")
		{
			_State.SkipWithError("the test server did not start");
			return;
		}
		std::vector<QVZSdkSession *> Sessions(nSessions, nullptr);
		for (auto _ : _State)
		{
			int64_t ClientBefore = fg_ResidentBytes(getpid());
			int64_t ServerBefore = fg_ResidentBytes(Server.f_GetPid());
			std::atomic<size_t> Next{0};
			std::atomic<size_t> Failed{0};
			auto Start = std::chrono::steady_clock::now();
			std::vector<std::thread> Threads;
			for (int t = 0; t < mc_StormThreads; ++t)
			{
				Threads.emplace_back([&] {
					for (size_t i; (i = Next++) < nSessions;)
					{
						int32_t Result = -1;
						Sessions[i] = QVZSdk_SessionOpen(&Result, mc_Host, Server.f_GetPort(), u"Main", u"bench", u"benchpw", 1, nullptr,
							QVZSDK_VERSION, 0, 0, u"", 0, 0);
						if (!Sessions[i])
							++Failed;
					}
				});
			}
			for (auto &Thread : Threads)
				Thread.join();
			double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
			_State.SetIterationTime(Seconds);
			// Let the server settle (its last answers are out) before reading its memory.
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
			int64_t ClientAfter = fg_ResidentBytes(getpid());
			int64_t ServerAfter = fg_ResidentBytes(Server.f_GetPid());
			size_t nOpen = nSessions - Failed.load();
			_State.counters["storm_s"] = Seconds;
			_State.counters["logins_per_s"] = double(nOpen) / Seconds;
			_State.counters["failed"] = double(Failed.load());
			_State.counters["client_B_per_session"] = nOpen ? double(ClientAfter - ClientBefore) / double(nOpen) : 0;
			_State.counters["server_B_per_session"] = nOpen ? double(ServerAfter - ServerBefore) / double(nOpen) : 0;
			for (QVZSdkSession *&pSession : Sessions)
			{
				if (pSession)
					QVZSdk_SessionClose(pSession);
				pSession = nullptr;
			}
		}
	}

	void fg_Sizes(benchmark::internal::Benchmark *_pBenchmark)
	{
		char const *pSizes = std::getenv("QVZ_BENCH_SESSIONS");
		std::string Sizes = pSizes ? pSizes : "1000,10000,18000";
		for (size_t Start = 0; Start < Sizes.size();)
		{
			size_t End = Sizes.find(',', Start);
			if (End == std::string::npos)
				End = Sizes.size();
			_pBenchmark->Arg(std::atoll(Sizes.substr(Start, End - Start).c_str()));
			Start = End + 1;
		}
	}
}

BENCHMARK(fg_LoginStorm)->Apply(fg_Sizes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

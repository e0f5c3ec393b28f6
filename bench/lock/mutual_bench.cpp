// TMutual beside std::recursive_mutex: the uncontended fast paths and throughput under contention, each
// contended row beside the peer's at the same work length and thread count (real time and CPU time of the threads).
#include "vyr/lock/mutual.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <thread>

namespace
{
	// The C library drops the atomic instructions from its mutexes while a process has one thread; the
	// library always runs with several, so both locks are measured as they behave there.
	[[maybe_unused]] bool const g_bMultiThreaded = [] {
		std::thread([] {}).join();
		return true;
	}();

	struct CMutualAdapter
	{
		void lock() noexcept { m_Lock.f_Lock(); }
		void unlock() noexcept { m_Lock.f_Unlock(); }
		NVyr::NThread::TMutual<> m_Lock;
	};

	template <typename t_CLock>
	void fg_Uncontended(benchmark::State &_State)
	{
		t_CLock Lock;
		for (auto _ : _State)
		{
			Lock.lock();
			Lock.unlock();
		}
	}

	// A nested lock of a lock already held: the re-entrant path.
	template <typename t_CLock>
	void fg_Recursive(benchmark::State &_State)
	{
		t_CLock Lock;
		Lock.lock();
		for (auto _ : _State)
		{
			Lock.lock();
			Lock.unlock();
		}
		Lock.unlock();
	}

	// All benchmark threads share one lock and one counter; a short critical section like a heap's.
	template <typename t_CLock>
	struct TCShared
	{
		static inline t_CLock ms_Lock;
		static inline uint64_t ms_Counter = 0;
	};

	// Work a thread does between two holds: _nSteps dependent multiply-adds. Its length decides how often the
	// holder comes back for the lock while a waiter is about to take it or is being woken.
	uint64_t fg_WorkOutside(uint64_t _Seed, int64_t _nSteps) noexcept
	{
		for (int64_t i = 0; i < _nSteps; ++i)
			_Seed = _Seed * 6364136223846793005u + 1442695040888963407u;
		return _Seed;
	}

	// range(0): the steps of work each thread does outside the lock between two holds.
	template <typename t_CLock>
	void fg_Contended(benchmark::State &_State)
	{
		auto &Lock = TCShared<t_CLock>::ms_Lock;
		int64_t const nSteps = _State.range(0);
		uint64_t Seed = uint64_t(_State.thread_index()) + 1;
		for (auto _ : _State)
		{
			Lock.lock();
			++TCShared<t_CLock>::ms_Counter;
			benchmark::DoNotOptimize(TCShared<t_CLock>::ms_Counter);
			Lock.unlock();
			Seed = fg_WorkOutside(Seed, nSteps);
			benchmark::DoNotOptimize(Seed);
		}
		_State.SetItemsProcessed(_State.iterations());
	}

	// Each work length and thread count with ours and the peer's next to each other; real time, and the
	// threads' CPU time beside it.
	[[maybe_unused]] bool const g_bContendedRegistered = [] {
		for (int64_t nSteps : {0, 20, 100, 1000})
		{
			for (int nThreads : {2, 4, 8})
			{
				benchmark::RegisterBenchmark("Contended/TMutual", fg_Contended<CMutualAdapter>)
					->ArgName("work")
					->Arg(nSteps)
					->Threads(nThreads)
					->UseRealTime();
				benchmark::RegisterBenchmark("Contended/std::recursive_mutex", fg_Contended<std::recursive_mutex>)
					->ArgName("work")
					->Arg(nSteps)
					->Threads(nThreads)
					->UseRealTime();
			}
		}
		return true;
	}();
}

BENCHMARK(fg_Uncontended<CMutualAdapter>)->Name("Uncontended/TMutual");
BENCHMARK(fg_Uncontended<std::recursive_mutex>)->Name("Uncontended/std::recursive_mutex");
BENCHMARK(fg_Recursive<CMutualAdapter>)->Name("Recursive/TMutual");
BENCHMARK(fg_Recursive<std::recursive_mutex>)->Name("Recursive/std::recursive_mutex");

// TMutual beside std::recursive_mutex: the uncontended fast paths and throughput under contention.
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

	template <typename t_CLock>
	void fg_Contended(benchmark::State &_State)
	{
		auto &Lock = TCShared<t_CLock>::ms_Lock;
		for (auto _ : _State)
		{
			Lock.lock();
			++TCShared<t_CLock>::ms_Counter;
			benchmark::DoNotOptimize(TCShared<t_CLock>::ms_Counter);
			Lock.unlock();
		}
		_State.SetItemsProcessed(_State.iterations());
	}
}

BENCHMARK(fg_Uncontended<CMutualAdapter>)->Name("Uncontended/TMutual");
BENCHMARK(fg_Uncontended<std::recursive_mutex>)->Name("Uncontended/std::recursive_mutex");
BENCHMARK(fg_Recursive<CMutualAdapter>)->Name("Recursive/TMutual");
BENCHMARK(fg_Recursive<std::recursive_mutex>)->Name("Recursive/std::recursive_mutex");
BENCHMARK(fg_Contended<CMutualAdapter>)->Name("Contended/TMutual")->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(fg_Contended<std::recursive_mutex>)->Name("Contended/std::recursive_mutex")->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

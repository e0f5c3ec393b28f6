// Per-thread variables beside C++ thread_local, and an event's signal and wait beside
// std::binary_semaphore, in one run.

#include "vyr/sys/thread.h"
#include "vyr/thread/event_auto_reset_aggregate.h"
#include "vyr/thread/thread_local.h"

#include <benchmark/benchmark.h>

#include <semaphore>
#include <thread>

namespace
{
	char const *const mc_Names[] = {"bench.thread_local"};

	// The write before the loop makes each thread's first access, so its cost stays out of the
	// timing.
	void fg_TCThreadLocal_Get(benchmark::State &_State)
	{
		// Static, so that all threads of a run look up their values through the same object.
		static NVyr::NThread::TCThreadLocal<int64_t> s_Local(1, mc_Names);
		*s_Local.f_Get() = 1;
		for (auto _ : _State)
		{
			int64_t *pValue = s_Local.f_Get();
			benchmark::DoNotOptimize(pValue);
		}
	}
	BENCHMARK(fg_TCThreadLocal_Get)->ThreadRange(1, 4);

	void fg_StdThreadLocal_Get(benchmark::State &_State)
	{
		// Initialized with a constant, so an access needs no check for first use.
		static thread_local int64_t t_Value = 1;
		for (auto _ : _State)
		{
			int64_t *pValue = &t_Value;
			benchmark::DoNotOptimize(pValue);
		}
	}
	BENCHMARK(fg_StdThreadLocal_Get)->ThreadRange(1, 4);

	void fg_Event_SignalWait(benchmark::State &_State)
	{
		NVyr::NThread::CEventAutoResetAggregate Event;
		for (auto _ : _State)
		{
			// Signal and wait share a thread, so the signal is already there when the wait begins;
			// fg_Event_PingPong has the cost of waking another thread.
			Event.f_Signal(1);
			Event.f_GetSemaphore().f_Wait();
		}
	}
	BENCHMARK(fg_Event_SignalWait);

	void fg_Event_SignalThroughLinkWait(benchmark::State &_State)
	{
		NVyr::NThread::CEventAutoResetAggregate Stop;
		NVyr::NThread::CEventAutoResetAggregate Wake;
		NVyr::NThread::fg_LinkEventToAggregate(Stop, Wake);
		for (auto _ : _State)
		{
			// A signal on Stop has to end the wait on Wake, through the link. The poll of Stop
			// with a zero time that follows is part of the measured time too.
			Stop.f_Signal(1);
			Wake.f_GetSemaphore().f_Wait();
			(void)Stop.f_GetSemaphore().f_WaitUntil(timespec{});
		}
	}
	BENCHMARK(fg_Event_SignalThroughLinkWait);

	void fg_StdBinarySemaphore_ReleaseAcquire(benchmark::State &_State)
	{
		// Starts empty, and each release is followed by an acquire, which keeps the count within
		// the maximum of 1.
		std::binary_semaphore Semaphore(0);
		for (auto _ : _State)
		{
			Semaphore.release();
			Semaphore.acquire();
		}
	}
	BENCHMARK(fg_StdBinarySemaphore_ReleaseAcquire);

	// Two threads handing a token back and forth: the wake-up cost.
	void fg_Event_PingPong(benchmark::State &_State)
	{
		NVyr::NThread::CEventAutoResetAggregate Ping;
		NVyr::NThread::CEventAutoResetAggregate Pong;
		std::atomic<bool> bStop{false};
		std::thread Partner([&] {
			for (;;)
			{
				Ping.f_GetSemaphore().f_Wait();
				if (bStop.load(std::memory_order_relaxed))
					return;
				Pong.f_Signal(1);
			}
		});
		for (auto _ : _State)
		{
			// One iteration is two hand-overs, there and back.
			Ping.f_Signal(1);
			Pong.f_GetSemaphore().f_Wait();
		}
		bStop = true;
		// The partner looks at bStop only after a wake-up, so it needs this last signal, and the
		// flag must be set first: otherwise it could answer once more, wait again and never be
		// joined.
		Ping.f_Signal(1);
		Partner.join();
	}
	// The measuring thread sleeps for part of each round, which CPU time would leave out.
	BENCHMARK(fg_Event_PingPong)->UseRealTime();

	void fg_StdBinarySemaphore_PingPong(benchmark::State &_State)
	{
		std::binary_semaphore Ping(0);
		std::binary_semaphore Pong(0);
		std::atomic<bool> bStop{false};
		std::thread Partner([&] {
			for (;;)
			{
				Ping.acquire();
				// Relaxed is enough, because the release that follows the store synchronizes with
				// the acquire above.
				if (bStop.load(std::memory_order_relaxed))
					return;
				Pong.release();
			}
		});
		for (auto _ : _State)
		{
			Ping.release();
			Pong.acquire();
		}
		bStop = true;
		Ping.release();
		Partner.join();
	}
	BENCHMARK(fg_StdBinarySemaphore_PingPong)->UseRealTime();
}

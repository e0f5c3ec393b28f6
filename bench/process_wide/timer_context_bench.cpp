// The timer thread under 10,000 and 30,000 timers of 0.1 s, each signalling its own wake event as the stress
// tester's client threads have them: the CPU time of the timer thread and the lateness of the wake-ups that
// a few waiting threads see. Beside it the peer: a timer thread on std::priority_queue and a condition
// variable that signals the same events.
//
// Lateness is the waiter's wake time minus the due time of the firing that woke it; it includes the kernel's
// wake-up of the waiting thread. The waiter reads its timer's due time from the timer's own record, which
// the timer thread moves on right after it signals (a plain 8-byte word, read whole on x86-64).

#include "vyr/process_wide/timer_context.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
	using NVyr::NThread::CEventAutoResetAggregate;

	constexpr double mc_Period = 0.1;
	constexpr int mc_Observers = 32;
	constexpr double mc_WarmUpSeconds = 0.5;
	constexpr double mc_MeasureSeconds = 3.0;

	NVyr::NTime::CClock &fg_Clock()
	{
		return NVyr::NTime::fg_GetSystemClock();
	}

	// CPU time of one thread of this process in nanoseconds, and how many times it was put on a processor.
	struct CThreadRun
	{
		int64_t m_CpuNs = 0;
		int64_t m_Slices = 0;
	};
	CThreadRun fg_ThreadRun(int64_t _ThreadId)
	{
		char Path[64];
		std::snprintf(Path, sizeof(Path), "/proc/self/task/%lld/schedstat", (long long)_ThreadId);
		FILE *pFile = std::fopen(Path, "r");
		if (!pFile)
			return {};
		long long Ns = 0, Waited = 0, Slices = 0;
		if (std::fscanf(pFile, "%lld %lld %lld", &Ns, &Waited, &Slices) != 3)
			Ns = Slices = 0;
		std::fclose(pFile);
		return {Ns, Slices};
	}

	// Our timer thread: the process's kind of context over the library's clock.
	class CVyrTimers
	{
	public:
		// Returns the word that holds the timer's next due time.
		int64_t *f_Add(CEventAutoResetAggregate &_Wake)
		{
			m_Timers.push_back(m_Context.f_AddTimer(_Wake, mc_Period));
			return &m_Timers.back()->m_DueTime;
		}
		[[nodiscard]] int64_t f_ThreadId() { return m_Context.f_GetThreadId(); }
		~CVyrTimers()
		{
			for (auto *pTimer : m_Timers)
				m_Context.f_RemoveTimer(pTimer);
		}

	private:
		NVyr::TCTimerContext<NVyr::NTime::CClock> m_Context{fg_Clock()};
		std::vector<NVyr::TCTimerContext<NVyr::NTime::CClock>::CTimer *> m_Timers;
	};

	// The peer: what one writes without a timer library. A binary heap of (due, timer), one condition variable.
	class CStdTimers
	{
	public:
		CStdTimers()
			: m_Thread([this] { fp_Run(); })
		{
		}
		~CStdTimers()
		{
			{
				std::lock_guard Lock(m_Mutex);
				m_bStop = true;
			}
			m_Changed.notify_one();
			m_Thread.join();
		}
		int64_t *f_Add(CEventAutoResetAggregate &_Wake)
		{
			std::lock_guard Lock(m_Mutex);
			int64_t *pDue = &m_Dues.emplace_back(fg_Clock().f_GetCounter() + m_Step);
			m_Heap.push({*pDue, &_Wake, pDue});
			m_Changed.notify_one();
			return pDue;
		}
		[[nodiscard]] int64_t f_ThreadId() { return m_ThreadId.load(); }

	private:
		struct CEntry
		{
			int64_t m_Due;
			CEventAutoResetAggregate *m_pWake;
			int64_t *m_pDue; // published for the waiters
			bool operator>(CEntry const &_Other) const { return m_Due > _Other.m_Due; }
		};

		void fp_Run()
		{
			m_ThreadId = gettid();
			std::unique_lock Lock(m_Mutex);
			while (!m_bStop)
			{
				int64_t const Now = fg_Clock().f_GetCounter();
				while (!m_Heap.empty() && m_Heap.top().m_Due <= Now)
				{
					CEntry Entry = m_Heap.top();
					m_Heap.pop();
					Entry.m_pWake->f_Signal(1);
					Entry.m_Due = std::max(Entry.m_Due + m_Step, Now + 1);
					__atomic_store_n(Entry.m_pDue, Entry.m_Due, __ATOMIC_RELAXED);
					m_Heap.push(Entry);
				}
				if (m_Heap.empty())
					m_Changed.wait(Lock);
				else
					m_Changed.wait_for(Lock, std::chrono::nanoseconds((m_Heap.top().m_Due - Now) * 1000000000 / fg_Clock().f_GetFrequency()));
			}
		}

		int64_t const m_Step = int64_t(mc_Period * double(fg_Clock().f_GetFrequency()));
		std::mutex m_Mutex;
		std::condition_variable m_Changed;
		std::priority_queue<CEntry, std::vector<CEntry>, std::greater<>> m_Heap;
		std::deque<int64_t> m_Dues; // stable addresses
		bool m_bStop = false;
		std::atomic<int64_t> m_ThreadId{0};
		std::thread m_Thread;
	};

	// A thread that waits on its own timer's event and records how late each wake-up came.
	struct CObserver
	{
		CEventAutoResetAggregate m_Wake;
		int64_t *m_pDue = nullptr; // the timer's next due time, written by the timer thread
		std::vector<int64_t> m_Lateness;
		std::thread m_Thread;

		void f_Run(std::atomic<int> &_rPhase)
		{
			int64_t Due = __atomic_load_n(m_pDue, __ATOMIC_RELAXED);
			while (_rPhase.load() < 2)
			{
				if (NVyr::NSys::fg_WaitForHandle(m_Wake.f_GetSemaphore(), 0.5))
					continue;
				int64_t const Now = fg_Clock().f_GetCounter();
				if (_rPhase.load() == 1)
					m_Lateness.push_back(Now - Due);
				// The timer thread moves the due time on right after the signal.
				int64_t Next;
				while ((Next = __atomic_load_n(m_pDue, __ATOMIC_RELAXED)) == Due)
					std::this_thread::yield();
				Due = Next;
			}
		}
	};

	template <typename t_CTimers>
	void fg_Run(benchmark::State &_State)
	{
		int const nTimers = int(_State.range(0));
		(void)NVyr::NTime::fg_GetTime(); // the clock knows its frequency from its first reading on
		auto const Frequency = double(fg_Clock().f_GetFrequency());
		for (auto _ : _State)
		{
			auto pIdle = std::make_unique<CEventAutoResetAggregate[]>(size_t(nTimers - mc_Observers));
			std::vector<CObserver> Observers(mc_Observers);
			std::atomic<int> Phase{0};
			CThreadRun Run;
			int64_t WallTicks = 0;
			{
				t_CTimers Timers;
				for (int i = 0; i < nTimers - mc_Observers; ++i)
				{
					(void)Timers.f_Add(pIdle[size_t(i)]);
					if (i % (nTimers / mc_Observers) == 0)
					{
						CObserver &Observer = Observers[size_t(i / (nTimers / mc_Observers))];
						Observer.m_pDue = Timers.f_Add(Observer.m_Wake);
						Observer.m_Thread = std::thread([&Observer, &Phase] { Observer.f_Run(Phase); });
					}
				}
				std::this_thread::sleep_for(std::chrono::duration<double>(mc_WarmUpSeconds));
				int64_t const ThreadId = Timers.f_ThreadId();
				CThreadRun const Run0 = fg_ThreadRun(ThreadId);
				int64_t const Wall0 = fg_Clock().f_GetCounter();
				Phase = 1;
				std::this_thread::sleep_for(std::chrono::duration<double>(mc_MeasureSeconds));
				Phase = 2;
				Run = fg_ThreadRun(ThreadId);
				Run.m_CpuNs -= Run0.m_CpuNs;
				Run.m_Slices -= Run0.m_Slices;
				WallTicks = fg_Clock().f_GetCounter() - Wall0;
				for (auto &Observer : Observers)
					Observer.m_Thread.join();
			}

			std::vector<int64_t> Lateness;
			for (auto const &Observer : Observers)
				Lateness.insert(Lateness.end(), Observer.m_Lateness.begin(), Observer.m_Lateness.end());
			std::sort(Lateness.begin(), Lateness.end());
			auto fPercentileUs = [&](double _Fraction) {
				if (Lateness.empty())
					return 0.0;
				size_t Index = std::min(Lateness.size() - 1, size_t(_Fraction * double(Lateness.size())));
				return double(Lateness[Index]) * 1e6 / Frequency;
			};
			double const WallSeconds = double(WallTicks) / Frequency;
			double const Fires = double(nTimers) / mc_Period * WallSeconds;
			_State.counters["cpu_%"] = double(Run.m_CpuNs) / (WallSeconds * 1e9) * 100.0;
			_State.counters["ns_per_fire"] = double(Run.m_CpuNs) / Fires;
			_State.counters["runs_per_s"] = double(Run.m_Slices) / WallSeconds;
			_State.counters["late_p50_us"] = fPercentileUs(0.5);
			_State.counters["late_p99_us"] = fPercentileUs(0.99);
			_State.counters["late_max_us"] = fPercentileUs(1.0);
			_State.counters["samples"] = double(Lateness.size());
		}
	}

	void fg_Vyr_Timers(benchmark::State &_State)
	{
		fg_Run<CVyrTimers>(_State);
	}
	void fg_StdHeap_Timers(benchmark::State &_State)
	{
		fg_Run<CStdTimers>(_State);
	}
	BENCHMARK(fg_Vyr_Timers)->Arg(10000)->Arg(30000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
	BENCHMARK(fg_StdHeap_Timers)->Arg(10000)->Arg(30000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
}

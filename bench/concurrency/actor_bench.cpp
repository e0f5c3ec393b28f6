// Messages per second through one actor and spread over 1,000 actors, beside a queue under a mutex and a
// condition variable served by as many threads as the pool has workers (one thread for the one-actor case,
// which like an actor runs its messages one at a time).
#include "vyr/concurrency/thread_pool.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
	constexpr int mc_nBatch = 10000;

	void fg_WaitCount(std::atomic<int64_t> const &_Count, int64_t _Target)
	{
		while (_Count.load(std::memory_order_acquire) < _Target)
			std::this_thread::yield();
	}

	NVyr::NConcurrency::CThreadPool &fg_Pool()
	{
		static NVyr::NConcurrency::CThreadPool s_Pool;
		return s_Pool;
	}

	void fg_Actors(benchmark::State &_State)
	{
		auto nActors = size_t(_State.range(0));
		std::vector<NVyr::NConcurrency::TCActor<NVyr::NConcurrency::CConcurrentActor>> Actors;
		for (size_t i = 0; i < nActors; ++i)
			Actors.push_back(fg_Pool().f_CreateActor<NVyr::NConcurrency::CConcurrentActor>());
		std::atomic<int64_t> nRun{0};
		int64_t nPosted = 0;
		for (auto _ : _State)
		{
			for (int i = 0; i < mc_nBatch; ++i)
				Actors[size_t(i) % nActors]->f_Post([&nRun] { nRun.fetch_add(1, std::memory_order_relaxed); });
			nPosted += mc_nBatch;
			fg_WaitCount(nRun, nPosted);
		}
		_State.SetItemsProcessed(nPosted);
	}

	// The peer: one queue of std::function under a mutex, threads waiting on a condition variable.
	class CMutexQueue
	{
	public:
		explicit CMutexQueue(size_t _nThreads)
		{
			for (size_t i = 0; i < _nThreads; ++i)
				m_Threads.emplace_back([this] { fp_Run(); });
		}
		~CMutexQueue()
		{
			{
				std::lock_guard Lock(m_Mutex);
				m_bStop = true;
			}
			m_Condition.notify_all();
			for (auto &Thread : m_Threads)
				Thread.join();
		}
		void f_Post(std::function<void()> &&_fMessage)
		{
			{
				std::lock_guard Lock(m_Mutex);
				m_Queue.push_back(std::move(_fMessage));
			}
			m_Condition.notify_one();
		}

	private:
		void fp_Run()
		{
			for (;;)
			{
				std::function<void()> fMessage;
				{
					std::unique_lock Lock(m_Mutex);
					m_Condition.wait(Lock, [this] { return m_bStop || !m_Queue.empty(); });
					if (m_Queue.empty())
						return;
					fMessage = std::move(m_Queue.front());
					m_Queue.pop_front();
				}
				fMessage();
			}
		}

		std::mutex m_Mutex;
		std::condition_variable m_Condition;
		std::deque<std::function<void()>> m_Queue;
		bool m_bStop = false;
		std::vector<std::thread> m_Threads;
	};

	void fg_MutexQueue(benchmark::State &_State)
	{
		size_t nThreads = _State.range(0) == 1 ? 1 : fg_Pool().f_GetWorkerCount();
		CMutexQueue Queue(nThreads);
		std::atomic<int64_t> nRun{0};
		int64_t nPosted = 0;
		for (auto _ : _State)
		{
			for (int i = 0; i < mc_nBatch; ++i)
				Queue.f_Post([&nRun] { nRun.fetch_add(1, std::memory_order_relaxed); });
			nPosted += mc_nBatch;
			fg_WaitCount(nRun, nPosted);
		}
		_State.SetItemsProcessed(nPosted);
	}
}

BENCHMARK(fg_Actors)->Name("Vyr_Actor")->Arg(1)->Arg(1000)->UseRealTime();
BENCHMARK(fg_MutexQueue)->Name("MutexCondition_Queue")->Arg(1)->Arg(1000)->UseRealTime();

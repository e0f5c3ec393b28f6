// The wake-up floor of the stress tester's clients, without the library: N threads with the clients' stack
// size, each blocked in a plain futex wait on a word of its own, released by one timer thread every 0.1 s,
// doing nothing else. What a client costs beyond this is the tester's own.
// Usage: bench_wake_floor N; prints "ready N" once every thread waits, ends on SIGINT or SIGTERM.

#include "stress_tester/stress_tester_client.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <linux/futex.h>
#include <memory>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
	// The constant only: nothing of the library is linked.
	constexpr size_t mc_StackSize = NVyr::NStressTester::CStressTesterClient::mc_StackSize;
	constexpr long mc_PeriodNs = 100'000'000;

	struct alignas(64) CWaiter
	{
		std::atomic<uint32_t> m_Word{0}; // 1: released
		pthread_t m_Thread{};
	};

	std::atomic<bool> g_bStop{false};
	std::atomic<long> g_nWaiting{0};

	void fg_FutexWait(std::atomic<uint32_t> &_Word, uint32_t _Expected)
	{
		syscall(SYS_futex, reinterpret_cast<uint32_t *>(&_Word), FUTEX_WAIT_PRIVATE, _Expected, nullptr, nullptr, 0);
	}

	void fg_FutexWake(std::atomic<uint32_t> &_Word)
	{
		syscall(SYS_futex, reinterpret_cast<uint32_t *>(&_Word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
	}

	void *fg_Waiter(void *_pWaiter)
	{
		auto &Waiter = *static_cast<CWaiter *>(_pWaiter);
		g_nWaiting.fetch_add(1, std::memory_order_relaxed);
		while (!g_bStop.load(std::memory_order_relaxed))
		{
			while (Waiter.m_Word.exchange(0, std::memory_order_acquire) == 0)
				fg_FutexWait(Waiter.m_Word, 0);
		}
		return nullptr;
	}

	void fg_ReleaseAll(CWaiter *_pWaiters, long _nWaiters)
	{
		for (long i = 0; i < _nWaiters; ++i)
		{
			_pWaiters[i].m_Word.store(1, std::memory_order_release);
			fg_FutexWake(_pWaiters[i].m_Word);
		}
	}

	struct CTimer
	{
		CWaiter *m_pWaiters;
		long m_nWaiters;
	};

	void *fg_Timer(void *_pTimer)
	{
		auto &Timer = *static_cast<CTimer *>(_pTimer);
		timespec Next;
		clock_gettime(CLOCK_MONOTONIC, &Next);
		while (!g_bStop.load(std::memory_order_relaxed))
		{
			Next.tv_nsec += mc_PeriodNs;
			if (Next.tv_nsec >= 1'000'000'000)
			{
				Next.tv_nsec -= 1'000'000'000;
				++Next.tv_sec;
			}
			while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &Next, nullptr) == EINTR)
			{
			}
			fg_ReleaseAll(Timer.m_pWaiters, Timer.m_nWaiters);
		}
		return nullptr;
	}

	bool fg_Start(pthread_t &_oThread, void *(*_fRun)(void *), void *_pArg, size_t _StackSize)
	{
		pthread_attr_t Attr;
		pthread_attr_init(&Attr);
		pthread_attr_setstacksize(&Attr, _StackSize);
		bool bStarted = pthread_create(&_oThread, &Attr, _fRun, _pArg) == 0;
		pthread_attr_destroy(&Attr);
		return bStarted;
	}
}

int main(int _nArgs, char **_ppArgs)
{
	long nThreads = _nArgs > 1 ? std::strtol(_ppArgs[1], nullptr, 10) : 1000;
	if (nThreads < 1 || nThreads > 1'000'000)
	{
		std::fprintf(stderr, "bench_wake_floor: thread count out of range\n");
		return 2;
	}
	sigset_t Signals;
	sigemptyset(&Signals);
	sigaddset(&Signals, SIGINT);
	sigaddset(&Signals, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &Signals, nullptr);

	std::unique_ptr<CWaiter[]> pWaiters(new CWaiter[size_t(nThreads)]);
	long nStarted = 0;
	for (; nStarted < nThreads; ++nStarted)
	{
		if (!fg_Start(pWaiters[nStarted].m_Thread, &fg_Waiter, &pWaiters[nStarted], mc_StackSize))
			break;
	}
	CTimer Timer{pWaiters.get(), nStarted};
	pthread_t TimerThread{};
	bool bTimer = nStarted == nThreads && fg_Start(TimerThread, &fg_Timer, &Timer, 256 * 1024);
	if (bTimer)
	{
		while (g_nWaiting.load(std::memory_order_relaxed) < nThreads)
			usleep(10'000);
		std::printf("ready %ld\n", nThreads);
		std::fflush(stdout);
		int Signal = 0;
		sigwait(&Signals, &Signal);
	}
	else
		std::fprintf(stderr, "bench_wake_floor: started %ld of %ld threads\n", nStarted, nThreads);

	g_bStop.store(true);
	if (bTimer)
		pthread_join(TimerThread, nullptr);
	fg_ReleaseAll(pWaiters.get(), nStarted);
	for (long i = 0; i < nStarted; ++i)
		pthread_join(pWaiters[i].m_Thread, nullptr);
	return bTimer ? 0 : 1;
}

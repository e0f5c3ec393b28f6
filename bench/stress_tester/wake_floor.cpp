// The wake-up floor of the stress tester's clients: N threads, each waiting on a wake event of its own that
// the timer thread signals every 0.1 s, doing nothing else. What a client costs beyond this is its own.
// Usage: bench_wake_floor N; prints "ready N" once every thread runs, ends on SIGINT or SIGTERM.

#include "stress_tester/stress_tester_client.h"
#include "vyr/system/timer_context.h"
#include "vyr/thread/event_auto_reset_aggregate.h"
#include "vyr/thread/thread.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace
{
	class CFloorThread : public NVyr::NThread::CThread
	{
	public:
		CFloorThread() { NVyr::NThread::fg_LinkEventToAggregate(f_GetStopEvent(), m_WakeEvent); }
		~CFloorThread() override { fp_StopForDestruction(); }
		[[nodiscard]] NVyr::NStr::CStr f_GetName() const override { return NVyr::NStr::CStr("WakeFloor"); }

	protected:
		uintptr_t fp_Run() override
		{
			NVyr::CSystem::CTimerContext &TimerContext = NVyr::CSystem::fs_GetTimerContext();
			auto *pTimer = TimerContext.f_AddTimer(m_WakeEvent, 0.1);
			while (f_GetState() != EState_StopRequested)
				m_WakeEvent.f_GetSemaphore().f_Wait();
			TimerContext.f_RemoveTimer(pTimer);
			return 0;
		}

	private:
		NVyr::NThread::CEventAutoResetAggregate m_WakeEvent;
	};
}

int main(int _nArgs, char **_ppArgs)
{
	long nThreads = _nArgs > 1 ? std::strtol(_ppArgs[1], nullptr, 10) : 1000;
	sigset_t Signals;
	sigemptyset(&Signals);
	sigaddset(&Signals, SIGINT);
	sigaddset(&Signals, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &Signals, nullptr);

	std::vector<std::unique_ptr<CFloorThread>> Threads;
	Threads.reserve(size_t(nThreads));
	for (long iThread = 0; iThread < nThreads; ++iThread)
	{
		Threads.push_back(std::make_unique<CFloorThread>());
		Threads.back()->f_Start(NVyr::NThread::CThread::mc_PriorityNormal, NVyr::NStressTester::CStressTesterClient::mc_StackSize);
	}
	std::printf("ready %ld\n", nThreads);
	std::fflush(stdout);

	int Signal = 0;
	sigwait(&Signals, &Signal);
	for (auto &pThread : Threads)
		pThread->f_Stop(false);
	Threads.clear();
	return 0;
}

/*
 * Runs a heap's cleanup when a thread ends, and hands out thread numbers and a processor count.
 * fg_HeapThreadStarted makes one pthread key for the process and arms it in the calling thread;
 * the key's destructor then calls m_fExit on that thread's record. Numbers are given on first
 * request and stay in the record.
 */
#include "vyr/mem/heap_thread.h"

#include <atomic>
#include <pthread.h>
#include <sched.h>

namespace NVyr::NMem
{
	namespace NHeapDetail
	{
		constinit thread_local CHeapThread t_HeapThread __attribute__((tls_model("initial-exec")));
	}

	namespace
	{
		constinit std::atomic<uint32_t> g_Ordinals{0};
		constinit pthread_key_t g_ExitKey = 0;
		constinit std::atomic<uint32_t> g_ExitKeyState{0}; // 0 none, 1 being made, 2 made

		void fg_ThreadExit(void *) noexcept
		{
			CHeapThread &Thread = NHeapDetail::t_HeapThread;
			if (Thread.m_fExit)
				Thread.m_fExit(Thread);
			Thread.m_fExit = nullptr;
			Thread.m_pHeap = CHeapThread::mc_Exited;
		}
	}

	void fg_HeapThreadStarted(CHeapThread &) noexcept
	{
		// pthread_key_create takes no memory from malloc, so it may run inside the first allocation.
		uint32_t State = g_ExitKeyState.load(std::memory_order_acquire);
		if (State != 2)
		{
			uint32_t Expected = 0;
			if (g_ExitKeyState.compare_exchange_strong(Expected, 1, std::memory_order_acq_rel))
			{
				pthread_key_create(&g_ExitKey, fg_ThreadExit);
				g_ExitKeyState.store(2, std::memory_order_release);
			}
			else
			{
				// Losers of the exchange wait, because g_ExitKey may be read only after state 2 is
				// published.
				while (g_ExitKeyState.load(std::memory_order_acquire) != 2)
					sched_yield();
			}
		}
		pthread_setspecific(g_ExitKey, &NHeapDetail::t_HeapThread);
	}

	uint32_t fg_HeapThreadOrdinal(CHeapThread &_Thread) noexcept
	{
		// Zero means not yet numbered: the first thread stores 1 and gets 0.
		if (!_Thread.m_Ordinal)
			_Thread.m_Ordinal = g_Ordinals.fetch_add(1, std::memory_order_relaxed) + 1;
		return _Thread.m_Ordinal - 1;
	}

	uint32_t fg_HeapProcessors() noexcept
	{
		cpu_set_t Set;
		if (sched_getaffinity(0, sizeof(Set), &Set) != 0)
			return 1;
		int n = CPU_COUNT(&Set);
		return n > 0 ? uint32_t(n) : 1;
	}
}

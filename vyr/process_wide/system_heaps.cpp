// The heap's entry points that serve from the system object's heaps and exit list (declared in vyr/mem,
// which sits below the system object), and the thread that sweeps the default heap for a process that went
// idle.
#include "platform/clock.h"
#include "vyr/lock/fork_locks.h"
#include "vyr/mem/allocator.h"
#include "vyr/mem/process_heaps.h"
#include "vyr/process_wide/system.h"
#include "vyr/thread/thread.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <new>
#include <sched.h>

namespace NVyr::NMem
{
	namespace
	{
		// The default heap sweeps its arenas only on its slow paths: a process that allocates nothing would keep
		// what its arenas hold for as long as it idles. Once a thread goes idle while anything is kept, this
		// thread does the sweeps that the slow paths leave undone, once per period, until nothing is kept; then
		// it sleeps without a deadline until the next such thread wakes it: a process that keeps nothing never
		// wakes for it.
		class CHeapSweepThread final : public NThread::CThread
		{
		public:
			[[nodiscard]] NStr::CStr f_GetName() const override { return NStr::CStr("Vyr_HeapSweep", NStr::EStrEncoding_Utf); }
			[[nodiscard]] char const *f_GetNameCStr() const override { return "Vyr_HeapSweep"; }
			// Pending, kept and cached bytes of the heaps' arenas, as published.
			[[nodiscard]] static bool fs_Keeps() noexcept { return CHeapArenaBase::fs_PendingTotal() + CHeapArenaBase::fs_CachedTotal() != 0; }
			void f_Wake() noexcept
			{
				if (m_bAsleep.exchange(false))
					f_GetStopEvent().f_Signal(1);
			}

		protected:
			uintptr_t fp_Run() override
			{
				CHeap_Default &Heap = CSystem::fs_Get().m_DefaultHeap;
				NPlatform::CFutexSemaphore &Wake = f_GetStopEvent().f_GetSemaphore();
				while (f_GetState() != EState_StopRequested)
				{
					if (!fs_Keeps())
					{
						// Asleep before the second look: a waker that kept something after it sees the flag.
						m_bAsleep.store(true);
						if (!fs_Keeps())
						{
							Wake.f_Wait();
							continue;
						}
						m_bAsleep.store(false);
					}
					// Only a sweep that the slow paths left undone a while after it fell due: a process that
					// allocates sweeps on its own. One that found every arena held leaves the time as it was.
					int64_t const Soonest = NPlatform::fg_ReadMonotonicCounter() + CHeapArenaBase::mc_SweepPeriod / 16;
					int64_t const Late = Heap.m_NextSweep.load(std::memory_order_relaxed) + CHeapArenaBase::mc_SweepPeriod / 4;
					int64_t const Due = std::max(Late, Soonest);
					(void)Wake.f_WaitUntil(timespec{time_t(Due / 1000000000), long(Due % 1000000000)});
					if (NPlatform::fg_ReadMonotonicCounter() >= Heap.m_NextSweep.load(std::memory_order_relaxed) + CHeapArenaBase::mc_SweepPeriod / 4)
						Heap.m_Arenas[0].f_SweepIfDue();
				}
				return 0;
			}

		private:
			std::atomic<bool> m_bAsleep{false};
		};

		// Started by the first thread that goes idle while memory is kept. No lock: a fork may come at any point, and
		// the child starts its own. The exit list stops it, after which nothing starts it again.
		struct CHeapSweep : CExitEntry
		{
			CHeapSweepThread m_Thread;
			std::atomic<bool> m_bStarting{false};
			std::atomic<bool> m_bEnded{false};

			CHeapSweep() noexcept
			{
				m_Priority = 64; // with the timer thread
				m_fCallback = &fs_Stop;
				fg_AtFork(nullptr, nullptr, [] { fs_Get().m_bStarting.store(false); });
			}

			[[nodiscard]] static CHeapSweep &fs_Get() noexcept
			{
				// Never destroyed: threads may go idle after every static destructor has run.
				alignas(CHeapSweep) static unsigned char s_Storage[sizeof(CHeapSweep)];
				static CHeapSweep *s_pSweep = new (s_Storage) CHeapSweep;
				return *s_pSweep;
			}

			void f_SweepWhileKept() noexcept
			{
				NThread::CThread::EState const State = m_Thread.f_GetState();
				if (State == NThread::CThread::EState_Running || State == NThread::CThread::EState_StopRequested)
				{
					m_Thread.f_Wake();
					return;
				}
				// Another thread starts it; what this one left is swept with the rest.
				if (m_bStarting.exchange(true))
					return;
				if (!m_bEnded.load())
				{
					try
					{
						m_Thread.f_Start();
						CSystem::f_RegisterExitCallback(*this);
					}
					catch (...)
					{
						// No thread to be had: the heap's own slow paths sweep as before.
					}
				}
				m_bStarting.store(false);
			}

			static void fs_Stop(CExitEntry &_Entry)
			{
				auto &This = static_cast<CHeapSweep &>(_Entry);
				CSystem::f_UnregisterExitCallback(This);
				This.m_bEnded.store(true);
				while (This.m_bStarting.load())
					sched_yield();
				(void)This.m_Thread.f_Stop(true);
			}
		};
	}

	void *CAllocator_Heap::fs_Alloc(size_t &_Size) { return CSystem::fs_Get().m_DefaultHeap.f_Alloc(_Size); }
	void CAllocator_Heap::fs_Free(void *_pBlock) noexcept { CSystem::fs_Get().m_DefaultHeap.f_Free(_pBlock); }
	void *CAllocator_NonTrackedHeap::fs_Alloc(size_t &_Size) { return CSystem::fs_Get().m_NonTrackedHeap.f_Alloc(_Size); }
	void CAllocator_NonTrackedHeap::fs_Free(void *_pBlock) noexcept { CSystem::fs_Get().m_NonTrackedHeap.f_Free(_pBlock); }

	void fg_HeapThreadIdle() noexcept
	{
		// Before the trim: starting the sweeping thread allocates.
		if (CHeapSweepThread::fs_Keeps())
			CHeapSweep::fs_Get().f_SweepWhileKept();
		CSystem::fs_Get().m_DefaultHeap.f_TrimThread();
	}

	CHeap_Default &fg_DefaultHeap() noexcept { return CSystem::fs_Get().m_DefaultHeap; }
	CExitList &fg_ProcessExitList() noexcept { return CSystem::fs_Get().m_ExitList; }
}

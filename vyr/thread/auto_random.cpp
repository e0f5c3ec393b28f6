/*
 * Gives each thread its own generator out of process-wide storage built on first request. Normally
 * one acquire load finds that storage; on null it is constructed in static memory under the build
 * lock, registered for exit, then published. The exit callback nulls the pointer before destroying
 * the object, so a later request builds it afresh.
 */
#include "vyr/thread/auto_random.h"

#include "vyr/exception/type_name.h"
#include "vyr/mem/allocator.h"
#include "vyr/sys/cycle_count.h"
#include "vyr/lock/fork_locks.h"
#include "vyr/process_wide/system.h"
#include "vyr/lock/mutual.h"
#include "vyr/thread/thread_local.h"

#include <atomic>
#include <new>

namespace NVyr::NMisc
{
	CAutoRandom::CAutoRandom(uint32_t _X, uint32_t _Y, uint32_t _Z) noexcept
		: m_X(_X ? _X : mc_DefaultX)
		, m_Y(_Y ? _Y : mc_DefaultY)
		, m_Z(_Z ? _Z : mc_DefaultZ)
	{
		f_Next();
		f_Next();
		f_Next();
	}

	CAutoRandom::CAutoRandom() noexcept
		: CAutoRandom(fsp_FromCycleCounter())
	{
	}

	CAutoRandom CAutoRandom::fsp_FromCycleCounter() noexcept
	{
		// Named locals fix the order of the three reads; as function arguments they could be
		// evaluated in any order.
		uint64_t First = NSys::fg_GetCycleCount();
		uint64_t Second = NSys::fg_GetCycleCount();
		uint64_t Third = NSys::fg_GetCycleCount();
		return fs_FromCycleCounts(First, Second, Third);
	}

	namespace
	{
		using CRandomLocal = NThread::TCThreadLocal<CAutoRandom, NMem::CAllocator_NonTrackedHeap>;

		// The process-wide storage: the per-thread variable and the exit entry that destroys it.
		struct CRandomStorage
		{
			static_assert(mc_AutoRandomStorageId == 0x3421e);

			char const *m_Names[3] = {
				fg_GetTypeName<CAutoRandom>(), fg_GetTypeName<NMem::CAllocator_NonTrackedHeap>(), "000000000003421e"};
			CExitEntry m_ExitEntry;
			CRandomLocal m_Local{3, m_Names};
		};

		constinit NThread::TMutual<> g_BuildLock;
		[[maybe_unused]] bool const g_bForkLocks = fg_RegisterForkLocks();
		constinit std::atomic<CRandomStorage *> g_pStorage{nullptr};
		alignas(CRandomStorage) unsigned char g_StorageMemory[sizeof(CRandomStorage)];

		void fg_DestroyStorage(CExitEntry &_Entry)
		{
			// The entry lives inside the storage, so it must leave the exit list before the
			// destructor runs.
			CSystem::f_UnregisterExitCallback(_Entry);
			NThread::TCLock Lock(g_BuildLock);
			if (CRandomStorage *pStorage = g_pStorage.exchange(nullptr, std::memory_order_acq_rel))
				pStorage->~CRandomStorage();
		}

		CRandomStorage &fg_BuildStorage()
		{
			NThread::TCLock Lock(g_BuildLock);
			// Another thread may have built it while this one waited; the lock already orders this
			// load, so relaxed is enough.
			if (CRandomStorage *pStorage = g_pStorage.load(std::memory_order_relaxed))
				return *pStorage;
			auto *pStorage = new (g_StorageMemory) CRandomStorage;
			pStorage->m_ExitEntry.m_Priority = 128;
			pStorage->m_ExitEntry.m_fCallback = &fg_DestroyStorage;
			CSystem::f_RegisterExitCallback(pStorage->m_ExitEntry);
			// Published last: a thread that sees the pointer skips the lock and must find
			// everything above complete.
			g_pStorage.store(pStorage, std::memory_order_release);
			return *pStorage;
		}
	}

	CAutoRandom &fg_GetAutoRandomStorage()
	{
		CRandomStorage *pStorage = g_pStorage.load(std::memory_order_acquire);
		return *(pStorage ? *pStorage : fg_BuildStorage()).m_Local.f_Get();
	}
}

namespace NVyr::NPrivate
{
	NThread::TMutual<> &fg_AutoRandomBuildLock() noexcept
	{
		return NMisc::g_BuildLock;
	}
}

#include "vyr/process_wide/thread_storage_context.h"

#include "platform/crash_signal.h"
#include "platform/thread.h"
#include "platform/thread_storage.h"
#include "vyr/intrusive/avl_tree.h"
#include "vyr/container/linked_list.h"
#include "vyr/container/vector.h"
#include "vyr/exception/exception.h"
#include "vyr/mem/allocator.h"
#include "vyr/mem/node_pool.h"
#include "vyr/sys/thread_storage.h"
#include "vyr/lock/fork_locks.h"

#include <atomic>
#include <cstring>
#include <new>

namespace NVyr
{
	using NThread::CThreadLocalFactory;
	using NThread::TCLock;
	using NThread::TMutual;

	namespace
	{
		// The context's own state comes from the non-tracked heap; its records from its node pools.
		template <typename t_CType>
		t_CType *fg_New()
		{
			size_t Size = sizeof(t_CType);
			return new (NMem::CAllocator_NonTrackedHeap::fs_Alloc(Size)) t_CType{};
		}

		template <typename t_CType>
		void fg_Delete(t_CType *_pObject) noexcept
		{
			_pObject->~t_CType();
			NMem::CAllocator_NonTrackedHeap::fs_Free(_pObject);
		}

		template <typename t_CType, typename t_CPool>
		t_CType *fg_NewFromPool(t_CPool &_Pool)
		{
			static_assert(sizeof(t_CType) <= t_CPool::mc_NodeSize - 8 && alignof(t_CType) <= 8);
			return new (_Pool.f_Alloc()) t_CType{};
		}

		template <typename t_CType, typename t_CPool>
		void fg_DeleteToPool(t_CPool &_Pool, t_CType *_pObject) noexcept
		{
			_pObject->~t_CType();
			_Pool.f_Free(_pObject);
		}

		constexpr uint32_t mc_SlotGrowth = 32;

		using CValues = NContainer::TCVector<void *, NMem::CAllocator_NonTrackedHeap>;

		// _Count null entries (none: no block).
		void fg_SetNullValues(CValues &_Values, uint32_t _Count)
		{
			_Values.f_SetLen(_Count, true);
			if (_Count)
				std::memset(_Values.f_GetArray(), 0, sizeof(void *) * _Count);
		}
	}

	struct CThreadStorageContext::CSlot
	{
		// The first factory serves the slot, and its names are the slot's key.
		NContainer::TCLinkedList<CThreadLocalFactory, &CThreadLocalFactory::m_SlotLink> m_Factories;
		uint32_t m_Number = 0;
		uint32_t m_Index = NPlatform::mc_ThreadStorageInvalid; // combined index while active
		NContainer::CIntrusiveLink m_ListLink; // in the free or the active list
		NContainer::CAVLTreeLink m_TreeLink;
	};

	struct CThreadStorageContext::CPerThread
	{
		NContainer::CAVLTreeLink m_TreeLink;
		int64_t m_ThreadId = 0;
		uint32_t m_bExiting = 0;
		uint32_t m_bAttached = 0;
		CValues m_Values; // one entry per slot number; guarded by m_Lock
		TMutual<> m_Lock;
	};

	namespace
	{
		using CSlot = CThreadStorageContext::CSlot;

		struct CSlotKey
		{
			using CKey = CThreadLocalFactory const *;
			static CKey fs_GetKey(CSlot const &_Slot) noexcept { return _Slot.m_Factories.f_GetFirst(); }
			static bool fs_Less(CKey _pLeft, CKey _pRight) noexcept { return CThreadLocalFactory::fs_CompareKeys(*_pLeft, *_pRight) < 0; }
		};
	}

	struct CThreadStorageContext::CState
	{
		// First, so that they are destroyed last: every list and tree below links their records.
		NMem::TCNodePool<80> m_PerThreadPool;
		NMem::TCNodePool<72> m_SlotPool;
		NContainer::TCAVLTree<CPerThread, &CPerThread::m_TreeLink, NContainer::TCAVLTreeMemberKey<&CPerThread::m_ThreadId>> m_Threads;
		NContainer::TCAVLTree<CSlot, &CSlot::m_TreeLink, CSlotKey> m_Slots;
		uint32_t m_SlotCount = 0;
		NContainer::TCLinkedList<CSlot, &CSlot::m_ListLink> m_FreeSlots;
		NContainer::TCLinkedList<CSlot, &CSlot::m_ListLink> m_ActiveSlots; // newest registration first
	};

	CThreadStorageContext::CThreadStorageContext()
	{
		m_pState = fg_New<CState>();
		try
		{
			m_OwnIndex = NSys::fg_Thread_AllocStorage();
		}
		catch (...)
		{
			fg_Delete(m_pState);
			throw;
		}
	}

	CThreadStorageContext::~CThreadStorageContext()
	{
		f_ThreadExit();
		{
			TCLock<TMutual<>> Lock(m_Lock);
			// Other threads' values are not destroyed: their owners may still use them.
			while (CPerThread *pRecord = m_pState->m_Threads.f_GetRoot())
			{
				m_pState->m_Threads.f_Remove(*pRecord);
				fp_DestroyRecord(pRecord, false);
			}
			while (CSlot *pSlot = m_pState->m_FreeSlots.f_GetFirst())
			{
				m_pState->m_FreeSlots.fs_Unlink(*pSlot);
				fg_DeleteToPool(m_pState->m_SlotPool, pSlot);
			}
			// The slot records go with the pool: factories still registered leave their slot's list now,
			// so that their own destruction touches nothing of the context.
			while (CSlot *pSlot = m_pState->m_ActiveSlots.f_GetFirst())
			{
				m_pState->m_ActiveSlots.fs_Unlink(*pSlot);
				m_pState->m_Slots.f_Remove(*pSlot);
				fg_DeleteToPool(m_pState->m_SlotPool, pSlot);
			}
		}
		try
		{
			NSys::fg_Thread_FreeStorage(m_OwnIndex);
		}
		catch (...)
		{
		}
		fg_Delete(m_pState);
	}

	uint32_t CThreadStorageContext::fs_GetSlotNumber(CSlot const *_pSlot) noexcept
	{
		return _pSlot->m_Number;
	}

	void CThreadStorageContext::fp_SetThreadSlot(int64_t _ThreadId, CSlot const *_pSlot, void *_pValue)
	{
		if (_pSlot->m_Index < NPlatform::mc_ThreadStorageFastSlots)
			NSys::fg_Thread_SetStorageFast(_ThreadId, _pSlot->m_Index, _pValue);
		else
			NSys::fg_Thread_SetStorage(_ThreadId, _pSlot->m_Index - NSys::mc_NormalStorageOffset, _pValue);
	}

	void CThreadStorageContext::fp_DestroyRecord(CPerThread *_pRecord, bool _bDestroyValues) noexcept
	{
		if (_bDestroyValues)
		{
			for (CSlot &Slot : m_pState->m_ActiveSlots)
			{
				if (Slot.m_Number >= _pRecord->m_Values.f_GetLen())
					continue;
				void *pValue = _pRecord->m_Values.f_GetArray()[Slot.m_Number];
				_pRecord->m_Values.f_GetArray()[Slot.m_Number] = nullptr;
				if (pValue)
					Slot.m_Factories.f_GetFirst()->f_Destroy(pValue);
			}
		}
		fg_DeleteToPool(m_pState->m_PerThreadPool, _pRecord);
	}

	CThreadStorageContext::CPerThread *CThreadStorageContext::fp_CreatePerThread(int64_t _ThreadId)
	{
		CPerThread *pRecord = fg_NewFromPool<CPerThread>(m_pState->m_PerThreadPool);
		pRecord->m_ThreadId = _ThreadId;
		try
		{
			fg_SetNullValues(pRecord->m_Values, m_pState->m_SlotCount);
			NSys::fg_Thread_SetStorage(_ThreadId, m_OwnIndex, pRecord);
		}
		catch (...)
		{
			fp_DestroyRecord(pRecord, false);
			throw;
		}
		if (CPerThread *pStale = m_pState->m_Threads.f_Find(_ThreadId))
		{
			// A record of an earlier thread with this id that ended without its exit: its values go now,
			// and the new thread's record takes its place.
			m_pState->m_Threads.f_Remove(*pStale);
			fp_DestroyRecord(pStale, true);
		}
		m_pState->m_Threads.f_Insert(*pRecord);
		return pRecord;
	}

	CThreadStorageContext::CPerThread *CThreadStorageContext::fp_GetOwnRecord()
	{
		// A thread seen for the first time, or first since the hooks were set, is attached here, which may
		// already create its record.
		NPlatform::fg_ThreadStorage_Attach();
		auto *pRecord = static_cast<CPerThread *>(NPlatform::fg_ThreadStorage_GetLocal(f_GetOwnIndex()));
		if (!pRecord)
			pRecord = fp_CreatePerThread(NPlatform::fg_CurrentThreadId());
		return pRecord;
	}

	CThreadStorageContext::CPerThread *CThreadStorageContext::fp_FindRecordOf(int64_t _ThreadId)
	{
		if (_ThreadId == NPlatform::fg_CurrentThreadId())
			return fp_GetOwnRecord();
		auto *pRecord = static_cast<CPerThread *>(NSys::fg_GetThreadStorageForOtherThread(_ThreadId, f_GetOwnIndex()));
		if (!pRecord)
			pRecord = fp_CreatePerThread(_ThreadId);
		return pRecord;
	}

	void CThreadStorageContext::fp_GrowSlots()
	{
		uint32_t const First = m_pState->m_SlotCount;
		uint32_t const NewCount = First + mc_SlotGrowth;
		// Every thread's vector first, so a failure leaves the slot count as it was.
		for (CPerThread &Record : m_pState->m_Threads)
		{
			if (Record.m_Values.f_GetLen() >= NewCount)
				continue;
			CValues Values;
			fg_SetNullValues(Values, NewCount);
			TCLock<TMutual<>> RecordLock(Record.m_Lock);
			if (size_t nOld = Record.m_Values.f_GetLen())
				std::memcpy(Values.f_GetArray(), Record.m_Values.f_GetArray(), sizeof(void *) * nOld);
			Record.m_Values = std::move(Values);
		}
		for (uint32_t Number = First; Number < NewCount; ++Number)
		{
			CSlot *pSlot = fg_NewFromPool<CSlot>(m_pState->m_SlotPool);
			pSlot->m_Number = Number;
			m_pState->m_FreeSlots.f_LinkLast(*pSlot);
			m_pState->m_SlotCount = Number + 1;
		}
	}

	CThreadStorageContext::CSlot *CThreadStorageContext::f_Alloc(CThreadLocalFactory &_Factory, uint32_t &_oIndex)
	{
		TCLock<TMutual<>> Lock(m_Lock);
		fp_GetOwnRecord();

		if (CSlot *pSlot = m_pState->m_Slots.f_Find(&_Factory))
		{
			pSlot->m_Factories.f_LinkLast(_Factory);
			_oIndex = pSlot->m_Index;
			return pSlot;
		}

		if (m_pState->m_FreeSlots.f_IsEmpty())
			fp_GrowSlots();
		CSlot *pSlot = m_pState->m_FreeSlots.f_GetFirst();
		if (!pSlot)
			DVyrThrow(NException::CException, "Failed to allocate thread storage index");
		uint32_t const Index =
			_Factory.f_IsFast() ? NSys::fg_Thread_AllocStorageFast() : NSys::fg_Thread_AllocStorage() + NSys::mc_NormalStorageOffset;

		m_pState->m_FreeSlots.fs_Unlink(*pSlot);
		pSlot->m_Index = Index;
		pSlot->m_Factories.f_LinkLast(_Factory);
		m_pState->m_Slots.f_Insert(*pSlot);
		m_pState->m_ActiveSlots.f_LinkFirst(*pSlot);

		try
		{
			for (CPerThread &Record : m_pState->m_Threads)
			{
				void *pValue = _Factory.f_Create(CThreadLocalFactory::ECreateKind_Eager);
				if (!pValue)
					continue;
				{
					TCLock<TMutual<>> RecordLock(Record.m_Lock);
					Record.m_Values.f_GetArray()[pSlot->m_Number] = pValue;
				}
				fp_SetThreadSlot(Record.m_ThreadId, pSlot, pValue);
			}
		}
		catch (...)
		{
			// The factory goes with the registration that raised: nothing of it may stay in the slots.
			fp_ReleaseSlot(_Factory, pSlot);
			throw;
		}
		_oIndex = Index;
		return pSlot;
	}

	void CThreadStorageContext::f_Free(CThreadLocalFactory &_Factory, CSlot *_pSlot)
	{
		TCLock<TMutual<>> Lock(m_Lock);
		if (_pSlot->m_Factories.f_GetFirst() != &_Factory || _pSlot->m_Factories.f_GetLast() != &_Factory)
		{
			// Another factory stays; when the key factory leaves, the next one (with an equal key) takes over.
			_pSlot->m_Factories.fs_Unlink(_Factory);
			return;
		}
		fp_ReleaseSlot(_Factory, _pSlot);
	}

	void CThreadStorageContext::fp_ReleaseSlot(CThreadLocalFactory &_Factory, CSlot *_pSlot)
	{
		for (CPerThread &Record : m_pState->m_Threads)
		{
			void *pValue;
			{
				TCLock<TMutual<>> RecordLock(Record.m_Lock);
				pValue = Record.m_Values.f_GetArray()[_pSlot->m_Number];
				Record.m_Values.f_GetArray()[_pSlot->m_Number] = nullptr;
			}
			if (pValue)
			{
				_Factory.f_Destroy(pValue);
				fp_SetThreadSlot(Record.m_ThreadId, _pSlot, nullptr);
			}
		}
		m_pState->m_Slots.f_Remove(*_pSlot);
		m_pState->m_ActiveSlots.fs_Unlink(*_pSlot);
		// A freed number is handed out again only after the numbers ahead of it.
		m_pState->m_FreeSlots.f_LinkLast(*_pSlot);
		_pSlot->m_Factories.fs_Unlink(_Factory);
		uint32_t const Index = _pSlot->m_Index;
		_pSlot->m_Index = NPlatform::mc_ThreadStorageInvalid;
		if (Index < NPlatform::mc_ThreadStorageFastSlots)
			NSys::fg_Thread_FreeStorageFast(Index);
		else
			NSys::fg_Thread_FreeStorage(Index - NSys::mc_NormalStorageOffset);
	}

	void CThreadStorageContext::f_ThreadAttach(int64_t _ThreadId, int64_t _CreatorThreadId)
	{
		TCLock<TMutual<>> Lock(m_Lock);
		CPerThread *pRecord = fp_FindRecordOf(_ThreadId);
		if (pRecord->m_bAttached)
			return;
		pRecord->m_bAttached = 1;
		try
		{
			fp_GiveAttachValues(pRecord, _CreatorThreadId);
		}
		catch (...)
		{
			// The values made so far are the thread's own; a later attach makes the rest.
			pRecord->m_bAttached = 0;
			throw;
		}
	}

	void CThreadStorageContext::fp_GiveAttachValues(CPerThread *_pRecord, int64_t _CreatorThreadId)
	{
		int64_t const ThreadId = _pRecord->m_ThreadId;

		CPerThread *pCreator = nullptr;
		if (_CreatorThreadId != 0 && _CreatorThreadId != ThreadId)
			pCreator = m_pState->m_Threads.f_Find(_CreatorThreadId);

		// Oldest registration first.
		for (CSlot *pSlot = m_pState->m_ActiveSlots.f_GetLast(); pSlot; pSlot = m_pState->m_ActiveSlots.fs_GetPrev(*pSlot))
		{
			{
				TCLock<TMutual<>> RecordLock(_pRecord->m_Lock);
				if (_pRecord->m_Values.f_GetArray()[pSlot->m_Number])
					continue;
			}
			CThreadLocalFactory *pFactory = pSlot->m_Factories.f_GetFirst();
			void *pValue = nullptr;
			if (pCreator)
			{
				void *pCreatorValue;
				{
					TCLock<TMutual<>> CreatorLock(pCreator->m_Lock);
					pCreatorValue = pCreator->m_Values.f_GetArray()[pSlot->m_Number];
				}
				// Values are destroyed only under the context lock, which we hold.
				if (pCreatorValue)
					pValue = pFactory->f_Copy(pCreatorValue);
			}
			if (!pValue)
				pValue = pFactory->f_Create(CThreadLocalFactory::ECreateKind_Eager);
			if (!pValue)
				continue;
			{
				TCLock<TMutual<>> RecordLock(_pRecord->m_Lock);
				_pRecord->m_Values.f_GetArray()[pSlot->m_Number] = pValue;
			}
			fp_SetThreadSlot(ThreadId, pSlot, pValue);
		}
	}

	void CThreadStorageContext::f_ThreadExit()
	{
		TCLock<TMutual<>> Lock(m_Lock);
		auto *pRecord = static_cast<CPerThread *>(NPlatform::fg_ThreadStorage_GetLocal(f_GetOwnIndex()));
		if (!pRecord)
			return;
		pRecord->m_bExiting = 1;
		// Newest registration first.
		for (CSlot &Slot : m_pState->m_ActiveSlots)
		{
			void *pValue;
			{
				TCLock<TMutual<>> RecordLock(pRecord->m_Lock);
				pValue = pRecord->m_Values.f_GetArray()[Slot.m_Number];
				pRecord->m_Values.f_GetArray()[Slot.m_Number] = nullptr;
			}
			NPlatform::fg_ThreadStorage_SetLocal(Slot.m_Index, nullptr);
			if (pValue)
				Slot.m_Factories.f_GetFirst()->f_Destroy(pValue);
		}
		NPlatform::fg_ThreadStorage_SetLocal(f_GetOwnIndex(), nullptr);
		// Only the record in the tree leaves it; a record that was replaced is no longer there.
		if (m_pState->m_Threads.f_Find(pRecord->m_ThreadId) == pRecord)
			m_pState->m_Threads.f_Remove(*pRecord);
		fp_DestroyRecord(pRecord, false);
	}

	void CThreadStorageContext::f_ForkChild() noexcept
	{
		new (&m_Lock) TMutual<>;
		auto *pOwn = static_cast<CPerThread *>(NPlatform::fg_ThreadStorage_GetLocal(f_GetOwnIndex()));
		while (CPerThread *pRecord = m_pState->m_Threads.f_GetRoot())
		{
			m_pState->m_Threads.f_Remove(*pRecord);
			if (pRecord != pOwn)
				fp_DestroyRecord(pRecord, false);
		}
		if (!pOwn)
			return;
		new (&pOwn->m_Lock) TMutual<>;
		// The id cache may not be refreshed yet: ask the kernel.
		pOwn->m_ThreadId = NPlatform::NPrivate::fg_FetchThreadId();
		m_pState->m_Threads.f_Insert(*pOwn);
	}

	void CThreadStorageContext::fp_ForEachThread(void (*_fCall)(void *, int64_t), void *_pContext)
	{
		TCLock<TMutual<>> Lock(m_Lock);
		for (CPerThread &Record : m_pState->m_Threads)
			_fCall(_pContext, Record.m_ThreadId);
	}

	template <typename t_FAccess>
	decltype(auto) CThreadStorageContext::fp_AccessOwnEntry(CSlot *_pSlot, t_FAccess &&_fAccess)
	{
		CPerThread *pRecord;
		{
			TCLock<TMutual<>> Lock(m_Lock);
			pRecord = fp_GetOwnRecord();
		}
		TCLock<TMutual<>> RecordLock(pRecord->m_Lock);
		if (_pSlot->m_Number >= pRecord->m_Values.f_GetLen())
			DVyrThrow(NContainer::CExceptionListBoundCheck, "Tried to access element outside list");
		return _fAccess(*pRecord, pRecord->m_Values.f_GetArray()[_pSlot->m_Number]);
	}

	void *CThreadStorageContext::f_GetValue(CSlot *_pSlot)
	{
		return fp_AccessOwnEntry(_pSlot, [](CPerThread &, void *_pEntry) { return _pEntry; });
	}

	void CThreadStorageContext::f_SetValue(CSlot *_pSlot, void *_pValue)
	{
		fp_AccessOwnEntry(_pSlot, [&](CPerThread &_Record, void *&_pEntry) {
			_pEntry = _pValue;
			fp_SetThreadSlot(_Record.m_ThreadId, _pSlot, _pValue);
		});
	}

	namespace
	{
		constinit std::atomic<bool (*)() noexcept> g_fWaitForAttach{nullptr};
		constinit std::atomic<void (*)() noexcept> g_fThreadEnding{nullptr};
		constinit std::atomic<bool (*)() noexcept> g_fIsShutdownDone{nullptr};

		// The hooks run inside thread start and end, where nothing may escape; a thread whose attach
		// failed gets its values on demand.
		void fg_AttachHook(int64_t _ThreadId) noexcept
		{
			// A stack overflow on this thread can then still be reported.
			NPlatform::fg_EnsureAlternateSignalStack();
			auto fWaitForAttach = g_fWaitForAttach.load(std::memory_order_acquire);
			if (fWaitForAttach && !fWaitForAttach())
				return;
			try
			{
				int64_t Creator = reinterpret_cast<int64_t>(
					NPlatform::fg_ThreadStorage_GetLocal(NSys::fg_GetLibraryStorageIndex() + NSys::mc_NormalStorageOffset));
				fg_GetThreadStorageContext().f_ThreadAttach(_ThreadId, Creator);
			}
			catch (...)
			{
			}
		}

		void fg_ExitHook(int64_t) noexcept
		{
			NPlatform::fg_ReleaseAlternateSignalStack();
			if (auto fThreadEnding = g_fThreadEnding.load(std::memory_order_acquire))
				fThreadEnding();
			auto fIsShutdownDone = g_fIsShutdownDone.load(std::memory_order_acquire);
			if (fIsShutdownDone && fIsShutdownDone())
				return;
			try
			{
				fg_GetThreadStorageContext().f_ThreadExit();
			}
			catch (...)
			{
			}
		}
	}

	namespace
	{
		constinit std::atomic<CThreadStorageContext *> g_pProcessContext{nullptr};
		[[maybe_unused]] bool const g_bForkLocks = fg_RegisterForkLocks();
	}

	CThreadStorageContext &fg_GetThreadStorageContext()
	{
		// Stands in for the system object's member; it lives until the process ends.
		alignas(CThreadStorageContext) static unsigned char s_Storage[sizeof(CThreadStorageContext)];
		static CThreadStorageContext *s_pContext = [] {
			auto *pContext = new (s_Storage) CThreadStorageContext();
			NPlatform::fg_ThreadStorage_SetHooks(&fg_AttachHook, &fg_ExitHook);
			g_pProcessContext.store(pContext, std::memory_order_release);
			return pContext;
		}();
		return *s_pContext;
	}

	CThreadStorageContext *fg_FindThreadStorageContext() noexcept
	{
		return g_pProcessContext.load(std::memory_order_acquire);
	}

	void fg_SetThreadStorageGate(CThreadStorageGate const &_Gate) noexcept
	{
		g_fWaitForAttach.store(_Gate.m_fWaitForAttach, std::memory_order_release);
		g_fThreadEnding.store(_Gate.m_fThreadEnding, std::memory_order_release);
		g_fIsShutdownDone.store(_Gate.m_fIsShutdownDone, std::memory_order_release);
	}

	void fg_InitThreadStorageContext()
	{
		(void)fg_GetThreadStorageContext();
		// Outside the context's construction: the hook asks for the context again.
		NPlatform::fg_ThreadStorage_Attach();
	}
}

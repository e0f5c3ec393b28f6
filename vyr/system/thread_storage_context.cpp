/*
 * Keeps thread-local values for registered factories, creating, copying and destroying them as
 * threads come and go. f_Alloc gives a factory a slot, shared by factories with equal keys. A
 * slot's number is its place in each thread's value vector; its index is the platform storage slot
 * that mirrors the value. The attach hook fills a new thread's values from its creator or from the
 * factories, and the exit hook destroys them. The context lock guards slots, lists and the thread
 * map; a record's own lock guards its vector and is taken inside the context lock or alone.
 */
#include "vyr/system/thread_storage_context.h"

#include "platform/thread.h"
#include "platform/thread_storage.h"
#include "vyr/exception/exception.h"
#include "vyr/mem/allocator.h"
#include "vyr/sys/thread_storage.h"

#include <cstring>
#include <map>
#include <new>
#include <set>

namespace NVyr
{
	using NThread::TCLock;
	using NThread::TMutual;
	using NThread::CThreadLocalFactory;

	namespace
	{
		// Interim: standard containers on the non-tracked heap until the intrusive trees and node pools land.
		template <typename t_CType>
		struct TCNonTrackedAllocator
		{
			using value_type = t_CType;
			TCNonTrackedAllocator() noexcept = default;
			template <typename t_COther>
			TCNonTrackedAllocator(TCNonTrackedAllocator<t_COther> const &) noexcept
			{
			}
			t_CType *allocate(size_t _n)
			{
				size_t Size = _n * sizeof(t_CType);
				return static_cast<t_CType *>(NMem::CAllocator_NonTrackedHeap::fs_Alloc(Size));
			}
			void deallocate(t_CType *_p, size_t) noexcept { NMem::CAllocator_NonTrackedHeap::fs_Free(_p); }
			template <typename t_COther>
			bool operator==(TCNonTrackedAllocator<t_COther> const &) const noexcept
			{
				// The allocator has no state, so memory taken through one instance may be freed
				// through another.
				return true;
			}
		};

		template <typename t_CType, typename... t_CArgs>
		t_CType *fsp_New(t_CArgs &&..._Args)
		{
			// Objects made here must go back through fsp_Delete, which returns them to the same
			// heap.
			size_t Size = sizeof(t_CType);
			return new (NMem::CAllocator_NonTrackedHeap::fs_Alloc(Size)) t_CType{static_cast<t_CArgs &&>(_Args)...};
		}

		template <typename t_CType>
		void fsp_Delete(t_CType *_pObject) noexcept
		{
			_pObject->~t_CType();
			NMem::CAllocator_NonTrackedHeap::fs_Free(_pObject);
		}

		// Slots are added in blocks, as each growth reallocates the vector of every known thread:
		// 0, 32, 64 and so on.
		constexpr uint32_t mc_SlotGrowth = 32;
	}

	// One place in the value vectors, reused after its factories have left. The list pointers
	// serve both lists, so a slot must leave one before it enters the other.
	struct CThreadStorageContext::CSlot
	{
		CThreadLocalFactory *m_pFirstFactory = nullptr; // serves the slot, and is its key
		CThreadLocalFactory *m_pLastFactory = nullptr;
		uint32_t m_Number = 0;
		uint32_t m_Index = NPlatform::mc_ThreadStorageInvalid; // combined index while active
		CSlot *m_pNext = nullptr;                              // in the free or the active list
		CSlot *m_pPrev = nullptr;
	};

	// The values of one thread, indexed by slot number. It is reached through the thread map and
	// through the context's own storage index in that thread.
	struct CThreadStorageContext::CPerThread
	{
		int64_t m_ThreadId = 0;
		uint32_t m_bExiting = 0;
		// Makes a repeated attach return without touching the values.
		uint32_t m_bAttached = 0;
		void **m_pValues = nullptr;
		// Length of m_pValues. It is not below the slot count for records in the map, but may
		// exceed it after a growth that failed halfway.
		uint32_t m_nValues = 0;
		// Guards the vector's address as well as its entries, since fp_GrowSlots replaces the
		// vector while its thread may be reading it.
		TMutual<> m_Lock{};
	};

	namespace
	{
		using CSlot = CThreadStorageContext::CSlot;

		// Orders slots by the key of their first factory, so a slot in the set needs a non-null
		// first factory, and that factory may be replaced only by one with an equal key. The mixed
		// overloads let a factory be looked up without building a slot.
		struct CSlotKeyLess
		{
			using is_transparent = void;
			bool operator()(CSlot const *_pLeft, CSlot const *_pRight) const noexcept
			{
				return CThreadLocalFactory::fs_CompareKeys(*_pLeft->m_pFirstFactory, *_pRight->m_pFirstFactory) < 0;
			}
			bool operator()(CSlot const *_pLeft, CThreadLocalFactory const *_pRight) const noexcept
			{
				return CThreadLocalFactory::fs_CompareKeys(*_pLeft->m_pFirstFactory, *_pRight) < 0;
			}
			bool operator()(CThreadLocalFactory const *_pLeft, CSlot const *_pRight) const noexcept
			{
				return CThreadLocalFactory::fs_CompareKeys(*_pLeft, *_pRight->m_pFirstFactory) < 0;
			}
		};

		// A list linked through the slots themselves, so moving a slot between lists allocates
		// nothing and cannot fail.
		struct CSlotList
		{
			CSlot *m_pFirst = nullptr;
			CSlot *m_pLast = nullptr;

			void f_PushFront(CSlot *_pSlot) noexcept
			{
				_pSlot->m_pPrev = nullptr;
				_pSlot->m_pNext = m_pFirst;
				if (m_pFirst)
					m_pFirst->m_pPrev = _pSlot;
				else
					m_pLast = _pSlot;
				m_pFirst = _pSlot;
			}
			void f_PushBack(CSlot *_pSlot) noexcept
			{
				_pSlot->m_pNext = nullptr;
				_pSlot->m_pPrev = m_pLast;
				if (m_pLast)
					m_pLast->m_pNext = _pSlot;
				else
					m_pFirst = _pSlot;
				m_pLast = _pSlot;
			}
			// The slot must be in this very list: at either end it is the list's own first or last
			// pointer that is rewritten.
			void f_Remove(CSlot *_pSlot) noexcept
			{
				(_pSlot->m_pPrev ? _pSlot->m_pPrev->m_pNext : m_pFirst) = _pSlot->m_pNext;
				(_pSlot->m_pNext ? _pSlot->m_pNext->m_pPrev : m_pLast) = _pSlot->m_pPrev;
				_pSlot->m_pNext = nullptr;
				_pSlot->m_pPrev = nullptr;
			}
		};
	}

	struct CThreadStorageContext::CState
	{
		std::map<int64_t, CPerThread *, std::less<int64_t>, TCNonTrackedAllocator<std::pair<int64_t const, CPerThread *>>> m_Threads;
		// Holds the active slots; free ones have no key to sort by.
		std::set<CSlot *, CSlotKeyLess, TCNonTrackedAllocator<CSlot *>> m_Slots;
		// Slots made so far, free and active together, and the number the next new slot gets.
		uint32_t m_SlotCount = 0;
		CSlotList m_FreeSlots;
		CSlotList m_ActiveSlots; // newest registration first
	};

	CThreadStorageContext::CThreadStorageContext()
	{
		m_pState = fsp_New<CState>();
		try
		{
			m_OwnIndex = NSys::fg_Thread_AllocStorage();
		}
		catch (...)
		{
			// The destructor does not run when the constructor raises, so the state is freed by
			// hand.
			fsp_Delete(m_pState);
			throw;
		}
	}

	CThreadStorageContext::~CThreadStorageContext()
	{
		// Destroys the calling thread's values while the own index and the active slots can still
		// be used.
		f_ThreadExit();
		{
			TCLock<TMutual<>> Lock(m_Lock);
			// Other threads' values are not destroyed: their owners may still use them.
			for (auto &Entry : m_pState->m_Threads)
				fp_DestroyRecord(Entry.second, false);
			m_pState->m_Threads.clear();
			while (CSlot *pSlot = m_pState->m_FreeSlots.m_pFirst)
			{
				m_pState->m_FreeSlots.f_Remove(pSlot);
				fsp_Delete(pSlot);
			}
		}
		try
		{
			// A failure is swallowed, because an exception must not leave the destructor.
			NSys::fg_Thread_FreeStorage(m_OwnIndex);
		}
		catch (...)
		{
		}
		// Active slots stay with their registrations.
		fsp_Delete(m_pState);
	}

	uint32_t CThreadStorageContext::fs_GetSlotNumber(CSlot const *_pSlot) noexcept
	{
		return _pSlot->m_Number;
	}

	void CThreadStorageContext::fp_SetThreadSlot(int64_t _ThreadId, CSlot const *_pSlot, void *_pValue)
	{
		// Undoes the combined index: with 64 fast slots, 10 is fast index 10 and 70 is normal
		// index 6.
		if (_pSlot->m_Index < NPlatform::mc_ThreadStorageFastSlots)
			NSys::fg_Thread_SetStorageFast(_ThreadId, _pSlot->m_Index, _pValue);
		else
			NSys::fg_Thread_SetStorage(_ThreadId, _pSlot->m_Index - NSys::mc_NormalStorageOffset, _pValue);
	}

	// Frees the vector and the record, and on request the values too. It does not touch the map or
	// the thread's platform slots, so the caller must have unlinked or replaced the record there.
	void CThreadStorageContext::fp_DestroyRecord(CPerThread *_pRecord, bool _bDestroyValues) noexcept
	{
		if (_bDestroyValues)
		{
			for (CSlot *pSlot = m_pState->m_ActiveSlots.m_pFirst; pSlot; pSlot = pSlot->m_pNext)
			{
				if (pSlot->m_Number >= _pRecord->m_nValues)
					continue;
				void *pValue = _pRecord->m_pValues[pSlot->m_Number];
				// Cleared before the factory runs, so the vector does not point to a value being
				// destroyed.
				_pRecord->m_pValues[pSlot->m_Number] = nullptr;
				if (pValue)
					pSlot->m_pFirstFactory->f_Destroy(pValue);
			}
		}
		if (_pRecord->m_pValues)
			NMem::CAllocator_NonTrackedHeap::fs_Free(_pRecord->m_pValues);
		fsp_Delete(_pRecord);
	}

	// The caller holds the context lock, as this changes the thread map.
	CThreadStorageContext::CPerThread *CThreadStorageContext::fp_CreatePerThread(int64_t _ThreadId)
	{
		CPerThread *pRecord = fsp_New<CPerThread>();
		pRecord->m_ThreadId = _ThreadId;
		try
		{
			// With no slots yet the vector stays null and its length 0; fp_GrowSlots supplies it
			// later.
			if (m_pState->m_SlotCount)
			{
				size_t Size = sizeof(void *) * m_pState->m_SlotCount;
				pRecord->m_pValues = static_cast<void **>(NMem::CAllocator_NonTrackedHeap::fs_Alloc(Size));
				std::memset(pRecord->m_pValues, 0, sizeof(void *) * m_pState->m_SlotCount);
				pRecord->m_nValues = m_pState->m_SlotCount;
			}
			// try_emplace leaves an existing entry alone and returns its place, which is how a
			// reused thread id shows up.
			auto [Where, bInserted] = m_pState->m_Threads.try_emplace(_ThreadId, pRecord);
			if (!bInserted)
			{
				// A record of an earlier thread with this id that ended without its exit: it is stale.
				// Its values go now, and the new thread's record takes its place.
				CPerThread *pStale = Where->second;
				Where->second = pRecord;
				fp_DestroyRecord(pStale, true);
			}
			// Publishes the record where the lookups find it, once it is complete and in the map.
			NSys::fg_Thread_SetStorage(_ThreadId, m_OwnIndex, pRecord);
		}
		catch (...)
		{
			// The entry goes only if it already points to this record. A failure before the
			// insertion may find another record under the same id, which must stay.
			auto Where = m_pState->m_Threads.find(_ThreadId);
			if (Where != m_pState->m_Threads.end() && Where->second == pRecord)
				m_pState->m_Threads.erase(Where);
			fp_DestroyRecord(pRecord, false);
			throw;
		}
		return pRecord;
	}

	// Needs the context lock, since a missing record is created and added to the map.
	CThreadStorageContext::CPerThread *CThreadStorageContext::fp_GetOwnRecord()
	{
		// A thread seen for the first time is attached here, which may already create its record.
		NPlatform::fg_ThreadStorage_Current();
		// Read after the attach above, so that a record created by it is found and not made twice.
		auto *pRecord = static_cast<CPerThread *>(NPlatform::fg_ThreadStorage_GetLocal(m_OwnIndex + NSys::mc_NormalStorageOffset));
		if (!pRecord)
			pRecord = fp_CreatePerThread(NPlatform::fg_CurrentThreadId());
		return pRecord;
	}

	CThreadStorageContext::CPerThread *CThreadStorageContext::fp_FindRecordOf(int64_t _ThreadId)
	{
		// The calling thread takes the local path, which also attaches it if needed. For another
		// thread a null result means no record yet, and one is created on its behalf.
		if (_ThreadId == NPlatform::fg_CurrentThreadId())
			return fp_GetOwnRecord();
		auto *pRecord =
			static_cast<CPerThread *>(NSys::fg_GetThreadStorageForOtherThread(_ThreadId, m_OwnIndex + NSys::mc_NormalStorageOffset));
		if (!pRecord)
			pRecord = fp_CreatePerThread(_ThreadId);
		return pRecord;
	}

	void CThreadStorageContext::fp_GrowSlots()
	{
		// With 32 slots the vectors grow to 64 entries and numbers 32 to 63 are added.
		uint32_t const First = m_pState->m_SlotCount;
		uint32_t const NewCount = First + mc_SlotGrowth;
		// Every thread's vector first, so a failure leaves the slot count as it was.
		for (auto &Entry : m_pState->m_Threads)
		{
			CPerThread *pRecord = Entry.second;
			// Already long enough, for instance from an earlier growth that failed at a later
			// thread.
			if (pRecord->m_nValues >= NewCount)
				continue;
			size_t Size = sizeof(void *) * NewCount;
			auto *pValues = static_cast<void **>(NMem::CAllocator_NonTrackedHeap::fs_Alloc(Size));
			// The new entries must read as null, which stands for no value yet.
			std::memset(pValues, 0, sizeof(void *) * NewCount);
			// f_GetValue and f_SetValue read the vector under this lock alone, so the copy, the
			// swap and the release of the old vector stay inside it.
			TCLock<TMutual<>> RecordLock(pRecord->m_Lock);
			if (pRecord->m_nValues)
				std::memcpy(pValues, pRecord->m_pValues, sizeof(void *) * pRecord->m_nValues);
			void **pOld = pRecord->m_pValues;
			pRecord->m_pValues = pValues;
			pRecord->m_nValues = NewCount;
			if (pOld)
				NMem::CAllocator_NonTrackedHeap::fs_Free(pOld);
		}
		for (uint32_t Number = First; Number < NewCount; ++Number)
		{
			CSlot *pSlot = fsp_New<CSlot>();
			pSlot->m_Number = Number;
			m_pState->m_FreeSlots.f_PushBack(pSlot);
			// Advanced slot by slot: if a later allocation raises, the count still equals the
			// slots that exist, and the next growth continues from there.
			m_pState->m_SlotCount = Number + 1;
		}
	}

	CThreadStorageContext::CSlot *CThreadStorageContext::f_Alloc(CThreadLocalFactory &_Factory, uint32_t &_oIndex)
	{
		TCLock<TMutual<>> Lock(m_Lock);
		// Makes sure the calling thread has a record, so that the loop at the end serves it as
		// well.
		fp_GetOwnRecord();

		// A factory with an equal key joins the end of the slot's chain and shares its index. No
		// values are created for it, as the slot's existing ones serve both.
		auto Found = m_pState->m_Slots.find(&_Factory);
		if (Found != m_pState->m_Slots.end())
		{
			CSlot *pSlot = *Found;
			_Factory.m_pNextInSlot = nullptr;
			_Factory.m_pPrevInSlot = pSlot->m_pLastFactory;
			pSlot->m_pLastFactory->m_pNextInSlot = &_Factory;
			pSlot->m_pLastFactory = &_Factory;
			_oIndex = pSlot->m_Index;
			return pSlot;
		}

		if (!m_pState->m_FreeSlots.m_pFirst)
			fp_GrowSlots();
		CSlot *pSlot = m_pState->m_FreeSlots.m_pFirst;
		if (!pSlot)
			VYR_THROW(NException::CException, "Failed to allocate thread storage index");
		// Taken while the slot is still in the free list, so running out of indices raises with
		// nothing to undo.
		uint32_t const Index =
			_Factory.f_IsFast() ? NSys::fg_Thread_AllocStorageFast() : NSys::fg_Thread_AllocStorage() + NSys::mc_NormalStorageOffset;

		m_pState->m_FreeSlots.f_Remove(pSlot);
		pSlot->m_Index = Index;
		// Must be set before the insertion, because the set compares slots through their first
		// factory.
		pSlot->m_pFirstFactory = &_Factory;
		pSlot->m_pLastFactory = &_Factory;
		_Factory.m_pNextInSlot = nullptr;
		_Factory.m_pPrevInSlot = nullptr;
		try
		{
			m_pState->m_Slots.insert(pSlot);
		}
		catch (...)
		{
			// Puts the slot back at the head, where it came from. The index is returned through
			// the platform calls, which report failure by their result, so the original exception
			// goes on.
			pSlot->m_pFirstFactory = nullptr;
			pSlot->m_pLastFactory = nullptr;
			m_pState->m_FreeSlots.f_PushFront(pSlot);
			if (_Factory.f_IsFast())
				NPlatform::fg_ThreadStorage_Free(true, Index);
			else
				NPlatform::fg_ThreadStorage_Free(false, Index - NSys::mc_NormalStorageOffset);
			throw;
		}
		m_pState->m_ActiveSlots.f_PushFront(pSlot);

		// Threads that already run get their value now, not just the caller. A null from f_Create
		// leaves the entry empty.
		for (auto &Entry : m_pState->m_Threads)
		{
			CPerThread *pRecord = Entry.second;
			void *pValue = _Factory.f_Create(CThreadLocalFactory::ECreateKind_Eager);
			if (!pValue)
				continue;
			{
				// Held for the store alone; the factory has run by then, outside the record lock.
				TCLock<TMutual<>> RecordLock(pRecord->m_Lock);
				pRecord->m_pValues[pSlot->m_Number] = pValue;
			}
			fp_SetThreadSlot(pRecord->m_ThreadId, pSlot, pValue);
		}
		_oIndex = Index;
		return pSlot;
	}

	void CThreadStorageContext::f_Free(CThreadLocalFactory &_Factory, CSlot *_pSlot)
	{
		TCLock<TMutual<>> Lock(m_Lock);
		// True when this is the only factory in the slot. Then the values of all recorded threads
		// are destroyed here, on the calling thread, and the slot is retired.
		if (_pSlot->m_pFirstFactory == &_Factory && _pSlot->m_pLastFactory == &_Factory)
		{
			for (auto &Entry : m_pState->m_Threads)
			{
				CPerThread *pRecord = Entry.second;
				void *pValue;
				{
					TCLock<TMutual<>> RecordLock(pRecord->m_Lock);
					pValue = pRecord->m_pValues[_pSlot->m_Number];
					pRecord->m_pValues[_pSlot->m_Number] = nullptr;
				}
				if (pValue)
				{
					_Factory.f_Destroy(pValue);
					fp_SetThreadSlot(pRecord->m_ThreadId, _pSlot, nullptr);
				}
			}
			// Erased while the first factory is still set, as the lookup compares keys through it.
			m_pState->m_Slots.erase(_pSlot);
			m_pState->m_ActiveSlots.f_Remove(_pSlot);
			// A freed number is handed out again only after the numbers ahead of it.
			m_pState->m_FreeSlots.f_PushBack(_pSlot);
			// Saved because the slot is reset first. If freeing the index raises, the slot is
			// already a consistent free one.
			uint32_t const Index = _pSlot->m_Index;
			_pSlot->m_Index = NPlatform::mc_ThreadStorageInvalid;
			_pSlot->m_pFirstFactory = nullptr;
			_pSlot->m_pLastFactory = nullptr;
			if (Index < NPlatform::mc_ThreadStorageFastSlots)
				NSys::fg_Thread_FreeStorageFast(Index);
			else
				NSys::fg_Thread_FreeStorage(Index - NSys::mc_NormalStorageOffset);
			return;
		}

		// Another factory stays; when the key factory leaves, the next one (with an equal key) takes over.
		(_Factory.m_pPrevInSlot ? _Factory.m_pPrevInSlot->m_pNextInSlot : _pSlot->m_pFirstFactory) = _Factory.m_pNextInSlot;
		(_Factory.m_pNextInSlot ? _Factory.m_pNextInSlot->m_pPrevInSlot : _pSlot->m_pLastFactory) = _Factory.m_pPrevInSlot;
		// The values and the index stay as they are, since the remaining factories use them.
		_Factory.m_pNextInSlot = nullptr;
		_Factory.m_pPrevInSlot = nullptr;
	}

	void CThreadStorageContext::f_ThreadAttach(int64_t _ThreadId, int64_t _CreatorThreadId)
	{
		TCLock<TMutual<>> Lock(m_Lock);
		CPerThread *pRecord = fp_FindRecordOf(_ThreadId);
		// A record may exist before the attach, made by a growth or a lookup from elsewhere, so
		// this flag and not the record's existence tells whether the values were set up.
		if (pRecord->m_bAttached)
			return;
		pRecord->m_bAttached = 1;

		// Stays null when the id is 0, is the thread itself or has no record any more; the values
		// are then created and not copied.
		CPerThread *pCreator = nullptr;
		if (_CreatorThreadId != 0 && _CreatorThreadId != _ThreadId)
		{
			auto Found = m_pState->m_Threads.find(_CreatorThreadId);
			if (Found != m_pState->m_Threads.end())
				pCreator = Found->second;
		}

		// Walks from the oldest registration to the newest, the reverse of the order in which
		// f_ThreadExit destroys.
		for (CSlot *pSlot = m_pState->m_ActiveSlots.m_pLast; pSlot; pSlot = pSlot->m_pPrev)
		{
			{
				// A value already stored, for example by f_Alloc between the record's creation and
				// this attach, is kept.
				TCLock<TMutual<>> RecordLock(pRecord->m_Lock);
				if (pRecord->m_pValues[pSlot->m_Number])
					continue;
			}
			void *pValue = nullptr;
			if (pCreator)
			{
				void *pCreatorValue;
				{
					// The two record locks are not held together here, so two threads' records
					// cannot block each other.
					TCLock<TMutual<>> CreatorLock(pCreator->m_Lock);
					pCreatorValue = pCreator->m_pValues[pSlot->m_Number];
				}
				// Values are destroyed only under the context lock, which we hold.
				if (pCreatorValue)
					pValue = pSlot->m_pFirstFactory->f_Copy(pCreatorValue);
			}
			// Reached when there is no creator value to copy or when f_Copy gave null.
			if (!pValue)
				pValue = pSlot->m_pFirstFactory->f_Create(CThreadLocalFactory::ECreateKind_Eager);
			if (!pValue)
				continue;
			{
				TCLock<TMutual<>> RecordLock(pRecord->m_Lock);
				pRecord->m_pValues[pSlot->m_Number] = pValue;
			}
			fp_SetThreadSlot(_ThreadId, pSlot, pValue);
		}
	}

	void CThreadStorageContext::f_ThreadExit()
	{
		TCLock<TMutual<>> Lock(m_Lock);
		uint32_t const OwnIndex = m_OwnIndex + NSys::mc_NormalStorageOffset;
		// Read directly and not through fp_GetOwnRecord, which would create a record for a thread
		// that is just ending.
		auto *pRecord = static_cast<CPerThread *>(NPlatform::fg_ThreadStorage_GetLocal(OwnIndex));
		if (!pRecord)
			return;
		pRecord->m_bExiting = 1;
		int64_t const ThreadId = pRecord->m_ThreadId;
		for (CSlot *pSlot = m_pState->m_ActiveSlots.m_pFirst; pSlot; pSlot = pSlot->m_pNext)
		{
			void *pValue;
			{
				// The entry and the platform slot are emptied before the value is destroyed, and
				// f_Destroy runs outside the record lock.
				TCLock<TMutual<>> RecordLock(pRecord->m_Lock);
				pValue = pRecord->m_pValues[pSlot->m_Number];
				pRecord->m_pValues[pSlot->m_Number] = nullptr;
			}
			NPlatform::fg_ThreadStorage_SetLocal(pSlot->m_Index, nullptr);
			if (pValue)
				pSlot->m_pFirstFactory->f_Destroy(pValue);
		}
		// Cleared before the record is freed, so that no later lookup in this thread finds a
		// dangling pointer.
		NPlatform::fg_ThreadStorage_SetLocal(OwnIndex, nullptr);
		auto Found = m_pState->m_Threads.find(ThreadId);
		// The entry is removed only if it is this record's; a newer record under the same id would
		// stay.
		if (Found != m_pState->m_Threads.end() && Found->second == pRecord)
			m_pState->m_Threads.erase(Found);
		// The values were destroyed above, so only the memory is left to free.
		fp_DestroyRecord(pRecord, false);
	}

	void CThreadStorageContext::fp_ForEachThread(void (*_fCall)(void *, int64_t), void *_pContext)
	{
		// The callback runs with the context lock held, in ascending order of thread id, and must
		// not remove entries from the map being walked.
		TCLock<TMutual<>> Lock(m_Lock);
		for (auto &Entry : m_pState->m_Threads)
			_fCall(_pContext, Entry.first);
	}

	void *CThreadStorageContext::f_GetValue(CSlot *_pSlot)
	{
		CPerThread *pRecord;
		{
			// Released before the record lock is taken. The record stays valid because it belongs
			// to the calling thread.
			TCLock<TMutual<>> Lock(m_Lock);
			pRecord = fp_GetOwnRecord();
		}
		TCLock<TMutual<>> RecordLock(pRecord->m_Lock);
		if (_pSlot->m_Number >= pRecord->m_nValues)
			VYR_THROW(NContainer::CExceptionListBoundCheck, "Tried to access element outside list");
		return pRecord->m_pValues[_pSlot->m_Number];
	}

	void CThreadStorageContext::f_SetValue(CSlot *_pSlot, void *_pValue)
	{
		CPerThread *pRecord;
		{
			TCLock<TMutual<>> Lock(m_Lock);
			pRecord = fp_GetOwnRecord();
		}
		TCLock<TMutual<>> RecordLock(pRecord->m_Lock);
		if (_pSlot->m_Number >= pRecord->m_nValues)
			VYR_THROW(NContainer::CExceptionListBoundCheck, "Tried to access element outside list");
		// The vector and the platform slot change under one record lock. A previous value is
		// overwritten and not destroyed, so it remains the caller's concern.
		pRecord->m_pValues[_pSlot->m_Number] = _pValue;
		fp_SetThreadSlot(pRecord->m_ThreadId, _pSlot, _pValue);
	}

	namespace
	{
		// The hooks run inside thread start and end, where nothing may escape; a thread whose attach
		// failed gets its values on demand.
		void fsp_AttachHook(int64_t _ThreadId) noexcept
		{
			try
			{
				// fg_Thread_Create put the creator's id here before it opened the gate. An empty
				// slot reads as null and gives 0, meaning no creator.
				int64_t Creator = reinterpret_cast<int64_t>(
					NPlatform::fg_ThreadStorage_GetLocal(NSys::fg_GetLibraryStorageIndex() + NSys::mc_NormalStorageOffset));
				fg_GetThreadStorageContext().f_ThreadAttach(_ThreadId, Creator);
			}
			catch (...)
			{
			}
		}

		void fsp_ExitHook(int64_t) noexcept
		{
			try
			{
				fg_GetThreadStorageContext().f_ThreadExit();
			}
			catch (...)
			{
			}
		}
	}

	CThreadStorageContext &fg_GetThreadStorageContext()
	{
		// Stands in for the system object's member; it lives until the process ends.
		alignas(CThreadStorageContext) static unsigned char s_Storage[sizeof(CThreadStorageContext)];
		static CThreadStorageContext *s_pContext = []
		{
			// Built in static storage by placement, so no destructor is registered for the end of
			// the process.
			auto *pContext = new (s_Storage) CThreadStorageContext();
			// Installed once the context is complete: the hooks call this same function, and a
			// hook run by this thread during construction would enter the static's initialisation
			// again.
			NPlatform::fg_ThreadStorage_SetHooks(&fsp_AttachHook, &fsp_ExitHook);
			return pContext;
		}();
		return *s_pContext;
	}
}

#pragma once
// The registry of per-thread storage: slots keyed by their factories' names, and one record per thread
// that holds the thread's values. It is also the library's registry of live threads. Threads are
// attached when the library starts them, and on their first use of thread storage otherwise; their
// values are destroyed when they end.
//
// Lock order: the context lock, then a thread record's lock. Factory callbacks for eager values, copies
// and destruction run under the context lock; on-demand creation runs without it.

#include "platform/thread_storage.h"
#include "vyr/lock/mutual.h"
#include "vyr/thread/thread_local_factory.h"

#include <cstdint>

namespace NVyr
{
	class CThreadStorageContext
	{
	public:
		struct CSlot;

		CThreadStorageContext();
		~CThreadStorageContext();
		CThreadStorageContext(CThreadStorageContext const &) = delete;
		CThreadStorageContext &operator=(CThreadStorageContext const &) = delete;

		// Registers a factory; gives the combined storage index of the slot (fast index, or normal + 64).
		CSlot *f_Alloc(NThread::CThreadLocalFactory &_Factory, uint32_t &_oIndex);
		// Unregisters it; the last factory of a slot takes every thread's value with it.
		void f_Free(NThread::CThreadLocalFactory &_Factory, CSlot *_pSlot);

		// Registers a thread and gives it its values: copies of its creator's where the factory copies,
		// else eager values.
		void f_ThreadAttach(int64_t _ThreadId, int64_t _CreatorThreadId);
		// Ends the calling thread's storage: destroys its values, newest registration first.
		void f_ThreadExit();

		// Calls _fFunction with every registered thread id in ascending order.
		template <typename t_CFunction>
		void f_ForEachThread(t_CFunction &&_fFunction)
		{
			fp_ForEachThread(
				[](void *_pContext, int64_t _ThreadId) { (*static_cast<t_CFunction *>(_pContext))(_ThreadId); }, &_fFunction);
		}

		// The calling thread's value of a slot (null when none), and storing it.
		[[nodiscard]] void *f_GetValue(CSlot *_pSlot);
		void f_SetValue(CSlot *_pSlot, void *_pValue);

		[[nodiscard]] static uint32_t fs_GetSlotNumber(CSlot const *_pSlot) noexcept;
		// The combined storage index whose slot holds each thread's record of this context.
		[[nodiscard]] uint32_t f_GetOwnIndex() const noexcept { return m_OwnIndex + NPlatform::mc_ThreadStorageFastSlots; }

		// fork (vyr/process_wide/fork_handlers.cpp): the lock is held across it. In the child only the forking thread
		// lives on under a new id; the other threads' records leave (their values with their threads).
		void f_ForkPrepare() noexcept { m_Lock.f_Lock(); }
		void f_ForkParent() noexcept { m_Lock.f_Unlock(); }
		void f_ForkChild() noexcept;

	private:
		struct CPerThread;
		struct CState;

		void fp_ForEachThread(void (*_fCall)(void *, int64_t), void *_pContext);
		// Calls _fAccess(record, entry) on the calling thread's entry of a slot, under the record's lock.
		template <typename t_FAccess>
		decltype(auto) fp_AccessOwnEntry(CSlot *_pSlot, t_FAccess &&_fAccess);
		CPerThread *fp_GetOwnRecord();
		CPerThread *fp_FindRecordOf(int64_t _ThreadId);
		CPerThread *fp_CreatePerThread(int64_t _ThreadId);
		void fp_DestroyRecord(CPerThread *_pRecord, bool _bDestroyValues) noexcept;
		void fp_GrowSlots();
		void fp_SetThreadSlot(int64_t _ThreadId, CSlot const *_pSlot, void *_pValue);
		// Under the context lock: takes every thread's value of the slot and returns the slot and its index.
		void fp_ReleaseSlot(NThread::CThreadLocalFactory &_Factory, CSlot *_pSlot);
		// Under the context lock: the copies and eager values of an attaching thread.
		void fp_GiveAttachValues(CPerThread *_pRecord, int64_t _CreatorThreadId);

		NThread::TMutual<> m_Lock{};
		CState *m_pState;
		uint32_t m_OwnIndex;
	};

	// The process's context; the thread start and end hooks of the platform feed it. Threads that started
	// before it existed are attached at their next use of thread storage.
	[[nodiscard]] CThreadStorageContext &fg_GetThreadStorageContext();
	// What thread start and end must ask of start-up and the crash reporter, which sit above; start-up hands
	// them in. Until then a thread attaches at once and its end tells nobody.
	struct CThreadStorageGate
	{
		// The thread-attach gate: may wait while start-up registers threads; false when the thread is not to
		// be attached at all.
		bool (*m_fWaitForAttach)() noexcept;
		// Told first at every thread end.
		void (*m_fThreadEnding)() noexcept;
		// True once the final destruction has run: thread ends are ignored from then on.
		bool (*m_fIsShutdownDone)() noexcept;
	};
	void fg_SetThreadStorageGate(CThreadStorageGate const &_Gate) noexcept;
	// Creates the process's context and its hooks and attaches the calling thread; start-up calls it before
	// any other thread can start. Idempotent.
	void fg_InitThreadStorageContext();
	// The process's context when it exists, else null; never builds it.
	[[nodiscard]] CThreadStorageContext *fg_FindThreadStorageContext() noexcept;
}

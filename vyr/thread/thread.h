#pragma once
// Every thread the library starts is a CThread: a subclass supplies the body (fp_Run) and the name;
// CThread supplies the start, the stop request, the wait for the end, the return value and optional
// self-deletion. TCThreadObject runs a separate function object instead of a body of its own.
//
// States: 0 never started, 1 finished, 2 running, 3 stop requested. Bodies poll f_GetState() and end
// when it reads 3, or wait on an event that the stop event is linked to. In a forked child a thread
// started before the fork reads as finished with the value 0: it stayed in the parent, and stopping it
// waits for nothing. The object's lock starts over there too, whichever thread of the parent held it.
//
// A subclass whose body uses its own members stops the thread first in its destructor
// (fp_StopForDestruction), before those members go; so does every class derived from it, since each base
// destructor changes the object's type while a thread just started may still be reading it to call fp_Run.
//

#include "platform/futex_event.h"
#include "vyr/mem/allocator.h"
#include "vyr/str/str.h"
#include "vyr/sys/thread.h"
#include "vyr/thread/event_auto_reset_aggregate.h"
#include "vyr/lock/mutual.h"

#include <atomic>
#include <cstdint>

namespace NVyr::NThread
{
	class CThread
	{
	public:
		enum EState : int64_t
		{
			EState_NeverStarted = 0,
			EState_Finished = 1,
			EState_Running = 2,
			EState_StopRequested = 3,
		};
		static constexpr uint32_t mc_PriorityNormal = 0x8000;

		CThread() noexcept;
		virtual ~CThread();
		CThread(CThread const &) = delete;
		CThread &operator=(CThread const &) = delete;

		// Deletes the object and returns true; an override that keeps the object returns false.
		virtual bool f_DeleteSelf();
		// Raises CException when the thread runs. An auto-delete object must come from operator new.
		virtual void f_Start(uint32_t _Priority = mc_PriorityNormal, size_t _StackSize = 0, uint64_t _AffinityMask = 0, bool _bAutoDelete = false,
			bool _bWaitUntilStarted = false);
		// Requests the stop; with _bWait also waits for the end and gives the body's return value.
		// A thread must not stop itself with wait.
		virtual uintptr_t f_Stop(bool _bWait);
		[[nodiscard]] virtual NStr::CStr f_GetName() const = 0;
		[[nodiscard]] virtual char const *f_GetNameCStr() const { return nullptr; }

		[[nodiscard]] EState f_GetState();
		// Only in state 1.
		[[nodiscard]] uintptr_t f_GetReturnValue();
		// The full name the thread was last started with (the kernel keeps a shortened one).
		[[nodiscard]] NStr::CStr f_GetStartedName();
		[[nodiscard]] int64_t f_GetThreadId();
		[[nodiscard]] int64_t f_GetCreatorThreadId();

		// Signalled by a stop request; link it to the event the body waits on.
		[[nodiscard]] CEventAutoResetAggregate &f_GetStopEvent() noexcept { return m_StopEvent; }

	protected:
		virtual uintptr_t fp_Run() = 0;
		// Stops a running thread and waits for it without letting it delete the object: for destructors.
		void fp_StopForDestruction();

	private:
		static uintptr_t fsp_ThreadMain(void *_pThread);
		void fp_JoinWaitHandle() noexcept;
		// The lock, which every member function takes through this: see fp_StartOverInChild.
		TMutual<> &fp_Lock() noexcept;
		void fp_StartOverInChild(uint32_t _Generation) noexcept;

		// The stamp of an object: the fork generation that the lock and the members below belong to, shifted up,
		// with the low bit set while the first caller of that generation starts the lock over. A start-over that
		// a fork cut short carries its own generation, so the fork's child takes it over instead of waiting for
		// a thread it does not have.
		static constexpr uint32_t fsp_Settled(uint32_t _Generation) noexcept { return _Generation << 1; }
		static constexpr uint32_t fsp_StartingOver(uint32_t _Generation) noexcept { return (_Generation << 1) | 1; }
		// Tests leave an object as a start-over cut short by a fork leaves it.
		friend struct CThreadTestAccess;

		std::atomic<uint32_t> m_ForkGeneration;
		TMutual<> m_Lock{};
		EState m_State = EState_NeverStarted;
		uintptr_t m_ReturnValue = 0;
		NSys::CThreadHandle *m_pThread = nullptr;
		int64_t m_ThreadId = 0;
		int64_t m_CreatorThreadId = 0;
		NSys::CThreadHandle *m_pWait = nullptr;
		uint32_t m_bAutoDelete = 0;
		uint32_t m_bWaitUntilStarted = 0;
		uint32_t m_bDeleting = 0;
		NPlatform::CFutexEvent m_NotRunning{};
		CEventAutoResetAggregate m_StopEvent;
		NStr::CStr m_StartedName;
	};

	class IThreadFunction
	{
	public:
		virtual ~IThreadFunction() = default;
		virtual uintptr_t f_Run(CThread &_Thread) = 0;
		[[nodiscard]] virtual char const *f_GetName() = 0;
	};

	// A CThread that runs an owned function object, which lives in t_CAllocator's heap.
	template <typename t_CAllocator = NMem::CAllocator_Heap, typename t_CNameStr = NStr::CStr>
	class TCThreadObject : public CThread
	{
	public:
		explicit TCThreadObject(IThreadFunction *_pFunction) noexcept
			: m_pFunction(_pFunction)
		{
		}
		~TCThreadObject() override
		{
			fp_StopForDestruction();
			if (m_pFunction)
			{
				m_pFunction->~IThreadFunction();
				t_CAllocator::fs_Free(m_pFunction);
			}
		}
		[[nodiscard]] NStr::CStr f_GetName() const override
		{
			char const *pName = f_GetNameCStr();
			return NStr::CStr(t_CNameStr(pName ? pName : "", NStr::EStrEncoding_Utf));
		}
		[[nodiscard]] char const *f_GetNameCStr() const override { return m_pFunction ? m_pFunction->f_GetName() : nullptr; }

	protected:
		uintptr_t fp_Run() override { return m_pFunction->f_Run(*this); }

	private:
		IThreadFunction *m_pFunction;
	};
}

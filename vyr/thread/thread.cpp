#include "vyr/thread/thread.h"

#include "platform/thread.h"
#include "vyr/exception/exception.h"

#include <new>
#include <sched.h>
#include <utility>

namespace NVyr::NThread
{
	using NException::CException;

	CThread::CThread() noexcept
		: m_ForkGeneration(fsp_Settled(NPlatform::fg_Thread_ForkGeneration()))
	{
		m_NotRunning.f_Set();
	}

	CThread::~CThread()
	{
		fp_Lock().f_Lock();
		if (m_State == EState_Running || m_State == EState_StopRequested)
		{
			m_Lock.f_Unlock();
			fp_StopForDestruction();
			fp_Lock().f_Lock();
		}
		fp_JoinWaitHandle();
		// The party deleting the object through f_DeleteSelf still holds the lock once.
		if (m_bDeleting)
			m_Lock.f_Unlock();
		m_Lock.f_Unlock();
	}

	bool CThread::f_DeleteSelf()
	{
		delete this;
		return true;
	}

	void CThread::fp_JoinWaitHandle() noexcept
	{
		if (!m_pWait)
			return;
		NSys::fg_Thread_Join(m_pWait);
		NSys::fg_Thread_CloseHandle(m_pWait);
		m_pWait = nullptr;
	}

	TMutual<> &CThread::fp_Lock() noexcept
	{
		uint32_t const Generation = NPlatform::fg_Thread_ForkGeneration();
		if (m_ForkGeneration.load(std::memory_order_acquire) != fsp_Settled(Generation)) [[unlikely]]
			fp_StartOverInChild(Generation);
		return m_Lock;
	}

	// A forked child's first call. Any thread of the parent may have held the lock at the fork, one that polls
	// the state or the thread itself at its end, and left the members half written; none of them runs here.
	// The first caller starts the lock over, the others of its process wait until it has. One that a fork
	// interrupted, in a parent that was itself a child, is this process's to take over.
	void CThread::fp_StartOverInChild(uint32_t _Generation) noexcept
	{
		uint32_t Seen = m_ForkGeneration.load(std::memory_order_acquire);
		while (Seen != fsp_Settled(_Generation))
		{
			if (Seen != fsp_StartingOver(_Generation)
				&& m_ForkGeneration.compare_exchange_strong(Seen, fsp_StartingOver(_Generation), std::memory_order_acquire))
			{
				new (&m_Lock) TMutual<>;
				// The thread runs in the parent only. Here it has ended, as if its body had returned 0, and nobody
				// waits for it; an object that would have deleted itself stays.
				if (m_State == EState_Running || m_State == EState_StopRequested)
				{
					m_State = EState_Finished;
					m_ReturnValue = 0;
				}
				m_ThreadId = 0;
				m_bAutoDelete = 0;
				m_bDeleting = 0;
				if (m_pThread)
					NSys::fg_Thread_CloseHandle(std::exchange(m_pThread, nullptr));
				if (m_pWait)
					NSys::fg_Thread_CloseHandle(std::exchange(m_pWait, nullptr));
				m_NotRunning.f_Set();
				m_ForkGeneration.store(fsp_Settled(_Generation), std::memory_order_release);
				return;
			}
			sched_yield();
			Seen = m_ForkGeneration.load(std::memory_order_acquire);
		}
	}

	void CThread::fp_StopForDestruction()
	{
		{
			TCLock<TMutual<>> Lock(fp_Lock());
			if (m_State != EState_Running && m_State != EState_StopRequested)
				return;
			// The object is already being destroyed: the stop must not delete it a second time.
			m_bAutoDelete = 0;
		}
		f_Stop(true);
	}

	void CThread::f_Start(uint32_t _Priority, size_t _StackSize, uint64_t _AffinityMask, bool _bAutoDelete, bool _bWaitUntilStarted)
	{
		TCLock<TMutual<>> Lock(fp_Lock());
		if (m_State == EState_Running || m_State == EState_StopRequested)
			DVyrThrow(CException, "You cannot start a thread that is already running");
		fp_JoinWaitHandle();
		m_NotRunning.f_Reset();
		if (_bWaitUntilStarted)
			(void)m_StopEvent.f_GetSemaphore().f_WaitUntil(timespec{});
		m_ReturnValue = 0;
		m_CreatorThreadId = NPlatform::fg_CurrentThreadId();
		m_bAutoDelete = _bAutoDelete;
		m_bWaitUntilStarted = _bWaitUntilStarted;

		try
		{
			if (char const *pName = f_GetNameCStr())
				m_StartedName = NStr::CStr(pName, NStr::EStrEncoding_Utf);
			else
				m_StartedName = f_GetName();
			int64_t ThreadId = 0;
			m_pThread = NSys::fg_Thread_Create(&fsp_ThreadMain, this, _Priority, _StackSize, m_StartedName.f_GetStr(), _AffinityMask, ThreadId);
			m_ThreadId = ThreadId;
		}
		catch (...)
		{
			// Nothing runs: keep "not running" true for stoppers and destructors.
			m_bAutoDelete = 0;
			m_NotRunning.f_Set();
			throw;
		}
		m_pWait = NSys::fg_Thread_BeginDestroy(m_pThread);
		m_State = EState_Running;
		if (_bWaitUntilStarted)
			m_StopEvent.f_GetSemaphore().f_Wait();
	}

	uintptr_t CThread::fsp_ThreadMain(void *_pThread)
	{
		auto *pThis = static_cast<CThread *>(_pThread);
		if (pThis->m_bWaitUntilStarted)
			pThis->m_StopEvent.f_Signal(1);
		uintptr_t Result = pThis->fp_Run();

		pThis->fp_Lock().f_Lock();
		pThis->m_ReturnValue = Result;
		pThis->m_State = EState_Finished;
		NSys::CThreadHandle *pThread = pThis->m_pThread;
		pThis->m_pThread = nullptr;
		pThis->m_ThreadId = 0;
		if (pThis->m_bAutoDelete)
		{
			NSys::CThreadHandle *pWait = pThis->m_pWait;
			pThis->m_pWait = nullptr;
			pThis->m_bAutoDelete = 0;
			NSys::fg_Thread_CloseHandle(pThread);
			if (pWait)
				NSys::fg_Thread_CloseHandle(pWait);
			pThis->m_bDeleting = 1;
			if (!pThis->f_DeleteSelf())
			{
				pThis->m_bDeleting = 0;
				pThis->m_Lock.f_Unlock();
			}
			return Result;
		}
		pThis->m_NotRunning.f_Set();
		NSys::fg_Thread_CloseHandle(pThread);
		pThis->m_Lock.f_Unlock();
		return Result;
	}

	uintptr_t CThread::f_Stop(bool _bWait)
	{
		fp_Lock().f_Lock();
		switch (m_State)
		{
		case EState_NeverStarted:
			m_Lock.f_Unlock();
			return 0;
		case EState_Finished:
		{
			NSys::CThreadHandle *pWait = m_pWait;
			m_pWait = nullptr;
			m_Lock.f_Unlock();
			if (pWait)
			{
				NSys::fg_Thread_Join(pWait);
				NSys::fg_Thread_CloseHandle(pWait);
			}
			return f_GetReturnValue();
		}
		case EState_Running:
			m_State = EState_StopRequested;
			m_StopEvent.f_Signal(1);
			break;
		case EState_StopRequested:
			break;
		}
		if (!_bWait)
		{
			m_Lock.f_Unlock();
			return 0;
		}

		// The stopper takes over auto-delete, so the ending thread leaves the object alone.
		bool const bAutoDelete = m_bAutoDelete;
		m_bAutoDelete = 0;
		NSys::CThreadHandle *pWait = m_pWait;
		m_pWait = nullptr;
		m_Lock.f_Unlock();
		m_NotRunning.f_Wait();
		if (pWait)
		{
			NSys::fg_Thread_Join(pWait);
			NSys::fg_Thread_CloseHandle(pWait);
		}
		fp_Lock().f_Lock();
		uintptr_t const Value = m_ReturnValue;
		if (bAutoDelete)
		{
			m_bDeleting = 1;
			if (f_DeleteSelf())
				return Value;
			m_bDeleting = 0;
		}
		m_Lock.f_Unlock();
		return Value;
	}

	CThread::EState CThread::f_GetState()
	{
		TCLock<TMutual<>> Lock(fp_Lock());
		return m_State;
	}

	uintptr_t CThread::f_GetReturnValue()
	{
		TCLock<TMutual<>> Lock(fp_Lock());
		if (m_State != EState_Finished)
			DVyrThrow(CException, "You are trying to get a return value from a thread that isn't stopped (or has never run)");
		return m_ReturnValue;
	}

	NStr::CStr CThread::f_GetStartedName()
	{
		TCLock<TMutual<>> Lock(fp_Lock());
		return m_StartedName;
	}

	int64_t CThread::f_GetThreadId()
	{
		TCLock<TMutual<>> Lock(fp_Lock());
		return m_ThreadId;
	}

	int64_t CThread::f_GetCreatorThreadId()
	{
		TCLock<TMutual<>> Lock(fp_Lock());
		return m_CreatorThreadId;
	}
}

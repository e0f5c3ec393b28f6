/*
 * Creates, prioritises, joins and names threads on top of the platform layer, and turns time-outs
 * in seconds into bounded waits. Creation passes a heap record to the new thread, which is held at
 * a gate until its storage, affinity and priority are set; failure before that point cancels it
 * through the same gate. The wait functions share one conversion, which applies the clock's time
 * scale and limits the result before it becomes an integer.
 */
#include "vyr/sys/thread.h"

#include "platform/error_text.h"
#include "platform/futex.h"
#include "vyr/exception/exception.h"
#include "vyr/mem/allocator.h"
#include "vyr/sys/process.h"
#include "vyr/sys/system_call_error.h"
#include "vyr/sys/thread_storage.h"
#include "vyr/time/clock.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace NVyr::NSys
{
	using NException::CExceptionSystemImplementation;

	namespace
	{
		// Carries the body and its argument to the new thread. fg_Thread_Create owns the record
		// until it opens the gate; from then on the new thread owns and frees it.
		struct CThreadStart
		{
			FThreadMain m_fMain;
			void *m_pObject;
			char *m_pName;
			std::atomic<bool> m_bCancelled;
		};

		void fg_FreeStart(CThreadStart *_pStart) noexcept
		{
			// The name is null when none was given or when its allocation failed, so a half-filled
			// record can be freed here too.
			if (_pStart->m_pName)
				NMem::CAllocator_NonTrackedHeap::fs_Free(_pStart->m_pName);
			_pStart->~CThreadStart();
			NMem::CAllocator_NonTrackedHeap::fs_Free(_pStart);
		}

		void *fg_ThreadStartRoutine(void *_pStart) noexcept
		{
			auto *pStart = static_cast<CThreadStart *>(_pStart);
			// Pairs with the release store in fg_Thread_Create: a cancelled thread frees its
			// record and ends without running the body.
			if (pStart->m_bCancelled.load(std::memory_order_acquire))
			{
				fg_FreeStart(pStart);
				return nullptr;
			}
			// Copied out because the record is freed before the body starts, which may run for as
			// long as the process does.
			FThreadMain fMain = pStart->m_fMain;
			void *pObject = pStart->m_pObject;
			fg_Thread_SetDebuggerName(NPlatform::fg_CurrentThreadId(), pStart->m_pName ? pStart->m_pName : "");
			fg_FreeStart(pStart);
			return reinterpret_cast<void *>(fMain(pObject));
		}

		[[noreturn]] void fg_ThrowSystemError(char const *_pCall, int _Error, char const *_pFile, uint32_t _Line, char const *_pFunction)
		{
			NVyr::NStr::CStrFixed256 Message = fg_SystemCallErrorMessage(_pCall, _Error);
			throw CExceptionSystemImplementation(_pFile, _Line, _pFunction, Message);
		}

		// A new thread's priority is set from the process's base. Where a raise needs a privilege the process
		// lacks, the thread runs at the base (or at its creator's lower value, which it cannot leave) and
		// starts all the same; standard error hears of it once.
		void fg_SetNewThreadPriority(int64_t _ThreadId, uint32_t _Priority)
		{
			// For example, priority 60000 gives level 2. If that is refused with EACCES or EPERM,
			// level 0 is tried, and a second refusal of that kind is accepted. Other errors still
			// raise.
			int const Level = fg_Thread_PriorityLevel(_Priority);
			int Error = NPlatform::fg_Thread_SetPriorityLevel(_ThreadId, Level);
			if (Error == EACCES || Error == EPERM)
			{
				// Kept for the message, since the second attempt overwrites Error.
				int const Refused = Error;
				if (Level > 0)
					Error = NPlatform::fg_Thread_SetPriorityLevel(_ThreadId, 0);
				if (Error == EACCES || Error == EPERM)
					Error = 0;
				static std::atomic<bool> s_bSaid{false};
				// The exchange lets one thread print, even when several are refused at the same
				// moment.
				if (!s_bSaid.exchange(true, std::memory_order_relaxed))
				{
					char ErrorText[256];
					std::fprintf(stderr, "Thread priorities above the process's base are refused (setpriority: %s); threads run at the nearest allowed\n",
						NPlatform::fg_ErrorText(Refused, ErrorText, sizeof(ErrorText)));
				}
			}
			if (Error != 0)
				fg_ThrowSystemError("setpriority", Error, __FILE__, __LINE__, __PRETTY_FUNCTION__);
		}
	}

	CThreadHandle *fg_Thread_Create(FThreadMain _fMain, void *_pObject, uint32_t _Priority, size_t _StackSize, char const *_pName,
		uint64_t _AffinityMask, int64_t &_oThreadId)
	{
		size_t Size = sizeof(CThreadStart);
		auto *pStart = new (NMem::CAllocator_NonTrackedHeap::fs_Alloc(Size)) CThreadStart{_fMain, _pObject, nullptr, {false}};
		if (_pName)
		{
			size_t NameSize = std::strlen(_pName) + 1;
			size_t AllocSize = NameSize;
			try
			{
				pStart->m_pName = static_cast<char *>(NMem::CAllocator_NonTrackedHeap::fs_Alloc(AllocSize));
			}
			catch (...)
			{
				fg_FreeStart(pStart);
				throw;
			}
			std::memcpy(pStart->m_pName, _pName, NameSize);
		}
		uint32_t const LibraryIndex = fg_GetLibraryStorageIndex();

		int64_t ThreadId = 0;
		int Error = 0;
		// While the gate is closed the routine has not touched pStart, so the creator may still
		// cancel it. Without a handle no thread exists, and the record is freed here.
		CThreadHandle *pHandle = NPlatform::fg_Thread_CreateGated(&fg_ThreadStartRoutine, pStart, _StackSize, ThreadId, Error);
		if (!pHandle)
		{
			fg_FreeStart(pStart);
			fg_ThrowSystemError("pthread_create", Error, __FILE__, __LINE__, __PRETTY_FUNCTION__);
		}

		// The new thread waits at its gate: it reads its creator from its storage when it attaches.
		try
		{
			// The creator's id travels as a pointer-sized value in the library's slot;
			// fsp_AttachHook casts it back when the thread attaches.
			fg_Thread_SetStorage(ThreadId, LibraryIndex, reinterpret_cast<void *>(NPlatform::fg_CurrentThreadId()));
			if (_AffinityMask != 0)
				NPlatform::fg_Thread_SetAffinity(pHandle, _AffinityMask);
			fg_SetNewThreadPriority(ThreadId, _Priority);
		}
		catch (...)
		{
			// Nothing of the body may run: release the gate into an immediate end and reap the thread.
			pStart->m_bCancelled.store(true, std::memory_order_release);
			// Opening the gate hands pStart to the thread, which sees the flag and frees the
			// record itself, so it must not be freed here. The join has to come before the handle
			// is closed.
			NPlatform::fg_Thread_OpenGate(pHandle);
			NPlatform::fg_Thread_JoinHandle(pHandle);
			NPlatform::fg_Thread_CloseHandle(pHandle);
			throw;
		}
		// Written before the gate opens, so that a body which reads the creator's variable already
		// finds the id there.
		_oThreadId = ThreadId;
		NPlatform::fg_Thread_OpenGate(pHandle);
		return pHandle;
	}

	int fg_Thread_PriorityLevel(int64_t _Priority) noexcept
	{
		// The cast turns negative values into huge ones, which fall through to the last return.
		// Each bound belongs to the step above it: 8191 gives -15, 8192 gives -2, 32768 gives 0
		// and 65535 gives 2.
		uint64_t Priority = (uint64_t)_Priority;
		if (Priority < 8192)
			return -15;
		if (Priority < 16384)
			return -2;
		if (Priority < 32768)
			return -1;
		if (Priority < 49152)
			return 0;
		if (Priority < 57344)
			return 1;
		if (Priority < 65536)
			return 2;
		return 15;
	}

	void fg_Thread_SetPriority(int64_t _ThreadId, uint32_t _Priority)
	{
		// Unlike the creation of a thread, a refused raise is not softened here but raises an
		// exception.
		int Error = NPlatform::fg_Thread_SetPriorityLevel(_ThreadId, fg_Thread_PriorityLevel(_Priority));
		if (Error != 0)
			fg_ThrowSystemError("setpriority", Error, __FILE__, __LINE__, __PRETTY_FUNCTION__);
	}

	CThreadHandle *fg_Thread_BeginDestroy(CThreadHandle *_pThread) noexcept
	{
		return NPlatform::fg_Thread_DuplicateHandle(_pThread);
	}

	void fg_Thread_Join(CThreadHandle *_pWait) noexcept
	{
		bool bHeld = false;
		// A thread may need the loader lock to finish, so waiting for it with the lock held could
		// deadlock. A return from this branch does not mean the thread has ended. If the question
		// itself fails, the join waits normally.
		if (fg_IsLoaderLockHeld(bHeld) && bHeld)
		{
			NPlatform::fg_SleepMs(10);
			return;
		}
		NPlatform::fg_Thread_JoinHandle(_pWait);
	}

	void fg_Thread_CloseHandle(CThreadHandle *_pHandle) noexcept
	{
		NPlatform::fg_Thread_CloseHandle(_pHandle);
	}

	void fg_Thread_SetDebuggerName(int64_t _ThreadId, char const *_pName) noexcept
	{
		NPlatform::fg_Thread_SetKernelName(_ThreadId, _pName);
	}

	int64_t fg_WaitTimeoutMs(double _Seconds) noexcept
	{
		return fg_WaitTimeoutMs(_Seconds, NTime::fg_GetSystemClock().f_GetTimeScale());
	}

	int64_t fg_WaitTimeoutMs(double _Seconds, double _Scale) noexcept
	{
		// Written as a negation so that a NaN scale is replaced too, along with zero and negative
		// ones.
		if (!(_Scale > 0.0))
			_Scale = 1.0;
		// Rounding up keeps a short wait from becoming none: 0.0015 s at scale 1 is 1.5 ms and
		// gives 2, at scale 2 it is 0.75 ms and gives 1.
		double Ms = std::ceil(std::fabs(_Seconds) * 1000.0 / _Scale);
		if (std::isnan(Ms))
			return 0;
		// Infinity ends at the limit as well; converting a double outside the range of int64_t
		// would be undefined.
		return Ms >= 9.2e15 ? int64_t(9.2e15) : int64_t(Ms);
	}

	int64_t fg_WaitTimeoutNs(double _Seconds, double _Scale) noexcept
	{
		int64_t Ms = fg_WaitTimeoutMs(_Seconds, _Scale);
		// Tested before multiplying, which would overflow above 9223372036854 ms.
		return Ms > INT64_MAX / 1000000 ? INT64_MAX : Ms * 1000000;
	}

	int64_t fg_WaitTimeoutNs(double _Seconds) noexcept
	{
		return fg_WaitTimeoutNs(_Seconds, NTime::fg_GetSystemClock().f_GetTimeScale());
	}

	bool fg_WaitForHandle(NPlatform::CFutexSemaphore &_Semaphore, double _Seconds) noexcept
	{
		return fg_WaitForHandle(_Semaphore, _Seconds, NTime::fg_GetSystemClock().f_GetTimeScale());
	}

	bool fg_WaitForHandle(NPlatform::CFutexSemaphore &_Semaphore, double _Seconds, double _Scale) noexcept
	{
		// The semaphore takes an absolute deadline, split into seconds and the remainder:
		// 2500000000 ns becomes 2 s and 500000000 ns.
		int64_t const Deadline = NPlatform::fg_DeadlineAfter(fg_WaitTimeoutNs(_Seconds, _Scale));
		timespec const Until{time_t(Deadline / 1000000000), long(Deadline % 1000000000)};
		return !_Semaphore.f_WaitUntil(Until);
	}

	bool fg_WaitForHandle(NPlatform::CFutexEvent &_Event, double _Seconds) noexcept
	{
		// The event takes the relative time-out directly. The result is inverted because this
		// function reports the time-out, not the signal.
		return !_Event.f_Wait(fg_WaitTimeoutNs(_Seconds));
	}
}

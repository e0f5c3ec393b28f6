/*
 * Holds the start-up state and library flag as process-wide atomics, and the bodies of the runtime
 * object. Start-up moves the state forward from not started, and a compare-exchange lets one
 * caller do the first step. Objects that must end before the runtime does link themselves into a
 * stop list; shutdown tells them to stop, then waits for them to unlink before it destroys the
 * thread pool. Separate locks guard the stop list, the generator, the privilege answer and each
 * assert-info text.
 */
#include "vyr/runtime/runtime.h"

#include "platform/process.h"
#include "vyr/file/file_utilities.h"
#include "platform/thread.h"
#include "vyr/thread/event_auto_reset_aggregate.h"

#include <atomic>

namespace NVyr::NRuntime
{
	namespace
	{
		constinit std::atomic<int64_t> g_StartupState{EStartupState_NotStarted};
		constinit std::atomic<bool> g_bLibrary{false};
	}

	bool fg_IsLibrary() noexcept
	{
		return g_bLibrary.load(std::memory_order_relaxed);
	}

	void fg_SetLibrary(bool _bLibrary) noexcept
	{
		g_bLibrary.store(_bLibrary, std::memory_order_relaxed);
	}

	int64_t fg_GetStartupState() noexcept
	{
		return g_StartupState.load(std::memory_order_acquire);
	}

	void fg_SetStartupState(EStartupState _State) noexcept
	{
		// Pairs with the acquire load in fg_GetStartupState: a thread that reads the new state
		// also sees what was written before it was set.
		g_StartupState.store(_State, std::memory_order_release);
	}

	bool fg_BeginStartup() noexcept
	{
		int64_t Expected = EStartupState_NotStarted;
		return g_StartupState.compare_exchange_strong(Expected, EStartupState_Starting, std::memory_order_acq_rel);
	}

	using NThread::TCLock;
	using NThread::TMutual;

	// The generator's seed comes from the processor's cycle counter (CAutoRandom's default).
	CRuntime::CRuntime() noexcept = default;

	void CRuntime::f_InitExecutablePaths()
	{
		m_ExecutablePath = NFile::fg_GetExecutablePath();
		m_ExecutableDirectory = NFile::fg_GetExecutableDirectory();
		m_ExecutablePath8 = m_ExecutablePath.f_GetStr(true);
		m_ExecutableDirectory8 = m_ExecutableDirectory.f_GetStr(true);
		// The non-tracked copies are made from the 8 strings, so those must be filled first.
		m_ExecutablePathNonTracked = ::NVyr::NStr::CStrNonTracked(m_ExecutablePath8);
		m_ExecutableDirectoryNonTracked = ::NVyr::NStr::CStrNonTracked(m_ExecutableDirectory8);
		m_ProgramDirectory = m_ExecutableDirectory8;
		m_ProgramDirectoryNonTracked = m_ExecutableDirectoryNonTracked;
	}

	bool CRuntime::f_HasLockMemoryPrivilege()
	{
		// The flag is stored with release after the answer, so reading 1 here means m_bLockMemory
		// is final and needs no lock.
		if (m_bLockMemoryAsked.load(std::memory_order_acquire))
			return m_bLockMemory;
		TCLock<TMutual<>> Lock(m_PrivilegeLock);
		// Asked again under the lock: a caller that waited while another got the answer must not
		// repeat the query.
		if (!m_bLockMemoryAsked.load(std::memory_order_relaxed))
		{
			m_bLockMemory = NPlatform::fg_CanLockMemory();
			m_bLockMemoryAsked.store(1, std::memory_order_release);
		}
		return m_bLockMemory;
	}

	uint32_t CRuntime::f_Random()
	{
		TCLock<TMutual<>> Lock(m_RandomLock);
		return m_Random.f_Next();
	}

	void CRuntime::f_RegisterStoppable(CStoppable &_Object)
	{
		TCLock<TMutual<>> Lock(m_StopListLock);
		// Unlinking first means that registering an object twice moves it to the end instead of
		// linking it twice.
		_Object.m_Link.f_Unlink();
		m_StopList.f_LinkLast(_Object);
	}

	void CRuntime::f_UnregisterStoppable(CStoppable &_Object)
	{
		TCLock<TMutual<>> Lock(m_StopListLock);
		_Object.m_Link.f_Unlink();
	}

	void CRuntime::f_Shutdown()
	{
		fg_StopRegisteredObjects();
		f_DestroyThreadPool();
	}

	void CRuntime::f_Release()
	{
		m_ExecutablePath.f_Clear();
		m_ExecutableDirectory.f_Clear();
		m_ExecutablePath8 = {};
		m_ExecutableDirectory8 = {};
		m_ExecutablePathNonTracked = {};
		m_ExecutableDirectoryNonTracked = {};
		for (CAssertInfo &Info : m_AssertInfo)
		{
			TCLock<TMutual<>> Lock(Info.m_Lock);
			Info.m_Text = {};
		}
	}

	void CRuntime::f_SetCrashReportIdentity(NStr::CStr const &_ApplicationName, NStr::CStr const &_SupportAddress, int32_t _bUnattended)
	{
		m_ApplicationName = _ApplicationName;
		m_SupportAddress = _SupportAddress;
		m_ApplicationNameNonTracked = NStr::CStrNonTracked(_ApplicationName);
		m_SupportAddressNonTracked = NStr::CStrNonTracked(_SupportAddress);
		m_bUnattended = _bUnattended != 0;
	}

	void CRuntime::f_SetAssertInfoText(int32_t _Which, char const *_pText) noexcept
	{
		CAssertInfo &Info = m_AssertInfo[_Which == 0 ? 0 : 1];
		TCLock<TMutual<>> Lock(Info.m_Lock);
		// The function is noexcept, so an exception from the string copy must end here or it would
		// terminate the process.
		try
		{
			Info.m_Text = _pText ? ::NVyr::NStr::CStrNonTracked(_pText) : ::NVyr::NStr::CStrNonTracked();
		}
		catch (...)
		{
			// Out of memory: no stale text stays behind.
			Info.m_Text = {};
		}
	}

	::NVyr::NStr::CStrNonTracked CRuntime::f_GetAssertInfoText(int32_t _Which)
	{
		// 0 picks the first entry, while 1, 7 or -1 pick the second, so no value indexes outside
		// the array.
		CAssertInfo &Info = m_AssertInfo[_Which == 0 ? 0 : 1];
		TCLock<TMutual<>> Lock(Info.m_Lock);
		return Info.m_Text;
	}

	void fg_StopRegisteredObjects()
	{
		CRuntime &Runtime = CRuntime::fs_Get();
		bool bFirst = true;
		for (;;)
		{
			{
				// The lock is released before each sleep, because f_UnregisterStoppable needs it
				// to take an object off the list.
				TCLock<TMutual<>> Lock(Runtime.m_StopListLock);
				if (Runtime.m_StopList.f_IsEmpty())
					return;
				if (bFirst)
				{
					for (CStoppable &Object : Runtime.m_StopList)
					{
						// Lock order is the list, then the object: code that holds an object's
						// lock while it unregisters could deadlock with this loop.
						TCLock<TMutual<>> ObjectLock(Object.m_Lock);
						Object.m_bRunning = 0;
						if (Object.m_pWakeEvent)
							Object.m_pWakeEvent->f_Signal();
					}
					bFirst = false;
				}
			}
			NPlatform::fg_SleepMs(1);
		}
	}
}

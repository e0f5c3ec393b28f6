#pragma once
// The runtime object: the system object (its base part, the same static instance) plus what the runtime and
// the crash reporter need: the executable's path and directory in every string form the library uses, the
// lock-memory answer, a random generator for file names, the stop list and the FILETIME epoch offset.
// Like its base it is built at the first allocation without allocating, and start-up fills its paths.

#include "vyr/intrusive/simple_list.h"
#include "vyr/thread/auto_random.h"
#include "vyr/str/mstr.h"
#include "vyr/process_wide/system.h"
#include "vyr/lock/mutual.h"
#include "vyr/time/time.h"

#include <cstdint>

namespace NVyr::NThread
{
	class CEventAutoResetAggregate;
}

namespace NVyr::NRuntime
{
	// An object that the runtime shutdown stops: under its lock its running flag is cleared and its wake
	// event signalled once. It leaves the stop list by itself when it has stopped.
	struct CStoppable
	{
		NThread::TMutual<> m_Lock{};
		uint32_t m_bRunning = 0;
		NThread::CEventAutoResetAggregate *m_pWakeEvent = nullptr;
		NContainer::CSimpleLink m_Link;
	};

	// Start-up's progress: start-up (vyr/startup) moves it on, the layers below read it.
	enum EStartupState : int64_t
	{
		EStartupState_NotStarted = 0,
		// The one caller that wins fg_BeginStartup starts the library.
		EStartupState_Starting = 1,
		// The running threads are registered: thread attaches may proceed.
		EStartupState_ThreadsRegistered = 2,
		EStartupState_Complete = 3,
	};

	[[nodiscard]] int64_t fg_GetStartupState() noexcept;
	void fg_SetStartupState(EStartupState _State) noexcept;
	// True for the one caller that moves the state from not started to starting.
	[[nodiscard]] bool fg_BeginStartup() noexcept;

	// The library flag: this copy of the library was started by the entry of a shared object, not an
	// executable's. Set by start-up.
	[[nodiscard]] bool fg_IsLibrary() noexcept;
	void fg_SetLibrary(bool _bLibrary) noexcept;

	// Stops everything on the stop list and waits, 1 ms at a time, until the list is empty.
	void fg_StopRegisteredObjects();

	class CRuntime : public CSystem
	{
	public:
		CRuntime() noexcept;
		~CRuntime() = delete;

		[[nodiscard]] static CRuntime &fs_Get() noexcept { return static_cast<CRuntime &>(CSystem::fs_Get()); }

		// Fills the executable's paths and the program directory; once, from the early initialisation.
		void f_InitExecutablePaths();
		// Whether this process may lock pages in memory; asked once.
		[[nodiscard]] bool f_HasLockMemoryPrivilege();
		// The next value of the runtime's generator (crash file names, access-test files).
		[[nodiscard]] uint32_t f_Random();

		void f_RegisterStoppable(CStoppable &_Object);
		void f_UnregisterStoppable(CStoppable &_Object);
		// The runtime shutdown: stops the registered objects (the thread pool, the timer thread and the crash
		// reporter's parts stop here as they join); also when the last load announcement is taken back.
		void f_Shutdown();
		// The runtime part of the final destruction: the paths and the assert-info texts are released.
		void f_Release();

		// The name and support address that crash reports and the hang detector give, and whether nobody is
		// there to answer (a service). Set once the program knows what it runs as.
		void f_SetCrashReportIdentity(::NVyr::NStr::CStr const &_ApplicationName, ::NVyr::NStr::CStr const &_SupportAddress, int32_t _bUnattended);

		// The assert-info texts that modules hand over through fg_AssertInfoCallback: _Which 0 is the first,
		// any other value the second. Each is replaced under its own lock; null or empty text stores "".
		void f_SetAssertInfoText(int32_t _Which, char const *_pText) noexcept;
		[[nodiscard]] ::NVyr::NStr::CStrNonTracked f_GetAssertInfoText(int32_t _Which);

		// "/"-separated, as the file layer gives them.
		::NVyr::NStr::CMStr m_ExecutablePath;
		::NVyr::NStr::CMStr m_ExecutableDirectory;
		::NVyr::NStr::CStr m_ExecutablePath8;
		::NVyr::NStr::CStr m_ExecutableDirectory8;
		::NVyr::NStr::CStrNonTracked m_ExecutablePathNonTracked;
		::NVyr::NStr::CStrNonTracked m_ExecutableDirectoryNonTracked;
		// The executable's fg_AssertInfoCallback as published or read back at installation; null when no
		// executable built on the library published one.
		void (*m_fAssertInfoCallback)(int32_t _Which, char const *_pText) noexcept = nullptr;

	private:
		friend void fg_StopRegisteredObjects();

		NThread::TMutual<> m_PrivilegeLock{};
		uint32_t m_bLockMemory = 0;
		std::atomic<uint32_t> m_bLockMemoryAsked{0};
		NThread::TMutual<> m_StopListLock{};
		NContainer::TCSimpleList<CStoppable> m_StopList;
		NThread::TMutual<> m_RandomLock{};
		NMisc::CAutoRandom m_Random;
		struct CAssertInfo
		{
			NThread::TMutual<> m_Lock{};
			::NVyr::NStr::CStrNonTracked m_Text;
		};
		CAssertInfo m_AssertInfo[2];
	};

}

#include "vyr/startup/startup.h"

#include "vyr/crash/crash_handler.h"

#include "platform/console.h"
#include "platform/error_text.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/thread_id.h"
#include "vyr/startup/exit_hooks.h"
#include "vyr/runtime/runtime.h"
#include "vyr/sys/console.h"
#include "vyr/sys/error_text.h"
#include "vyr/sys/process.h"
#include "vyr/sys/system_info.h"
#include "vyr/sys/thread_storage.h"
#include "vyr/process_wide/thread_storage_context.h"

#include <atomic>
#include <pthread.h>
#include <syslog.h>

extern "C" int __cxa_atexit(void (*_fFunction)(void *), void *_pArgument, void *_pDso) noexcept;
extern "C" void *__dso_handle;

namespace NVyr::NRuntime
{
	namespace
	{
		constinit std::atomic<uint32_t> g_StartingThread{0};
		constinit std::atomic<bool> g_bEarlyInitialized{false};
		constinit std::atomic<bool> g_bShutdownDone{false};

		// Stands in for the message box: standard error when it is open, else the system log.
		void fg_ShowError(char const *_pCaption, char const *_pText) noexcept
		{
			if (NSys::fg_HasStdErr())
			{
				NSys::fg_Console_Write(::NVyr::NStr::CStrNonTracked(_pCaption), NSys::mc_StdErrorHandle);
				NSys::fg_Console_Write(::NVyr::NStr::CStrNonTracked(": "), NSys::mc_StdErrorHandle);
				NSys::fg_Console_Write(::NVyr::NStr::CStrNonTracked(_pText), NSys::mc_StdErrorHandle);
				NSys::fg_Console_Write(::NVyr::NStr::CStrNonTracked("\n"), NSys::mc_StdErrorHandle);
			}
			else
				syslog(LOG_ERR, "%s: %s", _pCaption, _pText);
		}

		void fg_ExitSequence(void *) noexcept
		{
			fg_PreDestroy();
			fg_Destroy();
		}

		// A child of fork is a process of its own, in which no main runs.
		void fg_AfterForkInChild() noexcept
		{
			fg_AllowExitProcess();
			fg_AllowDestruction();
		}

		void fg_AttachRunningThread(void *_pCaller, int64_t _ThreadId)
		{
			int64_t Caller = *static_cast<int64_t *>(_pCaller);
			if (_ThreadId != Caller)
				fg_GetThreadStorageContext().f_ThreadAttach(_ThreadId, Caller);
		}
	}

	bool fg_IsEarlyInitialized() noexcept
	{
		return g_bEarlyInitialized.load(std::memory_order_acquire);
	}

	bool fg_IsShutdownDone() noexcept
	{
		return g_bShutdownDone.load(std::memory_order_acquire);
	}

	void fg_SetShutdownDone() noexcept
	{
		g_bShutdownDone.store(true, std::memory_order_release);
	}

	bool fg_WaitForThreadAttach() noexcept
	{
		if (fg_IsShutdownDone())
			return false;
		while (fg_GetStartupState() == EStartupState_Starting && g_StartingThread.load(std::memory_order_relaxed) != NPlatform::fg_CurrentThreadId())
			NPlatform::fg_SleepMs(1);
		return true;
	}

	void fg_Startup(bool _bLibrary) noexcept
	{
		if (!fg_BeginStartup())
			return;
		g_StartingThread.store(NPlatform::fg_CurrentThreadId(), std::memory_order_relaxed);
		// Before any file of the program's can take descriptor 2.
		NPlatform::fg_KeepStdError();
		if (!NSys::fg_HasSse2())
		{
			fg_ShowError("VYR based application",
				"Your computer does not meet the minimum system requirements for this application.\n\nPlease upgrade or use a newer computer.");
			fg_AllowExitProcess();
			fg_AllowDestruction();
			fg_EndProcess(0);
		}
		NSys::fg_InitSystemEntryPoints();
		try
		{
			fg_Initialize(_bLibrary);
		}
		catch (...)
		{
			// Out of memory this early: the library goes on starting its parts on first use.
			fg_ShowError("VYR based application", "The library's start-up failed");
			fg_SetStartupState(EStartupState_Complete);
		}
	}

	void fg_Initialize(bool _bLibrary)
	{
		fg_SetLibrary(_bLibrary);
		if (_bLibrary)
		{
			// No main of ours decides when the process may end.
			fg_AllowExitProcess();
			fg_AllowDestruction();
		}
		fg_EnsureEarlyInitialized();
		int64_t Caller = NPlatform::fg_CurrentThreadId();
		fg_GetThreadStorageContext().f_ThreadAttach(Caller, 0);
		fg_RegisterRunningThreads();
		fg_SetStartupState(EStartupState_ThreadsRegistered);
		fg_InstallCrashHandler();
		fg_SetStartupState(EStartupState_Complete);
	}

	void fg_EnsureEarlyInitialized()
	{
		if (!fg_IsEarlyInitialized())
			fg_EarlyInitialize();
	}

	void fg_EarlyInitialize()
	{
		if (g_bEarlyInitialized.exchange(true, std::memory_order_acq_rel))
			return;
		NPlatform::fg_ErrorText_UseUserLocale();
		// The thread-storage context and its thread hooks exist before any thread of ours can start.
		fg_SetThreadStorageGate({&fg_WaitForThreadAttach, &fg_OnThreadEnding, &fg_IsShutdownDone});
		fg_InitThreadStorageContext();
		(void)NSys::fg_GetLibraryStorageIndex();
		CRuntime &Runtime = CRuntime::fs_Get();
		Runtime.f_InitExecutablePaths();
		Runtime.f_Initialize();
		// Registered before any static object's destructor, so it runs after all of them; in a shared object
		// it runs when the object is unloaded.
		__cxa_atexit(&fg_ExitSequence, nullptr, &__dso_handle);
		pthread_atfork(nullptr, nullptr, &fg_AfterForkInChild);
	}

	void fg_RegisterRunningThreads()
	{
		int64_t Caller = NPlatform::fg_CurrentThreadId();
		// A thread this misses gets its values on its first use of thread storage.
		NPlatform::fg_ForEachProcessThread(
			[](void *_pCaller, int64_t _ThreadId) {
				try
				{
					fg_AttachRunningThread(_pCaller, _ThreadId);
				}
				catch (...)
				{
				}
			},
			&Caller);
	}
}

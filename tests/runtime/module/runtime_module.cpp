// A shared object with its own copy of the library: its start-up state, its system object, a crash handler
// of its own that its start-up installs, a stoppable worker that the runtime shutdown stops, and its view of
// the process atoms.

#include "platform/process_atom_table.h"
#include "vyr/runtime/deadlock_detector.h"
#include "vyr/runtime/runtime.h"
#include "vyr/startup/startup.h"
#include "vyr/thread/event_auto_reset_aggregate.h"

#include <atomic>
#include <csignal>
#include <thread>

namespace
{
	std::atomic<int> g_nStops{0};
	NVyr::NThread::CEventAutoResetAggregate g_WakeEvent;
	NVyr::NRuntime::CStoppable g_Worker;
	std::thread g_Thread;

	void fg_OwnCrashHandler(int) {}

	// Runs after the module's start-up (priority 101), as a crash reporter's installation would.
	__attribute__((constructor(200))) void fg_InstallOwnCrashHandler()
	{
		struct sigaction Action = {};
		Action.sa_handler = &fg_OwnCrashHandler;
		sigaction(SIGSEGV, &Action, nullptr);
	}
}

extern "C" __attribute__((visibility("default"))) int64_t VyrTestModule_StartupState()
{
	return NVyr::NRuntime::fg_GetStartupState() * 10 + (NVyr::NRuntime::fg_IsLibrary() ? 1 : 0);
}

extern "C" __attribute__((visibility("default"))) void *VyrTestModule_System()
{
	return &NVyr::CSystem::fs_Get();
}

extern "C" __attribute__((visibility("default"))) void VyrTestModule_StartWorker()
{
	auto &Runtime = NVyr::NRuntime::CRuntime::fs_Get();
	g_Worker.m_bRunning = 1;
	g_Worker.m_pWakeEvent = &g_WakeEvent;
	Runtime.f_RegisterStoppable(g_Worker);
	g_Thread = std::thread([&Runtime] {
		for (;;)
		{
			g_WakeEvent.f_GetSemaphore().f_Wait();
			NVyr::NThread::TCLock<NVyr::NThread::TMutual<>> Lock(g_Worker.m_Lock);
			if (!g_Worker.m_bRunning)
				break;
		}
		++g_nStops;
		Runtime.f_UnregisterStoppable(g_Worker);
	});
}

extern "C" __attribute__((visibility("default"))) int VyrTestModule_JoinWorker()
{
	if (g_Thread.joinable())
		g_Thread.join();
	return g_nStops.load();
}

extern "C" __attribute__((visibility("default"))) void *VyrTestModule_PublishAtom(char const *_pName, void *_pValue)
{
	return NVyr::NPlatform::CProcessAtomTable::fs_Get().f_Publish(_pName, _pValue);
}

extern "C" __attribute__((visibility("default"))) void *VyrTestModule_FindAtom(char const *_pName)
{
	return NVyr::NPlatform::CProcessAtomTable::fs_Get().f_Find(_pName);
}

// The assert-info callback this module's installation read back; null when none was published.
extern "C" __attribute__((visibility("default"))) void *VyrTestModule_AssertInfoCallback()
{
	return reinterpret_cast<void *>(NVyr::NRuntime::CRuntime::fs_Get().m_fAssertInfoCallback);
}

extern "C" __attribute__((visibility("default"))) void VyrTestModule_SuspendDeadlockDetection()
{
	NVyr::NRuntime::fg_SuspendDeadlockDetection();
}

extern "C" __attribute__((visibility("default"))) void VyrTestModule_ResumeDeadlockDetection()
{
	NVyr::NRuntime::fg_ResumeDeadlockDetection();
}

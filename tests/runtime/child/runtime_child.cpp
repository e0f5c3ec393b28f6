// A program that ends in the way its first argument names; the tests read what it writes and how it ends.
// Every line goes out with write(), unbuffered, so that a process ended at once loses nothing.

#include "vyr/runtime/runtime.h"
#include "vyr/startup/startup.h"
#include "vyr/sys/load_library.h"
#include "vyr/lock/exit_list.h"
#include "vyr/process_wide/system.h"
#include "vyr/process_wide/thread_storage_context.h"
#include "vyr/concurrency/thread_pool.h"
#include "vyr/process_wide/timer_context.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
	using namespace NVyr;

	void fg_Say(char const *_pLine)
	{
		(void)!write(1, _pLine, std::strlen(_pLine));
	}

	char const *g_pMode = "";
	bool fg_Is(char const *_pMode)
	{
		return std::strcmp(g_pMode, _pMode) == 0;
	}

	// The start-up state that a static constructor sees.
	int64_t g_StateAtStaticConstruction = -1;

	struct CStatic
	{
		CStatic() { g_StateAtStaticConstruction = NRuntime::fg_GetStartupState(); }
		~CStatic()
		{
			fg_Say("static\n");
			if (fg_Is("_exit-after-main"))
				_exit(3);
		}
	} g_Static;

	struct CSayingEntry : CExitEntry
	{
		char const *m_pLine;
	};

	void fg_SayAndLeave(CExitEntry &_Entry)
	{
		fg_Say(static_cast<CSayingEntry &>(_Entry).m_pLine);
		CSystem::f_UnregisterExitCallback(_Entry);
	}

	// Exit entries outlive the static objects, as the library's own do (a destroyed entry leaves its list).
	alignas(CSayingEntry) unsigned char g_EntryStorage[2][sizeof(CSayingEntry)];
	int g_nEntries = 0;

	CSayingEntry &fg_NewEntry(int64_t _Priority, char const *_pLine)
	{
		auto *pEntry = new (g_EntryStorage[g_nEntries++]) CSayingEntry;
		pEntry->m_Priority = _Priority;
		pEntry->m_pLine = _pLine;
		pEntry->m_fCallback = &fg_SayAndLeave;
		return *pEntry;
	}

	void fg_RegisterExitEntries()
	{
		// The final destruction's entry first: order comes from the priorities.
		CSystem::f_RegisterExitCallback(fg_NewEntry(0, "destroy\n"));
		CSystem::f_RegisterExitCallback(fg_NewEntry(128, "pre\n"));
	}

	bool fg_StartupStateComplete()
	{
		bool bMainThreadRegistered = false;
		int64_t const Self = getpid();
		fg_GetThreadStorageContext().f_ForEachThread([&](int64_t _ThreadId) { bMainThreadRegistered |= _ThreadId == Self; });
		auto &Runtime = NRuntime::CRuntime::fs_Get();
		return g_StateAtStaticConstruction == NRuntime::EStartupState_Complete && NRuntime::fg_GetStartupState() == NRuntime::EStartupState_Complete && !NRuntime::fg_IsLibrary() && bMainThreadRegistered && Runtime.m_StartCount.load() == 1 && Runtime.m_ExecutablePath8.f_GetLength() > 0 && std::strstr(Runtime.m_ExecutablePath8.f_GetStr(), "vyr_test_runtime_child") && std::strcmp(Runtime.m_ProgramDirectory.f_GetStr(), Runtime.m_ExecutableDirectory8.f_GetStr()) == 0 && Runtime.m_Arguments.f_GetLen() == 2 && std::strcmp(Runtime.m_Arguments[0].f_GetStr(), "state") == 0 && std::strcmp(Runtime.m_Arguments[1].f_GetStr(), "two words") == 0;
	}

	void *fg_Worker(void *)
	{
		usleep(20000);
		fg_Say("worker\n");
		return nullptr;
	}
}

int main(int _nArguments, char **_ppArguments)
{
	if (_nArguments < 2)
		return 2;
	g_pMode = _ppArguments[1];
	fg_RegisterExitEntries();
	if (fg_Is("state"))
	{
		fg_Say(fg_StartupStateComplete() ? "ok\n" : "incomplete\n");
		return 0;
	}
	if (fg_Is("order"))
		return 0;
	if (fg_Is("module-order"))
	{
		// A second copy of the library in the process: it starts and ends apart from ours.
		if (!NSys::fg_LoadLibrary(NStr::CStrNonTracked(VYR_TEST_RUNTIME_MODULE)))
			return 2;
		return 0;
	}
	if (fg_Is("exit-in-main"))
		exit(4);
	if (fg_Is("_exit-in-main"))
		_exit(3);
	if (fg_Is("_exit-after-main"))
		return 0;
	if (fg_Is("kill-self"))
		kill(getpid(), SIGKILL);
	if (fg_Is("last-thread"))
	{
		pthread_t Thread;
		pthread_create(&Thread, nullptr, &fg_Worker, nullptr);
		pthread_exit(nullptr);
	}
	if (fg_Is("fork-child-exit"))
	{
		pid_t Child = fork();
		if (Child == 0)
			_exit(7);
		int Status = 0;
		waitpid(Child, &Status, 0);
		fg_Say(WIFEXITED(Status) && WEXITSTATUS(Status) == 7 ? "child 7\n" : "child ?\n");
		return 0;
	}
	if (fg_Is("pool-fork") && _nArguments == 3)
	{
		// The pool's workers and its default actor have run work and the timer thread runs before the fork;
		// the child ends as the second argument says, under an alarm that ends it when its exit hangs.
		std::atomic<int> nRun{0};
		CSystem::fs_Get().f_GetThreadPool().f_PostWork([&] { nRun.fetch_add(1); });
		CSystem::fs_Get().f_GetDefaultActor()->f_Post([&] { nRun.fetch_add(1); });
		NThread::CEventAutoResetAggregate Wake;
		CSystem::CTimerContext::CTimer *pTimer = CSystem::fs_GetTimerContext().f_AddTimer(Wake, 60.0);
		while (nRun.load() < 2)
			usleep(1000);
		usleep(20000); // the workers back in their wait: a fork must not copy a queue's lock held
		pid_t Child = fork();
		if (Child == 0)
		{
			alarm(20);
			if (std::strcmp(_ppArguments[2], "exit") == 0)
				exit(5);
			if (std::strcmp(_ppArguments[2], "_exit") == 0)
				_exit(5);
			return 5;
		}
		int Status = 0;
		waitpid(Child, &Status, 0);
		CSystem::fs_GetTimerContext().f_RemoveTimer(pTimer);
		fg_Say(WIFEXITED(Status) && WEXITSTATUS(Status) == 5 ? "child 5\n" : WIFSIGNALED(Status) && WTERMSIG(Status) == SIGALRM ? "child hung\n"
																																: "child ?\n");
		return 0;
	}
	return 2;
}

/*
 * Decides whether the process may end and takes the runtime down when it does. Two flags start at
 * 0 and are only ever set: the exit hook tests the first, fg_PreDestroy and fg_Destroy the second.
 * A failed test raises a crash report and ends the process through fg_EndProcess. fg_PreDestroy
 * must run before fg_Destroy, which shuts down the runtime and marks it done, after which both do
 * nothing. The load count stands apart from the flags and can also trigger the runtime shutdown.
 */
#include "vyr/startup/exit_hooks.h"

#include "platform/console.h"
#include "platform/error_text.h"
#include "vyr/format/format.h"
#include "vyr/crash/crash_handler.h"
#include "vyr/crash/crash_report.h"
#include "vyr/runtime/runtime.h"
#include "vyr/startup/startup.h"

#include <atomic>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace NVyr::NRuntime
{
	namespace
	{
		constinit std::atomic<uint32_t> g_bExitAllowed{0};
		constinit std::atomic<uint32_t> g_bDestructionAllowed{0};
		constinit std::atomic<FExit> g_fSavedExit{nullptr};
		constinit std::atomic<int64_t> g_LoadCount{-1};

		// The message is built without the default heap, which may be what failed; when the request cannot
		// be built either, the text goes to standard error as it is.
		void fg_RaiseCrashReportText(::NVyr::NStr::CStrFixed256 const &_Message) noexcept
		{
			try
			{
				CCrashReportRequest Request;
				Request.m_Message.f_AssignUtf8(_Message.f_GetStr(), _Message.f_GetLength());
				fg_RaiseCrashReport(Request);
			}
			catch (...)
			{
				if (int const File = NPlatform::fg_GetKeptStdError(); File >= 0)
				{
					NPlatform::fg_WriteAll(File, "Crash report: ", 14);
					NPlatform::fg_WriteAll(File, _Message.f_GetStr(), size_t(_Message.f_GetLength()));
					NPlatform::fg_WriteAll(File, "\n", 1);
				}
			}
		}

		template <typename... t_CArgs>
		void fg_Report(char const *_pFormat, t_CArgs... _Args) noexcept
		{
			::NVyr::NStr::TCFormat<::NVyr::NStr::CStrFixed256> Format(_pFormat);
			(Format.f_AddArg(_Args), ...);
			::NVyr::NStr::CStrFixed256 Message;
			Format.f_RenderInto(Message);
			fg_RaiseCrashReportText(Message);
		}

		void fg_CheckDestructionAllowed() noexcept
		{
			if (g_bDestructionAllowed.load(std::memory_order_acquire))
				return;
			fg_Report("Invalid destruction sequence");
			fg_EndProcess(mc_InvalidDestructionExitCode);
		}
	}

	void fg_SetSavedExitCall(FExit _fExit) noexcept
	{
		g_fSavedExit.store(_fExit, std::memory_order_release);
	}

	void fg_EndProcess(int _Code) noexcept
	{
		// The saved call is the unwrapped one, so it does not come back into the exit hook. The
		// loop covers a missing call or one that returns, as this function must not return.
		if (FExit fExit = g_fSavedExit.load(std::memory_order_acquire))
			fExit(_Code);
		for (;;)
			syscall(SYS_exit_group, _Code);
	}

	void fg_ExitProcessHook(char const *_pCall, int _Code, FExit _fAllowed) noexcept
	{
		if (!g_bExitAllowed.load(std::memory_order_acquire))
		{
			fg_Report("{} was called with exit code {}", _pCall, _Code);
			fg_EndProcess(_Code);
		}
		_fAllowed(_Code);
		fg_EndProcess(_Code); // not reached: _fAllowed ends the process
	}

	int fg_TerminateProcessHook(pid_t _Process, int _Signal, FKill _fKill) noexcept
	{
		// Process 0 and the negated group id both address the caller's own group, and so the
		// caller too. The report comes first because SIGKILL cannot be caught.
		if (_Signal == SIGKILL && (_Process == getpid() || _Process == 0 || _Process == -getpgrp()))
			fg_Report("kill was called with signal {}", _Signal);
		return _fKill(_Process, _Signal);
	}

	void fg_AllowExitProcess() noexcept
	{
		g_bExitAllowed.store(1, std::memory_order_release);
	}

	void fg_AllowDestruction() noexcept
	{
		g_bDestructionAllowed.store(1, std::memory_order_release);
	}

	bool fg_IsExitAllowed() noexcept
	{
		return g_bExitAllowed.load(std::memory_order_acquire);
	}

	void fg_PreDestroy() noexcept
	{
		fg_CheckDestructionAllowed();
		if (!fg_IsEarlyInitialized() || fg_IsShutdownDone())
			return;
		try
		{
			CSystem::fs_Get().m_ExitList.f_Run(128);
		}
		catch (...)
		{
		}
	}

	void fg_Destroy() noexcept
	{
		fg_CheckDestructionAllowed();
		if (!fg_IsEarlyInitialized() || fg_IsShutdownDone())
			return;
		CRuntime &Runtime = CRuntime::fs_Get();
		try
		{
			Runtime.f_Shutdown();
			// Set before the callbacks, so that threads asking from here on already see the
			// runtime as shut down.
			fg_SetShutdownDone();
			CSystem::fs_RunExitCallbacks();
			// fetch_sub gives the count before the change: at 2 another start remains and the
			// system stays up, at 1 this was the last.
			if (Runtime.m_StartCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
				return;
			fg_UninstallCrashHandler();
			Runtime.f_TearDownSystem();
			Runtime.f_Release();
			// An unloaded shared object's copy would leave it behind; an executable's stays for late texts.
			if (fg_IsLibrary())
				NPlatform::fg_ErrorText_ReleaseUserLocale();
		}
		catch (...)
		{
		}
	}

	int64_t fg_LoadLibraryExternal() noexcept
	{
		return g_LoadCount.fetch_add(1, std::memory_order_acq_rel);
	}

	int64_t fg_FreeLibraryExternal() noexcept
	{
		int64_t Before = g_LoadCount.fetch_sub(1, std::memory_order_acq_rel);
		// Two loads take the count from -1 to 0 and then 1; the next free sees 1 and shuts down,
		// and a further one sees 0 and does not.
		if (Before == 1)
		{
			try
			{
				CRuntime::fs_Get().f_Shutdown();
			}
			catch (...)
			{
			}
		}
		return Before;
	}
}

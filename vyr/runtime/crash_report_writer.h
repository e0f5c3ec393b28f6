#pragma once
// The crash report writer: finds a crash folder, writes the crash log (message, exception type and address,
// registers, the frame-pointer stack trace, the raw stack, the process's resources and modules, the extra
// text), tells the user on standard error and in the system log, and decides whether the process goes on.
// It runs inside a signal handler or on the report thread while the faulting thread waits: it allocates
// nothing (all text lives in an arena reserved at installation) and takes no lock.

#include "vyr/runtime/crash_text.h"

#include <csignal>
#include <cstdint>
#include <sys/ucontext.h>

namespace NVyr::NRuntime
{
	// One fault as the handler stored it: the signal's record and a copy of the thread's registers.
	struct CCrashFault
	{
		int m_Signal = 0;
		siginfo_t m_Info{};
		ucontext_t m_Context{};
		struct _libc_fpstate m_FloatState{};
		uint32_t m_ThreadId = 0;
		char const *m_pTypeText = nullptr; // replaces the signal's type text (an escaped library exception)
		char const *m_pMessage = nullptr; // a raised report's message (UTF-8), or null
		size_t m_MessageSize = 0;
		char const *m_pExtraText = nullptr;
		size_t m_ExtraTextSize = 0;
		bool m_bRaised = false; // raised by the runtime itself: the process goes on after the report
	};

	// Where the writer works: its text and its path buffers.
	struct CCrashArena
	{
		char *m_pMemory = nullptr;
		size_t m_Size = 0;
	};

	enum ECrashVerdict : int32_t
	{
		ECrashVerdict_ContinueSearch = 0, // nothing written: the previous action takes the signal
		ECrashVerdict_Continue = -1,
		ECrashVerdict_EndProcess = 1, // the caller ends the process with mc_CrashExitCode
	};

	inline constexpr int mc_CrashExitCode = 201;
	inline constexpr size_t mc_CrashPathSize = 4096;

	// The files written (for the raised report's list of files); a path stays empty when its file was not.
	struct CCrashWritten
	{
		char m_MiniDumpPath[mc_CrashPathSize] = {};
		char m_FullDumpPath[mc_CrashPathSize] = {};
		char m_LogPath[mc_CrashPathSize] = {};
	};

	// Fixed at installation, read by the writer: the time zone offset and the user data directory, which a
	// handler cannot ask the system for.
	void fg_PrepareCrashReportWriter() noexcept;

	ECrashVerdict fg_WriteCrashReport(CCrashFault const &_Fault, CCrashArena const &_Arena, bool _bSymbols, CCrashWritten &o_Written) noexcept;

	// "\n", "\r" and "\r\n" each become "\r\n".
	void fg_ToCrLfText(CCrashText &o_Text, char const *_pText, size_t _Size) noexcept;
	// The type line of the log for a signal, as far as Linux tells the causes apart.
	void fg_AppendCrashTypeText(CCrashText &o_Text, CCrashFault const &_Fault) noexcept;
	// The access test of a candidate folder: created with its parents (0700), a directory and a file made
	// and removed in it.
	[[nodiscard]] bool fg_TestAccessRights(char const *_pDirectory) noexcept;
}

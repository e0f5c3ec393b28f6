#pragma once
// The crash report writer: finds a crash folder, writes the crash log (message, exception type and address,
// registers, the stack trace, the raw stack, the process's resources and modules, the extra text), tells the
// user on standard error and in the system log, and decides whether the process goes on. It runs inside a
// signal handler or on the report thread while the faulting thread waits: it allocates nothing from the heap
// (its text lives in an arena reserved at installation; what the process's size needs beyond it is mapped)
// and takes no lock.

#include "vyr/crash/crash_text.h"

#include <csignal>
#include <cstdint>
#include <sys/ucontext.h>

namespace NVyr::NRuntime
{
	inline constexpr size_t mc_MaxCrashTraceFrames = 1024;
	// A deeper trace (an overflowed stack's runs to tens of thousands of frames) keeps this many of its first
	// frames and as many of its last, and counts those left out between.
	inline constexpr size_t mc_CrashTraceEndFrames = mc_MaxCrashTraceFrames / 2;
	// What the log's raw stack and the mini dump keep of a deep stack: this much from the stack pointer up
	// and this much below the top of the stack's mapping (the thread's start); the full dump keeps it all.
	inline constexpr uint64_t mc_CrashStackWindow = 64 * 1024;
	// How long a faulting thread waits for the report thread to show progress before it writes the report
	// itself.
	inline constexpr int mc_ReportStallSeconds = 30;

	// One fault as the handler stored it: the signal's record and a copy of the thread's registers.
	struct CCrashFault
	{
		int m_Signal = 0;
		siginfo_t m_Info{};
		ucontext_t m_Context{};
		struct _libc_fpstate m_FloatState
		{
		};
		uint32_t m_ThreadId = 0;
		uint64_t m_StackLow = 0; // the faulting thread's stack, when known (both 0 when not)
		uint64_t m_StackHigh = 0;
		bool m_bOnAltStack = false; // the stack above is the thread's alternate signal stack, which it ran on
		uint64_t m_OwnStackLow = 0; // then the thread's own stack, when known, which the alternate one returns to
		uint64_t m_OwnStackHigh = 0;
		bool m_bReportThreadGivenUp = false; // written by the faulting thread: the report thread stood still
		char const *m_pTypeText = nullptr; // replaces the signal's type text (an escaped library exception)
		char const *m_pMessage = nullptr; // a raised report's message (UTF-8), or null
		size_t m_MessageSize = 0;
		char const *m_pExtraText = nullptr;
		size_t m_ExtraTextSize = 0;
		bool m_bRaised = false; // raised by the runtime itself: the process goes on after the report
		// The unwinder's walk from the interrupted instruction outwards, taken on the faulting thread: it
		// passes through code built without frame pointers (the C library's). Empty when it could not start
		// at the interrupted instruction.
		uint64_t m_aTrace[mc_MaxCrashTraceFrames] = {};
		uint64_t m_aTraceFrames[mc_MaxCrashTraceFrames] = {}; // each frame's canonical frame address
		size_t m_nTrace = 0;
		size_t m_nTraceHead = 0; // the trace's first frames: m_nTraceLeftOut frames lie between them and the rest
		size_t m_nTraceLeftOut = 0;
		int m_TraceCutSignal = 0; // the unwinder faulted reading the stack (a corrupt frame, a truncated module)
	};

	// On the faulting thread, in its signal handler: the unwinder's trace into _oFault (its registers stored
	// already).
	void fg_CaptureCrashTrace(CCrashFault &_oFault) noexcept;

	// Runs _fRun(_pContext) so that a fault inside it (SIGSEGV, SIGBUS, SIGILL, SIGFPE) ends the call, not the
	// process: returns 0, or the signal of the fault. With _bZeroFileViews a read past the end of a file that
	// the call mapped itself (not a loaded module) reads zeros and the call goes on: a file shortened under
	// the symbol reader. One guarded call at a time: the report lock's owner's, or the report thread's.
	int fg_RunFaultGuarded(void (*_fRun)(void *), void *_pContext, bool _bZeroFileViews) noexcept;
	// The crash handler's first step: a fault inside this thread's guarded call goes back to it (or reads
	// zeros, see above) and true is returned; false when the fault is not the guard's.
	bool fg_RecoverFromGuardedFault(int _Signal, siginfo_t const *_pInfo) noexcept;

	// Where the writer works: its text and its path buffers.
	struct CCrashArena
	{
		char *m_pMemory = nullptr;
		size_t m_Size = 0;
	};

	enum ECrashVerdict : int32_t
	{
		ECrashVerdict_ContinueSearch = 0, // no crash folder was usable: the previous action takes the signal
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

	// A path built in the handler, in a buffer of its own.
	struct CCrashPath : CCrashText
	{
		char m_Buffer[mc_CrashPathSize];
		CCrashPath() noexcept { f_Init(m_Buffer, sizeof(m_Buffer)); }
		CCrashPath(CCrashPath const &) = delete;
		CCrashPath &operator=(CCrashPath const &) = delete;
	};

	inline constexpr size_t mc_nCrashFolderCandidates = 4;

	// The bases of the crash folder's candidates, in the order tried: "VyrCrashDumpDir" (the folder itself),
	// then the program directory, the executable's directory and the user data directory (each joined with
	// "CrashDumps"). A base is null or empty when there is none.
	void fg_GetCrashFolderBases(char const *(&_oapBases)[mc_nCrashFolderCandidates]) noexcept;
	// The first candidate that passes the access test goes to _oFolder; _oTried names every folder tested, for
	// the message when none passes. An empty base is skipped (it would make a folder relative to wherever the
	// process happens to be), and so is a folder tested already.
	[[nodiscard]] bool fg_FindCrashFolder(char const *const (&_apBases)[mc_nCrashFolderCandidates], CCrashPath &_oFolder, CCrashPath &_oTried) noexcept;

	// Local time broken into the fields of a crash file's name.
	struct CCrashTime
	{
		int64_t m_Year, m_Month, m_Day, m_Hour, m_Minute, m_Second, m_Millisecond;
	};

	// The three files of one report, open for writing; a descriptor is -1 when its file could not be made.
	struct CCrashFiles
	{
		CCrashPath m_LogPath;
		CCrashPath m_aDumpPaths[2]; // mini dump, full dump
		int m_LogFile = -1;
		int m_aDumpFiles[2] = {-1, -1};
	};

	// Creates the three files with one time and one random value. Each is new, 0600, never made through a
	// link nor over an existing file: a name that is taken (a same-millisecond report, or something planted)
	// gets a new value from _fRandom for all three. No log file means no files at all.
	void fg_CreateCrashFiles(char const *_pFolder, CCrashTime const &_Time, uint32_t (*_fRandom)() noexcept, CCrashFiles &_oFiles) noexcept;
	// The same with the system's random values.
	void fg_CreateCrashFiles(char const *_pFolder, CCrashTime const &_Time, CCrashFiles &_oFiles) noexcept;

	// Fixed at installation, read by the writer: the time zone offset and the user data directory, which a
	// handler cannot ask the system for. Also puts descriptors and address space in reserve: a process that
	// used up its descriptors or its address space still gets its report, with symbols.
	void fg_PrepareCrashReportWriter() noexcept;
	// Counts the writer's steps: a report thread whose count stands still for long is stuck.
	void fg_NoteCrashWriterProgress() noexcept;
	[[nodiscard]] uint32_t fg_GetCrashWriterProgress() noexcept;
	// Removes the files of a report under way that are still empty: its writer is stuck or faulted.
	void fg_RemoveEmptyCrashFiles() noexcept;

	// "VyrCrashDumpDir" as an absolute path without "." and ".." parts nor doubled or closing slashes; a
	// relative one is taken from the working directory. Empty when unset or empty, or when it does not fit.
	void fg_NormalizeCrashFolder(char const *_pPath, CCrashPath &_oPath) noexcept;

	// Fills in the faulting thread's stack bounds from the mappings when the handler did not know them.
	ECrashVerdict fg_WriteCrashReport(CCrashFault &_Fault, CCrashArena const &_Arena, bool _bSymbols, CCrashWritten &_oWritten) noexcept;

	// The type line of the log for a signal, as far as Linux tells the causes apart.
	void fg_AppendCrashTypeText(CCrashText &_oText, CCrashFault const &_Fault) noexcept;
	// The access test of a candidate folder: created with its parents (0700), a directory and a file made
	// and removed in it.
	[[nodiscard]] bool fg_TestAccessRights(char const *_pDirectory) noexcept;
}

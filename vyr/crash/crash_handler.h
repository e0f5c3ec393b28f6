#pragma once
// Crash reporting's installation and dispatch. At start-up the crash signals get one handler on an
// alternate stack, std::terminate gets one too, and the report thread ("DumpExceptionsThread") is started
// and parked: no thread can be made inside a handler. A fault stores its record, wakes the report thread and
// waits for its verdict (given up after mc_ReportStallSeconds without progress: then the faulting thread
// writes the report itself, without symbols, and its crash log says so).
// Before start-up completes the faulting thread writes inline. Reports never overlap: a thread that faults
// during another thread's report waits; a fault inside the writer itself writes one line on standard error
// and ends the process with exit code 201. The report thread also puts the handler back, every 5 s, where
// another module replaced it, and hands signals on to the replacement.

#include "vyr/crash/crash_report_writer.h"

namespace NVyr::NRuntime
{
	// Start-up: once the running threads are registered. Shares the process-wide atoms (the assert-info
	// callback, the hang detection counter) with the process's other modules; installs nothing in sanitizer
	// builds, whose own handlers report faults there.
	void fg_InstallCrashHandler() noexcept;
	// Final destruction: the previous actions come back first, then the report thread stops.
	void fg_UninstallCrashHandler() noexcept;
	[[nodiscard]] bool fg_IsCrashHandlerInstalled() noexcept;
	// A thread is ending: when it was the last but the report thread, the report thread ends too, so that
	// the process ends as its last thread ends.
	void fg_OnThreadEnding() noexcept;

	// Stores an assert-info text in this module's runtime (CRuntime::f_SetAssertInfoText). The executable
	// publishes its address as the process atom "VyrAssertAtom", other modules read it back: they call the
	// executable's copy, so the text crosses as plain zero-terminated bytes.
	void fg_AssertInfoCallback(int32_t _Which, char const *_pText) noexcept;

	// A report without a real fault: the registers are those of the caller, the record an access violation
	// writing to address 0. The process goes on; _oWritten receives the crash log's path when one was written.
	void fg_ReportRaisedCrash(char const *_pMessage, size_t _MessageSize, char const *_pExtraText, size_t _ExtraTextSize,
		CCrashWritten &_oWritten) noexcept;
}

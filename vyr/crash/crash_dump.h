#pragma once
// Memory dumps of the crashing process as ELF core files, written by the process itself: the other threads,
// their registers stored, wait on a real-time signal while the files are written; a thread that blocks that
// signal is held and read by a helper process through the tracing interface. A full dump holds every
// readable mapping (pages never touched stay holes), a mini dump the modules' data and of each live stack
// a window from its stack pointer up and one below its top (mc_CrashStackWindow each).
// Runs inside a signal handler or beside a waiting one: no heap, no lock, only the memory it is given.

#include "vyr/crash/crash_report_writer.h"

#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace NVyr::NRuntime
{
	// Calls _fVisit(ThreadId) for each thread that _Directory (/proc/self/task, open) lists, from its start,
	// until it returns false.
	template <typename t_FVisit>
	void fg_VisitThreadIds(int _Directory, t_FVisit &&_fVisit) noexcept
	{
		alignas(8) char Buffer[4096];
		lseek(_Directory, 0, SEEK_SET);
		bool bGoOn = true;
		for (long n; bGoOn && (n = syscall(SYS_getdents64, _Directory, Buffer, sizeof(Buffer))) > 0;)
		{
			for (long Offset = 0; bGoOn && Offset < n;)
			{
				char const *pEntry = Buffer + Offset;
				uint16_t Length;
				memcpy(&Length, pEntry + 16, 2);
				Offset += Length;
				uint64_t ThreadId = 0;
				fg_ParseCrashNumber(pEntry + 19, pEntry + Length, 10, ThreadId);
				if (ThreadId)
					bGoOn = _fVisit(uint32_t(ThreadId));
			}
		}
	}

	// /proc/self/task/<thread>/<file> into _pBuffer, terminated; false when the thread is gone.
	bool fg_ReadThreadFile(uint32_t _ThreadId, char const *_pFile, char *_pBuffer, size_t _Size) noexcept;

	// Whether a thread blocks _Signal, from its status file as fg_ReadThreadFile read it (its "SigBlk:" line).
	[[nodiscard]] bool fg_IsSignalBlocked(char const *_pStatus, int _Signal) noexcept;

	// Installs the stop signal's handler (at the writer's preparation).
	void fg_PrepareCrashDump() noexcept;
	// Stops every other thread but the faulting one (which waits already) and stores their registers.
	void fg_StopThreadsForDump(uint32_t _FaultingThreadId) noexcept;
	// Lets the stopped threads go on.
	void fg_ResumeThreadsAfterDump() noexcept;
	// The signal that stops the threads (0 before preparation): no thread of the reporter may block it.
	[[nodiscard]] int fg_GetCrashDumpStopSignal() noexcept;
	// The threads of the last stop that could not be stopped (they block the signal and could not be read
	// from outside), a line each with the reason; nothing when every thread was stopped.
	void fg_AppendThreadsNotStopped(CCrashText &_oText) noexcept;
	// The other threads of the last stop that the dumps do not hold (not stopped in time, or ended), a line
	// each with the reason, after an empty line; nothing when there are none.
	void fg_AppendThreadsNotInDumps(CCrashText &_oText) noexcept;
	// Writes one core file into _File; returns 0 or an errno value.
	int fg_WriteCrashDump(int _File, CCrashFault const &_Fault, bool _bFull, char const *_pMaps, size_t _MapsSize, char *_pScratch,
		size_t _ScratchSize) noexcept;
}

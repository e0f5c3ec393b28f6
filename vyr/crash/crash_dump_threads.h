#pragma once
// The threads stopped for the dumps, as crash_dump_threads.cpp stops and reads them and crash_dump.cpp
// writes them: a thread that takes the stop signal stores its registers in a slot of its own; one that
// blocks it is read by a helper process through the tracing interface, into memory shared with it.

#include "vyr/crash/crash_dump.h"

#include <asm/prctl.h>
#include <atomic>
#include <cstdint>
#include <sys/syscall.h>
#include <sys/user.h>
#include <ucontext.h>
#include <unistd.h>

namespace NVyr::NRuntime
{
	// A thread that took the stop signal: its registers as its handler found them.
	struct CStoppedThread
	{
		std::atomic<uint32_t> m_bReady{0};
		uint32_t m_ThreadId = 0;
		uint64_t m_FsBase = 0;
		mcontext_t m_Registers{};
		struct _libc_fpstate m_FloatState
		{
		};
		uint64_t m_AltLow = 0; // the alternate signal stack the thread ran on, when it did
		uint64_t m_AltHigh = 0;
		uint64_t m_OwnLow = 0; // then its own stack, when known
		uint64_t m_OwnHigh = 0;
	};

	// A thread that blocks the stop signal: a helper process stops it through the tracing interface and
	// reads its registers. The records lie in memory shared with the helper.
	struct CTracedThread
	{
		uint32_t m_ThreadId = 0;
		int32_t volatile m_Error = 0; // 0: registers read; else why not
		char m_Name[16] = {};
		char m_State = '?';
		user_regs_struct m_Registers{};
		user_fpregs_struct m_FloatState{};
	};

	// The last stop's records: the slots of the threads that arrived (each whose m_bReady is set was
	// written), and the threads read from outside (m_Error is 0 for each that was read).
	[[nodiscard]] CStoppedThread const *fg_GetStoppedThreads(uint32_t &_onThreads) noexcept;
	[[nodiscard]] CTracedThread const *fg_GetTracedThreads(uint32_t &_onThreads) noexcept;

	// The calling thread's base of its thread-local storage, which the registers of a signal frame lack.
	inline uint64_t fg_FsBase() noexcept
	{
		unsigned long Base = 0;
		syscall(SYS_arch_prctl, ARCH_GET_FS, &Base);
		return Base;
	}
}

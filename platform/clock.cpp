#include "platform/clock.h"
#include "platform/system_info.h"
#include "platform/time_stamp_counter.h"

#include <cpuid.h>
#include <ctime>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

namespace NVyr::NPlatform
{
	uint32_t fg_ReadMillisecondCounter() noexcept
	{
		timespec Now;
		clock_gettime(CLOCK_MONOTONIC, &Now);
		return uint32_t(uint64_t(Now.tv_sec) * 1000 + uint64_t(Now.tv_nsec) / 1000000);
	}

	uint64_t fg_ReadSystemTimeUnits() noexcept
	{
		timespec Now;
		clock_gettime(CLOCK_REALTIME, &Now);
		int64_t Seconds = int64_t(Now.tv_sec) + mc_SecondsFrom1601To1970;
		if (Seconds < 0)
			return 0;
		return uint64_t(Seconds) * 10000000 + uint64_t(Now.tv_nsec) / 100;
	}

	int64_t fg_ZoneOffsetAt(int64_t _UnixSeconds) noexcept
	{
		time_t At = time_t(_UnixSeconds);
		tm Local;
		if (!localtime_r(&At, &Local))
			return 0;
		return Local.tm_gmtoff;
	}

	int64_t fg_CurrentZoneOffset() noexcept
	{
		return fg_ZoneOffsetAt(int64_t(time(nullptr)));
	}

	uint64_t fg_ReadCycleCounterSerialised() noexcept
	{
		unsigned A, B, C, D;
		__cpuid(0, A, B, C, D);
		uint64_t Cycles = __rdtsc();
		__cpuid(0, A, B, C, D);
		return Cycles;
	}

	namespace
	{
		bool fg_HasWord(std::string_view _Words, std::string_view _Word) noexcept
		{
			size_t Position = 0;
			while (Position < _Words.size())
			{
				size_t Start = _Words.find_first_not_of(" \t\n", Position);
				if (Start == std::string_view::npos)
					return false;
				size_t End = _Words.find_first_of(" \t\n", Start);
				if (End == std::string_view::npos)
					End = _Words.size();
				if (_Words.substr(Start, End - Start) == _Word)
					return true;
				Position = End;
			}
			return false;
		}
	}

	bool fg_TimeStampCounterIsTrustedBy(std::string_view _Flags, std::string_view _ClockSource, std::string_view _Available) noexcept
	{
		while (!_ClockSource.empty() && (_ClockSource.back() == '\n' || _ClockSource.back() == ' '))
			_ClockSource.remove_suffix(1);
		if (!fg_HasWord(_Flags, "constant_tsc") || !fg_HasWord(_Flags, "nonstop_tsc") || !fg_HasWord(_Flags, "rdtscp"))
			return false;
		if (_ClockSource == "tsc")
			return true;
		// A guest's kernel ranks kvm-clock below an invariant counter it has not found unstable, and takes a
		// counter it found unstable (its check between processors, its watchdog) off the offered list: kvm-clock
		// with "tsc" still offered was chosen by hand over a counter the kernel holds good.
		return _ClockSource == "kvm-clock" && fg_HasWord(_Available, "tsc");
	}

	namespace
	{
		// The first processor's "flags" line of /proc/cpuinfo into _Buffer; false when it cannot be read whole.
		bool fg_ReadProcessorFlags(char (&_Buffer)[16385], std::string_view &_Flags) noexcept
		{
			// The first processor's description comes first and holds the flags line well within this.
			if (!fg_ReadSmallFile("/proc/cpuinfo", _Buffer, sizeof(_Buffer)))
				return false;
			std::string_view Text(_Buffer);
			for (size_t Line = 0; Line < Text.size();)
			{
				size_t End = Text.find('\n', Line);
				if (End == std::string_view::npos)
					return false; // cut off: not the whole line
				std::string_view Row = Text.substr(Line, End - Line);
				if (Row.starts_with("flags"))
				{
					size_t Colon = Row.find(':');
					if (Colon == std::string_view::npos)
						return false;
					_Flags = Row.substr(Colon + 1);
					return true;
				}
				Line = End + 1;
			}
			return false;
		}
	}

	bool fg_TimeStampCounterIsTrusted() noexcept
	{
		char Source[64];
		if (!fg_ReadSmallFile("/sys/devices/system/clocksource/clocksource0/current_clocksource", Source, sizeof(Source)))
			return false;
		// Only kvm-clock needs the offered list; without it the counter serves where the kernel keeps time by it.
		char Available[256];
		if (!fg_ReadSmallFile("/sys/devices/system/clocksource/clocksource0/available_clocksource", Available, sizeof(Available)))
			Available[0] = 0;
		char Info[16385];
		std::string_view Flags;
		return fg_ReadProcessorFlags(Info, Flags) && fg_TimeStampCounterIsTrustedBy(Flags, std::string_view(Source), std::string_view(Available));
	}

	bool fg_TimeStampCounterAnchorsBy(std::string_view _Flags) noexcept
	{
		// A counter at one rate on every core and through sleep states. Its agreement between processors and its
		// long-run drift, which the kernel's own checks weigh, do not count: each processor's readings stand on that
		// processor's anchors, a window long.
		return fg_HasWord(_Flags, "constant_tsc") && fg_HasWord(_Flags, "nonstop_tsc");
	}

	bool fg_TimeStampCounterAnchors() noexcept
	{
		char Info[16385];
		std::string_view Flags;
		return fg_ReadProcessorFlags(Info, Flags) && fg_TimeStampCounterAnchorsBy(Flags);
	}

	int64_t CAnchoredCounterReadings_System::f_ReadMonotonic() noexcept
	{
		return fg_ReadMonotonicCounter();
	}

	void CAnchoredCounterReadings_System::f_Yield() noexcept
	{
		sched_yield();
	}

	uint32_t CAnchoredCounterReadings_System::f_Prepare() noexcept
	{
		long Configured = sysconf(_SC_NPROCESSORS_CONF);
		if (Configured <= 0 || Configured > 4096)
			return 0;
		char Info[16385];
		std::string_view Flags;
		m_bProcessorInstruction = fg_ReadProcessorFlags(Info, Flags) && fg_HasWord(Flags, "rdtscp");
		// The numbers read with the counter and kept in the restartable-sequence area must be the one the kernel
		// runs the thread on (asked by the system call: the C library's answer may come from the area itself).
		bool const bArea = __rseq_size >= offsetof(struct rseq, cpu_id) + sizeof(uint32_t);
		if (!bArea && !m_bProcessorInstruction)
			return 0;
		for (int i = 0; i < 8; ++i)
		{
			uint32_t Before;
			uint32_t After;
			unsigned Current = UINT32_MAX;
			uint32_t Kept;
			if (m_bProcessorInstruction)
			{
				(void)fg_ReadTimeStampCounterOnProcessor(Before);
				Kept = bArea ? *fg_RestartableSequenceProcessor() : Before;
				(void)syscall(SYS_getcpu, &Current, nullptr, nullptr);
				(void)fg_ReadTimeStampCounterOnProcessor(After);
			}
			else
			{
				Before = *fg_RestartableSequenceProcessor();
				Kept = Before;
				(void)syscall(SYS_getcpu, &Current, nullptr, nullptr);
				After = *fg_RestartableSequenceProcessor();
			}
			if (Before != After || Current == UINT32_MAX)
				continue; // moved meanwhile
			if (Current != Before)
				return 0;
			m_bRestartableSequence = bArea && Kept == Before;
			return m_bRestartableSequence || m_bProcessorInstruction ? uint32_t(Configured) : 0;
		}
		return 0;
	}

	auto CTimeStampCounterRate::fsp_ReadPair() noexcept -> CPair
	{
		CPair Best;
		int64_t BestSpread = INT64_MAX;
		for (int i = 0; i < 8; ++i)
		{
			int64_t Before = fg_ReadTimeStampCounterFenced();
			int64_t Nanoseconds = fg_ReadMonotonicCounter();
			int64_t After = fg_ReadTimeStampCounterFenced();
			if (After - Before < BestSpread)
			{
				BestSpread = After - Before;
				Best.m_Ticks = Before + (After - Before) / 2;
				Best.m_Nanoseconds = Nanoseconds;
			}
		}
		return Best;
	}

	bool CTimeStampCounterRate::f_Start() noexcept
	{
		m_Start = fsp_ReadPair();
		// Over a millisecond between two tight pairs the first figure comes within about a part per million;
		// the clock's drift checks measure again every second.
		while (fg_ReadMonotonicCounter() - m_Start.m_Nanoseconds < 1000000)
			;
		return f_Measure() > 0;
	}

	int64_t CTimeStampCounterRate::f_Measure() noexcept
	{
		CPair Now = fsp_ReadPair();
		int64_t Nanoseconds = Now.m_Nanoseconds - m_Start.m_Nanoseconds;
		int64_t Ticks = Now.m_Ticks - m_Start.m_Ticks;
		if (Nanoseconds > 0 && Ticks > 0)
			m_Frequency = int64_t((__int128(Ticks) * 1000000000 + Nanoseconds / 2) / Nanoseconds);
		return m_Frequency;
	}
}

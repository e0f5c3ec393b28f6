#pragma once
// The processor's time-stamp counter as the clock's counter: whether this machine's can be trusted, its
// reading, and its rate measured against the monotonic clock.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <sys/rseq.h>

namespace NVyr::NPlatform
{
	// Whether the counter runs at one rate on every core and through sleep states, and the kernel holds it stable:
	// it keeps its own time by it, or keeps it by kvm-clock with the counter still offered as a clock source.
	// _Flags is a processor's "flags" line of /proc/cpuinfo, _ClockSource the name of the current clock source,
	// _Available the list of the clock sources offered.
	[[nodiscard]] bool fg_TimeStampCounterIsTrustedBy(std::string_view _Flags, std::string_view _ClockSource, std::string_view _Available) noexcept;
	// The same for this machine, read from /proc/cpuinfo and /sys; false when the flags or the current clock source
	// cannot be read, an unreadable list as an empty one.
	[[nodiscard]] bool fg_TimeStampCounterIsTrusted() noexcept;
	// Whether the counter can serve read against the monotonic clock on each processor apart (TCAnchoredCounter):
	// one rate on every core and through sleep states, whatever the kernel makes of the counter. Which processor
	// read it comes from rdtscp or the thread's restartable-sequence area (CAnchoredCounterReadings_System).
	[[nodiscard]] bool fg_TimeStampCounterAnchorsBy(std::string_view _Flags) noexcept;
	// The same for this machine's first processor's flags; false when they cannot be read.
	[[nodiscard]] bool fg_TimeStampCounterAnchors() noexcept;

	// The counter as the processor reads it, possibly ahead of the loads before it: rises from one reading to
	// the next on one thread, but may be older than a value just loaded that another thread stored after its
	// own reading.
	[[nodiscard, gnu::always_inline]] inline int64_t fg_ReadTimeStampCounter() noexcept
	{
		uint32_t Low;
		uint32_t High;
		asm volatile("rdtsc"
					 : "=a"(Low), "=d"(High));
		return int64_t((uint64_t(High) << 32) | Low);
	}
	// Waits for the loads before it: a reading taken after a value was loaded is no older than that value.
	[[nodiscard, gnu::always_inline]] inline int64_t fg_ReadTimeStampCounterOrdered() noexcept
	{
		uint32_t Low;
		uint32_t High;
		asm volatile("rdtscp"
					 : "=a"(Low), "=d"(High)::"rcx");
		return int64_t((uint64_t(High) << 32) | Low);
	}

	// The same without the processor-number instruction, which some guests lack: lfence serialises dispatch
	// (Intel, and AMD where the kernel makes it so), mfence waits for the loads on AMD otherwise.
	[[nodiscard, gnu::always_inline]] inline int64_t fg_ReadTimeStampCounterFenced() noexcept
	{
		uint32_t Low;
		uint32_t High;
		asm volatile("mfence\n\tlfence\n\trdtsc"
					 : "=a"(Low), "=d"(High)::"memory");
		return int64_t((uint64_t(High) << 32) | Low);
	}

	// The counter's ticks per second, measured against CLOCK_MONOTONIC over the span since f_Start: each
	// f_Measure measures the whole span again, so the figure sharpens as the process runs.
	class CTimeStampCounterRate
	{
	public:
		// Takes the first pair of readings and measures over about a millisecond; false when the counter did not
		// move forward with the monotonic clock.
		[[nodiscard]] bool f_Start() noexcept;
		// Ticks per second over the span since f_Start; the last good figure when the readings go wrong.
		[[nodiscard]] int64_t f_Measure() noexcept;

	private:
		struct CPair
		{
			int64_t m_Ticks = 0;
			int64_t m_Nanoseconds = 0;
		};
		// The monotonic time and the counter at one moment: the tightest of a few brackets of two counter readings.
		[[nodiscard]] static CPair fsp_ReadPair() noexcept;

		CPair m_Start;
		int64_t m_Frequency = 0;
	};

	// The counter with the processor that read it (rdtscp): Linux keeps the processor's number in the low 12 bits
	// of the value the instruction returns beside the counter.
	[[nodiscard, gnu::always_inline]] inline int64_t fg_ReadTimeStampCounterOnProcessor(uint32_t &_Processor) noexcept
	{
		uint32_t Low;
		uint32_t High;
		uint32_t Auxiliary;
		asm volatile("rdtscp"
					 : "=a"(Low), "=d"(High), "=c"(Auxiliary));
		_Processor = Auxiliary & 0xfff;
		return int64_t((uint64_t(High) << 32) | Low);
	}

	// The processor the calling thread runs on, as the kernel keeps it in the thread's restartable-sequence area,
	// which the C library registers for every thread (__rseq_size 0 where it did not).
	[[nodiscard, gnu::always_inline]] inline uint32_t const volatile *fg_RestartableSequenceProcessor() noexcept
	{
		char *pThread; // the thread's control block, which the area's offset counts from
		asm("mov %%fs:0, %0"
			: "=r"(pThread));
		return reinterpret_cast<uint32_t const volatile *>(pThread + __rseq_offset + offsetof(struct rseq, cpu_id));
	}

	// The latest reading of an anchored counter on this thread (all of them read the one monotonic clock).
	inline thread_local int64_t t_AnchoredCounterLatest = INT64_MIN;

	// What TCAnchoredCounter reads on this machine.
	struct CAnchoredCounterReadings_System
	{
		// The counter (rdtsc) between two readings of the processor number the kernel keeps for the thread: equal,
		// the counter was read on that processor, as the kernel moves a thread only between two instructions.
		// Otherwise a processor number beyond any. Without that number, the ordered read.
		[[nodiscard, gnu::always_inline]] int64_t f_ReadTicks(uint32_t &_Processor) noexcept
		{
			if (!m_bRestartableSequence) [[unlikely]]
				return fg_ReadTimeStampCounterOnProcessor(_Processor);
			return fp_ReadOnKeptProcessor<false>(_Processor);
		}
		// Waits for the loads before it: rdtscp where the processor has it, else the fenced read between the
		// processor numbers the kernel keeps.
		[[nodiscard, gnu::always_inline]] int64_t f_ReadTicksOrdered(uint32_t &_Processor) noexcept
		{
			if (m_bProcessorInstruction) [[likely]]
				return fg_ReadTimeStampCounterOnProcessor(_Processor);
			return fp_ReadOnKeptProcessor<true>(_Processor);
		}
		[[nodiscard]] int64_t f_ReadMonotonic() noexcept;
		void f_Yield() noexcept;
		[[nodiscard, gnu::always_inline]] int64_t &f_ThreadLatest() noexcept { return t_AnchoredCounterLatest; }
		// Checks the processor numbers the readings rely on and chooses how f_ReadTicks learns the processor: the
		// processors the kernel may number, 0 when the number read with the counter is not the processor the
		// thread runs on.
		[[nodiscard]] uint32_t f_Prepare() noexcept;

		bool m_bRestartableSequence = false;
		bool m_bProcessorInstruction = false; // rdtscp

	private:
		template <bool t_bFenced>
		[[nodiscard, gnu::always_inline]] static int64_t fp_ReadOnKeptProcessor(uint32_t &_Processor) noexcept
		{
			uint32_t const volatile *pProcessor = fg_RestartableSequenceProcessor();
			uint32_t const Before = *pProcessor;
			int64_t const Ticks = t_bFenced ? fg_ReadTimeStampCounterFenced() : fg_ReadTimeStampCounter();
			uint32_t const After = *pProcessor;
			_Processor = Before == After ? Before : UINT32_MAX;
			return Ticks;
		}
	};

	// Nanoseconds of the monotonic clock, read off the time-stamp counter. Each processor keeps its own anchor: a
	// counter value and the monotonic time read on that processor between two counter readings. A reading goes
	// on from its processor's anchor at the counter's measured rate, less 1/1024, for at most about 65 us, then
	// takes a new anchor; a counter before its anchor or past the window also takes one. So no counter value is
	// ever compared with another processor's, nothing is extrapolated far, and a jump of the counter either way
	// costs one new anchor.
	//
	// The rate running 1/1024 slow (more than the kernel lets time adjustment move the monotonic clock's rate)
	// keeps every reading at or behind the monotonic clock's time at its counter; a new anchor never takes a
	// processor's readings back, and a thread's latest reading holds its next ones until they pass it. Readings on
	// different threads differ by at most mc_TrailNanoseconds.
	// t_CReadings: f_ReadTicks(uint32_t &_Processor) and f_ReadTicksOrdered(uint32_t &_Processor), the counter and
	// the processor that read it (the first may give a number beyond any processor when unsure), f_ReadMonotonic(),
	// f_Yield(), f_ThreadLatest() (the calling thread's latest reading, INT64_MIN at first).
	template <typename t_CReadings>
	class TCAnchoredCounter
	{
	public:
		// Span of one anchor.
		static constexpr int64_t mc_WindowNanoseconds = 65536;
		// Longest span between the two counter readings around an anchor's monotonic reading.
		static constexpr int64_t mc_PairLimitNanoseconds = 500;
		// How far a reading may lag the monotonic clock, so how far a processor's reading may trail a reading
		// another processor took before it: an anchor's pair and the window's slow rate, with room for the
		// monotonic clock slowing for a while faster than the rate's margin.
		static constexpr int64_t mc_TrailNanoseconds = mc_PairLimitNanoseconds + 2 * mc_WindowNanoseconds;

		template <typename... t_CArgs>
		explicit TCAnchoredCounter(t_CArgs &&..._Args)
			: m_Readings(std::forward<t_CArgs>(_Args)...)
		{
		}

		// Sets up an anchor per processor for _nProcessors processors at _TicksPerSecond. False when the
		// monotonic clock cannot be read between two counter readings on one processor within the pair limit.
		[[nodiscard]] bool f_Start(uint32_t _nProcessors, int64_t _TicksPerSecond) noexcept
		{
			if (_nProcessors == 0 || _TicksPerSecond <= 0)
				return false;
			m_pSlots = std::unique_ptr<CSlot[]>(new (std::nothrow) CSlot[_nProcessors]);
			if (!m_pSlots)
				return false;
			m_nSlots = _nProcessors;
			m_WindowTicks = int64_t((__int128(_TicksPerSecond) * mc_WindowNanoseconds) / 1000000000);
			m_PairLimitTicks = int64_t((__int128(_TicksPerSecond) * mc_PairLimitNanoseconds) / 1000000000);
			if (m_WindowTicks < 1 || m_PairLimitTicks < 1)
				return false;
			f_SetRate(_TicksPerSecond);
			for (int i = 0; i < 8; ++i)
			{
				CPair Pair;
				uint32_t Processor;
				(void)m_Readings.f_ReadTicksOrdered(Processor);
				if (fp_ReadPair(Processor, Pair))
					return true;
			}
			return false;
		}

		// A newly measured rate; anchors taken from now on go at it.
		void f_SetRate(int64_t _TicksPerSecond) noexcept
		{
			if (_TicksPerSecond <= 0)
				return;
			// Nanoseconds per tick times 2^32, 1/1024 slow.
			uint64_t Multiplier = uint64_t((__int128(1000000000) << 32) / _TicksPerSecond);
			m_Multiplier.store(Multiplier - (Multiplier >> 10), std::memory_order_relaxed);
		}

		// May be older than a value just loaded that another thread stored after its own reading.
		[[nodiscard, gnu::always_inline]] int64_t f_Read() noexcept { return fp_Read(false); }
		// No older than the loads before it.
		[[nodiscard]] int64_t f_ReadOrdered() noexcept { return fp_Read(true); }

		[[nodiscard]] t_CReadings &f_GetReadings() noexcept { return m_Readings; }

	private:
		[[nodiscard, gnu::always_inline]] int64_t fp_Read(bool _bOrdered) noexcept
		{
			uint32_t Processor;
			int64_t const Ticks = _bOrdered ? m_Readings.f_ReadTicksOrdered(Processor) : m_Readings.f_ReadTicks(Processor);
			if (Processor < m_nSlots) [[likely]]
			{
				CSlot &Slot = m_pSlots[Processor];
				CAnchorValue Anchor;
				uint64_t const Sequence = fsp_ReadAnchor(Slot, Anchor);
				uint64_t const Delta = uint64_t(Ticks) - uint64_t(Anchor.m_Ticks);
				if (Delta < uint64_t(m_WindowTicks) && Slot.m_Sequence.load(std::memory_order_relaxed) == Sequence) [[likely]]
					return fp_Hold(Anchor.f_At(Delta));
				// A processor read now and then is served by the monotonic clock itself: an anchor costs two ordered
				// counter reads more and would serve no other reading. A second miss within a window anchors.
				int64_t const LastMiss = Slot.m_LastMissTicks.load(std::memory_order_relaxed);
				Slot.m_LastMissTicks.store(Ticks, std::memory_order_relaxed);
				if (uint64_t(Ticks) - uint64_t(LastMiss) >= uint64_t(m_WindowTicks))
					return fp_Hold(m_Readings.f_ReadMonotonic());
			}
			return fp_ReadAnchoring();
		}

		struct CAnchor
		{
			std::atomic<int64_t> m_Ticks{INT64_MIN}; // no counter lies within a window of it
			std::atomic<int64_t> m_Nanoseconds{0};
			std::atomic<uint64_t> m_Multiplier{0};
		};
		// One processor's anchor, in a cache line of its own. Two copies: a reader takes the one the sequence's
		// lowest bit names, which no writer is changing (a writer changes the other, moves the sequence on, then
		// changes the first), and reads again when the sequence moved meanwhile.
		struct alignas(64) CSlot
		{
			std::atomic<uint64_t> m_Sequence{0};
			std::atomic<bool> m_bWriting{false};
			CAnchor m_Anchors[2];
			std::atomic<int64_t> m_LastMissTicks{INT64_MIN}; // the counter at the latest reading past the anchor
		};
		struct CAnchorValue
		{
			int64_t m_Ticks;
			int64_t m_Nanoseconds;
			uint64_t m_Multiplier;

			// The time _Delta ticks past the anchor, _Delta below 2^32.
			[[nodiscard, gnu::always_inline]] int64_t f_At(uint64_t _Delta) const noexcept { return m_Nanoseconds + int64_t((_Delta * m_Multiplier) >> 32); }
		};
		// One pass over the copy the sequence names; the caller checks afterwards that the sequence is unchanged.
		[[nodiscard, gnu::always_inline]] static uint64_t fsp_ReadAnchor(CSlot const &_Slot, CAnchorValue &_Value) noexcept
		{
			uint64_t const Sequence = _Slot.m_Sequence.load(std::memory_order_acquire);
			CAnchor const &Anchor = _Slot.m_Anchors[Sequence & 1];
			// Acquire loads keep the sequence's second load after them: a field a newer write stored (a release store
			// after its change of the sequence) shows a changed sequence.
			_Value.m_Ticks = Anchor.m_Ticks.load(std::memory_order_acquire);
			_Value.m_Nanoseconds = Anchor.m_Nanoseconds.load(std::memory_order_acquire);
			_Value.m_Multiplier = Anchor.m_Multiplier.load(std::memory_order_acquire);
			return Sequence;
		}
		// The thread's latest reading holds its next ones until they pass it: a thread moved to a processor whose
		// readings lag a little more, or a counter that stepped back within a window.
		[[nodiscard, gnu::always_inline]] int64_t fp_Hold(int64_t _Reading) noexcept
		{
			int64_t &Latest = m_Readings.f_ThreadLatest();
			if (_Reading <= Latest) [[unlikely]]
				return Latest;
			Latest = _Reading;
			return _Reading;
		}

		struct CPair
		{
			int64_t m_Ticks = 0;
			int64_t m_Nanoseconds = 0;
		};

		// A monotonic reading between two counter readings on _Processor, close together. The anchor is the later
		// counter reading, so that the pair's time is at or before the monotonic clock's time at its counter.
		[[nodiscard]] bool fp_ReadPair(uint32_t _Processor, CPair &_Pair) noexcept
		{
			for (int i = 0; i < 4; ++i)
			{
				uint32_t Before;
				uint32_t After;
				int64_t const First = m_Readings.f_ReadTicksOrdered(Before);
				int64_t const Nanoseconds = m_Readings.f_ReadMonotonic();
				int64_t const Last = m_Readings.f_ReadTicksOrdered(After);
				if (Before != _Processor || After != _Processor)
					return false;
				if (Last >= First && Last - First <= m_PairLimitTicks)
				{
					_Pair.m_Ticks = Last;
					_Pair.m_Nanoseconds = Nanoseconds;
					return true;
				}
			}
			return false;
		}

		[[gnu::noinline]] int64_t fp_ReadAnchoring() noexcept
		{
			for (;;)
			{
				uint32_t Processor;
				int64_t const Ticks = m_Readings.f_ReadTicksOrdered(Processor);
				if (Processor >= m_nSlots)
				{
					// A processor beyond the ones counted at start: the monotonic clock, which no reading runs ahead of.
					return fp_Hold(m_Readings.f_ReadMonotonic());
				}
				CSlot &Slot = m_pSlots[Processor];
				CAnchorValue Anchor;
				uint64_t const Sequence = fsp_ReadAnchor(Slot, Anchor);
				if (Slot.m_Sequence.load(std::memory_order_relaxed) != Sequence)
					continue;
				uint64_t const Delta = uint64_t(Ticks) - uint64_t(Anchor.m_Ticks);
				if (Anchor.m_Multiplier != 0 && Delta < uint64_t(m_WindowTicks))
					return fp_Hold(Anchor.f_At(Delta)); // anchored meanwhile
				if (Slot.m_bWriting.exchange(true, std::memory_order_acquire))
				{
					// Another thread anchors this processor, perhaps preempted on it: let it finish.
					m_Readings.f_Yield();
					continue;
				}
				if (Slot.m_Sequence.load(std::memory_order_relaxed) != Sequence)
				{
					// Anchored between reading the anchor and taking the flag.
					Slot.m_bWriting.store(false, std::memory_order_release);
					continue;
				}
				CPair Pair;
				if (fp_ReadPair(Processor, Pair))
				{
					int64_t Time = Pair.m_Nanoseconds;
					uint64_t NewMultiplier = m_Multiplier.load(std::memory_order_relaxed);
					// The new anchor starts at no reading the old one gave on this processor: what it gave up to the
					// pair's counter or its window's end. Where that ran ahead of the monotonic clock (it slowed faster
					// than the margin, or the counter jumped) the new anchor goes at half the rate until the clock
					// catches up.
					int64_t Floor = INT64_MIN;
					int64_t const Since = int64_t(uint64_t(Pair.m_Ticks) - uint64_t(Anchor.m_Ticks));
					if (Anchor.m_Multiplier != 0 && Since >= 0)
						Floor = Anchor.f_At(Since < m_WindowTicks ? uint64_t(Since) : uint64_t(m_WindowTicks));
					if (Floor > Time)
					{
						Time = Floor;
						NewMultiplier /= 2;
					}
					fsp_Write(Slot, Sequence, Pair.m_Ticks, Time, NewMultiplier);
					Slot.m_bWriting.store(false, std::memory_order_release);
					continue;
				}
				Slot.m_bWriting.store(false, std::memory_order_release);
				// No pair fits (the monotonic clock's read has become slow: a system call where the host no longer
				// marks the counter stable, or this thread was preempted): the monotonic clock itself, and the next
				// miss on this processor is taken as a lone one.
				Slot.m_LastMissTicks.store(INT64_MIN, std::memory_order_relaxed);
				return fp_Hold(m_Readings.f_ReadMonotonic());
			}
		}

		// Under the slot's writing flag: the sequence is the one read with the current anchor.
		static void fsp_Write(CSlot &_Slot, uint64_t _Sequence, int64_t _Ticks, int64_t _Nanoseconds, uint64_t _Multiplier) noexcept
		{
			for (int Step = 1; Step <= 2; ++Step)
			{
				// First the copy readers are not taking, then, once they take it, the other.
				_Slot.m_Sequence.store(_Sequence + uint64_t(Step), std::memory_order_release);
				CAnchor &Anchor = _Slot.m_Anchors[(_Sequence + uint64_t(Step) + 1) & 1];
				Anchor.m_Ticks.store(_Ticks, std::memory_order_release);
				Anchor.m_Nanoseconds.store(_Nanoseconds, std::memory_order_release);
				Anchor.m_Multiplier.store(_Multiplier, std::memory_order_release);
			}
		}

		t_CReadings m_Readings;
		std::unique_ptr<CSlot[]> m_pSlots;
		uint32_t m_nSlots = 0;
		int64_t m_WindowTicks = 0;
		int64_t m_PairLimitTicks = 0;
		std::atomic<uint64_t> m_Multiplier{0};
	};
}

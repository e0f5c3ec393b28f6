// Allocator workloads through malloc, realloc and free, built twice: over the default heap and over the
// C library's malloc (which run.sh swaps for mimalloc and jemalloc by preloading). Sizes sit on both sides
// of every threshold of the default heap, in requested bytes: the lookaside lists (blocks up to 80 bytes,
// requests up to 78), the lookaside flush (blocks above 256), the small and medium cores (1998, 524236),
// the region size (4 MiB).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace
{
	constexpr size_t c_MiB = size_t(1) << 20;

	// VYR_BENCH_LARGE_FREE=1: one large block is allocated and freed before any case runs. glibc moves its
	// mmap and trim thresholds up after such a free, and runs differently from then on.
	[[maybe_unused]] bool const g_bLargeFreeFirst = [] {
		if (!std::getenv("VYR_BENCH_LARGE_FREE"))
			return false;
		void *p = malloc(16 * c_MiB);
		benchmark::DoNotOptimize(p);
		free(p);
		return true;
	}();

	// Enough blocks per round to leave the lookaside lists, few enough that a round of large ones stays
	// within 256 MiB.
	size_t fg_BlocksPerRound(size_t _Size)
	{
		return std::clamp<size_t>(256 * c_MiB / (_Size + 1), 8, 1000);
	}

	// Allocates a round of blocks of one size and frees them last-in first-out or in a shuffled order.
	void fg_Round(benchmark::State &_State, bool _bRandomOrder)
	{
		size_t const Size = size_t(_State.range(0));
		size_t const nBlocks = fg_BlocksPerRound(Size);
		std::vector<void *> Blocks(nBlocks);
		std::vector<uint32_t> Order(nBlocks);
		for (size_t i = 0; i < nBlocks; ++i)
			Order[i] = uint32_t(nBlocks - 1 - i);
		if (_bRandomOrder)
			std::shuffle(Order.begin(), Order.end(), std::minstd_rand(7));
		for (auto _ : _State)
		{
			for (size_t i = 0; i < nBlocks; ++i)
			{
				Blocks[i] = malloc(Size);
				*static_cast<char *>(Blocks[i]) = 1;
				benchmark::DoNotOptimize(Blocks[i]);
			}
			for (uint32_t i : Order)
				free(Blocks[i]);
		}
		_State.SetItemsProcessed(int64_t(_State.iterations() * nBlocks));
	}

	void BM_AllocFreeLifo(benchmark::State &_State) { fg_Round(_State, false); }
	void BM_AllocFreeRandom(benchmark::State &_State) { fg_Round(_State, true); }

	void fg_ThresholdSizes(benchmark::internal::Benchmark *_pBenchmark)
	{
		for (int64_t Size : {16, 78, 79, 254, 255, 1998, 1999, 8192, 524236, 524237, 4194304, 4194305, 16777216})
			_pBenchmark->Arg(Size);
	}
	BENCHMARK(BM_AllocFreeLifo)->Apply(fg_ThresholdSizes);
	BENCHMARK(BM_AllocFreeRandom)->Apply(fg_ThresholdSizes);

	// A buffer grown step by step with realloc from _Start bytes to the given size (_fNext gives each size), as text
	// builders and readers do; a byte written every _Stride bytes it gained (0: its last byte), and when _bShrink,
	// shrunk by halves back to _Start.
	template <typename t_FNext>
	void fg_ReallocGrowth(benchmark::State &_State, size_t _Start, t_FNext &&_fNext, size_t _Stride, bool _bShrink)
	{
		size_t const Target = size_t(_State.range(0));
		int64_t nReallocs = 0;
		auto fWrite = [&](char *_p, size_t _From, size_t _Size) {
			if (!_Stride || _Size <= _From)
				_p[_Size - 1] = 1;
			for (size_t i = _From; _Stride && i < _Size; i += _Stride)
				_p[i] = 1;
		};
		for (auto _ : _State)
		{
			size_t Size = _Start;
			auto *p = static_cast<char *>(malloc(Size));
			fWrite(p, 0, Size);
			while (Size < Target)
			{
				size_t const Old = Size;
				Size = _fNext(Size);
				p = static_cast<char *>(realloc(p, Size));
				fWrite(p, Old, Size);
				++nReallocs;
			}
			while (_bShrink && Size > _Start)
			{
				Size /= 2;
				p = static_cast<char *>(realloc(p, Size));
				fWrite(p, Size, Size);
				++nReallocs;
			}
			benchmark::DoNotOptimize(p);
			free(p);
		}
		_State.SetItemsProcessed(nReallocs);
	}
	void BM_ReallocGrowBy256(benchmark::State &_State)
	{
		fg_ReallocGrowth(
			_State, 64, [](size_t _Size) { return _Size + 256; }, 0, false);
	}
	void BM_ReallocDouble(benchmark::State &_State)
	{
		fg_ReallocGrowth(
			_State, 64, [](size_t _Size) { return _Size * 2; }, 0, false);
	}
	BENCHMARK(BM_ReallocGrowBy256)->Arg(65536);
	BENCHMARK(BM_ReallocDouble)->Arg(64 * c_MiB);

	// A large buffer grown by a quarter at a time from 1 MiB to the given size, a byte written in every 64 KiB it
	// gained, then shrunk by halves back to 1 MiB: a realloc's cost apart from the pages the program touches.
	void BM_ReallocLarge(benchmark::State &_State)
	{
		size_t const Target = size_t(_State.range(0));
		fg_ReallocGrowth(
			_State, c_MiB, [Target](size_t _Size) { return std::min(Target, _Size + _Size / 4); }, 65536, true);
	}
	BENCHMARK(BM_ReallocLarge)->Arg(64 * c_MiB)->Arg(1024 * c_MiB);

	// A working set of _nBlocks blocks whose random members are replaced by blocks of _fSize() bytes, 256 per
	// round; the first byte of each is written, or all of them. Returns the peak resident size (fg_PeakKiB)
	// when _bPeak (taken on the first thread).
	template <typename t_FSize>
	void fg_ReplaceRandom(benchmark::State &_State, size_t _nBlocks, std::minstd_rand &_Random, t_FSize &&_fSize, bool _bWriteAll, bool _bPeak);

	// Each thread keeps a working set of blocks of random sizes (16 bytes to 4 KiB, a few up to 64 KiB) and
	// replaces random members of it.
	auto fg_ThreadSize(std::minstd_rand &_Random)
	{
		return [&_Random]() -> size_t { return _Random() % 16 == 0 ? 16 + _Random() % 65536 : 16 + _Random() % 4096; };
	}
	void BM_ThreadsReplaceRandom(benchmark::State &_State)
	{
		std::minstd_rand Random(uint32_t(_State.thread_index() + 1));
		fg_ReplaceRandom(_State, 1024, Random, fg_ThreadSize(Random), false, false);
	}
	BENCHMARK(BM_ThreadsReplaceRandom)->ThreadRange(1, 8)->UseRealTime();

	// The process's peak resident size since fg_PeakStart, in KiB above the resident size then: the kernel's
	// peak (VmHWM) is reset through clear_refs, so what the program and libraries held before the workload, which
	// differs between the builds, is not counted. The workloads that report it run a fixed number of rounds (one
	// run, the same work for every allocator), and run.sh runs each in a process of its own.
	double fg_StatusKiB(char const *_pField)
	{
		double Value = 0;
		size_t const Length = std::strlen(_pField);
		if (FILE *pFile = std::fopen("/proc/self/status", "r"))
		{
			char Line[256];
			while (std::fgets(Line, sizeof(Line), pFile))
			{
				if (std::strncmp(Line, _pField, Length) == 0)
				{
					Value = std::strtod(Line + Length, nullptr);
					break;
				}
			}
			std::fclose(pFile);
		}
		return Value;
	}
	double fg_PeakStart()
	{
		if (FILE *pFile = std::fopen("/proc/self/clear_refs", "w"))
		{
			std::fputs("5", pFile);
			std::fclose(pFile);
		}
		return fg_StatusKiB("VmRSS:");
	}
	double fg_PeakKiB(double _Start) { return fg_StatusKiB("VmHWM:") - _Start; }

	template <typename t_FSize>
	void fg_ReplaceRandom(benchmark::State &_State, size_t _nBlocks, std::minstd_rand &_Random, t_FSize &&_fSize, bool _bWriteAll, bool _bPeak)
	{
		std::vector<void *> Blocks(_nBlocks, nullptr);
		bool const bPeak = _bPeak && _State.thread_index() == 0;
		double const Start = bPeak ? fg_PeakStart() : 0;
		for (auto _ : _State)
		{
			for (int i = 0; i < 256; ++i)
			{
				void *&p = Blocks[_Random() % _nBlocks];
				free(p);
				size_t const Size = _fSize();
				p = malloc(Size);
				if (_bWriteAll)
					std::memset(p, 1, Size);
				else
					*static_cast<char *>(p) = 1;
			}
		}
		for (void *p : Blocks)
			free(p);
		_State.SetItemsProcessed(int64_t(_State.iterations() * 256));
		if (bPeak)
			_State.counters["peak_KiB"] = fg_PeakKiB(Start);
	}

	// ThreadsReplaceRandom's work with every byte written: its time and peak resident size when the blocks are used.
	void BM_PeakReplaceRandom(benchmark::State &_State)
	{
		std::minstd_rand Random(uint32_t(_State.thread_index() + 1));
		fg_ReplaceRandom(_State, 1024, Random, fg_ThreadSize(Random), true, true);
	}
	BENCHMARK(BM_PeakReplaceRandom)->Threads(1)->Threads(8)->Iterations(20000)->UseRealTime();

	// Blocks allocated on one thread and freed on another, as actors and queues hand them on: threads pair up
	// (even ones allocate, odd ones free) over a ring of one producer and one consumer each. Arguments: blocks of
	// 16 bytes up to 16 + the first, and the ring's length (at most mc_Size).
	struct CHandOffRing
	{
		static constexpr size_t mc_Size = 1024;
		alignas(64) std::atomic<size_t> m_Head{0};
		alignas(64) std::atomic<size_t> m_Tail{0};
		alignas(64) void *m_Blocks[mc_Size] = {};
	};
	CHandOffRing g_HandOffRings[8];

	void BM_HandOff(benchmark::State &_State)
	{
		CHandOffRing &Ring = g_HandOffRings[_State.thread_index() / 2];
		bool const bProducer = _State.thread_index() % 2 == 0;
		size_t const Sizes = size_t(_State.range(0)), Length = size_t(_State.range(1));
		std::minstd_rand Random(uint32_t(_State.thread_index() + 1));
		double const Start = _State.thread_index() == 0 ? fg_PeakStart() : 0;
		for (auto _ : _State)
		{
			for (int i = 0; i < 256; ++i)
			{
				if (bProducer)
				{
					size_t const Head = Ring.m_Head.load(std::memory_order_relaxed);
					while (Head - Ring.m_Tail.load(std::memory_order_acquire) == Length)
						std::this_thread::yield();
					size_t const Size = 16 + Random() % Sizes;
					void *p = malloc(Size);
					std::memset(p, 1, Size < 64 ? Size : 64);
					Ring.m_Blocks[Head % Length] = p;
					Ring.m_Head.store(Head + 1, std::memory_order_release);
				}
				else
				{
					size_t const Tail = Ring.m_Tail.load(std::memory_order_relaxed);
					while (Ring.m_Head.load(std::memory_order_acquire) == Tail)
						std::this_thread::yield();
					void *p = Ring.m_Blocks[Tail % Length];
					benchmark::DoNotOptimize(*static_cast<char *>(p));
					free(p);
					Ring.m_Tail.store(Tail + 1, std::memory_order_release);
				}
			}
		}
		_State.SetItemsProcessed(int64_t(_State.iterations() * 256));
		if (_State.thread_index() == 0)
			_State.counters["peak_KiB"] = fg_PeakKiB(Start);
	}
	BENCHMARK(BM_HandOff)->Args({1024, 1024})->Args({512, 256})->Threads(8)->Iterations(20000)->UseRealTime();

	// Every size from 1 byte to 1 GiB, as a program that keeps a few buffers of any size and grows, shrinks
	// and drops them: two slots per thread, each operation allocates an empty slot (a size of a random power
	// of two from 1 B to 512 MiB, plus up to as much again), resizes a held one to another such size or frees
	// it. The first and last byte of each block are written and checked after every resize. A fixed amount
	// of work per thread, so whole-process wall and system times compare.
	void BM_AllSizes(benchmark::State &_State)
	{
		std::minstd_rand Random(uint32_t(_State.thread_index() + 21));
		struct CSlot
		{
			unsigned char *m_p = nullptr;
			size_t m_Size = 0;
		};
		CSlot Slots[2];
		auto fSize = [&] {
			size_t const Base = size_t(1) << (Random() % 30);
			return Base + Random() % Base;
		};
		auto fMark = [](CSlot const &_Slot) {
			_Slot.m_p[0] = uint8_t(_Slot.m_Size);
			_Slot.m_p[_Slot.m_Size - 1] = uint8_t(_Slot.m_Size >> 8);
		};
		bool bIntact = true;
		for (auto _ : _State)
		{
			CSlot &Slot = Slots[Random() % 2];
			if (!Slot.m_p)
			{
				Slot.m_Size = fSize();
				Slot.m_p = static_cast<unsigned char *>(malloc(Slot.m_Size));
				fMark(Slot);
			}
			else if (Random() % 2)
			{
				size_t const Old = Slot.m_Size, New = fSize();
				unsigned char const First = Slot.m_p[0], Last = Slot.m_p[Old - 1];
				auto *p = static_cast<unsigned char *>(realloc(Slot.m_p, New));
				if (!p)
				{
					_State.SkipWithError("realloc refused");
					break;
				}
				bIntact = bIntact && p[0] == First && (New < Old || p[Old - 1] == Last);
				Slot = {p, New};
				fMark(Slot);
			}
			else
			{
				free(Slot.m_p);
				Slot = {};
			}
		}
		for (CSlot const &Slot : Slots)
			free(Slot.m_p);
		if (!bIntact)
			_State.SkipWithError("a block lost its contents");
		_State.SetItemsProcessed(int64_t(_State.iterations()));
	}
	BENCHMARK(BM_AllSizes)->Threads(1)->Threads(8)->Iterations(3000)->UseRealTime();

	// Eight live blocks of 512 KiB to 64 MiB (as many between each power of two and the next), one replaced
	// per operation, its first and last page written, or only its last byte: a buffer sized for the worst case
	// and used little, whose untouched pages must cost nothing.
	void fg_LargeBlocks(benchmark::State &_State, bool _bFirstPage)
	{
		std::minstd_rand Random(5);
		void *Blocks[8] = {};
		size_t Sizes[8] = {};
		double const Start = fg_PeakStart();
		for (auto _ : _State)
		{
			size_t const i = Random() % 8;
			free(Blocks[i]);
			size_t const Base = size_t(512) << 10 << Random() % 7; // 512 KiB to 32 MiB
			size_t const Size = Base + Random() % Base;
			auto *p = static_cast<char *>(malloc(Size));
			if (_bFirstPage)
				p[0] = 1;
			p[Size - 1] = 1;
			Blocks[i] = p;
			Sizes[i] = Size;
		}
		for (void *p : Blocks)
			free(p);
		benchmark::DoNotOptimize(Sizes);
		_State.SetItemsProcessed(int64_t(_State.iterations()));
		_State.counters["peak_KiB"] = fg_PeakKiB(Start);
	}
	void BM_LargeBlocks(benchmark::State &_State) { fg_LargeBlocks(_State, true); }
	void BM_LargeBlocksLastByte(benchmark::State &_State) { fg_LargeBlocks(_State, false); }
	BENCHMARK(BM_LargeBlocks)->Iterations(5000)->UseRealTime();
	BENCHMARK(BM_LargeBlocksLastByte)->Iterations(20000)->UseRealTime();

	// The process's user and system seconds so far.
	void fg_ProcessTimes(double &_oUser, double &_oSystem)
	{
		rusage Usage{};
		getrusage(RUSAGE_SELF, &Usage);
		_oUser = double(Usage.ru_utime.tv_sec) + double(Usage.ru_utime.tv_usec) / 1e6;
		_oSystem = double(Usage.ru_stime.tv_sec) + double(Usage.ru_stime.tv_usec) / 1e6;
	}

	// Every size from 1 B to 1 GiB as a program that checks what it keeps: each thread holds up to 200 blocks
	// (a GiB among all threads), sizes log-uniform, and allocates, frees, or resizes one with
	// realloc (doubled, halved, 256 bytes more or another size); a block's first and last 256 bytes and a word
	// every 64 KiB are written, and checked before it goes and after each realloc. Its cost is mostly the pages
	// the system hands out and takes back, so it reports the whole process's user and system seconds and peak
	// resident size (run.sh runs it in fresh processes, beside glibc's in alternating pairs). _bCalloc: half the
	// blocks come from calloc, and read zero where they are written before their first fill.
	void fg_AllSizesChecked(benchmark::State &_State, bool _bCalloc)
	{
		std::minstd_rand Random(uint32_t(_State.thread_index() * 1000003 + 31));
		size_t const c_LiveBytes = 1024 * c_MiB / size_t(_State.threads());
		struct CLive
		{
			unsigned char *m_p;
			size_t m_Size;
			uint8_t m_Seed;
		};
		std::vector<CLive> Own;
		Own.reserve(200);
		size_t OwnBytes = 0;
		bool bIntact = true;
		auto fSize = [&]() -> size_t {
			size_t const Base = size_t(1) << (Random() % 30);
			return Base + Random() % Base;
		};
		auto fEach = [](size_t _Size, auto &&_fAt) {
			for (size_t i = 0; i < _Size && i < 256; ++i)
				_fAt(i);
			for (size_t i = 65536; i < _Size; i += 65536)
				_fAt(i);
			for (size_t i = _Size > 256 ? _Size - 256 : 256; i < _Size; ++i)
				_fAt(i);
		};
		auto fFill = [&](CLive const &_Live) { fEach(_Live.m_Size, [&](size_t _i) { _Live.m_p[_i] = uint8_t(_i * 7 + _Live.m_Seed); }); };
		// The pattern of a block of _Live.m_Size bytes, where it lies below _Kept.
		auto fHolds = [&](CLive const &_Live, size_t _Kept) {
			fEach(_Live.m_Size, [&](size_t _i) { bIntact = bIntact && (_i >= _Kept || _Live.m_p[_i] == uint8_t(_i * 7 + _Live.m_Seed)); });
		};
		auto fDrop = [&](size_t _i) {
			fHolds(Own[_i], Own[_i].m_Size);
			free(Own[_i].m_p);
			OwnBytes -= Own[_i].m_Size;
			Own[_i] = Own.back();
			Own.pop_back();
		};
		for (auto _ : _State)
		{
			uint32_t const Op = Random() % 100;
			if (Op < 40 || Own.empty())
			{
				while (!Own.empty() && (Own.size() >= 200 || OwnBytes > c_LiveBytes))
					fDrop(Random() % Own.size());
				CLive Live{nullptr, fSize(), uint8_t(Random())};
				if (_bCalloc && Random() % 2)
				{
					Live.m_p = static_cast<unsigned char *>(calloc(1, Live.m_Size));
					fEach(Live.m_Size, [&](size_t _i) { bIntact = bIntact && !Live.m_p[_i]; });
				}
				else
					Live.m_p = static_cast<unsigned char *>(malloc(Live.m_Size));
				fFill(Live);
				Own.push_back(Live);
				OwnBytes += Live.m_Size;
			}
			else if (Op < 75)
				fDrop(Random() % Own.size());
			else
			{
				CLive &Live = Own[Random() % Own.size()];
				// Doubled, halved, 256 bytes more, or another size.
				uint32_t const How = Random() % 4;
				size_t New = How == 0 ? Live.m_Size * 2 + Random() % 64 : How == 1 ? Live.m_Size / 2 + 1
					: How == 2                                                     ? Live.m_Size + 256
																				   : fSize();
				New = std::min(New, 1024 * c_MiB);
				auto *p = static_cast<unsigned char *>(realloc(Live.m_p, New));
				if (!p)
				{
					_State.SkipWithError("realloc refused");
					break;
				}
				OwnBytes += New - Live.m_Size;
				Live.m_p = p;
				fHolds(Live, std::min(New, Live.m_Size));
				Live.m_Size = New;
				Live.m_Seed = uint8_t(Random());
				fFill(Live);
			}
		}
		while (!Own.empty())
			fDrop(Own.size() - 1);
		if (!bIntact)
			_State.SkipWithError("a block lost its contents");
		_State.SetItemsProcessed(int64_t(_State.iterations()));
		if (_State.thread_index() == 0)
		{
			double User = 0, System = 0;
			fg_ProcessTimes(User, System);
			_State.counters["user_s"] = User;
			_State.counters["sys_s"] = System;
			_State.counters["process_peak_KiB"] = fg_StatusKiB("VmHWM:");
		}
	}
	void BM_AllSizesChecked(benchmark::State &_State) { fg_AllSizesChecked(_State, false); }
	void BM_AllSizesCalloc(benchmark::State &_State) { fg_AllSizesChecked(_State, true); }
	BENCHMARK(BM_AllSizesChecked)->Threads(1)->Threads(8)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMillisecond);
	BENCHMARK(BM_AllSizesCalloc)->Threads(1)->Threads(8)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMillisecond);

	// LargeBlocks (first and last page written) by the whole process's peak resident size, start-up included,
	// as a program that does only this sees it.
	void BM_LargeBlocksProcessPeak(benchmark::State &_State)
	{
		fg_LargeBlocks(_State, true);
		_State.counters["process_peak_KiB"] = fg_StatusKiB("VmHWM:");
	}
	BENCHMARK(BM_LargeBlocksProcessPeak)->Iterations(5000)->UseRealTime();

	// A mix of sizes as a server's work makes them: 4,096 live blocks, most small, some of a few KiB, a few of
	// hundreds of KiB to 2 MiB, replaced at random and written whole.
	void BM_MixedSizes(benchmark::State &_State)
	{
		std::minstd_rand Random(11);
		auto RandomSize = [&]() -> size_t {
			uint32_t const Kind = Random() % 1000;
			if (Kind < 700)
				return 8 + Random() % 248;
			if (Kind < 950)
				return 256 + Random() % 8192;
			if (Kind < 998)
				return 8192 + Random() % (256 * 1024);
			return 256 * 1024 + Random() % (2 * c_MiB);
		};
		fg_ReplaceRandom(_State, 4096, Random, RandomSize, true, true);
	}
	BENCHMARK(BM_MixedSizes)->Iterations(5000)->UseRealTime();

	// The process's resident size in MiB, read without allocating.
	double fg_ResidentMiB()
	{
		long Pages[2] = {0, 0};
		if (FILE *pFile = std::fopen("/proc/self/statm", "r"))
		{
			if (std::fscanf(pFile, "%ld %ld", &Pages[0], &Pages[1]) != 2)
				Pages[1] = 0;
			std::fclose(pFile);
		}
		return double(Pages[1]) * 4096.0 / double(c_MiB);
	}

	// 256 MiB in blocks of mixed sizes, all written, then every second one freed, then the rest: the resident
	// size at the peak, with half the blocks freed, and after everything is freed (all above the start).
	void BM_ResidentSize(benchmark::State &_State)
	{
		double Peak = 0, Half = 0, After = 0;
		for (auto _ : _State)
		{
			double Base = fg_ResidentMiB();
			std::minstd_rand Random(3);
			std::vector<void *> Blocks;
			Blocks.reserve(200000);
			size_t Total = 0;
			while (Total < 256 * c_MiB)
			{
				size_t Size = Random() % 8 == 0 ? 4096 + Random() % (256 * 1024) : 16 + Random() % 2048;
				void *p = malloc(Size);
				std::memset(p, 1, Size);
				Blocks.push_back(p);
				Total += Size;
			}
			Peak = fg_ResidentMiB() - Base;
			for (size_t i = 0; i < Blocks.size(); i += 2)
				free(Blocks[i]);
			Half = fg_ResidentMiB() - Base;
			for (size_t i = 1; i < Blocks.size(); i += 2)
				free(Blocks[i]);
			After = fg_ResidentMiB() - Base;
		}
		_State.counters["peak_MiB"] = Peak;
		_State.counters["half_freed_MiB"] = Half;
		_State.counters["all_freed_MiB"] = After;
	}
	BENCHMARK(BM_ResidentSize)->Iterations(1)->Unit(benchmark::kMillisecond);
}

// Allocator workloads through malloc, realloc and free, built twice: over the default heap and over the
// C library's malloc (which run.sh swaps for mimalloc and jemalloc by preloading). Sizes sit on both sides
// of every threshold of the default heap, in requested bytes: the lookaside lists (blocks up to 80 bytes,
// requests up to 78), the lookaside flush (blocks above 256), the small and medium cores (1998, 524236),
// the region size (4 MiB).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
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

	// A buffer grown step by step with realloc to the given size, as text builders and readers do.
	void fg_ReallocGrowth(benchmark::State &_State, size_t _Step, bool _bDouble)
	{
		size_t const Target = size_t(_State.range(0));
		int64_t nReallocs = 0;
		for (auto _ : _State)
		{
			size_t Size = 64;
			auto *p = static_cast<char *>(malloc(Size));
			p[0] = 1;
			while (Size < Target)
			{
				Size = _bDouble ? Size * 2 : Size + _Step;
				p = static_cast<char *>(realloc(p, Size));
				p[Size - 1] = 1;
				++nReallocs;
			}
			benchmark::DoNotOptimize(p);
			free(p);
		}
		_State.SetItemsProcessed(nReallocs);
	}
	void BM_ReallocGrowBy256(benchmark::State &_State) { fg_ReallocGrowth(_State, 256, false); }
	void BM_ReallocDouble(benchmark::State &_State) { fg_ReallocGrowth(_State, 0, true); }
	BENCHMARK(BM_ReallocGrowBy256)->Arg(65536);
	BENCHMARK(BM_ReallocDouble)->Arg(64 * c_MiB);

	// Each thread keeps a working set of blocks of random sizes (16 bytes to 4 KiB, a few up to 64 KiB) and
	// replaces random members of it.
	void BM_ThreadsReplaceRandom(benchmark::State &_State)
	{
		constexpr size_t c_WorkingSet = 1024;
		std::minstd_rand Random(uint32_t(_State.thread_index() + 1));
		std::vector<void *> Blocks(c_WorkingSet, nullptr);
		auto RandomSize = [&] { return Random() % 16 == 0 ? 16 + Random() % 65536 : 16 + Random() % 4096; };
		for (auto _ : _State)
		{
			for (int i = 0; i < 256; ++i)
			{
				void *&p = Blocks[Random() % c_WorkingSet];
				free(p);
				p = malloc(RandomSize());
				*static_cast<char *>(p) = 1;
			}
		}
		for (void *p : Blocks)
			free(p);
		_State.SetItemsProcessed(int64_t(_State.iterations() * 256));
	}
	BENCHMARK(BM_ThreadsReplaceRandom)->ThreadRange(1, 8)->UseRealTime();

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

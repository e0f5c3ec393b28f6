#pragma once
// Start of a benchmark program on the library. Google Benchmark ends the process with exit() once it has
// printed its help (asked for, or a flag value it rejects); the library reports an exit while main runs as a
// fault, so the help ends main instead.

#include <benchmark/benchmark.h>

namespace NVyrBench
{
	struct CHelpShown
	{
	};

	// benchmark::Initialize; false when only the help was printed, and main should return 0.
	inline bool fg_InitializeBenchmarks(int &_argc, char **_argv)
	{
		try
		{
			benchmark::Initialize(&_argc, _argv, [] {
				benchmark::PrintDefaultHelp();
				throw CHelpShown{};
			});
		}
		catch (CHelpShown const &)
		{
			return false;
		}
		return true;
	}
}

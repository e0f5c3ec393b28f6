// main() of every benchmark program that has none of its own.

#include "bench/bench_main.h"

int main(int _argc, char **_argv)
{
	if (!NVyrBench::fg_InitializeBenchmarks(_argc, _argv))
		return 0;
	if (benchmark::ReportUnrecognizedArguments(_argc, _argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}

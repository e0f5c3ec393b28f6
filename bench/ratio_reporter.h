#pragma once
// A console reporter that, after the usual report, prints each engine case's time divided by the time of
// the same case under each peer: benchmarks named "Vyr_<case>" beside "<Peer>_<case>".

#include "bench/bench_main.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace NVyrBench
{
	class CRatioReporter : public benchmark::ConsoleReporter
	{
	public:
		// Each peer: the name prefix of its cases and the column heading.
		CRatioReporter(std::initializer_list<std::pair<char const *, char const *>> _Peers)
			: m_Peers(_Peers)
		{
		}

		void ReportRuns(std::vector<Run> const &_Runs) override
		{
			for (auto const &Run : _Runs)
				m_Times[Run.benchmark_name()] = Run.GetAdjustedRealTime();
			ConsoleReporter::ReportRuns(_Runs);
		}

		void f_PrintRatios() const
		{
			std::printf("\nratio engine / peer (below 1: the engine is faster)\n%-24s", "");
			for (auto const &[pPrefix, pHeading] : m_Peers)
				std::printf(" %9s", pHeading);
			std::printf("\n");
			for (auto const &[Name, Time] : m_Times)
			{
				if (Name.rfind("Vyr_", 0) != 0)
					continue;
				std::string Case = Name.substr(4);
				std::printf("%-24s", Case.c_str());
				for (auto const &[pPrefix, pHeading] : m_Peers)
				{
					auto Peer = m_Times.find(pPrefix + Case);
					if (Peer != m_Times.end() && Peer->second > 0)
						std::printf(" %9.2f", Time / Peer->second);
					else
						std::printf(" %9s", "-");
				}
				std::printf("\n");
			}
		}

	private:
		std::vector<std::pair<char const *, char const *>> m_Peers;
		std::map<std::string, double> m_Times;
	};

	// main() of a benchmark that reports ratios against the given peers.
	inline int fg_RunWithRatios(int _argc, char **_argv, std::initializer_list<std::pair<char const *, char const *>> _Peers)
	{
		if (!fg_InitializeBenchmarks(_argc, _argv))
			return 0;
		if (benchmark::ReportUnrecognizedArguments(_argc, _argv))
			return 1;
		CRatioReporter Reporter(_Peers);
		benchmark::RunSpecifiedBenchmarks(&Reporter);
		Reporter.f_PrintRatios();
		benchmark::Shutdown();
		return 0;
	}
}

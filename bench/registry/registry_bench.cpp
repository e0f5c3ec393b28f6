// Settings texts of 1 to 10 MB parsed into a registry (the rate should not fall with size), flat key/value
// text parsed by the registry and by inih, and path lookups beside a std::map keyed by the whole path.

#include "vyr/registry/registry.h"
#include "vyr/stream/binary_stream_memory.h"

#include <benchmark/benchmark.h>
#include <ini.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace NVyr;
using NRegistry::CRegistry;
using NStr::CStr;

namespace
{
	constexpr int64_t mc_MB = 1 << 20;

	// Sections with repeated keys, a nested block, quoted values with escapes, continuations and both
	// kinds of comment, until the text reaches _Bytes.
	std::string fg_SettingsText(int64_t _Bytes)
	{
		std::string Text;
		Text.reserve(size_t(_Bytes) + 512);
		char Line[512];
		for (int Section = 0; int64_t(Text.size()) < _Bytes; ++Section)
		{
			std::snprintf(Line, sizeof(Line),
				"// Section %d\n"
				"Section%d\n{\n"
				"\tHost \"host-%d.example.test\"   /* quoted */\n"
				"\tPort %d\n"
				"\tPath \"C:\\\\Data\\\\Set %d\\t\\\"x\\\"\"\n"
				"\tList a List b List c\n"
				"\tLong first\\\n\t\tsecond\n"
				"\tNested { Level1 { Level2 { Key value%d } } }\n"
				"}\n",
				Section, Section, Section, 1000 + Section, Section, Section);
			Text += Line;
		}
		return Text;
	}

	// "key value" lines for the registry and "key=value" lines for inih, same keys and values.
	std::string fg_FlatText(int64_t _Bytes, char const *_pSeparator)
	{
		std::string Text;
		Text.reserve(size_t(_Bytes) + 64);
		char Line[64];
		for (int i = 0; int64_t(Text.size()) < _Bytes; ++i)
		{
			std::snprintf(Line, sizeof(Line), "Key%d%sValue%d\n", i % 1000, _pSeparator, i);
			Text += Line;
		}
		return Text;
	}

	void fg_ParseRegistry(benchmark::State &_State, std::string const &_Text)
	{
		NStream::CBinaryStreamMemory Stream;
		Stream.f_FeedBytes(_Text.data(), mint(_Text.size()));
		CRegistry Registry;
		for (auto _ : _State)
		{
			Stream.f_SetPosition(0);
			// Includes removing the previous tree, as every re-read of a settings file does.
			Registry.f_ParseStream(Stream);
			benchmark::DoNotOptimize(Registry);
		}
		_State.SetBytesProcessed(int64_t(_State.iterations()) * int64_t(_Text.size()));
		_State.SetComplexityN(int64_t(_Text.size()));
	}

	void BM_Registry_ParseSettings(benchmark::State &_State) { fg_ParseRegistry(_State, fg_SettingsText(_State.range(0) * mc_MB)); }
	BENCHMARK(BM_Registry_ParseSettings)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(10)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

	// From 8 MB a pass takes a large part of the default half second, so that a row would be one to three passes
	// and mostly the first, into a new tree or map: both flat rows run there for the same longer minimum time.
	constexpr double mc_LargeMinTime = 5.0;

	void BM_Registry_ParseFlat(benchmark::State &_State) { fg_ParseRegistry(_State, fg_FlatText(_State.range(0) * mc_MB, " ")); }
	BENCHMARK(BM_Registry_ParseFlat)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
	BENCHMARK(BM_Registry_ParseFlat)->Arg(8)->Arg(10)->MinTime(mc_LargeMinTime)->Unit(benchmark::kMillisecond);

	int fg_CountPair(void *_pUser, char const *, char const *, char const *)
	{
		++*static_cast<int64_t *>(_pUser);
		return 1;
	}

	// inih only hands out the pairs; the registry also builds its tree, hence the variant that keeps them.
	void BM_Inih_ParseFlat(benchmark::State &_State)
	{
		std::string const Text = fg_FlatText(_State.range(0) * mc_MB, "=");
		for (auto _ : _State)
		{
			int64_t nPairs = 0;
			if (ini_parse_string(Text.c_str(), fg_CountPair, &nPairs) != 0)
				_State.SkipWithError("inih refused the text");
			benchmark::DoNotOptimize(nPairs);
		}
		_State.SetBytesProcessed(int64_t(_State.iterations()) * int64_t(Text.size()));
	}
	BENCHMARK(BM_Inih_ParseFlat)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(10)->Unit(benchmark::kMillisecond);

	int fg_KeepPair(void *_pUser, char const *, char const *_pName, char const *_pValue)
	{
		static_cast<std::multimap<std::string, std::string> *>(_pUser)->emplace(_pName, _pValue);
		return 1;
	}

	void BM_Inih_ParseFlatIntoMultimap(benchmark::State &_State)
	{
		std::string const Text = fg_FlatText(_State.range(0) * mc_MB, "=");
		std::multimap<std::string, std::string> Pairs;
		for (auto _ : _State)
		{
			Pairs.clear();
			if (ini_parse_string(Text.c_str(), fg_KeepPair, &Pairs) != 0)
				_State.SkipWithError("inih refused the text");
			benchmark::DoNotOptimize(Pairs);
		}
		_State.SetBytesProcessed(int64_t(_State.iterations()) * int64_t(Text.size()));
	}
	BENCHMARK(BM_Inih_ParseFlatIntoMultimap)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
	BENCHMARK(BM_Inih_ParseFlatIntoMultimap)->Arg(8)->Arg(10)->MinTime(mc_LargeMinTime)->Unit(benchmark::kMillisecond);

	// Sections of 100 keys; lookups of "SectionN/KeyM" in shuffled order.
	struct CLookupSet
	{
		explicit CLookupSet(int64_t _nSections)
		{
			std::string Text;
			for (int64_t s = 0; s < _nSections; ++s)
			{
				Text += "Section" + std::to_string(s) + " {";
				for (int k = 0; k < 100; ++k)
				{
					std::string Path = "Section" + std::to_string(s) + "/Key" + std::to_string(k);
					std::string Value = std::to_string(s * 100 + k);
					Text += " Key" + std::to_string(k) + " " + Value;
					m_Map.emplace(Path, Value);
					m_Paths.push_back(Path);
				}
				Text += " }\n";
			}
			std::shuffle(m_Paths.begin(), m_Paths.end(), std::mt19937_64(1));
			for (std::string const &Path : m_Paths)
				m_StrPaths.emplace_back(Path.c_str());
			m_Registry.f_Parse(CStr(Text.c_str()));
		}

		CRegistry m_Registry;
		std::map<std::string, std::string> m_Map;
		std::vector<std::string> m_Paths;
		std::vector<CStr> m_StrPaths;
	};

	void BM_Registry_Lookup(benchmark::State &_State)
	{
		CLookupSet Set(_State.range(0));
		size_t i = 0;
		for (auto _ : _State)
		{
			benchmark::DoNotOptimize(Set.m_Registry.f_GetKey(Set.m_StrPaths[i]));
			if (++i == Set.m_StrPaths.size())
				i = 0;
		}
	}
	BENCHMARK(BM_Registry_Lookup)->Arg(10)->Arg(1000);

	void BM_StdMap_Lookup(benchmark::State &_State)
	{
		CLookupSet Set(_State.range(0));
		size_t i = 0;
		for (auto _ : _State)
		{
			benchmark::DoNotOptimize(Set.m_Map.find(Set.m_Paths[i]));
			if (++i == Set.m_Paths.size())
				i = 0;
		}
	}
	BENCHMARK(BM_StdMap_Lookup)->Arg(10)->Arg(1000);
}

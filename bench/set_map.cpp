// The pooled string map and set beside std::map and std::set of std::string: building from shuffled keys,
// and lookups of present keys.

#include "vyr/container/map.h"
#include "vyr/container/set.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace NVyr::NContainer;
using namespace NVyr::NStr;

namespace
{
	// Each case makes its strings with fg_Keys and converts them to the container's own string
	// type before timing starts, so the loops measure container work and not the conversion. Build
	// cases create and destroy the container inside the timed loop, which puts its teardown into
	// the result. Lookup cases fill one map beforehand and walk its keys in a second shuffled
	// order.
	std::vector<std::string> fg_Keys(size_t _Count)
	{
		std::vector<std::string> Keys;
		// The numbers are scattered yet distinct for counts up to 100003, because 7919 and 100003
		// share no factor. For example, i = 12 gives 95028, and i = 13 gives 102947 % 100003 =
		// 2944.
		for (size_t i = 0; i < _Count; ++i)
			Keys.push_back("Settings/Key_" + std::to_string(i * 7919 % 100003));
		std::shuffle(Keys.begin(), Keys.end(), std::mt19937_64(1));
		return Keys;
	}

	void fg_MapBuild(benchmark::State &_State)
	{
		auto Keys = fg_Keys(size_t(_State.range(0)));
		std::vector<CStr> Strs;
		for (auto const &Key : Keys)
			Strs.emplace_back(Key.c_str());
		CStr Value("value");
		for (auto _ : _State)
		{
			TCMap<CStr, CStr> Map;
			for (auto const &Key : Strs)
				benchmark::DoNotOptimize(Map.f_FindOrInsert(Key, Value));
		}
		_State.SetItemsProcessed(_State.iterations() * _State.range(0));
	}

	void fg_StdMapBuild(benchmark::State &_State)
	{
		auto Keys = fg_Keys(size_t(_State.range(0)));
		std::string Value("value");
		for (auto _ : _State)
		{
			std::map<std::string, std::string> Map;
			for (auto const &Key : Keys)
				benchmark::DoNotOptimize(Map.try_emplace(Key, Value));
		}
		_State.SetItemsProcessed(_State.iterations() * _State.range(0));
	}

	void fg_MapLookup(benchmark::State &_State)
	{
		auto Keys = fg_Keys(size_t(_State.range(0)));
		std::vector<CStr> Strs;
		for (auto const &Key : Keys)
			Strs.emplace_back(Key.c_str());
		TCMap<CStr, CStr> Map;
		for (auto const &Key : Strs)
			Map.f_FindOrInsert(Key, Key);
		// A different seed from the one in fg_Keys makes the lookup order differ from the
		// insertion order, so lookups do not simply follow the order in which entries were added.
		std::shuffle(Strs.begin(), Strs.end(), std::mt19937_64(2));
		for (auto _ : _State)
		{
			// Each key is already in the map, so this call takes its find path and the map keeps
			// its size across iterations.
			for (auto const &Key : Strs)
				benchmark::DoNotOptimize(Map.f_FindOrInsert(Key, Key));
		}
		_State.SetItemsProcessed(_State.iterations() * _State.range(0));
	}

	void fg_StdMapLookup(benchmark::State &_State)
	{
		auto Keys = fg_Keys(size_t(_State.range(0)));
		std::map<std::string, std::string> Map;
		for (auto const &Key : Keys)
			Map.try_emplace(Key, Key);
		std::shuffle(Keys.begin(), Keys.end(), std::mt19937_64(2));
		for (auto _ : _State)
		{
			for (auto const &Key : Keys)
				benchmark::DoNotOptimize(Map.find(Key));
		}
		_State.SetItemsProcessed(_State.iterations() * _State.range(0));
	}

	void fg_SetBuild(benchmark::State &_State)
	{
		auto Keys = fg_Keys(size_t(_State.range(0)));
		std::vector<CWStr> Strs;
		for (auto const &Key : Keys)
			Strs.emplace_back(Key.c_str());
		for (auto _ : _State)
		{
			TCSet<CWStr> Set;
			for (auto const &Str : Strs)
				benchmark::DoNotOptimize(Set.f_Insert(Str));
		}
		_State.SetItemsProcessed(_State.iterations() * _State.range(0));
	}

	void fg_StdSetBuild(benchmark::State &_State)
	{
		auto Keys = fg_Keys(size_t(_State.range(0)));
		std::vector<std::u16string> Strs;
		// Widens char by char, which is enough because the generated keys are plain ASCII.
		for (auto const &Key : Keys)
			Strs.emplace_back(Key.begin(), Key.end());
		for (auto _ : _State)
		{
			std::set<std::u16string> Set;
			for (auto const &Str : Strs)
				benchmark::DoNotOptimize(Set.insert(Str));
		}
		_State.SetItemsProcessed(_State.iterations() * _State.range(0));
	}
}

BENCHMARK(fg_MapBuild)->Arg(64)->Arg(4096);
BENCHMARK(fg_StdMapBuild)->Arg(64)->Arg(4096);
BENCHMARK(fg_MapLookup)->Arg(64)->Arg(4096);
BENCHMARK(fg_StdMapLookup)->Arg(64)->Arg(4096);
BENCHMARK(fg_SetBuild)->Arg(64)->Arg(4096);
BENCHMARK(fg_StdSetBuild)->Arg(64)->Arg(4096);

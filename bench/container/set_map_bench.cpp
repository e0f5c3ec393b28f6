// The pooled string map and set beside std::map and std::set, at 10^3 and 10^6 random keys: inserting every
// key into an empty container, finding every key in another order, and erasing them all (the containers'
// clear; they have no single-key erase). Only the named phase is timed, on the thread's CPU clock. Prints each
// case's time over std's.

#include "bench/ratio_reporter.h"
#include "vyr/container/map.h"
#include "vyr/container/set.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <time.h>

using namespace NVyr::NContainer;
using namespace NVyr::NStr;

namespace
{
	constexpr int64_t mc_Small = 1000;
	constexpr int64_t mc_Large = 1000000;

	// Settings-like names that differ after a common prefix.
	std::vector<std::string> fg_Keys(size_t _Count)
	{
		std::mt19937_64 Random(_Count);
		std::vector<std::string> Keys;
		Keys.reserve(_Count);
		for (size_t i = 0; i < _Count; ++i)
			Keys.push_back("Settings/Key_" + std::to_string(Random()));
		return Keys;
	}

	struct CVyrMap
	{
		using CContainer = TCMap<CStr, CStr>;
		using CKey = CStr;
		static CKey fs_Key(std::string const &_Key) { return CStr(_Key.c_str()); }
		static void fs_Insert(CContainer &_Map, CKey const &_Key)
		{
			static CStr const s_Value("value");
			benchmark::DoNotOptimize(_Map.f_FindOrInsert(_Key, s_Value));
		}
		static auto fs_Find(CContainer const &_Map, CKey const &_Key) { return _Map.f_Find(_Key); }
		static void fs_Erase(CContainer &_Map) { _Map.f_Clear(); }
	};

	struct CStdMap
	{
		using CContainer = std::map<std::string, std::string>;
		using CKey = std::string;
		static CKey fs_Key(std::string const &_Key) { return _Key; }
		static void fs_Insert(CContainer &_Map, CKey const &_Key)
		{
			static std::string const s_Value("value");
			benchmark::DoNotOptimize(_Map.try_emplace(_Key, s_Value));
		}
		static auto fs_Find(CContainer const &_Map, CKey const &_Key) { return _Map.find(_Key); }
		static void fs_Erase(CContainer &_Map) { _Map.clear(); }
	};

	struct CVyrSet
	{
		using CContainer = TCSet<CWStr>;
		using CKey = CWStr;
		static CKey fs_Key(std::string const &_Key) { return CWStr(_Key.c_str()); }
		static void fs_Insert(CContainer &_Set, CKey const &_Key) { benchmark::DoNotOptimize(_Set.f_Insert(_Key)); }
		static auto fs_Find(CContainer const &_Set, CKey const &_Key) { return _Set.f_Find(_Key); }
		static void fs_Erase(CContainer &_Set) { _Set.f_Clear(); }
	};

	struct CStdSet
	{
		using CContainer = std::set<std::u16string>;
		using CKey = std::u16string;
		static CKey fs_Key(std::string const &_Key) { return CKey(_Key.begin(), _Key.end()); }
		static void fs_Insert(CContainer &_Set, CKey const &_Key) { benchmark::DoNotOptimize(_Set.insert(_Key)); }
		static auto fs_Find(CContainer const &_Set, CKey const &_Key) { return _Set.find(_Key); }
		static void fs_Erase(CContainer &_Set) { _Set.clear(); }
	};

	// Keys of the side's own string type, each in its own block.
	template <typename t_CSide>
	std::vector<typename t_CSide::CKey> fg_SideKeys(std::vector<std::string> const &_Keys)
	{
		std::vector<typename t_CSide::CKey> Keys;
		Keys.reserve(_Keys.size());
		for (auto const &Key : _Keys)
			Keys.push_back(t_CSide::fs_Key(Key));
		return Keys;
	}

	template <typename t_CSide>
	void fg_Fill(typename t_CSide::CContainer &_Container, std::vector<typename t_CSide::CKey> const &_Keys)
	{
		for (auto const &Key : _Keys)
			t_CSide::fs_Insert(_Container, Key);
	}

	// The phases are timed on the thread's CPU clock: on a shared machine the wall clock mostly measures the
	// other processes.
	double fg_CpuSeconds()
	{
		timespec Now;
		clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Now);
		return double(Now.tv_sec) + double(Now.tv_nsec) * 1e-9;
	}
	double fg_SecondsSince(double _Start)
	{
		return fg_CpuSeconds() - _Start;
	}

	template <typename t_CSide>
	void fg_Insert(benchmark::State &_State)
	{
		auto const Keys = fg_SideKeys<t_CSide>(fg_Keys(size_t(_State.range(0))));
		for (auto _ : _State)
		{
			typename t_CSide::CContainer Container;
			double const Start = fg_CpuSeconds();
			fg_Fill<t_CSide>(Container, Keys);
			_State.SetIterationTime(fg_SecondsSince(Start));
		}
		_State.SetItemsProcessed(_State.iterations() * _State.range(0));
	}

	template <typename t_CSide>
	void fg_Find(benchmark::State &_State)
	{
		auto Names = fg_Keys(size_t(_State.range(0)));
		typename t_CSide::CContainer Container;
		fg_Fill<t_CSide>(Container, fg_SideKeys<t_CSide>(Names));
		std::shuffle(Names.begin(), Names.end(), std::mt19937_64(2));
		auto const Lookups = fg_SideKeys<t_CSide>(Names); // blocks of their own, not the stored ones
		for (auto _ : _State)
		{
			double const Start = fg_CpuSeconds();
			for (auto const &Key : Lookups)
				benchmark::DoNotOptimize(t_CSide::fs_Find(Container, Key));
			_State.SetIterationTime(fg_SecondsSince(Start));
		}
		_State.SetItemsProcessed(_State.iterations() * _State.range(0));
	}

	template <typename t_CSide>
	void fg_Erase(benchmark::State &_State)
	{
		auto const Keys = fg_SideKeys<t_CSide>(fg_Keys(size_t(_State.range(0))));
		for (auto _ : _State)
		{
			typename t_CSide::CContainer Container;
			fg_Fill<t_CSide>(Container, Keys);
			double const Start = fg_CpuSeconds();
			t_CSide::fs_Erase(Container);
			_State.SetIterationTime(fg_SecondsSince(Start));
		}
		_State.SetItemsProcessed(_State.iterations() * _State.range(0));
	}
}

// A large case runs one round only: each round of it builds a million-key container.
#define DVyrBenchSetMap(d_Case, d_fBench, d_CVyr, d_CStd) \
	BENCHMARK(d_fBench<d_CVyr>)->Name("Vyr_" d_Case)->Arg(mc_Small)->UseManualTime(); \
	BENCHMARK(d_fBench<d_CStd>)->Name("Std_" d_Case)->Arg(mc_Small)->UseManualTime(); \
	BENCHMARK(d_fBench<d_CVyr>)->Name("Vyr_" d_Case)->Arg(mc_Large)->Iterations(1)->UseManualTime(); \
	BENCHMARK(d_fBench<d_CStd>)->Name("Std_" d_Case)->Arg(mc_Large)->Iterations(1)->UseManualTime()

DVyrBenchSetMap("MapInsert", fg_Insert, CVyrMap, CStdMap);
DVyrBenchSetMap("MapFind", fg_Find, CVyrMap, CStdMap);
DVyrBenchSetMap("MapErase", fg_Erase, CVyrMap, CStdMap);
DVyrBenchSetMap("SetInsert", fg_Insert, CVyrSet, CStdSet);
DVyrBenchSetMap("SetFind", fg_Find, CVyrSet, CStdSet);
DVyrBenchSetMap("SetErase", fg_Erase, CVyrSet, CStdSet);

int main(int _argc, char **_argv)
{
	return NVyrBench::fg_RunWithRatios(_argc, _argv, {{"Std_", "std"}});
}

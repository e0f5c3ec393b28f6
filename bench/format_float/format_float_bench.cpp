// Doubles through the format engine beside {fmt} and snprintf("%.15g"): the log line with its
// milliseconds taken from the fraction of a second ("{sj3,sf0,fe3}"), and plain doubles of every
// magnitude, into dynamic strings (which include the heap's cost) and into fixed ones (which do not).
// All runs share the process; the ratios (engine time / peer time) are printed at the end.

#include "vyr/format/format.h"

#include "bench/ratio_reporter.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace NVyr;
using namespace NVyr::NStr;

namespace
{
	CStr const mc_LogText("Client 17 connected");
	std::string const mc_LogTextStd("Client 17 connected");

	// Values of every magnitude with full mantissas, the same for every runner.
	std::vector<double> const &fg_Values()
	{
		static std::vector<double> const s_Values = [] {
			std::vector<double> Values;
			uint64_t State = 0x9E3779B97F4A7C15ull;
			for (int i = 0; i < 1024; ++i)
			{
				State = State * 6364136223846793005ull + 1442695040888963407ull;
				double Mantissa = double(State >> 11) / double(1ull << 53);
				int Exponent = int((State >> 3) % 41) - 20;
				Values.push_back((i & 1 ? -1 : 1) * (1 + Mantissa) * std::pow(10.0, Exponent));
			}
			return Values;
		}();
		return s_Values;
	}

	// Fractions of a second as the clock gives them.
	double fg_Fraction(int _i) { return double((_i * 7919) % 1000000) / 1e6; }

	// Runs _fFormat once per iteration, with the values in turn.
	template <typename t_FFormat>
	void fg_OverValues(benchmark::State &_State, t_FFormat &&_fFormat)
	{
		auto const &Values = fg_Values();
		size_t i = 0;
		for (auto _ : _State)
			_fFormat(Values[i++ & 1023]);
	}
	template <typename t_FFormat>
	void fg_OverFractions(benchmark::State &_State, t_FFormat &&_fFormat)
	{
		int i = 0;
		for (auto _ : _State)
			_fFormat(fg_Fraction(i++));
	}

	int32_t const mc_Hours = 13, mc_Minutes = 7, mc_Seconds = 42;

	void Vyr_LogLine(benchmark::State &_State)
	{
		fg_OverFractions(_State, [](double _Fraction) {
			int32_t Hours = mc_Hours, Minutes = mc_Minutes, Seconds = mc_Seconds;
			TCFormat<CStrTraits_CStr> Format("{sj2,sf0}:{sj2,sf0}:{sj2,sf0}.{sj3,sf0,fe3}: {}");
			CStr Line = Format.f_AddArg(Hours).f_AddArg(Minutes).f_AddArg(Seconds).f_AddArg(_Fraction).f_AddArg(mc_LogText).f_GetStr();
			benchmark::DoNotOptimize(Line);
		});
	}
	void Fmt_LogLine(benchmark::State &_State)
	{
		fg_OverFractions(_State, [](double _Fraction) {
			std::string Line = fmt::format("{:02}:{:02}:{:02}.{:03.0f}: {}", mc_Hours, mc_Minutes, mc_Seconds, std::floor(_Fraction * 1000), mc_LogTextStd);
			benchmark::DoNotOptimize(Line);
		});
	}
	void Printf_LogLine(benchmark::State &_State)
	{
		fg_OverFractions(_State, [](double _Fraction) {
			char Line[128];
			std::snprintf(Line, sizeof(Line), "%02d:%02d:%02d.%03.0f: %s", mc_Hours, mc_Minutes, mc_Seconds, std::floor(_Fraction * 1000),
				mc_LogTextStd.c_str());
			benchmark::DoNotOptimize(Line);
		});
	}

	void Vyr_Plain(benchmark::State &_State)
	{
		fg_OverValues(_State, [](double _Value) {
			TCFormat<CStrTraits_CStr> Format("{}");
			CStr Text = Format.f_AddArg(_Value).f_GetStr();
			benchmark::DoNotOptimize(Text);
		});
	}
	void Fmt_Plain(benchmark::State &_State)
	{
		fg_OverValues(_State, [](double _Value) {
			std::string Text = fmt::format("{:.15g}", _Value);
			benchmark::DoNotOptimize(Text);
		});
	}
	void Printf_Plain(benchmark::State &_State)
	{
		fg_OverValues(_State, [](double _Value) {
			char Text[64];
			std::snprintf(Text, sizeof(Text), "%.15g", _Value);
			benchmark::DoNotOptimize(Text);
		});
	}

	// Into fixed strings: no heap on either side, so only the digits and the layout count.
	void Vyr_PlainFixed64(benchmark::State &_State)
	{
		fg_OverValues(_State, [](double _Value) {
			TCFormat<CStrFixed64> Format("{}");
			auto Text = Format.f_AddArg(_Value).f_GetStr();
			benchmark::DoNotOptimize(Text);
		});
	}
	void Fmt_PlainFixed64(benchmark::State &_State)
	{
		fg_OverValues(_State, [](double _Value) {
			char Text[64];
			*fmt::format_to_n(Text, sizeof(Text) - 1, "{:.15g}", _Value).out = 0;
			benchmark::DoNotOptimize(Text);
		});
	}
	void Printf_PlainFixed64(benchmark::State &_State)
	{
		fg_OverValues(_State, [](double _Value) {
			char Text[64];
			std::snprintf(Text, sizeof(Text), "%.15g", _Value);
			benchmark::DoNotOptimize(Text);
		});
	}

	void Vyr_ScientificFixed64(benchmark::State &_State)
	{
		fg_OverValues(_State, [](double _Value) {
			TCFormat<CStrFixed64> Format("{,FFe}");
			auto Text = Format.f_AddArg(_Value).f_GetStr();
			benchmark::DoNotOptimize(Text);
		});
	}
	void Fmt_ScientificFixed64(benchmark::State &_State)
	{
		fg_OverValues(_State, [](double _Value) {
			char Text[64];
			*fmt::format_to_n(Text, sizeof(Text) - 1, "{:.14e}", _Value).out = 0;
			benchmark::DoNotOptimize(Text);
		});
	}
	void Printf_ScientificFixed64(benchmark::State &_State)
	{
		fg_OverValues(_State, [](double _Value) {
			char Text[64];
			std::snprintf(Text, sizeof(Text), "%.14e", _Value);
			benchmark::DoNotOptimize(Text);
		});
	}

	BENCHMARK(Vyr_LogLine);
	BENCHMARK(Fmt_LogLine);
	BENCHMARK(Printf_LogLine);
	BENCHMARK(Vyr_Plain);
	BENCHMARK(Fmt_Plain);
	BENCHMARK(Printf_Plain);
	BENCHMARK(Vyr_PlainFixed64);
	BENCHMARK(Fmt_PlainFixed64);
	BENCHMARK(Printf_PlainFixed64);
	BENCHMARK(Vyr_ScientificFixed64);
	BENCHMARK(Fmt_ScientificFixed64);
	BENCHMARK(Printf_ScientificFixed64);
}

int main(int _argc, char **_argv)
{
	return NVyrBench::fg_RunWithRatios(_argc, _argv, {{"Fmt_", "{fmt}"}, {"Printf_", "snprintf"}});
}

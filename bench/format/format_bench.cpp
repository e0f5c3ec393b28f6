// The format engine against {fmt} with the closest specifiers, on the patterns the system renders most:
// the stress tester's log line, the SDK user name into a 16-bit string, an error message into a fixed
// 256-unit string, and plain integers in decimal and hexadecimal. Each pair runs in the same process and
// the ratio (engine time / {fmt} time) is printed at the end.
// The log line's milliseconds are an integer here: "{sj3,sf0}" without the floating-point digit count.

#include "vyr/format/format.h"

#include "bench/ratio_reporter.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include <cstdio>
#include <map>
#include <string>

using namespace NVyr;
using namespace NVyr::NStr;

namespace
{
	// Built once for the whole program, so creating the text is not part of any log line's time.
	CStr const mc_LogText("Client 17 connected");
	std::string const mc_LogTextStd("Client 17 connected");

	void Vyr_LogLine(benchmark::State &_State)
	{
		int32_t Hours = 13, Minutes = 7, Seconds = 42, Milliseconds = 9;
		for (auto _ : _State)
		{
			// The format object is made anew in each iteration, so taking in the pattern is timed
			// along with the rendering, as it is in the fmt::format call of the peer.
			TCFormat<CStrTraits_CStr> Format("{sj2,sf0}:{sj2,sf0}:{sj2,sf0}.{sj3,sf0}: {}");
			// Arguments go in the order of the placeholders, five for five; f_GetStr ends the
			// chain and yields the string.
			CStr Line = Format.f_AddArg(Hours).f_AddArg(Minutes).f_AddArg(Seconds).f_AddArg(Milliseconds).f_AddArg(mc_LogText).f_GetStr();
			benchmark::DoNotOptimize(Line);
			// Changes the input on every iteration, so the result is not a constant. The value
			// wraps from 999 to 0 and never outgrows the three-digit field.
			++Milliseconds;
			Milliseconds %= 1000;
		}
	}
	void Fmt_LogLine(benchmark::State &_State)
	{
		int32_t Hours = 13, Minutes = 7, Seconds = 42, Milliseconds = 9;
		for (auto _ : _State)
		{
			// The first iteration gives "13:07:42.009: Client 17 connected".
			std::string Line = fmt::format("{:02}:{:02}:{:02}.{:03}: {}", Hours, Minutes, Seconds, Milliseconds, mc_LogTextStd);
			benchmark::DoNotOptimize(Line);
			++Milliseconds;
			Milliseconds %= 1000;
		}
	}

	void Vyr_UserName16(benchmark::State &_State)
	{
		int32_t Client = 1;
		for (auto _ : _State)
		{
			TCFormat<CStrTraits_CWStr> Format(u"SDK_TestUser_{sj4,sf0}");
			CWStr Name = Format.f_AddArg(Client).f_GetStr();
			benchmark::DoNotOptimize(Name);
			// Runs from 1 to 9999 and then on from 0, so the number always fits four digits and
			// the name keeps one length.
			Client = (Client + 1) % 10000;
		}
	}
	void Fmt_UserName16(benchmark::State &_State)
	{
		int32_t Client = 1;
		for (auto _ : _State)
		{
			// Formatting from a char16_t pattern is what fmt/xchar.h is included for. The first
			// name is "SDK_TestUser_0001".
			std::u16string Name = fmt::format(u"SDK_TestUser_{:04}", Client);
			benchmark::DoNotOptimize(Name);
			Client = (Client + 1) % 10000;
		}
	}

	void Vyr_Fixed256Error(benchmark::State &_State)
	{
		// The error text is prepared once, outside the timed loop.
		CStrFixed256 SystemText;
		SystemText = "Cannot allocate memory";
		// Already eight hexadecimal digits, 40000000, so the zero fill to width eight has nothing
		// to add.
		uint64_t Size = 0x40000000;
		for (auto _ : _State)
		{
			TCFormat<CStrFixed256> Format("Linux returned an error from mmap(size 0x{nfh,sj8,sf0}): {}");
			auto Message = Format.f_AddArg(Size).f_AddArg(SystemText).f_GetStr();
			benchmark::DoNotOptimize(Message);
		}
	}
	void Fmt_Fixed256Error(benchmark::State &_State)
	{
		std::string const SystemText = "Cannot allocate memory";
		uint64_t Size = 0x40000000;
		for (auto _ : _State)
		{
			char Message[256];
			// format_to_n stores at most 255 characters and adds no terminator. Its out points
			// just past the last one stored, at the furthest Message + 255, so the zero written
			// there stays inside the array.
			auto Result = fmt::format_to_n(Message, 255, "Linux returned an error from mmap(size 0x{:08x}): {}", Size, SystemText);
			*Result.out = 0;
			benchmark::DoNotOptimize(Message);
		}
	}

	void Vyr_Decimal(benchmark::State &_State)
	{
		// Thirteen digits; counting up from here does not change the length in any realistic run.
		mint Value = 1234567890123;
		for (auto _ : _State)
		{
			TCFormat<CStrTraits_CStr> Format("{}");
			CStr Text = Format.f_AddArg(Value).f_GetStr();
			benchmark::DoNotOptimize(Text);
			++Value;
		}
	}
	void Fmt_Decimal(benchmark::State &_State)
	{
		int64_t Value = 1234567890123;
		for (auto _ : _State)
		{
			std::string Text = fmt::format("{}", Value);
			benchmark::DoNotOptimize(Text);
			++Value;
		}
	}

	void Vyr_Hex(benchmark::State &_State)
	{
		// Fifteen hexadecimal digits. Both sides start from the same value and count up alike.
		uint64_t Value = 0x7FF0123456789AB;
		for (auto _ : _State)
		{
			TCFormat<CStrTraits_CStr> Format("{nh}");
			CStr Text = Format.f_AddArg(Value).f_GetStr();
			benchmark::DoNotOptimize(Text);
			++Value;
		}
	}
	void Fmt_Hex(benchmark::State &_State)
	{
		uint64_t Value = 0x7FF0123456789AB;
		for (auto _ : _State)
		{
			std::string Text = fmt::format("{:x}", Value);
			benchmark::DoNotOptimize(Text);
			++Value;
		}
	}

	void Vyr_DecimalFixed17(benchmark::State &_State)
	{
		mint Value = 1234567890123;
		for (auto _ : _State)
		{
			// Thirteen digits fit the fixed string, so this case sets the conversion apart from
			// the dynamic string of Vyr_Decimal.
			TCFormat<CStrFixed17> Format("{}");
			auto Text = Format.f_AddArg(Value).f_GetStr();
			benchmark::DoNotOptimize(Text);
			++Value;
		}
	}
	void Fmt_DecimalFixed17(benchmark::State &_State)
	{
		int64_t Value = 1234567890123;
		for (auto _ : _State)
		{
			char Text[17];
			// The limit of 16 keeps the last of the 17 elements free for the terminator.
			auto Result = fmt::format_to_n(Text, 16, "{}", Value);
			*Result.out = 0;
			benchmark::DoNotOptimize(Text);
			++Value;
		}
	}
}

// The function name becomes the benchmark's name. Each pair shares everything after Vyr_ or Fmt_,
// so a new case should be named the same way.
BENCHMARK(Vyr_LogLine);
BENCHMARK(Fmt_LogLine);
BENCHMARK(Vyr_UserName16);
BENCHMARK(Fmt_UserName16);
BENCHMARK(Vyr_Fixed256Error);
BENCHMARK(Fmt_Fixed256Error);
BENCHMARK(Vyr_Decimal);
BENCHMARK(Fmt_Decimal);
BENCHMARK(Vyr_Hex);
BENCHMARK(Fmt_Hex);
BENCHMARK(Vyr_DecimalFixed17);
BENCHMARK(Fmt_DecimalFixed17);

int main(int _argc, char **_argv)
{
	// The first string is the name prefix of the peer's benchmarks, the second the label for that
	// peer.
	return NVyrBench::fg_RunWithRatios(_argc, _argv, {{"Fmt_", "{fmt}"}});
}

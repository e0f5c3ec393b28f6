// TCFunction against std::function: calling a stored callable and copying the function object.
#include "vyr/functional/function.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <functional>

namespace
{
	struct CSmall
	{
		int64_t m_Add;
		int64_t operator()(int64_t _X) const { return _X + m_Add; }
	};
	struct CLarge // beyond both inline buffers
	{
		// Eight 64-bit values, 64 bytes, all zero by default.
		std::array<int64_t, 8> m_Add{};
		// Reads from the stored object, so a call has to reach the callable's data wherever the
		// function object keeps it.
		int64_t operator()(int64_t _X) const { return _X + m_Add[3]; }
	};

	template <typename t_CFunction>
	void fg_Call(benchmark::State &_State, t_CFunction const &_Function)
	{
		int64_t Value = 0;
		for (auto _ : _State)
		{
			// Each result is the next argument, so the calls form a chain and cannot be overlapped
			// or hoisted out of the loop.
			Value = _Function(Value);
			benchmark::DoNotOptimize(Value);
		}
	}

	template <typename t_CFunction>
	void fg_Copy(benchmark::State &_State, t_CFunction const &_Function)
	{
		for (auto _ : _State)
		{
			// The copy is destroyed at the end of each iteration, so the time covers making and
			// releasing it.
			t_CFunction Copy(_Function);
			benchmark::DoNotOptimize(&Copy);
			// Together with the escaped address this makes the copy's writes count as observed, so
			// they cannot be removed.
			benchmark::ClobberMemory();
		}
	}

	template <typename t_CCallable>
	void fg_CallTCFunction(benchmark::State &_State)
	{
		// The empty braces zero m_Add in either callable, so Value stays 0 throughout fg_Call.
		NVyr::NFunctional::TCFunction<int64_t(int64_t)> Function = t_CCallable{};
		// Once the address has escaped, the compiler can no longer assume which callable is stored
		// and replace the indirect call with a direct one.
		benchmark::DoNotOptimize(&Function);
		fg_Call(_State, Function);
	}
	template <typename t_CCallable>
	void fg_CallStdFunction(benchmark::State &_State)
	{
		std::function<int64_t(int64_t)> Function = t_CCallable{};
		benchmark::DoNotOptimize(&Function);
		fg_Call(_State, Function);
	}
	template <typename t_CCallable>
	void fg_CopyTCFunction(benchmark::State &_State)
	{
		NVyr::NFunctional::TCFunction<int64_t(int64_t)> Function = t_CCallable{};
		fg_Copy(_State, Function);
	}
	template <typename t_CCallable>
	void fg_CopyStdFunction(benchmark::State &_State)
	{
		std::function<int64_t(int64_t)> Function = t_CCallable{};
		fg_Copy(_State, Function);
	}
}

BENCHMARK(fg_CallTCFunction<CSmall>);
BENCHMARK(fg_CallStdFunction<CSmall>);
BENCHMARK(fg_CallTCFunction<CLarge>);
BENCHMARK(fg_CallStdFunction<CLarge>);
BENCHMARK(fg_CopyTCFunction<CSmall>);
BENCHMARK(fg_CopyStdFunction<CSmall>);
BENCHMARK(fg_CopyTCFunction<CLarge>);
BENCHMARK(fg_CopyStdFunction<CLarge>);

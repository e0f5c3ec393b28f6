// TCVector against std::vector: appending one element at a time and reading by index.
#include "vyr/container/vector.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace
{
	using CIntVector = NVyr::NContainer::TCVector<int64_t>;

	// Every iteration starts from an empty vector and reserves nothing, so the cost of growing,
	// and of freeing the array at the end of the loop body, is part of the measured time.
	void fg_AppendTCVector(benchmark::State &_State)
	{
		int64_t const Count = _State.range(0);
		for (auto _ : _State)
		{
			CIntVector Vector;
			for (int64_t i = 0; i < Count; ++i)
				Vector.f_InsertLast(i);
			// Lets the array's address escape; without a use the compiler could drop a vector that
			// nobody reads.
			benchmark::DoNotOptimize(Vector.f_GetArray());
		}
		// Counts elements, not vectors, so the rate is per append: 50 iterations at 1000 give
		// 50,000 items.
		_State.SetItemsProcessed(_State.iterations() * Count);
	}

	void fg_AppendStdVector(benchmark::State &_State)
	{
		int64_t const Count = _State.range(0);
		for (auto _ : _State)
		{
			// Declared inside the loop and left unreserved, to match the TCVector case.
			std::vector<int64_t> Vector;
			for (int64_t i = 0; i < Count; ++i)
				Vector.push_back(i);
			benchmark::DoNotOptimize(Vector.data());
		}
		_State.SetItemsProcessed(_State.iterations() * Count);
	}

	// Strided reads, so the loop cannot be turned into one vector sum.
	template <typename t_CVector, typename t_FRead>
	void fg_Read(benchmark::State &_State, t_CVector const &_Vector, t_FRead &&_fRead)
	{
		size_t const Count = size_t(_State.range(0));
		for (auto _ : _State)
		{
			int64_t Sum = 0;
			size_t Index = 0;
			for (size_t i = 0; i < Count; ++i)
			{
				// The read is passed in as a callable, so the index arithmetic around it is the
				// same for every container and only the access differs.
				Sum += _fRead(_Vector, Index);
				// With 1000 elements the index runs 0, 7, ... 994, then 1001 wraps to 1. A single
				// subtraction is enough only while Count is at least 7. As 7 shares no factor with
				// 1000 or 100000, one pass reads every element exactly once.
				Index += 7;
				if (Index >= Count)
					Index -= Count;
			}
			benchmark::DoNotOptimize(Sum);
		}
		_State.SetItemsProcessed(_State.iterations() * int64_t(Count));
	}

	// Reads in order up to the length: a loop whose own bound makes the check redundant.
	template <typename t_CVector, typename t_FLength, typename t_FRead>
	void fg_ReadInOrder(benchmark::State &_State, t_CVector const &_Vector, t_FLength &&_fLength, t_FRead &&_fRead)
	{
		for (auto _ : _State)
		{
			int64_t Sum = 0;
			// The length is asked for on each turn instead of being kept in a local, so the loop's
			// bound and the container's length are visibly the same value to the compiler.
			for (size_t i = 0; i < _fLength(_Vector); ++i)
				Sum += _fRead(_Vector, i);
			benchmark::DoNotOptimize(Sum);
		}
		_State.SetItemsProcessed(_State.iterations() * _State.range(0));
	}

	void fg_ReadInOrderTCVector(benchmark::State &_State)
	{
		CIntVector Vector;
		// The length has to be set before the fill, which assigns by index up to f_GetLen. All of
		// this runs ahead of the timed loop.
		Vector.f_SetLen(size_t(_State.range(0)), true);
		for (size_t i = 0; i < Vector.f_GetLen(); ++i)
			Vector[i] = int64_t(i);
		fg_ReadInOrder(
			_State, Vector, [](CIntVector const &_V) { return _V.f_GetLen(); }, [](CIntVector const &_V, size_t _i) { return _V[_i]; });
	}

	void fg_ReadInOrderStdVector(benchmark::State &_State)
	{
		std::vector<int64_t> Vector(size_t(_State.range(0)));
		for (size_t i = 0; i < Vector.size(); ++i)
			Vector[i] = int64_t(i);
		fg_ReadInOrder(
			_State, Vector, [](std::vector<int64_t> const &_V) { return _V.size(); }, [](std::vector<int64_t> const &_V, size_t _i) { return _V[_i]; });
	}

	void fg_ReadTCVector(benchmark::State &_State)
	{
		CIntVector Vector;
		Vector.f_SetLen(size_t(_State.range(0)), true);
		for (size_t i = 0; i < Vector.f_GetLen(); ++i)
			Vector[i] = int64_t(i);
		fg_Read(_State, Vector, [](CIntVector const &_V, size_t _i) { return _V[_i]; });
	}

	void fg_ReadStdVectorUnchecked(benchmark::State &_State)
	{
		std::vector<int64_t> Vector(size_t(_State.range(0)));
		for (size_t i = 0; i < Vector.size(); ++i)
			Vector[i] = int64_t(i);
		fg_Read(_State, Vector, [](std::vector<int64_t> const &_V, size_t _i) { return _V[_i]; });
	}

	// at() compares the index with the size and throws std::out_of_range when it is too large,
	// which makes this the standard counterpart with a guaranteed check.
	void fg_ReadStdVectorChecked(benchmark::State &_State)
	{
		std::vector<int64_t> Vector(size_t(_State.range(0)));
		for (size_t i = 0; i < Vector.size(); ++i)
			Vector[i] = int64_t(i);
		fg_Read(_State, Vector, [](std::vector<int64_t> const &_V, size_t _i) { return _V.at(_i); });
	}
}

BENCHMARK(fg_AppendTCVector)->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(fg_AppendStdVector)->Arg(16)->Arg(1000)->Arg(100000);
// A new size for the strided reads must be at least 7, and not a multiple of 7 if all elements are
// to be visited.
BENCHMARK(fg_ReadTCVector)->Arg(1000)->Arg(100000);
BENCHMARK(fg_ReadStdVectorUnchecked)->Arg(1000)->Arg(100000);
BENCHMARK(fg_ReadStdVectorChecked)->Arg(1000)->Arg(100000);
BENCHMARK(fg_ReadInOrderTCVector)->Arg(100000);
BENCHMARK(fg_ReadInOrderStdVector)->Arg(100000);

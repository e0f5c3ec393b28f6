#include "vyr/thread/auto_random.h"
#include "vyr/process_wide/system.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

using NVyr::NMisc::CAutoRandom;

namespace
{
	std::tuple<uint32_t, uint32_t, uint32_t> fg_State(CAutoRandom const &_Random)
	{
		return {_Random.m_X, _Random.m_Y, _Random.m_Z};
	}
}

TEST(AutoRandom, ZeroSeedWordsTakeTheDefaultsAndThreeStepsRun)
{
	CAutoRandom Zero(0, 0, 0);
	CAutoRandom Defaults(123456789, 362436069, 2521288629u);
	EXPECT_EQ(fg_State(Zero), fg_State(Defaults));
	// Three steps from the defaults.
	EXPECT_EQ(fg_State(Zero), std::make_tuple(0xd7f857d7u, 0x873a69bcu, 0xbd85d433u));

	uint32_t const Expected[] = {0xb6cdca34u, 0x315ef114u, 0x389e9c96u, 0x88e2612du};
	for (uint32_t Value : Expected)
		EXPECT_EQ(Zero.f_Next(), Value);

	// Only the zero words are replaced.
	CAutoRandom Partial(0, 362436069, 0);
	EXPECT_EQ(fg_State(Partial), fg_State(Defaults));
}

TEST(AutoRandom, SeedFromCycleCounts)
{
	CAutoRandom Random = CAutoRandom::fs_FromCycleCounts(0x1111111122222222ull, 0x3333333344444444ull, 0x5555555566666666ull);
	EXPECT_EQ(fg_State(Random), fg_State(CAutoRandom(0x66666666u, 0x33333333u, 0x22222222u)));
}

TEST(AutoRandom, DrawInRange)
{
	CAutoRandom Random(0, 0, 0);
	EXPECT_EQ(Random.f_GetInRange(10, 1000), 748);

	// An empty range gives its low end and leaves the generator where it was.
	for (auto [Low, High] : {std::pair<int64_t, int64_t>{5, 5}, {5, 3}})
	{
		auto Before = fg_State(Random);
		EXPECT_EQ(Random.f_GetInRange(Low, High), Low);
		EXPECT_EQ(fg_State(Random), Before);
	}

	for (int i = 0; i < 1000; ++i)
	{
		int64_t Value = Random.f_GetInRange(-3, 4);
		EXPECT_GE(Value, -3);
		EXPECT_LT(Value, 4);
	}
	// The widest range neither overflows nor leaves it.
	int64_t Wide = Random.f_GetInRange(INT64_MIN, INT64_MAX);
	EXPECT_LT(Wide, INT64_MIN + 0x80000000ll);
}

TEST(AutoRandomStorage, ExitListDestroysItAndALaterUseBuildsItAgain)
{
	NVyr::NMisc::fg_GetAutoRandomStorage().f_Next();
	NVyr::CSystem::fs_RunExitCallbacks();
	// The storage and this thread's generator are gone (asan sees any use of them); a new one serves.
	CAutoRandom &After = NVyr::NMisc::fg_GetAutoRandomStorage();
	EXPECT_EQ(&After, &NVyr::NMisc::fg_GetAutoRandomStorage());
	EXPECT_TRUE(After.m_X != 0 || After.m_Y != 0 || After.m_Z != 0);
}

TEST(AutoRandomStorage, OneGeneratorPerThread)
{
	CAutoRandom &Mine = NVyr::NMisc::fg_GetAutoRandomStorage();
	EXPECT_EQ(&Mine, &NVyr::NMisc::fg_GetAutoRandomStorage());

	// Threads that start at the same moment still seed differently, each from its own counter reads.
	constexpr int ThreadCount = 4;
	std::barrier Start(ThreadCount);
	std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> States(ThreadCount);
	std::vector<CAutoRandom const *> Addresses(ThreadCount);
	std::vector<std::thread> Threads;
	for (int i = 0; i < ThreadCount; ++i)
	{
		Threads.emplace_back([&, i] {
			Start.arrive_and_wait();
			CAutoRandom &Random = NVyr::NMisc::fg_GetAutoRandomStorage();
			Addresses[i] = &Random;
			States[i] = fg_State(Random);
			// Drawing here leaves the other threads' generators alone.
			for (int j = 0; j < 100; ++j)
				(void)Random.f_Next();
		});
	}
	for (std::thread &Thread : Threads)
		Thread.join();

	std::set<std::tuple<uint32_t, uint32_t, uint32_t>> Distinct(States.begin(), States.end());
	Distinct.insert(fg_State(Mine));
	EXPECT_EQ(Distinct.size(), size_t(ThreadCount + 1));
	for (CAutoRandom const *pAddress : Addresses)
		EXPECT_NE(pAddress, &Mine);
}

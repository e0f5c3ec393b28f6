// A thread's stack pages below its frame given back: gone from memory after the release, the frame's own
// intact, and usable again at once.

#include "platform/thread.h"
#include "tests/platform/resident_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace
{
	// Room beside the deep frame for what sanitizers add to every frame and call.
	constexpr size_t mc_StackSize = 1024 * 1024;
	constexpr size_t mc_Depth = 128 * 1024;

	// Writes every page of a frame mc_Depth deep; returns a sum so that the writes stay.
	[[gnu::noinline]] uint64_t fg_GoDeep()
	{
		volatile uint8_t Frame[mc_Depth];
		for (size_t i = 0; i < mc_Depth; i += 512)
			Frame[i] = uint8_t(i >> 9);
		uint64_t Sum = 0;
		for (size_t i = 0; i < mc_Depth; i += 4096)
			Sum += Frame[i];
		return Sum;
	}

	struct CStackProbe
	{
		uintptr_t m_Low = 0;
		size_t m_nResidentBefore = 0;
		size_t m_nResidentAfter = 0;
		size_t m_nResidentAfterReuse = 0;
		uint64_t m_Sum = 0;
		uint64_t m_SumAgain = 0;
		bool m_bFrameIntact = false;
	};

	void *fg_Probe(void *_pProbe)
	{
		auto &Probe = *static_cast<CStackProbe *>(_pProbe);
		uintptr_t const Page = uintptr_t(sysconf(_SC_PAGESIZE));
		pthread_attr_t Attributes;
		pthread_getattr_np(pthread_self(), &Attributes);
		void *pLow = nullptr;
		size_t Size = 0;
		pthread_attr_getstack(&Attributes, &pLow, &Size);
		pthread_attr_destroy(&Attributes);
		Probe.m_Low = (uintptr_t(pLow) + Page - 1) & ~(Page - 1);
		// What lies below this frame, less two pages for the calls made from here.
		uintptr_t const End = (uintptr_t(__builtin_frame_address(0)) & ~(Page - 1)) - 2 * Page;
		volatile uint64_t Marker = 0x5eed5eed5eed5eedull;

		Probe.m_Sum = fg_GoDeep();
		Probe.m_nResidentBefore = NVyrTest::fg_ResidentPages(Probe.m_Low, End);
		NVyr::NPlatform::fg_Thread_ReleaseUnusedStack();
		Probe.m_nResidentAfter = NVyrTest::fg_ResidentPages(Probe.m_Low, End);
		Probe.m_bFrameIntact = Marker == 0x5eed5eed5eed5eedull;
		Probe.m_SumAgain = fg_GoDeep();
		Probe.m_nResidentAfterReuse = NVyrTest::fg_ResidentPages(Probe.m_Low, End);
		return nullptr;
	}
}

TEST(ThreadStack, PagesBelowTheFrameAreGivenBackAndServeAgain)
{
	CStackProbe Probe;
	pthread_attr_t Attributes;
	pthread_attr_init(&Attributes);
	pthread_attr_setstacksize(&Attributes, mc_StackSize);
	pthread_t Thread;
	ASSERT_EQ(pthread_create(&Thread, &Attributes, &fg_Probe, &Probe), 0);
	pthread_attr_destroy(&Attributes);
	pthread_join(Thread, nullptr);

	size_t const nDeepPages = mc_Depth / size_t(sysconf(_SC_PAGESIZE));
	EXPECT_GE(Probe.m_nResidentBefore, nDeepPages - 2);
	EXPECT_EQ(Probe.m_nResidentAfter, 0u);
	EXPECT_TRUE(Probe.m_bFrameIntact);
	EXPECT_EQ(Probe.m_SumAgain, Probe.m_Sum);
	EXPECT_GE(Probe.m_nResidentAfterReuse, nDeepPages - 2);
}

/*
 * Checks that a captured stack trace starts at the function that asked for it, leaves out _nSkip
 * innermost frames and writes no more than _Max addresses. Two nested helpers kept out of line
 * supply frames with known names, which dladdr turns back into symbols.
 */
#include "platform/back_trace.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace NVyrBackTraceTest
{
	std::string fg_SymbolOf(uint64_t _Address)
	{
		Dl_info Info{};
		// A return address can lie just past the caller's last instruction, so the byte before it
		// is looked up.
		if (!dladdr(reinterpret_cast<void *>(_Address - 1), &Info) || !Info.dli_sname)
			return {};
		return Info.dli_sname;
	}

	[[gnu::noinline]] size_t fg_CaptureInner(uint64_t *_pAddresses, size_t _Max, size_t _nSkip)
	{
		size_t Count = NVyr::NPlatform::fg_CaptureStackBackTrace(_pAddresses, _Max, _nSkip);
		asm volatile("" ::
						 : "memory");
		return Count;
	}

	[[gnu::noinline]] size_t fg_CaptureOuter(uint64_t *_pAddresses, size_t _Max, size_t _nSkip)
	{
		size_t Count = fg_CaptureInner(_pAddresses, _Max, _nSkip);
		asm volatile("" ::
						 : "memory");
		return Count;
	}
}

using namespace NVyrBackTraceTest;

TEST(BackTrace, StartsAtTheCallerAndHonoursSkipAndLimit)
{
	uint64_t Addresses[16] = {};
	size_t Count = fg_CaptureOuter(Addresses, 16, 0);
	ASSERT_GE(Count, 3u);
	EXPECT_NE(fg_SymbolOf(Addresses[0]).find("fg_CaptureInner"), std::string::npos) << fg_SymbolOf(Addresses[0]);
	EXPECT_NE(fg_SymbolOf(Addresses[1]).find("fg_CaptureOuter"), std::string::npos) << fg_SymbolOf(Addresses[1]);

	uint64_t Skipped[16] = {};
	size_t SkippedCount = fg_CaptureOuter(Skipped, 16, 1);
	// A full first capture may hide further frames, one of which then takes the skipped one's
	// place.
	EXPECT_EQ(SkippedCount, Count == 16 ? 16 : Count - 1);
	EXPECT_NE(fg_SymbolOf(Skipped[0]).find("fg_CaptureOuter"), std::string::npos);

	uint64_t Two[3] = {0, 0, 0xdead};
	EXPECT_EQ(fg_CaptureOuter(Two, 2, 0), 2u);
	EXPECT_EQ(Two[2], 0xdeadu);
	EXPECT_EQ(fg_CaptureOuter(Two, 0, 0), 0u);
}

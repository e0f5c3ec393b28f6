#pragma once
// Whether this build runs under a sanitizer: those keep their own fault handlers (the library's crash
// reporter is not installed there) and their own per-thread state.

// g++ names the sanitizers by macros, clang by features.
#if defined(__has_feature)
#define DVyrTestHasFeature(d_Feature) __has_feature(d_Feature)
#else
#define DVyrTestHasFeature(d_Feature) 0
#endif

namespace NVyrTest
{
	inline constexpr bool fg_IsThreadSanitizer()
	{
#if defined(__SANITIZE_THREAD__) || DVyrTestHasFeature(thread_sanitizer)
		return true;
#else
		return false;
#endif
	}

	inline constexpr bool fg_HasSanitizer()
	{
#if defined(__SANITIZE_ADDRESS__) || DVyrTestHasFeature(address_sanitizer)
		return true;
#else
		return fg_IsThreadSanitizer();
#endif
	}

	// How many times longer a deadline stretches: under the thread sanitizer threaded code and the processes
	// it starts run several times slower, most of all beside other tests.
	inline constexpr int fg_DeadlineScale()
	{
		return fg_IsThreadSanitizer() ? 5 : 1;
	}
}

// A stand-in SDK library for the binding's tests: every name of the list answers 31. A build may leave one
// name out by defining that export's name as another (-DQVZSdk_Name=...), and may export and count the
// load and release announcements (SDK_FIXTURE_ANNOUNCE).

#include "qvz_sdk_result.h"

#define QVZSDK_NAME(_Name, _Served) \
	extern "C" __attribute__((visibility("default"))) int32_t QVZSdk_##_Name() \
	{ \
		return EQVZSdkResult_NotAvailable; \
	}
#include "qvz_sdk_names.inc"
#undef QVZSDK_NAME

#ifdef SDK_FIXTURE_ANNOUNCE
namespace
{
	int g_nLoads = 0;
	int g_nFrees = 0;
}

extern "C" __attribute__((visibility("default"))) void VyrLoadLibraryExternal()
{
	++g_nLoads;
}

extern "C" __attribute__((visibility("default"))) void VyrFreeLibraryExternal()
{
	++g_nFrees;
}

// For the tests: the announcements counted so far.
extern "C" __attribute__((visibility("default"))) void SdkFixtureAnnouncements(int *_pnLoads, int *_pnFrees)
{
	*_pnLoads = g_nLoads;
	*_pnFrees = g_nFrees;
}
#endif

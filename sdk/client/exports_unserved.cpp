// Every export that the library does not serve answers 31, so that binding by name succeeds and a call
// reports plainly that it is not available.

#include "qvz_sdk.h"

#define QVZSDK_NAME(_Name, _Served) QVZSDK_UNSERVED_##_Served(_Name)
#define QVZSDK_UNSERVED_0(_Name) \
	extern "C" int32_t QVZSdk_##_Name() \
	{ \
		return EQVZSdkResult_NotAvailable; \
	}
#define QVZSDK_UNSERVED_1(_Name)
#include "qvz_sdk_names.inc"

// A stand-in SDK library for the binding's tests: every name of the list answers 31. A build may leave one
// name out by defining that export's name as another (-DQVZSdk_Name=...), and may export and count the
// load and release announcements (SDK_FIXTURE_ANNOUNCE). SDK_FIXTURE_HOSTILE_BATCH serves a session far
// enough for the set-up to create a task, and answers the task batch with no entry, the entries' pointer
// aimed at a page that faults.

#include "qvz_sdk_result.h"

#ifdef SDK_FIXTURE_HOSTILE_BATCH
#define QVZSdk_SessionOpen SdkFixtureGeneric_SessionOpen
#define QVZSdk_SessionProcess SdkFixtureGeneric_SessionProcess
#define QVZSdk_ObjectFree SdkFixtureGeneric_ObjectFree
#define QVZSdk_ProjectCreate SdkFixtureGeneric_ProjectCreate
#define QVZSdk_TaskEnum SdkFixtureGeneric_TaskEnum
#define QVZSdk_TaskCreateUnified SdkFixtureGeneric_TaskCreateUnified
#endif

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

#ifdef SDK_FIXTURE_HOSTILE_BATCH
#undef QVZSdk_SessionOpen
#undef QVZSdk_SessionProcess
#undef QVZSdk_ObjectFree
#undef QVZSdk_ProjectCreate
#undef QVZSdk_TaskEnum
#undef QVZSdk_TaskCreateUnified

#include "qvz_sdk_records.h"

#include <sys/mman.h>
#include <unistd.h>

namespace
{
	QVZSdkSession *const mc_pSession = reinterpret_cast<QVZSdkSession *>(0x5e55);

	// A zeroed record that ends where a page without access begins.
	void *fg_RecordBeforeGuard(size_t _Size)
	{
		size_t Page = size_t(sysconf(_SC_PAGESIZE));
		void *pMapping = mmap(nullptr, 2 * Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (pMapping == MAP_FAILED)
			return nullptr;
		mprotect(static_cast<char *>(pMapping) + Page, Page, PROT_NONE);
		return static_cast<char *>(pMapping) + Page - _Size;
	}
}

#define SDK_FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

SDK_FIXTURE_EXPORT QVZSdkSession *QVZSdk_SessionOpen(int32_t *_pResult)
{
	*_pResult = EQVZSdkResult_Success;
	return mc_pSession;
}

SDK_FIXTURE_EXPORT int32_t QVZSdk_SessionProcess()
{
	return EQVZSdkResult_Success;
}

SDK_FIXTURE_EXPORT int32_t QVZSdk_ObjectFree(QVZSdkSession *, void *_pObject)
{
	size_t Page = size_t(sysconf(_SC_PAGESIZE));
	munmap(reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(_pObject) & ~uintptr_t(Page - 1)), 2 * Page);
	return EQVZSdkResult_Success;
}

SDK_FIXTURE_EXPORT int32_t QVZSdk_ProjectCreate(QVZSdkSession *, void const *, uint32_t *_pProjectID)
{
	*_pProjectID = 1;
	return EQVZSdkResult_Success;
}

// An empty task list, so that the set-up creates the tasks it wants.
SDK_FIXTURE_EXPORT int32_t QVZSdk_TaskEnum(QVZSdkSession *, uint32_t, CSdkIdList **_ppList)
{
	*_ppList = static_cast<CSdkIdList *>(fg_RecordBeforeGuard(sizeof(CSdkIdList)));
	return *_ppList ? EQVZSdkResult_Success : EQVZSdkResult_Unspecified;
}

SDK_FIXTURE_EXPORT int32_t QVZSdk_TaskCreateUnified(QVZSdkSession *, uint32_t, void const *, CSdkTaskCreateResult **_ppResult)
{
	auto *pResult = static_cast<CSdkTaskCreateResult *>(fg_RecordBeforeGuard(sizeof(CSdkTaskCreateResult)));
	if (!pResult)
		return EQVZSdkResult_Unspecified;
	pResult->m_pEntries = reinterpret_cast<CSdkTaskCreateEntry const *>(pResult + 1);
	*_ppResult = pResult;
	return EQVZSdkResult_Success;
}
#endif

// The served calls. Until the client is in place they answer as a library without a server would.

#include "qvz_sdk.h"

extern "C"
{
	QVZSdkSession *QVZSdk_SessionOpen(int32_t *_pResult, const char16_t *, uint32_t, const char16_t *, const char16_t *, const char16_t *,
		uint32_t, const CQVZSdkCallback *, uint32_t, uint32_t, uint32_t, const char16_t *, uint32_t, uint32_t)
	{
		if (_pResult)
			*_pResult = EQVZSdkResult_ConnectFailed;
		return nullptr;
	}

#define QVZSDK_NOT_YET(_Name, ...) \
	int32_t QVZSdk_##_Name(QVZSdkSession *, ##__VA_ARGS__) { return EQVZSdkResult_NotAvailable; }
	QVZSDK_NOT_YET(SessionStop)
	QVZSDK_NOT_YET(SessionClose)
	QVZSDK_NOT_YET(SessionProcess)
	QVZSDK_NOT_YET(ObjectFree, void *, uint32_t)
	QVZSDK_NOT_YET(ResourceCreate, const CSdkResourceProperties *, const char16_t *, uint32_t, uint32_t *)
	QVZSDK_NOT_YET(ResourceImpersonate, uint32_t, uint32_t, uint32_t)
	QVZSDK_NOT_YET(ResourceEnum, CSdkIdList **)
	QVZSDK_NOT_YET(ResourceGetProperties, uint32_t, CSdkResourceProperties **)
	QVZSDK_NOT_YET(ProjectCreate, const CSdkProjectProperties *, uint32_t *)
	QVZSDK_NOT_YET(ProjectEnum, CSdkIdList **)
	QVZSDK_NOT_YET(ProjectGetProperties, uint32_t, CSdkProjectProperties **)
	QVZSDK_NOT_YET(ProjectResourceAdd, uint32_t, uint32_t, const CSdkProjectResourceProperties *)
	QVZSDK_NOT_YET(ProjectResourceEnum, uint32_t, CSdkIdList **)
	QVZSDK_NOT_YET(TaskCreateUnified, uint32_t, const CSdkTaskCreateList *, CSdkTaskCreateResult **)
	QVZSDK_NOT_YET(TaskEnum, uint32_t, CSdkIdList **)
	QVZSDK_NOT_YET(TaskSetFullyCreated, uint32_t)
	QVZSDK_NOT_YET(TaskRefGetTask, uint32_t, uint32_t *)
	QVZSDK_NOT_YET(VersionControlInit, const char16_t *)
	QVZSDK_NOT_YET(VersionControlEnumFiles, const char16_t *, uint32_t, CSdkFileList **)
}

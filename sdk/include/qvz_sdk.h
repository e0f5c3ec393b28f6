#pragma once
// The client SDK's calls that are really served. Every call but the open takes the session first and
// returns a result code (qvz_sdk_result.h); every other export of the library answers 31.
//
// Threads: a session's calls come from one owning thread, except QVZSdk_SessionStop, which any thread may
// call to release a blocked call of the owner. The news function runs on the SDK's own I/O thread.
// Data calls block until the server answers, at most 120 s (then 18); a lost connection answers 13, and a
// server silent for 45 s (it answers the library's pings, sent after 15 s of quiet) counts as lost.

#include "qvz_sdk_records.h"
#include "qvz_sdk_result.h"

#include <stdint.h>
#include <uchar.h>

#define QVZSDK_VERSION 0x7502u
#define QVZSDK_DEFAULT_PORT 50256u

#ifdef __cplusplus
extern "C"
{
#endif

	// Logs in; returns the session, or null with *_pResult set (4 no server, 7 no database, 8 database offline,
	// 9 bad user or password, 13 stopped by QVZSdk_SessionOpenStop, 29 a text too long to send, 38 the server is
	// too busy to take the login in time (it may be tried again), 44 the server is older than _SdkVersion, 54 the
	// server took the connection but did not answer the login in time). Callers pass 1 as _Flags and 0, 0, an
	// empty text, 0, 0 after the version; none of them changes anything here. The callback record is copied.
	// An open blocks for the host's name lookup, then for the connect (up to 10 s for each of the host's
	// addresses), then for the login's answer: 54 once the server has sent no byte for 45 s, and 120 s after the
	// login was sent at the latest.
	QVZSdkSession *QVZSdk_SessionOpen(int32_t *_pResult, const char16_t *_pHost, uint32_t _Port, const char16_t *_pDatabase,
		const char16_t *_pUser, const char16_t *_pPassword, uint32_t _Flags, const CQVZSdkCallback *_pCallback, uint32_t _SdkVersion,
		uint32_t _Reserved0, uint32_t _Reserved1, const char16_t *_pReserved2, uint32_t _Reserved3, uint32_t _Reserved4);
	// Releases a blocked call of the session (it answers 13) and makes later calls answer 13. Any thread.
	int32_t QVZSdk_SessionStop(QVZSdkSession *_pSession);
	// Not in the name list: makes every login in progress whose callback context is _pContext give up at once,
	// its open returning null with 13. A login that begins later is not affected. Any thread.
	int32_t QVZSdk_SessionOpenStop(void *_pContext);
	// Ends the session; when it returns no news function of the session runs or will run.
	int32_t QVZSdk_SessionClose(QVZSdkSession *_pSession);
	// Never blocks: 0 while connected, 13 once the connection is lost (and after that).
	int32_t QVZSdk_SessionProcess(QVZSdkSession *_pSession);
	// Frees a record that a call returned.
	int32_t QVZSdk_ObjectFree(QVZSdkSession *_pSession, void *_pObject, uint32_t _Flags);

	int32_t QVZSdk_ResourceCreate(QVZSdkSession *_pSession, const CSdkResourceProperties *_pProperties, const char16_t *_pPassword,
		uint32_t _Flags, uint32_t *_pResourceID);
	// Later calls of the session act as that resource.
	int32_t QVZSdk_ResourceImpersonate(QVZSdkSession *_pSession, uint32_t _ResourceID, uint32_t _Flags, uint32_t _Reserved);
	int32_t QVZSdk_ResourceEnum(QVZSdkSession *_pSession, CSdkIdList **_ppList);
	int32_t QVZSdk_ResourceGetProperties(QVZSdkSession *_pSession, uint32_t _ResourceID, CSdkResourceProperties **_ppProperties);

	int32_t QVZSdk_ProjectCreate(QVZSdkSession *_pSession, const CSdkProjectProperties *_pProperties, uint32_t *_pProjectID);
	int32_t QVZSdk_ProjectEnum(QVZSdkSession *_pSession, CSdkIdList **_ppList);
	int32_t QVZSdk_ProjectGetProperties(QVZSdkSession *_pSession, uint32_t _ProjectID, CSdkProjectProperties **_ppProperties);
	int32_t QVZSdk_ProjectResourceAdd(QVZSdkSession *_pSession, uint32_t _ProjectID, uint32_t _ResourceID,
		const CSdkProjectResourceProperties *_pMember);
	int32_t QVZSdk_ProjectResourceEnum(QVZSdkSession *_pSession, uint32_t _ProjectID, CSdkIdList **_ppList);

	int32_t QVZSdk_TaskCreateUnified(QVZSdkSession *_pSession, uint32_t _ProjectID, const CSdkTaskCreateList *_pTasks,
		CSdkTaskCreateResult **_ppResult);
	int32_t QVZSdk_TaskEnum(QVZSdkSession *_pSession, uint32_t _ProjectID, CSdkIdList **_ppList);
	int32_t QVZSdk_TaskSetFullyCreated(QVZSdkSession *_pSession, uint32_t _TaskID);
	int32_t QVZSdk_TaskRefGetTask(QVZSdkSession *_pSession, uint32_t _TaskRef, uint32_t *_pTaskID);

	// Version control: init with a local root folder, then list a server folder (empty path: the root).
	int32_t QVZSdk_VersionControlInit(QVZSdkSession *_pSession, const char16_t *_pLocalRoot);
	int32_t QVZSdk_VersionControlEnumFiles(QVZSdkSession *_pSession, const char16_t *_pPath, uint32_t _Flags, CSdkFileList **_ppList);

#ifdef __cplusplus
}
#endif

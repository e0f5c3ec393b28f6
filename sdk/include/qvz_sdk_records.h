#pragma once
// Records passed to and returned by the SDK's calls. All fields little-endian; a caller zeroes a record
// before filling it. Records the SDK returns are one block each and go back through QVZSdk_ObjectFree.

#include "qvz_sdk_slots.h"

#include <stddef.h>
#include <stdint.h>
#include <uchar.h>

#define QVZSDK_CHECK_LAYOUT(_Type, _Member, _Offset) QVZSDK_STATIC_ASSERT(offsetof(_Type, _Member) == _Offset, #_Type " layout")

// Resource (user) properties: given to QVZSdk_ResourceCreate, returned by QVZSdk_ResourceGetProperties.
typedef struct CSdkResourceProperties
{
	const char16_t *m_pName; // 0x00 zero-terminated
	uint64_t m_Field08; // 0x08
	uint64_t m_Field10; // 0x10
	const char16_t *m_pEmail; // 0x18 null: none
	uint32_t m_Rights; // 0x20 15 for test users
	uint32_t m_ResourceType; // 0x24 3 SDK user, 1 ordinary user
	uint32_t m_Field28; // 0x28
	uint32_t m_ResourceGroup; // 0x2C 0xFFFFFFFF: none
	uint64_t m_Field30; // 0x30
	uint32_t m_Field38; // 0x38
	uint32_t m_Field3C; // 0x3C
	uint64_t m_Field40; // 0x40
} CSdkResourceProperties;

QVZSDK_STATIC_ASSERT(sizeof(CSdkResourceProperties) == 72, "CSdkResourceProperties size");
QVZSDK_CHECK_LAYOUT(CSdkResourceProperties, m_pEmail, 0x18);
QVZSDK_CHECK_LAYOUT(CSdkResourceProperties, m_Rights, 0x20);
QVZSDK_CHECK_LAYOUT(CSdkResourceProperties, m_ResourceType, 0x24);
QVZSDK_CHECK_LAYOUT(CSdkResourceProperties, m_ResourceGroup, 0x2C);
QVZSDK_CHECK_LAYOUT(CSdkResourceProperties, m_Field38, 0x38);
QVZSDK_CHECK_LAYOUT(CSdkResourceProperties, m_Field40, 0x40);

enum
{
	EQVZSdkResourceType_User = 1,
	EQVZSdkResourceType_SdkUser = 3
};

// Project properties: given to QVZSdk_ProjectCreate, returned by QVZSdk_ProjectGetProperties.
typedef struct CSdkProjectProperties
{
	const char16_t *m_pName; // 0x00 zero-terminated
	uint64_t m_Field08; // 0x08
	uint64_t m_Field10; // 0x10
	uint32_t m_Field18; // 0x18 0
	uint32_t m_Field1C; // 0x1C 1
	uint32_t m_Field20; // 0x20 1
	uint32_t m_Field24; // 0x24 1
	uint32_t m_Field28; // 0x28 1
	uint32_t m_Field2C; // 0x2C 0
} CSdkProjectProperties;

QVZSDK_STATIC_ASSERT(sizeof(CSdkProjectProperties) == 48, "CSdkProjectProperties size");
QVZSDK_CHECK_LAYOUT(CSdkProjectProperties, m_Field18, 0x18);
QVZSDK_CHECK_LAYOUT(CSdkProjectProperties, m_Field2C, 0x2C);

// One task to create; the stress tester fills the values noted.
typedef struct CSdkTaskCreateData
{
	uint64_t m_Field00; // 0x00 0
	uint32_t m_Field08; // 0x08 0xFFFFFFFF
	uint32_t m_Field0C; // 0x0C 1
	uint32_t m_Field10; // 0x10 1
	uint32_t m_Field14; // 0x14 0xFFFFFFFF
	uint32_t m_Field18; // 0x18 0xFFFFFFFF
	uint32_t m_Field1C; // 0x1C 0
	uint32_t m_Field20; // 0x20 0xFFFFFFFF
	uint32_t m_Field24[3]; // 0x24 0
	uint32_t m_Field30; // 0x30 0xFFFFFFFF
	uint32_t m_Field34[2]; // 0x34 0
	uint32_t m_Field3C; // 0x3C 0xFFFFFFFE
	uint64_t m_Field40[2]; // 0x40 0
} CSdkTaskCreateData;

QVZSDK_STATIC_ASSERT(sizeof(CSdkTaskCreateData) == 80, "CSdkTaskCreateData size");
QVZSDK_CHECK_LAYOUT(CSdkTaskCreateData, m_Field08, 0x08);
QVZSDK_CHECK_LAYOUT(CSdkTaskCreateData, m_Field20, 0x20);
QVZSDK_CHECK_LAYOUT(CSdkTaskCreateData, m_Field30, 0x30);
QVZSDK_CHECK_LAYOUT(CSdkTaskCreateData, m_Field34, 0x34);
QVZSDK_CHECK_LAYOUT(CSdkTaskCreateData, m_Field3C, 0x3C);
QVZSDK_CHECK_LAYOUT(CSdkTaskCreateData, m_Field40, 0x40);

// The tasks given to QVZSdk_TaskCreateUnified: m_Count records one after the other.
typedef struct CSdkTaskCreateList
{
	uint32_t m_Count; // 0x00
	uint32_t m_Field04; // 0x04
	const CSdkTaskCreateData *m_pTasks; // 0x08
} CSdkTaskCreateList;

QVZSDK_STATIC_ASSERT(sizeof(CSdkTaskCreateList) == 16, "CSdkTaskCreateList size");
QVZSDK_CHECK_LAYOUT(CSdkTaskCreateList, m_pTasks, 0x08);

// A project member's settings for QVZSdk_ProjectResourceAdd.
typedef struct CSdkProjectResourceProperties
{
	uint32_t m_MemberFlags; // 0x00 4 from the stress tester
	uint32_t m_Field04[3]; // 0x04 0
} CSdkProjectResourceProperties;

QVZSDK_STATIC_ASSERT(sizeof(CSdkProjectResourceProperties) == 16, "CSdkProjectResourceProperties size");

// Returned by the enumerations: m_Count identifiers.
typedef struct CSdkIdList
{
	uint32_t m_Count; // 0x00
	uint32_t m_Field04; // 0x04
	const uint32_t *m_pIds; // 0x08
} CSdkIdList;

QVZSDK_STATIC_ASSERT(sizeof(CSdkIdList) == 16, "CSdkIdList size");
QVZSDK_CHECK_LAYOUT(CSdkIdList, m_pIds, 0x08);

// One created task in the result of QVZSdk_TaskCreateUnified.
typedef struct CSdkTaskCreateEntry
{
	uint32_t m_TaskID; // 0x00
	int32_t m_Result; // 0x04 result code of this task's creation
	uint32_t m_TaskRef; // 0x08 the task's reference in the project tree
	uint32_t m_Field0C; // 0x0C
} CSdkTaskCreateEntry;

QVZSDK_STATIC_ASSERT(sizeof(CSdkTaskCreateEntry) == 16, "CSdkTaskCreateEntry size");
QVZSDK_CHECK_LAYOUT(CSdkTaskCreateEntry, m_TaskRef, 0x08);

typedef struct CSdkTaskCreateResult
{
	uint32_t m_Count; // 0x00 entries, one per task given
	uint32_t m_Field04; // 0x04
	uint64_t m_Field08; // 0x08
	uint64_t m_Field10; // 0x10
	const CSdkTaskCreateEntry *m_pEntries; // 0x18
} CSdkTaskCreateResult;

QVZSDK_STATIC_ASSERT(sizeof(CSdkTaskCreateResult) == 32, "CSdkTaskCreateResult size");
QVZSDK_CHECK_LAYOUT(CSdkTaskCreateResult, m_pEntries, 0x18);

// One entry of a version-control folder listing.
typedef struct CSdkFileEntry
{
	const char16_t *m_pName; // 0x00 zero-terminated, without the folder
	uint64_t m_Size; // 0x08 bytes; 0 for a folder
	uint32_t m_Flags; // 0x10 EQVZSdkFileFlag
	uint32_t m_Field14; // 0x14
} CSdkFileEntry;

QVZSDK_STATIC_ASSERT(sizeof(CSdkFileEntry) == 24, "CSdkFileEntry size");

enum
{
	EQVZSdkFileFlag_Folder = 1
};

typedef struct CSdkFileList
{
	uint32_t m_Count; // 0x00
	uint32_t m_Field04; // 0x04
	const CSdkFileEntry *m_pEntries; // 0x08
} CSdkFileList;

QVZSDK_STATIC_ASSERT(sizeof(CSdkFileList) == 16, "CSdkFileList size");

// The function that the SDK calls, on its own thread, whenever a session has news.
typedef struct QVZSdkSession QVZSdkSession;
typedef void (*FQVZSdkNews)(void *_pContext, QVZSdkSession *_pSession);

typedef struct CQVZSdkCallback
{
	void *m_pContext; // 0x00 passed first
	FQVZSdkNews m_fNews; // 0x08
} CQVZSdkCallback;

QVZSDK_STATIC_ASSERT(sizeof(CQVZSdkCallback) == 16, "CQVZSdkCallback size");

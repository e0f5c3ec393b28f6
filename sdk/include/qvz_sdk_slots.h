#pragma once
// Slot numbers of the SDK's exports, made from the one name list, so that callers address an operation by
// its slot. The slots below are the binding's numbers that must never move: checked where the list is compiled.

enum EQVZSdkSlot
{
#define QVZSDK_NAME(_Name, _Served) EQVZSdkSlot_##_Name,
#include "qvz_sdk_names.inc"
#undef QVZSDK_NAME
	EQVZSdkSlot_Count
};

#ifdef __cplusplus
#define QVZSDK_STATIC_ASSERT(_Condition, _Text) static_assert(_Condition, _Text)
#else
#define QVZSDK_STATIC_ASSERT(_Condition, _Text) _Static_assert(_Condition, _Text)
#endif

// The slots the stress tester calls.
QVZSDK_STATIC_ASSERT(EQVZSdkSlot_SessionOpen == 0 && EQVZSdkSlot_SessionStop == 1 && EQVZSdkSlot_SessionClose == 2
		&& EQVZSdkSlot_SessionProcess == 3 && EQVZSdkSlot_ObjectFree == 7,
	"session slots");
QVZSDK_STATIC_ASSERT(EQVZSdkSlot_ResourceCreate == 53 && EQVZSdkSlot_ResourceImpersonate == 55 && EQVZSdkSlot_ResourceEnum == 56
		&& EQVZSdkSlot_ResourceGetProperties == 57,
	"resource slots");
QVZSDK_STATIC_ASSERT(EQVZSdkSlot_ProjectCreate == 106 && EQVZSdkSlot_ProjectEnum == 108 && EQVZSdkSlot_ProjectGetProperties == 110
		&& EQVZSdkSlot_ProjectResourceAdd == 161 && EQVZSdkSlot_ProjectResourceEnum == 163,
	"project slots");
QVZSDK_STATIC_ASSERT(EQVZSdkSlot_TaskCreateUnified == 196 && EQVZSdkSlot_TaskEnum == 199 && EQVZSdkSlot_TaskSetFullyCreated == 309
		&& EQVZSdkSlot_TaskRefGetTask == 347,
	"task slots");
QVZSDK_STATIC_ASSERT(EQVZSdkSlot_VersionControlInit == 390 && EQVZSdkSlot_VersionControlEnumFiles == 392, "version control slots");

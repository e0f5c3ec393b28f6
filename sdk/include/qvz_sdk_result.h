#pragma once
// Result codes of the SDK's calls: signed 32-bit, 0 for success, one name per code of qvz_sdk_results.inc.

#include <stdint.h>

enum EQVZSdkResult
{
#define QVZSDK_RESULT(_Code, _Name, _Short, _Long) EQVZSdkResult_##_Name = _Code,
#include "qvz_sdk_results.inc"
#undef QVZSDK_RESULT
	// The list's codes run from 0 up by one, so the value after its last entry is their count.
	EQVZSdkResult_Count,
	EQVZSdkResult_Last = EQVZSdkResult_Count - 1
};

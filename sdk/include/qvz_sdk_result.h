#pragma once
// Result codes of the SDK's calls: signed 32-bit, 0 for success. The texts that go with them live in the
// binding; this list names the codes that the library and its server give.

#include <stdint.h>

enum EQVZSdkResult
{
	EQVZSdkResult_Success = 0,
	EQVZSdkResult_LibraryNotFound = 1,
	EQVZSdkResult_LibraryIncomplete = 2,
	EQVZSdkResult_ConnectFailed = 4,
	EQVZSdkResult_LoginError = 5,
	EQVZSdkResult_DatabaseInternal = 6,
	EQVZSdkResult_DatabaseMissing = 7,
	EQVZSdkResult_DatabaseOffline = 8,
	EQVZSdkResult_BadUserOrPassword = 9,
	EQVZSdkResult_Unspecified = 12,
	EQVZSdkResult_ConnectionLost = 13,
	EQVZSdkResult_InvalidIdentifier = 14,
	EQVZSdkResult_PasswordEmpty = 15,
	EQVZSdkResult_TimedOut = 18,
	EQVZSdkResult_NotMember = 19,
	EQVZSdkResult_NotInitialized = 23,
	EQVZSdkResult_AlreadyInitialized = 24,
	EQVZSdkResult_AccessDenied = 26,
	EQVZSdkResult_FileMissing = 27,
	EQVZSdkResult_CannotConvert = 21,
	EQVZSdkResult_ParseFailed = 29,
	EQVZSdkResult_NotAvailable = 31,
	EQVZSdkResult_NoSessionAvailable = 38,
	EQVZSdkResult_ServerTooOld = 44,
	EQVZSdkResult_IdentifierGone = 45,
	EQVZSdkResult_ConnectTimedOut = 54,
	EQVZSdkResult_Last = 65
};

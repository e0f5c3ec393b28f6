#pragma once
// Whole-file reads and writes and the small path helpers that take 8-bit paths, over CFile and the file
// system calls. Every failure raises CExceptionFile; a write that returns has reached the file.

#include "vyr/file/file_open.h"
#include "vyr/str/mstr.h"
#include "vyr/str/str.h"

#include <cstdint>

namespace NVyr::NFile
{
	// The 8-bit paths here keep bytes that are not UTF-8 (NSys::NFile::fg_IsBytePath).
	// Creates the directory and every missing directory above it.
	void fg_CreateDirectory(NStr::CStr const &_Path);
	// _Kinds: 0x1 directory, 0x20 file.
	[[nodiscard]] bool fg_Exists(NStr::CStr const &_Path, uint32_t _Kinds);

	[[nodiscard]] NStr::CMStr fg_GetExecutablePath();
	[[nodiscard]] NStr::CMStr fg_GetExecutableDirectory();
	// The path and directory as the system gave their bytes (tagged UTF-8, whether or not they are), for the
	// 8-bit path calls; the multi-width forms above decode them.
	[[nodiscard]] NStr::CStr fg_GetExecutablePathStr();
	[[nodiscard]] NStr::CStr fg_GetExecutableDirectoryStr();
	[[nodiscard]] NStr::CStrNonTracked fg_GetExecutablePathNonTracked();
	[[nodiscard]] NStr::CStrNonTracked fg_GetExecutableDirectoryNonTracked();
	[[nodiscard]] NStr::CMStr fg_GetCurrentDirectory();
	[[nodiscard]] NStr::CWStrNonTracked fg_GetCurrentDirectoryNonTracked();
	[[nodiscard]] NStr::CWStrNonTracked fg_GetUserDataDirectory();

	// Replaces the file's contents with the text in UTF-8, without a byte-order mark.
	void fg_WriteStringToFile(NStr::CMStr const &_Path, NStr::CMStr const &_Text);
	void fg_WriteStringToFile(NStr::CStr const &_Path, NStr::CMStr const &_Text);
	// The whole file as text; a byte-order mark picks UTF-32, UTF-16 or UTF-8, text without one is UTF-8.
	[[nodiscard]] NStr::CMStr fg_ReadFileToString(NStr::CMStr const &_Path);
	[[nodiscard]] NStr::CMStr fg_ReadFileToString(NStr::CStr const &_Path);
	// Replaces the file's contents with EF BB BF and the text in UTF-8 (tag 3 text as it is), each write
	// straight to the file (the crash log).
	void fg_WriteUTF8FileWithBOM(NStr::CStrNonTracked const &_Path, NStr::CStrNonTracked const &_Text);
	// The whole file as 8-bit text, with byte-order-mark detection (the log configuration).
	[[nodiscard]] NStr::CStrNonTracked fg_ReadTextFileNonTracked(NStr::CStrNonTracked const &_Path);
}

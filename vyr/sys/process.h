#pragma once
// System entry points and process queries: the start-up record of the system, the loader-lock
// question that joins ask before waiting, the environment and the command line.

#include "vyr/container/vector.h"
#include "vyr/str/mstr.h"
#include "vyr/str/str.h"

#include <cstdint>

namespace NVyr::NSys
{
	// Records the kernel version once. True on success; false with errno set. A second call succeeds at once.
	bool fg_InitSystemEntryPoints() noexcept;
	// The kernel's major version recorded by fg_InitSystemEntryPoints (0 before).
	[[nodiscard]] uint32_t fg_GetSystemMajorVersion() noexcept;

	// Whether the calling thread is inside a stretch in which the dynamic loader holds its lock for the
	// library (NPlatform::CLoaderLockScope). True when _oHeld is valid; false with errno = ENOSYS before
	// fg_InitSystemEntryPoints ran.
	bool fg_IsLoaderLockHeld(bool &_oHeld) noexcept;

	// The value as UTF-8; empty when unset.
	[[nodiscard]] ::NVyr::NStr::CStrNonTracked fg_GetEnvironmentVariable(char const *_pName);

	// The separators of a command line: codes 8, 9, 10, 13 and blank.
	[[nodiscard]] constexpr bool fg_IsCommandLineSeparator(char _Char) noexcept
	{
		return _Char == 8 || _Char == 9 || _Char == 10 || _Char == 13 || _Char == ' ';
	}

	// The arguments after the program name as one line that NVyr::CSystem::fs_TokenizeCommandLine splits
	// back into the same arguments: separated by blanks, quoted where empty or holding separators, with
	// backslash, double quote and line feed escaped. UTF-8.
	[[nodiscard]] ::NVyr::NStr::CStr fg_GetCommandLineWithoutProgram();
	// The same from the raw form of /proc/self/cmdline (each argument ended by a zero byte), program first.
	[[nodiscard]] ::NVyr::NStr::CStr fg_JoinCommandLine(char const *_pRaw, size_t _Size);

	// The process's arguments, the program name first, each in the narrowest width that holds its text
	// (arguments are taken as UTF-8).
	void fg_GetCommandLineArguments(NContainer::TCVector<::NVyr::NStr::CMStr> &_oArguments);
}

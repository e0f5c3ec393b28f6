#pragma once
// The few file operations the service host needs: its small files beside the executable and its unit files.
// Failures raise NFile::CExceptionFile with a message that names the call and the path.

#include "vyr/str/mstr.h"
#include "vyr/str/str.h"

namespace NVyr::NService::NPrivate
{
	// The running executable's full path.
	[[nodiscard]] NStr::CStr fg_GetExecutablePath();
	// Whether a file or a directory exists at the path; never fails.
	[[nodiscard]] bool fg_Exists(NStr::CStr const &_Path);
	// The whole file as text; a byte-order mark chooses UTF-8, UTF-16 or UTF-32, else UTF-8.
	[[nodiscard]] NStr::CMStr fg_ReadFileToString(NStr::CStr const &_Path);
	// Replaces the file's content with the text as UTF-8; the file is closed with its errors reported.
	void fg_WriteStringToFile(NStr::CStr const &_Path, NStr::CStr const &_Text);
	// Deletes a file; an absent one is no error.
	void fg_DeleteFile(NStr::CStr const &_Path);
}

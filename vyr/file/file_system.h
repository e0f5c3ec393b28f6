#pragma once
// The layer between the library's files and the system: opening by EFileOpen flags, reads, writes, flush,
// size and times of an open file, and the path calls (existence, rename, delete, directory creation) and
// well-known directories. Paths are library paths (vyr/file/path.h); at the call each becomes its Linux
// form: absolute, normalised, UTF-8. Every failure raises CExceptionFile naming the function, the system
// call and the path ("Linux returned an error from pread(/x/y): ..."). The non-tracked forms keep their
// objects, strings and messages on the non-tracked heap, for the crash and logging paths.

#include "vyr/file/file_handle.h"
#include "vyr/file/file_open.h"
#include "vyr/file/path.h"
#include "vyr/str/mstr.h"
#include "vyr/str/str.h"
#include "vyr/time/time.h"

#include <cstdint>

namespace NVyr::NSys::NFile
{
	using NVyr::NFile::EFileOpen;

	// Refuses contradictory flags with their texts and a read-only open that would truncate; otherwise
	// opens, holds the sharing the flags allow and returns the file object on the path type's heap. Creation,
	// truncation and sharing follow the flags as Windows' CreateFile does: an existing file is emptied only
	// after the sharing rules allowed the open.
	template <typename t_CStr>
	[[nodiscard]] IFileHandle *fg_OpenHelper(t_CStr const &_Path, EFileOpen _Flags);
	// Closes the descriptor and deletes the object; on failure the object stays alive.
	void fg_Close(IFileHandle *_pFile);
	// At _Position (unless NoPosition: at the descriptor's offset), looping over short counts; the position
	// argument is not changed. A read returns fewer bytes only at the end of the file.
	uint32_t fg_Read(IFileHandle *_pFile, void *_pDestination, mint const &_Position, uint32_t _Count);
	uint32_t fg_Write(IFileHandle *_pFile, void const *_pSource, mint const &_Position, uint32_t _Count);
	void fg_Flush(IFileHandle *_pFile);
	[[nodiscard]] mint fg_GetSize(IFileHandle *_pFile);
	void fg_SetSize(IFileHandle *_pFile, mint const &_Size);
	// The permission bits (0644 and the like), whatever the umask left at the creation.
	void fg_SetMode(IFileHandle *_pFile, uint32_t _Mode);
	[[nodiscard]] NTime::CTime fg_GetWriteTime(IFileHandle *_pFile);

	enum EExists : uint32_t
	{
		EExists_Directory = 0x1,
		EExists_File = 0x20,
		EExists_Either = 0x21,
	};
	// Whether the path names a directory or a file of the kinds asked; never raises.
	template <typename t_CStr>
	[[nodiscard]] bool fg_Exists(t_CStr const &_Path, uint32_t _Kinds);
	// Never replaces an existing _New.
	void fg_Rename(NStr::CMStr const &_Old, NStr::CMStr const &_New);
	// A file; a directory (which must be empty) is handed on to fg_DeleteDirectory.
	void fg_Delete(NStr::CStrNonTracked const &_Path);
	void fg_DeleteDirectory(NStr::CStrNonTracked const &_Path);
	// Creates every missing directory of the path; a file where a directory should be is an error.
	template <typename t_CStr>
	void fg_CreateDirectoryHelper(t_CStr const &_Path);

	// fg_GetCurrentDirectory and fg_GetCurrentDirectoryNonTracked: vyr/file/path.h.
	// The executable's path and directory, read once.
	[[nodiscard]] NStr::CMStr fg_GetExecutablePath();
	[[nodiscard]] NStr::CMStr fg_GetExecutableDirectory();
	[[nodiscard]] NStr::CStrNonTracked fg_GetExecutablePathNonTracked();
	[[nodiscard]] NStr::CStrNonTracked fg_GetExecutableDirectoryNonTracked();
	// The user's data folder ($XDG_DATA_HOME or ~/.local/share) and the executable's name without its last
	// extension and without a platform suffix from its last "_x" on; the executable's directory when the
	// user has no data folder. Never raises.
	[[nodiscard]] NStr::CWStrNonTracked fg_GetUserDataDirectory();

	// Whether an 8-bit path holds bytes that are not UTF-8 under a tag that passes bytes on (UTF-8 or none):
	// a path from the system in another character set. Such a path goes to the system as its bytes (the
	// non-tracked forms take it so), never through a decoding that would make it another path.
	[[nodiscard]] bool fg_IsBytePath(NStr::CStr const &_Path) noexcept;

	// The Linux form of a library path: absolute, normalised, UTF-8.
	[[nodiscard]] NStr::CStr fg_ToSystemPath(NStr::CMStr const &_Path);
	[[nodiscard]] NStr::CStrNonTracked fg_ToSystemPath(NStr::CStrNonTracked const &_Path);
}

namespace NVyr::NSys::NStr
{
	// The text as UTF-16 (through a CMStr), for calls that take 16-bit text.
	[[nodiscard]] ::NVyr::NStr::CWStr fg_ToSystemWideStr(::NVyr::NStr::CStr const &_Text);
}

#pragma once
// Files and directories over the Linux calls: open with the sharing rules of the library's open flags,
// positioned reads and writes that loop over short counts and EINTR, sizes, times, rename without replacing,
// deletion, directory creation and the process's well-known directories. Paths are UTF-8 texts that the
// kernel takes as they stand. Every failure returns the errno value and the call that failed.

#include <cstddef>
#include <cstdint>

namespace NVyr::NPlatform
{
	struct CFileResult
	{
		int m_Error = 0; // 0, or the errno value of the failed call
		char const *m_pCall = nullptr; // the call that failed
		bool m_bSharing = false; // the open was refused by another open's sharing (m_Error is EBUSY)

		[[nodiscard]] explicit operator bool() const noexcept { return m_Error == 0; }
	};

	// Access that an open takes, and access that it lets other opens of the same file take at the same time.
	enum EFileAccess : uint32_t
	{
		EFileAccess_Read = 0x1,
		EFileAccess_Write = 0x2,
	};

	enum EFileCreate : uint32_t
	{
		EFileCreate_OpenExisting = 0, // the file must exist
		EFileCreate_New = 1, // the file must not exist
		EFileCreate_OpenAlways = 2, // created when missing
	};

	struct CFileOpenRequest
	{
		char const *m_pPath = nullptr;
		uint32_t m_Access = 0; // EFileAccess bits; 0 opens for the attributes only, outside the sharing rules
		uint32_t m_Share = 0; // EFileAccess bits that other opens may hold
		EFileCreate m_Create = EFileCreate_OpenExisting;
		bool m_bTruncate = false; // an existing file is emptied, after the sharing rules allowed the open
		bool m_bWriteThrough = false;
		bool m_bNoBuffering = false;
		bool m_bNoFollow = false;
		bool m_bDirectory = false; // directories may be opened (for reading their attributes)
	};

	// Opens with O_CLOEXEC. Sharing: the open fails with EBUSY and m_bSharing when it asks for
	// access that another open of the file does not share, or denies access that another open holds. The locks
	// are open-file-description locks far beyond any file's end, so they bind every opener, also in this process.
	CFileResult fg_FileOpen(CFileOpenRequest const &_Request, int &_oFd) noexcept;
	CFileResult fg_FileClose(int _Fd) noexcept;

	// Read or write all _Count bytes at _Position (-1: at the descriptor's own offset); _oDone says how many
	// were done. A read stops early only at the end of the file, a write only on an error.
	CFileResult fg_FileRead(int _Fd, void *_pDestination, size_t _Count, int64_t _Position, size_t &_oDone) noexcept;
	CFileResult fg_FileWrite(int _Fd, void const *_pSource, size_t _Count, int64_t _Position, size_t &_oDone) noexcept;
	CFileResult fg_FileSync(int _Fd) noexcept;
	CFileResult fg_FileGetSize(int _Fd, int64_t &_oSize) noexcept;
	CFileResult fg_FileSetSize(int _Fd, int64_t _Size) noexcept;
	// The permission bits as given, whatever the umask made of them at the creation.
	CFileResult fg_FileSetMode(int _Fd, uint32_t _Mode) noexcept;
	// Last modification, in 100-nanosecond units since 1601-01-01 00:00:00 UTC.
	CFileResult fg_FileGetWriteTime(int _Fd, uint64_t &_oFileTime) noexcept;

	enum EPathKind : uint32_t
	{
		EPathKind_None = 0,
		EPathKind_Directory = 0x1,
		EPathKind_File = 0x20, // anything that is not a directory
	};
	// What the path names, following links; EPathKind_None when stat fails.
	[[nodiscard]] EPathKind fg_PathKind(char const *_pPath) noexcept;
	// Fails with EEXIST when the new path exists: it is never replaced.
	CFileResult fg_PathRename(char const *_pOld, char const *_pNew) noexcept;
	CFileResult fg_PathUnlink(char const *_pPath) noexcept;
	CFileResult fg_PathRemoveDirectory(char const *_pPath) noexcept;
	CFileResult fg_PathMakeDirectory(char const *_pPath) noexcept;

	// Copy at most _Capacity bytes (no terminator) and give the full size in _oSize.
	CFileResult fg_GetCurrentDirectory(char *_pBuffer, size_t _Capacity, size_t &_oSize) noexcept;
	CFileResult fg_GetExecutablePath(char *_pBuffer, size_t _Capacity, size_t &_oSize) noexcept;
	// $XDG_DATA_HOME when it is an absolute path, else the home directory's .local/share.
	CFileResult fg_GetUserDataDirectory(char *_pBuffer, size_t _Capacity, size_t &_oSize) noexcept;
}

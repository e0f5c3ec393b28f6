/*
 * Opens, transfers, resizes and renames files and finds a few standard paths, reporting failures,
 * except in fg_PathKind, as an errno value with the name of the call. fg_FileOpen carries the most
 * rules: it opens, turns away unwanted directories, takes the sharing locks and only then
 * truncates, closing the descriptor if a later step fails. The locks belong to the open file
 * description, so closing its last descriptor releases them. Reads and writes share one loop that
 * hides short counts and EINTR.
 */
#include "platform/file_system.h"

#include "platform/clock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace NVyr::NPlatform
{
	namespace
	{
		// Sharing lock bytes, far beyond any real file end. An open holds a shared lock on the byte of each access
		// it takes and of each access it denies, then looks for other opens' locks on the opposite bytes.
		constexpr off_t mc_LockBase = INT64_MAX - 16;
		constexpr off_t mc_HoldsRead = mc_LockBase + 0;
		constexpr off_t mc_HoldsWrite = mc_LockBase + 1;
		constexpr off_t mc_DeniesRead = mc_LockBase + 2;
		constexpr off_t mc_DeniesWrite = mc_LockBase + 3;

		// The default argument reads errno at the place of the call, so call this directly after
		// the failure, before anything else can change errno.
		CFileResult fg_Failed(char const *_pCall, int _Error = errno) noexcept { return {_Error, _pCall}; }

		struct flock fg_LockRecord(short _Type, off_t _Byte) noexcept
		{
			// Zeroing the record also clears l_pid, which the F_OFD_ commands require to be 0.
			struct flock Lock = {};
			Lock.l_type = _Type;
			Lock.l_whence = SEEK_SET;
			Lock.l_start = _Byte;
			Lock.l_len = 1;
			return Lock;
		}

		// A descriptor opened without read access cannot take shared locks; it takes exclusive ones, which
		// makes two such opens exclude each other: stricter than asked, never looser.
		CFileResult fg_Hold(int _Fd, off_t _Byte, bool _bReadable) noexcept
		{
			struct flock Lock = fg_LockRecord(_bReadable ? F_RDLCK : F_WRLCK, _Byte);
			if (fcntl(_Fd, F_OFD_SETLK, &Lock) == 0)
				return {};
			int Error = errno;
			// Another open holds a lock on the byte that clashes with this one. It becomes EBUSY
			// with the third value true, which sets a sharing conflict apart from other failures.
			if (Error == EAGAIN || Error == EACCES)
				return {EBUSY, "fcntl(F_OFD_SETLK)", true};
			return fg_Failed("fcntl(F_OFD_SETLK)", Error);
		}

		// True when another open description holds a lock on the byte.
		CFileResult fg_IsHeldByOther(int _Fd, off_t _Byte, bool &_obHeld) noexcept
		{
			// Asks about an exclusive lock because that clashes with shared and exclusive ones
			// alike. Nothing is locked by the question, and locks of this same open do not count.
			struct flock Lock = fg_LockRecord(F_WRLCK, _Byte);
			if (fcntl(_Fd, F_OFD_GETLK, &Lock) != 0)
				return fg_Failed("fcntl(F_OFD_GETLK)");
			_obHeld = Lock.l_type != F_UNLCK;
			return {};
		}

		CFileResult fg_ApplySharing(int _Fd, uint32_t _Access, uint32_t _Share, bool _bReadable) noexcept
		{
			struct CRule
			{
				bool m_bHold;
				off_t m_Hold;
				off_t m_Conflict;
			};
			// Each row names the byte to hold and the opposite byte to look at. A reader that
			// shares reading only holds mc_HoldsRead and mc_DeniesWrite; a later open for writing
			// holds mc_HoldsWrite, finds mc_DeniesWrite held and gets EBUSY.
			CRule const Rules[] = {
				{(_Access & EFileAccess_Read) != 0, mc_HoldsRead, mc_DeniesRead},
				{(_Access & EFileAccess_Write) != 0, mc_HoldsWrite, mc_DeniesWrite},
				{(_Share & EFileAccess_Read) == 0, mc_DeniesRead, mc_HoldsRead},
				{(_Share & EFileAccess_Write) == 0, mc_DeniesWrite, mc_HoldsWrite},
			};
			// Hold first, then check: of two conflicting opens racing, at worst both fail, never both succeed.
			for (CRule const &Rule : Rules)
			{
				if (!Rule.m_bHold)
					continue;
				// Locks taken by earlier rows stay in place on a failure; fg_FileOpen drops them
				// by closing the descriptor.
				if (CFileResult Result = fg_Hold(_Fd, Rule.m_Hold, _bReadable); !Result)
					return Result;
			}
			for (CRule const &Rule : Rules)
			{
				if (!Rule.m_bHold)
					continue;
				bool bHeld = false;
				if (CFileResult Result = fg_IsHeldByOther(_Fd, Rule.m_Conflict, bHeld); !Result)
					return Result;
				if (bHeld)
					return {EBUSY, "fcntl(F_OFD_GETLK)", true};
			}
			return {};
		}

		int fg_OpenFlags(CFileOpenRequest const &_Request, bool _bReadable) noexcept
		{
			int Flags = O_CLOEXEC;
			// Without any access the descriptor merely refers to the file, for queries such as
			// fstat. The creation and buffering options are passed over, so such an open does not
			// create a file.
			if (_Request.m_Access == 0)
				return Flags | O_PATH | (_Request.m_bNoFollow ? O_NOFOLLOW : 0);
			if (_Request.m_Access & EFileAccess_Write)
				Flags |= _bReadable ? O_RDWR : O_WRONLY;
			else
				Flags |= O_RDONLY;
			// O_EXCL makes the open fail with EEXIST when the name is already there.
			if (_Request.m_Create == EFileCreate_New)
				Flags |= O_CREAT | O_EXCL;
			else if (_Request.m_Create == EFileCreate_OpenAlways)
				Flags |= O_CREAT;
			if (_Request.m_bWriteThrough)
				Flags |= O_DSYNC;
			// O_DIRECT generally needs buffer address, count and position aligned, which is left
			// to the callers of read and write.
			if (_Request.m_bNoBuffering)
				Flags |= O_DIRECT;
			if (_Request.m_bNoFollow)
				Flags |= O_NOFOLLOW;
			return Flags;
		}

		int fg_OpenRetrying(char const *_pPath, int _Flags) noexcept
		{
			int Fd;
			do
				Fd = openat(AT_FDCWD, _pPath, _Flags, 0666);
			while (Fd < 0 && errno == EINTR);
			return Fd;
		}

		CFileResult fg_CopyOut(char const *_pText, size_t _Size, char *_pBuffer, size_t _Capacity, size_t &_oSize) noexcept
		{
			// The full size is reported even when less is copied, and no terminator is added. A
			// 20-byte path with a capacity of 8 copies 8 bytes and reports 20, so the caller can
			// tell and ask again with more room.
			_oSize = _Size;
			std::memcpy(_pBuffer, _pText, _Size < _Capacity ? _Size : _Capacity);
			return {};
		}
	}

	CFileResult fg_FileOpen(CFileOpenRequest const &_Request, int &_oFd) noexcept
	{
		_oFd = -1;
		// Writers open for reading too where they may, so that their sharing locks can be shared ones.
		bool bReadable = _Request.m_Access != 0;
		int Fd = fg_OpenRetrying(_Request.m_pPath, fg_OpenFlags(_Request, bReadable));
		// Asking for O_RDWR fails on a file the user may write but not read. The second try asks
		// for writing alone, and bReadable then makes fg_Hold take exclusive locks.
		if (Fd < 0 && errno == EACCES && (_Request.m_Access & EFileAccess_Write) && !(_Request.m_Access & EFileAccess_Read))
		{
			bReadable = false;
			Fd = fg_OpenRetrying(_Request.m_pPath, fg_OpenFlags(_Request, bReadable));
		}
		if (Fd < 0)
			return fg_Failed("openat");

		// The result is built before close runs, so close cannot overwrite the errno value being
		// reported.
		auto fFail = [&](CFileResult _Result) noexcept {
			close(Fd);
			return _Result;
		};
		// A read-only open of a directory succeeds, so it has to be recognised by its type.
		// m_bDirectory lets a directory through but does not insist on one.
		if (!_Request.m_bDirectory)
		{
			struct stat Status;
			if (fstat(Fd, &Status) != 0)
				return fFail(fg_Failed("fstat"));
			if (S_ISDIR(Status.st_mode))
				return fFail(fg_Failed("openat", EISDIR));
		}
		// Locks need a descriptor with access, so an open without any takes no part in sharing.
		if (_Request.m_Access != 0)
		{
			if (CFileResult Result = fg_ApplySharing(Fd, _Request.m_Access, _Request.m_Share, bReadable); !Result)
				return fFail(Result);
		}
		// Done after the sharing check instead of with O_TRUNC at the open, so that an open
		// refused for a conflict leaves the contents alone.
		if (_Request.m_bTruncate && (_Request.m_Access & EFileAccess_Write))
		{
			int Result;
			do
				Result = ftruncate(Fd, 0);
			while (Result != 0 && errno == EINTR);
			if (Result != 0)
				return fFail(fg_Failed("ftruncate"));
		}
		_oFd = Fd;
		return {};
	}

	CFileResult fg_FileClose(int _Fd) noexcept
	{
		// The descriptor is gone whatever close reports (EINTR included): never close it twice.
		if (close(_Fd) != 0 && errno != EINTR)
			return fg_Failed("close");
		return {};
	}

	namespace
	{
		// Repeats a transfer over short counts and EINTR until _Count bytes are done; a transfer of 0 bytes
		// ends a read (the end of the file) and fails a write.
		template <typename t_FTransfer>
		CFileResult fg_TransferAll(size_t _Count, size_t &_oDone, bool _bRead, char const *_pCall, t_FTransfer &&_fTransfer) noexcept
		{
			// Kept current through the loop, so after a failure the caller still learns how many
			// bytes went through. A count of 0 makes no system call.
			_oDone = 0;
			while (_oDone < _Count)
			{
				ssize_t Done = _fTransfer(_oDone);
				if (Done < 0)
				{
					if (errno == EINTR)
						continue;
					return fg_Failed(_pCall);
				}
				// A transfer of 0 bytes sets no errno, so the failing write gets EIO explicitly.
				if (Done == 0)
					return _bRead ? CFileResult{} : fg_Failed(_pCall, EIO);
				_oDone += size_t(Done);
			}
			return {};
		}
	}

	CFileResult fg_FileRead(int _Fd, void *_pDestination, size_t _Count, int64_t _Position, size_t &_oDone) noexcept
	{
		auto *pDestination = static_cast<char *>(_pDestination);
		// A negative position uses and moves the descriptor's own file position; otherwise that
		// position stays as it was. Reading 10 bytes at 100 with 6 done asks for 4 more at 106.
		return fg_TransferAll(_Count, _oDone, true, _Position < 0 ? "read" : "pread",
			[&](size_t _Done) {
				if (_Position < 0)
					return read(_Fd, pDestination + _Done, _Count - _Done);
				return pread(_Fd, pDestination + _Done, _Count - _Done, off_t(_Position + int64_t(_Done)));
			});
	}

	CFileResult fg_FileWrite(int _Fd, void const *_pSource, size_t _Count, int64_t _Position, size_t &_oDone) noexcept
	{
		auto const *pSource = static_cast<char const *>(_pSource);
		return fg_TransferAll(_Count, _oDone, false, _Position < 0 ? "write" : "pwrite",
			[&](size_t _Done) {
				if (_Position < 0)
					return write(_Fd, pSource + _Done, _Count - _Done);
				return pwrite(_Fd, pSource + _Done, _Count - _Done, off_t(_Position + int64_t(_Done)));
			});
	}

	CFileResult fg_FileSync(int _Fd) noexcept
	{
		if (fsync(_Fd) != 0)
			return fg_Failed("fsync");
		return {};
	}

	CFileResult fg_FileGetSize(int _Fd, int64_t &_oSize) noexcept
	{
		struct stat Status;
		if (fstat(_Fd, &Status) != 0)
			return fg_Failed("fstat");
		_oSize = int64_t(Status.st_size);
		return {};
	}

	CFileResult fg_FileSetMode(int _Fd, uint32_t _Mode) noexcept
	{
		if (fchmod(_Fd, mode_t(_Mode)) != 0)
			return fg_Failed("fchmod");
		return {};
	}

	// A size beyond the present end grows the file, and the added part reads as zeros.
	CFileResult fg_FileSetSize(int _Fd, int64_t _Size) noexcept
	{
		int Result;
		do
			Result = ftruncate(_Fd, off_t(_Size));
		while (Result != 0 && errno == EINTR);
		if (Result != 0)
			return fg_Failed("ftruncate");
		return {};
	}

	CFileResult fg_FileGetWriteTime(int _Fd, uint64_t &_oFileTime) noexcept
	{
		struct stat Status;
		if (fstat(_Fd, &Status) != 0)
			return fg_Failed("fstat");
		int64_t Seconds = int64_t(Status.st_mtim.tv_sec) + mc_SecondsFrom1601To1970;
		// Unix time 0 gives 11644473600 * 10000000 = 116444736000000000 units; a further 1500 ns
		// adds 15. Times before 1601 give 0, since the result has no sign.
		_oFileTime = Seconds < 0 ? 0 : uint64_t(Seconds) * 10000000u + uint64_t(Status.st_mtim.tv_nsec) / 100u;
		return {};
	}

	// Links are followed, so a dangling link gives EPathKind_None, as does any other failure of
	// stat. Whatever exists and is not a directory, devices included, counts as a file.
	EPathKind fg_PathKind(char const *_pPath) noexcept
	{
		struct stat Status;
		if (stat(_pPath, &Status) != 0)
			return EPathKind_None;
		return S_ISDIR(Status.st_mode) ? EPathKind_Directory : EPathKind_File;
	}

	CFileResult fg_PathRename(char const *_pOld, char const *_pNew) noexcept
	{
		// RENAME_NOREPLACE makes an existing _pNew fail with EEXIST in one atomic step, where a
		// plain rename would replace it.
		if (renameat2(AT_FDCWD, _pOld, AT_FDCWD, _pNew, RENAME_NOREPLACE) != 0)
			return fg_Failed("renameat2");
		return {};
	}

	CFileResult fg_PathUnlink(char const *_pPath) noexcept
	{
		if (unlink(_pPath) != 0)
			return fg_Failed("unlink");
		return {};
	}

	CFileResult fg_PathRemoveDirectory(char const *_pPath) noexcept
	{
		// Takes an empty directory only; one with entries is reported as a failure.
		if (rmdir(_pPath) != 0)
			return fg_Failed("rmdir");
		return {};
	}

	CFileResult fg_PathMakeDirectory(char const *_pPath) noexcept
	{
		// The umask takes its bits off 0777. Missing parents are not created, and an existing name
		// fails.
		if (mkdir(_pPath, 0777) != 0)
			return fg_Failed("mkdir");
		return {};
	}

	CFileResult fg_GetCurrentDirectory(char *_pBuffer, size_t _Capacity, size_t &_oSize) noexcept
	{
		char Path[4096 + 1];
		if (!getcwd(Path, sizeof(Path)))
			return fg_Failed("getcwd");
		return fg_CopyOut(Path, std::strlen(Path), _pBuffer, _Capacity, _oSize);
	}

	CFileResult fg_GetExecutablePath(char *_pBuffer, size_t _Capacity, size_t &_oSize) noexcept
	{
		char Path[4096 + 1];
		ssize_t Length = readlink("/proc/self/exe", Path, sizeof(Path));
		if (Length < 0)
			return fg_Failed("readlink(/proc/self/exe)");
		// readlink cuts a long path without telling and adds no terminator, so a completely filled
		// buffer counts as too long: 4096 bytes is the most accepted.
		if (size_t(Length) >= sizeof(Path))
			return fg_Failed("readlink(/proc/self/exe)", ENAMETOOLONG);
		return fg_CopyOut(Path, size_t(Length), _pBuffer, _Capacity, _oSize);
	}

	CFileResult fg_GetUserDataDirectory(char *_pBuffer, size_t _Capacity, size_t &_oSize) noexcept
	{
		char const *pDataHome = secure_getenv("XDG_DATA_HOME");
		// An empty or relative value is passed over, and HOME is tried next.
		if (pDataHome && pDataHome[0] == '/')
			return fg_CopyOut(pDataHome, std::strlen(pDataHome), _pBuffer, _Capacity, _oSize);
		char const *pHome = secure_getenv("HOME");
		// Declared outside the block below because pw_dir points into it and is still read when
		// the path is put together.
		char Record[4096];
		struct passwd Entry;
		if (!pHome || pHome[0] != '/')
		{
			struct passwd *pEntry = nullptr;
			int Error = getpwuid_r(getuid(), &Entry, Record, sizeof(Record), &pEntry);
			// A user without a record gives a null entry and an error of 0, which is reported as
			// ENOENT.
			if (!pEntry)
				return fg_Failed("getpwuid_r", Error ? Error : ENOENT);
			pHome = pEntry->pw_dir;
		}
		char Path[4096 + 32];
		int Length = std::snprintf(Path, sizeof(Path), "%s/.local/share", pHome);
		// snprintf returns the length the whole path needs, so a value of the buffer's size or
		// more means it was cut.
		if (Length < 0 || size_t(Length) >= sizeof(Path))
			return fg_Failed("snprintf", ENAMETOOLONG);
		return fg_CopyOut(Path, size_t(Length), _pBuffer, _Capacity, _oSize);
	}
}

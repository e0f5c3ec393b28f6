#pragma once
// CLogFile: a system log file behind a "File" destination of the logger. The first line opens it: an
// existing file of the name is moved aside under a name stamped with its last-write time, or a name holding
// "%TIME%" (any letter case) is stamped with the current local time. Names are always created new (O_EXCL),
// so no earlier log is ever emptied: where a name exists, is held open by another writer (a held file counts
// as one that cannot be moved), or cannot be opened, the numbered names stem_0.ext to stem_99.ext follow.
// Every line reaches the disk before the writer returns.
//
// Locking: the writer takes no lock. m_Lock is for the logger's dispatch, which serialises the writers of
// one file and keeps m_nLostLines, the lines lost to write errors since the last line that got through.

#include "vyr/file/file.h"
#include "vyr/str/str.h"
#include "vyr/lock/fork_locks.h"
#include "vyr/lock/mutual.h"
#include "vyr/time/time.h"
#include "vyr/types.h"

#include <cstdint>

namespace NVyr::NLog
{
	// Where a line was logged from.
	struct CLogLocation
	{
		char const *m_pFile = nullptr;
		int32_t m_Line = 0;
	};

	// The writer of a destination: context, id, time, category, message, context names and their depth,
	// two values the writers do not read, source location.
	using FLogWriter = void (*)(void *_pContext, uint64_t _Id, NTime::CTime const *_pTime, uint32_t _Category,
		NStr::CStrNonTracked const &_Message, char const *const *_pContextNames, mint _ContextDepth, mint _Unused0,
		mint _Unused1, CLogLocation const *_pLocation);

	class CLogFile
	{
	public:
		// The current local time, for the "%TIME%" stamp (tests give a fixed clock).
		using FGetLocalTime = NTime::CTime (*)();

		// An empty directory means the user's data directory.
		explicit CLogFile(NStr::CStrNonTracked const &_Name, NStr::CStrNonTracked const &_Directory = {},
			FGetLocalTime _fGetLocalTime = nullptr);
		CLogFile(CLogFile const &) = delete;
		CLogFile &operator=(CLogFile const &) = delete;

		// Writes one line, opening the file first; nothing when it cannot be opened. Write errors raise
		// CExceptionFile.
		static void fs_WriteLine(void *_pContext, uint64_t _Id, NTime::CTime const *_pTime, uint32_t _Category,
			NStr::CStrNonTracked const &_Message, char const *const *_pContextNames, mint _ContextDepth, mint _Unused0,
			mint _Unused1, CLogLocation const *_pLocation);
		// The line as written, CR LF included.
		[[nodiscard]] static NStr::CStrNonTracked fs_FormatLine(uint64_t _Id, NTime::CTime const *_pTime, uint32_t _Category,
			NStr::CStrNonTracked const &_Message, char const *const *_pContextNames, mint _ContextDepth, CLogLocation const *_pLocation);
		// A time as it stands in file names: fg_FormatTime's stamp, milliseconds rounded, with each separator
		// made "_": 2014_03_07_09_05_02.041.
		[[nodiscard]] static NStr::CStrNonTracked fs_FileNameStamp(NTime::CTime const &_Time);

		// True when the file is open afterwards.
		bool f_Open();
		[[nodiscard]] bool f_IsOpen() const noexcept { return m_File.f_IsOpen(); }
		[[nodiscard]] NStr::CStrNonTracked const &f_GetName() const noexcept { return m_Name; }
		// The path opened (directory and final name); empty while closed.
		[[nodiscard]] NStr::CStrNonTracked const &f_GetPath() const noexcept { return m_Path; }

		NThread::TMutual<> m_Lock{};
		uint64_t m_nLostLines = 0; // under m_Lock
		// A fork takes the lock, so a child never finds it held by a writer it does not have.
		CForkListedLock m_ForkListing{m_Lock, EForkLockOwner::mc_LogFile};

	private:
		bool fp_OpenNew(NStr::CStrNonTracked const &_Path);
		bool fp_OpenNumbered(NStr::CStrNonTracked const &_Directory, NStr::CStrNonTracked const &_Stem, NStr::CStrNonTracked const &_Extension);
		// Moves the existing file at _Path aside; false when it is held by another writer or no free name is left.
		bool fp_MoveAside(NStr::CStrNonTracked const &_Path, NStr::CStrNonTracked const &_Directory, NStr::CStrNonTracked const &_Stem,
			NStr::CStrNonTracked const &_Extension);

		NStr::CStrNonTracked m_Name;
		NStr::CStrNonTracked m_Directory;
		uint32_t m_bStamped = 0;
		FGetLocalTime m_fGetLocalTime;
		NStr::CStrNonTracked m_Path;
		NFile::CFile m_File;
	};
}

/*
 * Opens one log file per run and appends texts to it; while no file is open, writes are dropped.
 */
#include "stress_tester/log_file_stand_in.h"

#include "vyr/exception/exception.h"
#include "vyr/file/file_utilities.h"
#include "vyr/misc/format_time_for_file_name.h"
#include "vyr/time/clock.h"

namespace NVyr::NStressTester
{
	CLogFileStandIn::~CLogFileStandIn()
	{
		if (m_pFile)
			std::fclose(m_pFile);
	}

	void CLogFileStandIn::f_Open(NStr::CStr const &_Directory, NTime::CTime const &, NStr::CStr const &_Suffix)
	{
		try
		{
			NFile::fg_CreateDirectory(_Directory);
		}
		catch (NException::CExceptionBase const &)
		{
			return;
		}
		NStr::CStr Path = _Directory;
		Path += "/";
		Path += NStr::CStr(NMisc::fg_FormatTimeForFileName(NTime::fg_GetLocalTime()));
		Path += _Suffix;
		Path += ".log";
		// A file that already has this name is continued, not emptied, and "e" closes the
		// descriptor in a program started by exec.
		m_pFile = std::fopen(Path.f_GetStr(), "abe");
	}

	void CLogFileStandIn::f_WriteString(NStr::CStr const &_Text)
	{
		// Keeps a text and its flush together when several threads log.
		NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
		if (!m_pFile)
			return;
		std::fwrite(_Text.f_GetStr(), 1, size_t(_Text.f_GetLength()), m_pFile);
		std::fflush(m_pFile);
	}
}

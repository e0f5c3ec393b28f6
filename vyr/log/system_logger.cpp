// The system object's logger, apart from system.cpp so that the system object does not need the log.
#include "vyr/file/file_system.h"
#include "vyr/log/log_file.h"
#include "vyr/log/logger.h"
#include "vyr/process_wide/system.h"
#include "vyr/sys/process.h"

#include <utility>

namespace NVyr
{
	void CSystem::f_InitLogger()
	{
		m_pLogger = new NLog::CLogger;
		// A configuration that was read replaces the default log, even when its lines add no
		// destination.
		if (m_pLogger->f_LoadConfig(NLog::CLogger::mc_pConfigFileName, m_ProgramDirectoryNonTracked, NSys::NFile::fg_GetExecutableDirectoryNonTracked()))
			return;
		// Consulted only when no configuration was loaded; the logger then exists without
		// destinations.
		if (NSys::fg_GetEnvironmentVariable("VyrDisableSystemLog") == "true")
			return;
		::NVyr::NStr::CStr ExecutableName(NSys::NFile::fg_GetPathFile(NSys::NFile::fg_GetExecutablePathNonTracked()));
		::NVyr::NStr::CStrNonTracked Name(fs_GetDefaultLogName(m_ApplicationName, ExecutableName));
		Name += ".log";
		m_pDefaultLogFile = new NLog::CLogFile(Name);
		m_pLogger->f_AddDestination(&NLog::CLogFile::fs_WriteLine, m_pDefaultLogFile);
	}

	void CSystem::f_DestroyLogger() noexcept
	{
		// The logger goes first because its destination points at the default file. Both members
		// are nulled before the delete, so a second call does nothing.
		delete std::exchange(m_pLogger, nullptr);
		delete std::exchange(m_pDefaultLogFile, nullptr);
	}
}

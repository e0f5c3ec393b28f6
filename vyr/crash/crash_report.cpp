#include "vyr/crash/crash_report.h"

#include "platform/console.h"
#include "vyr/crash/crash_handler.h"

namespace NVyr::NRuntime
{
	void fg_RaiseCrashReport(CCrashReportRequest &_Request) noexcept
	{
		try
		{
			::NVyr::NStr::CStr Message = _Request.m_Message.f_GetStr(true);
			CCrashWritten Written;
			if (fg_IsCrashHandlerInstalled())
			{
				fg_ReportRaisedCrash(Message.f_GetStr(), size_t(Message.f_GetLength()), _Request.m_ExtraText.f_GetStr(),
					size_t(_Request.m_ExtraText.f_GetLength()), Written);
			}
			else
			{
				// No reporter (a sanitizer build, or after its removal): standard error is the only record, while
				// it is the one the process started with.
				if (int const File = NPlatform::fg_GetKeptStdError(); File >= 0)
				{
					NPlatform::fg_WriteAll(File, "Crash report: ", 14);
					NPlatform::fg_WriteAll(File, Message.f_GetStr(), size_t(Message.f_GetLength()));
					NPlatform::fg_WriteAll(File, "\n", 1);
				}
			}
			for (char const *pPath : {Written.m_MiniDumpPath, Written.m_FullDumpPath, Written.m_LogPath})
			{
				if (*pPath)
					_Request.m_WrittenFiles.f_InsertLast(::NVyr::NStr::CStr(pPath));
			}
		}
		catch (...)
		{
		}
	}
}

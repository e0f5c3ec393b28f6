#include "vyr/runtime/crash_report.h"

#include "vyr/format/format.h"
#include "vyr/sys/console.h"

namespace NVyr::NRuntime
{
	// Stands in for the crash reporter: the message goes to standard error, the only record of the fault.
	void fg_RaiseCrashReport(CCrashReportRequest &_Request) noexcept
	{
		try
		{
			::NVyr::NStr::CStr Message = _Request.m_Message.f_GetStr(true);
			NSys::fg_Console_Write(::NVyr::NStr::TCFormat<::NVyr::NStr::CStrTraits_CStrNonTracked>("Crash report: {}\n").f_AddArg(Message).f_GetStr(),
				NSys::mc_StdErrorHandle);
		}
		catch (...)
		{
		}
	}
}

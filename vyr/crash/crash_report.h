#pragma once
// A crash report asked for by the runtime itself (a forbidden exit, a destruction out of order). The crash
// reporter writes the report; until it is built, one line on standard error stands for it.

#include "vyr/container/vector.h"
#include "vyr/str/mstr.h"
#include "vyr/str/str.h"

#include <cstdint>

namespace NVyr::NRuntime
{
	struct CCrashReportRequest
	{
		uint32_t m_bShow = 1;
		NContainer::TCVector<::NVyr::NStr::CStr> m_WrittenFiles; // receives the names of the files written
		::NVyr::NStr::CMStr m_Message;
		::NVyr::NStr::CStr m_ExtraText;
	};

	// Writes the report and returns; the caller then ends the process.
	void fg_RaiseCrashReport(CCrashReportRequest &_Request) noexcept;
}

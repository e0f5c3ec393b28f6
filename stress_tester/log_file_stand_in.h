#pragma once
// Stand-in for the library's application log file until it is in place: one file per run in the log
// folder, named by its local start time, each text appended and flushed at once. Same calls as the log
// file (f_Open, f_WriteString), so that the switch is one line in stress_tester.h.

#include "vyr/str/str.h"
#include "vyr/thread/mutual.h"
#include "vyr/time/time.h"

#include <cstdio>

namespace NVyr::NStressTester
{
	class CLogFileStandIn
	{
	public:
		CLogFileStandIn() = default;
		virtual ~CLogFileStandIn();
		CLogFileStandIn(CLogFileStandIn const &) = delete;
		CLogFileStandIn &operator=(CLogFileStandIn const &) = delete;

		// Creates the directory when missing; a failure leaves the log silent.
		void f_Open(NStr::CStr const &_Directory, NTime::CTime const &_RotationPeriod, NStr::CStr const &_Suffix);
		// Any thread.
		void f_WriteString(NStr::CStr const &_Text);

	private:
		NThread::TMutual<> m_Lock{};
		std::FILE *m_pFile = nullptr;
	};
}

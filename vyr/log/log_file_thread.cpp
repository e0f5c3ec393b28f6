/*
 * Instantiates the log thread template over the system clock, as the header's extern declaration
 * requires.
 */
#include "vyr/log/log_file_thread.h"

namespace NVyr::NLog
{
	template class TCLogFileThread<NTime::CClock>;

	CLogFileThread::CLogFileThread()
		: TCLogFileThread<NTime::CClock>(NTime::fg_GetSystemClock(), CSystem::fs_GetTimerContext())
	{
	}

	CLogFileThread::~CLogFileThread()
	{
		fp_StopForDestruction();
	}
}

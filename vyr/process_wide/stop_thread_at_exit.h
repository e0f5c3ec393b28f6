#pragma once
// An exit-list entry that stops one thread, waiting for its end, when the process exits: for the library's
// own service threads, whose bodies finish their work (a last flush, say) when they are asked to stop.

#include "vyr/lock/exit_list.h"
#include "vyr/process_wide/system.h"
#include "vyr/thread/thread.h"

#include <cstdint>

namespace NVyr
{
	class CStopThreadAtExit : private CExitEntry
	{
	public:
		CStopThreadAtExit(NThread::CThread &_Thread, int64_t _Priority) noexcept
			: m_pThread(&_Thread)
		{
			m_Priority = _Priority;
			m_fCallback = &fsp_Stop;
		}
		~CStopThreadAtExit() { f_Unregister(); }
		CStopThreadAtExit(CStopThreadAtExit const &) = delete;
		CStopThreadAtExit &operator=(CStopThreadAtExit const &) = delete;

		// Registering again is harmless: the entry moves to the end of its priority.
		void f_Register() { CSystem::f_RegisterExitCallback(*this); }
		void f_Unregister() { CSystem::f_UnregisterExitCallback(*this); }

	private:
		static void fsp_Stop(CExitEntry &_Entry)
		{
			auto &This = static_cast<CStopThreadAtExit &>(_Entry);
			This.f_Unregister();
			This.m_pThread->f_Stop(true);
		}

		NThread::CThread *m_pThread;
	};
}

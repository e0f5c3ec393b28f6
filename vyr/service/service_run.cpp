// Running the application: under the service manager (status through the notify socket, stop, pause and
// continue as signals, the application deleted on a thread of its own while another reports progress),
// or as a background program whose signals stand in for the report window's menu.

#include "vyr/service/service_details.h"

#include "platform/service_notify.h"
#include "platform/thread.h"
#include "vyr/format/format.h"
#include "vyr/sys/error_text.h"
#include "vyr/sys/system_call_error.h"

#include <csignal>

namespace NVyr::NService
{
	using NStr::CStr;

	namespace
	{
		constexpr uint32_t mc_StopWaitHintMs = 10000;
		constexpr uint32_t mc_StopProgressWaitHintMs = 1500;
		// One second between progress reports, shorter than the 1500 ms that each report adds to
		// the wait hint.
		constexpr int64_t mc_StopProgressIntervalNs = 1000 * 1000000ll;
		constexpr uint32_t mc_MessageSleepMs = 50;

		class CThreadBody final : public NThread::IThreadFunction
		{
		public:
			// The name is kept as a pointer and not copied, so it must outlive the thread; the
			// callers here pass string literals.
			CThreadBody(char const *_pName, NFunctional::TCFunction<void()> &&_fBody)
				: m_pName(_pName)
				, m_fBody(std::move(_fBody))
			{
			}
			uintptr_t f_Run(NThread::CThread &) override
			{
				m_fBody();
				return 0;
			}
			char const *f_GetName() override { return m_pName; }

		private:
			char const *m_pName;
			NFunctional::TCFunction<void()> m_fBody;
		};
	}

	NPtr::TCUniquePointer<NThread::CThread> CService::CDetails::fsp_StartThread(char const *_pName, NFunctional::TCFunction<void()> _fBody)
	{
		// The body is detached from its unique pointer because the thread object takes it as a raw
		// pointer.
		NThread::IThreadFunction *pBody = NPtr::fg_MakeUnique<CThreadBody>(_pName, std::move(_fBody)).f_Detach();
		NPtr::TCUniquePointer<NThread::CThread> pThread = NPtr::fg_MakeUnique<NThread::TCThreadObject<>>(pBody);
		pThread->f_Start(NThread::CThread::mc_PriorityNormal);
		return pThread;
	}

	bool CService::CDetails::fp_OpenSignals(NPlatform::CSignalWait &_Signals)
	{
		char const *pFailedCall = nullptr;
		int Error = _Signals.f_Open({SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}, pFailedCall);
		if (!Error)
			return true;
		NStr::CStrFixed256 ErrorText;
		NStr::CStrFixed256 Message = NSys::fg_SystemCallErrorMessage(pFailedCall, NSys::fg_GetErrorText(ErrorText, Error).f_GetStr());
		fp_Settings().f_ReportError(CStr(Message.f_GetStr()));
		return false;
	}

	// Turns m_Status into one notify message. The running and paused states send under the note
	// lock; the stopping and stopped states hold it only to record the state, which is enough to
	// keep f_SetRunningNote from sending a running text after them.
	void CService::CDetails::fp_ReportStatus()
	{
		switch (m_Status.m_CurrentState)
		{
		case EState_Running:
		case EState_Paused:
		{
			NThread::TCLock<NThread::TMutual<>> Lock(m_NoteLock);
			m_ReportedState = m_Status.m_CurrentState;
			// STATUS stands last in the text because fp_ReportRunningNote appends the note to its
			// end. READY=1 goes out again with each report of the running state, also after a
			// resume.
			fp_ReportRunningNote(m_Status.m_CurrentState == EState_Running ? "READY=1\nSTATUS=Running" : "STATUS=Paused");
			return;
		}
		case EState_StartPending:
			(void)NPlatform::fg_NotifyServiceManager("STATUS=Starting");
			return;
		case EState_StopPending:
		{
			{
				NThread::TCLock<NThread::TMutual<>> Lock(m_NoteLock);
				m_ReportedState = m_Status.m_CurrentState;
			}
			// The wait hint becomes the time systemd allows before it gives up on the stop.
			NStr::TCFormat<NStr::CStrFixed256> Stopping("STOPPING=1\nSTATUS=Stopping (check point {})\nEXTEND_TIMEOUT_USEC={}");
			// Milliseconds become microseconds, widened first so that a large hint cannot overflow
			// 32 bits: the first progress report's 11500 ms is sent as 11500000.
			uint64_t TimeoutUs = uint64_t(m_Status.m_WaitHint) * 1000;
			NStr::CStrFixed256 Text = Stopping.f_AddArg(m_Status.m_CheckPoint).f_AddArg(TimeoutUs).f_GetStr();
			(void)NPlatform::fg_NotifyServiceManager(Text.f_GetStr());
			return;
		}
		default:
		{
			{
				NThread::TCLock<NThread::TMutual<>> Lock(m_NoteLock);
				m_ReportedState = m_Status.m_CurrentState;
			}
			if (!m_StoppedNote.f_IsEmpty())
			{
				// The note is read without a lock of its own: the caller holds the status lock,
				// which f_SetStoppedNote also takes.
				CStr const Text = NStr::TCFormat<NStr::CStrTraits_CStr>("STATUS=Stopped; {}\nERRNO={}").f_AddArg(m_StoppedNote).f_AddArg(m_Status.m_Win32ExitCode).f_GetStr();
				(void)NPlatform::fg_NotifyServiceManager(Text.f_GetStr());
				return;
			}
			NStr::TCFormat<NStr::CStrFixed256> Stopped("STATUS=Stopped\nERRNO={}");
			NStr::CStrFixed256 Text = Stopped.f_AddArg(m_Status.m_Win32ExitCode).f_GetStr();
			(void)NPlatform::fg_NotifyServiceManager(Text.f_GetStr());
			return;
		}
		}
	}

	int32_t CService::CDetails::fp_RunAsService()
	{
		if (!NPlatform::fg_HasServiceNotifySocket())
		{
			fp_Settings().f_ReportError(CStr("Service manager error: NOTIFY_SOCKET is not set, so the service manager did not start this program"));
			return 1;
		}
		NPlatform::CSignalWait Signals;
		if (!fp_OpenSignals(Signals))
			return 1;
		// The progress thread wakes the loop through this pointer, so it is set before any control
		// can start that thread.
		m_pSignalWait = &Signals;

		// The service main: the status is written before any control can arrive, so without the lock.
		m_Status = CServiceStatus{};
		fp_CreateApplication();
		{
			NThread::TCLock<NThread::TMutual<>> Lock(m_StatusLock);
			m_Status.m_CheckPoint = 0;
			if (m_pApplication.f_Get())
				m_Status.m_CurrentState = EState_Running;
			else
			{
				// Without an application the service goes straight to stopped with exit code 1,
				// and m_bStopped keeps the loop below from being entered.
				m_Status.m_CurrentState = EState_Stopped;
				m_Status.m_Win32ExitCode = 1;
				m_Status.m_ServiceSpecificExitCode = 0;
				m_bStopped = true;
			}
			fp_ReportStatus();
		}

		// The dispatcher: controls until the stop threads report the service stopped.
		while (!m_bStopped.load(std::memory_order_acquire))
		{
			// The last wake comes from fp_ReportStopProgress, which sets m_bStopped first; without
			// it the loop would sit here after the service has stopped.
			int Signal = Signals.f_Wait(-1);
			if (Signal < 0)
				break;
			// This must come before the handler: once a stop has created the destroy thread,
			// fp_TellControl stays silent, and the application would not hear of that stop.
			fp_TellControl(Signal);
			switch (Signal)
			{
			case SIGTERM:
			case SIGHUP: // a closed terminal stops as a stop request does, not at once
				(void)fp_ServiceControlHandler(EControl_Stop);
				break;
			case SIGINT:
				(void)fp_ServiceControlHandler(EControl_Shutdown);
				break;
			case SIGUSR1:
				(void)fp_ServiceControlHandler(EControl_Pause);
				break;
			case SIGUSR2:
				(void)fp_ServiceControlHandler(EControl_Continue);
				break;
			default:
				break;
			}
		}
		// The stop threads may still be finishing their last report: they go with this object.
		if (!m_pDestroyReportThread.f_IsEmpty())
			(void)m_pDestroyReportThread->f_Stop(true);
		// Cleared only after the progress thread has been stopped, since that thread's final step
		// uses the pointer.
		m_pSignalWait = nullptr;
		return 0;
	}

	void CService::CDetails::fp_TellControl(int _Signal)
	{
		char const *pControl = nullptr;
		char const *pCause = nullptr;
		switch (_Signal)
		{
		case SIGTERM:
			pControl = "Stop", pCause = "SIGTERM";
			break;
		case SIGHUP:
			pControl = "Stop", pCause = "SIGHUP (terminal closed)";
			break;
		case SIGINT:
			pControl = "Stop", pCause = "SIGINT";
			break;
		case SIGUSR1:
			pControl = "Pause", pCause = "SIGUSR1";
			break;
		case SIGUSR2:
			pControl = "Resume", pCause = "SIGUSR2";
			break;
		default:
			return;
		}
		// Once a stop has begun, the application is being destroyed on the stop thread: nothing more is told.
		NThread::TCLock<NThread::TMutual<>> Lock(m_StatusLock);
		if (!m_pDestroyThread.f_IsEmpty())
			return;
		if (CServiceApplication *pApplication = m_pApplication.f_Get())
			pApplication->f_ControlReceived(pControl, pCause);
	}

	// The status lock is held throughout, including the application's own f_Stop and f_Start.
	// Meanwhile f_SetStoppedNote on another thread has to wait, while f_SetRunningNote gets
	// through because it takes only the note lock.
	uint32_t CService::CDetails::fp_ServiceControlHandler(uint32_t _Control)
	{
		NThread::TCLock<NThread::TMutual<>> Lock(m_StatusLock);
		switch (_Control)
		{
		case EControl_Stop:
		case EControl_Shutdown:
		case EControl_PreShutdown:
			// A paused application is resumed first, so its destructor meets it running. A
			// repeated stop finds the state no longer paused and so does not touch an application
			// that is already being deleted.
			if (m_Status.m_CurrentState == EState_Paused && m_pApplication.f_Get())
				m_pApplication->f_Start();
			if (m_pDestroyThread.f_IsEmpty())
			{
				// The status is complete before the threads start, and the progress thread cannot
				// change it until this call releases the lock. The first stop report therefore
				// carries check point 0 and 10000 ms. A further stop request finds the thread
				// present and just reports again.
				m_Status.m_Win32ExitCode = 0;
				m_Status.m_CurrentState = EState_StopPending;
				m_Status.m_CheckPoint = 0;
				m_Status.m_WaitHint = mc_StopWaitHintMs;
				m_pDestroyThread = fsp_StartThread("CService_Destroy", [this] { fp_DestroyApplication(); });
				m_pDestroyReportThread = fsp_StartThread("CService_DestroyReport", [this] { fp_ReportStopProgress(); });
			}
			fp_ReportStatus();
			return 0;
		case EControl_Pause:
			// The running state implies an application: it is set only when one exists, and a stop
			// leaves it before deletion begins. In another state a pause changes nothing and
			// repeats the current status.
			if (m_Status.m_CurrentState == EState_Running)
			{
				m_pApplication->f_Stop();
				m_Status.m_CurrentState = EState_Paused;
			}
			fp_ReportStatus();
			return 0;
		case EControl_Continue:
			// A continue that arrives after a stop has begun finds the state no longer paused, so
			// it cannot turn the stop back into running.
			if (m_Status.m_CurrentState == EState_Paused)
			{
				m_pApplication->f_Start();
				m_Status.m_CurrentState = EState_Running;
			}
			fp_ReportStatus();
			return 0;
		case EControl_Interrogate:
			fp_ReportStatus();
			return 0;
		default:
			return mc_ErrorCallNotImplemented;
		}
	}

	void CService::CDetails::fp_ReportRunningNote(char const *_pStatus)
	{
		if (m_RunningNote.f_IsEmpty())
		{
			(void)NPlatform::fg_NotifyServiceManager(_pStatus);
			return;
		}
		// With the note "idle", "STATUS=Paused" becomes "STATUS=Paused; idle".
		CStr const Text = NStr::TCFormat<NStr::CStrTraits_CStr>("{}; {}").f_AddArg(_pStatus).f_AddArg(m_RunningNote).f_GetStr();
		(void)NPlatform::fg_NotifyServiceManager(Text.f_GetStr());
	}

	void CService::CDetails::f_SetRunningNote(CStr const &_Note)
	{
		NThread::TCLock<NThread::TMutual<>> Lock(m_NoteLock);
		m_RunningNote = _Note;
		// Before the first report the host's own brings the note; after the last, the stopped status rules.
		if (m_ReportedState == EState_Running)
			fp_ReportRunningNote("STATUS=Running");
		else if (m_ReportedState == EState_Paused)
			fp_ReportRunningNote("STATUS=Paused");
	}

	void CService::CDetails::f_SetStoppedNote(CStr const &_Note)
	{
		// A note set from the application's destructor is still in time, because the stopped
		// status is reported only after the deletion has finished.
		NThread::TCLock<NThread::TMutual<>> Lock(m_StatusLock);
		m_StoppedNote = _Note;
	}

	void CService::CDetails::fp_DestroyApplication()
	{
		// Deletes without the status lock, so that progress can still be reported during a long
		// destructor and the destructor can itself call f_SetStoppedNote.
		m_pApplication.f_Clear();
		// Set only when the destructor has returned; this ends the progress loop and lets the
		// stopped status go out.
		m_DestroyDone.f_Set();
	}

	void CService::CDetails::fp_ReportStopProgress()
	{
		while (!m_DestroyDone.f_IsSet())
		{
			{
				NThread::TCLock<NThread::TMutual<>> Lock(m_StatusLock);
				++m_Status.m_CheckPoint;
				// The hint grows with the check point: 11500 ms at check point 1, 13000 at 2,
				// 17500 at 5.
				m_Status.m_WaitHint += mc_StopProgressWaitHintMs;
				m_Status.m_Win32ExitCode = 0;
				m_Status.m_CurrentState = EState_StopPending;
				fp_ReportStatus();
			}
			(void)m_DestroyDone.f_Wait(mc_StopProgressIntervalNs);
		}
		{
			NThread::TCLock<NThread::TMutual<>> Lock(m_StatusLock);
			m_Status.m_Win32ExitCode = 0;
			m_Status.m_CurrentState = EState_Stopped;
			fp_ReportStatus();
		}
		// The flag is stored before the wake, so the run loop sees it when it tests its condition
		// again; in the other order it could go back to waiting with nobody left to wake it.
		m_bStopped.store(true, std::memory_order_release);
		m_pSignalWait->f_Wake();
	}

	// Runs without the status machinery: no status is reported, so m_ReportedState stays 0 and
	// f_SetRunningNote merely stores its note.
	int32_t CService::CDetails::fp_RunAsProgram()
	{
		NPlatform::CSignalWait Signals;
		bool bSignals = fp_OpenSignals(Signals);
		fp_CreateApplication();
		// The message loop: SIGUSR1 is the menu's "Pause", SIGUSR2 "Resume", SIGINT, SIGTERM and SIGHUP (the
		// terminal closed) "Quit".
		while (bSignals)
		{
			int Signal = Signals.f_Wait(-1);
			if (Signal >= 0)
				fp_TellControl(Signal);
			if (Signal < 0 || Signal == SIGINT || Signal == SIGTERM || Signal == SIGHUP)
				break;
			// The settings may give no application, and then pause and resume do nothing. No
			// paused state is kept here, so a second SIGUSR1 calls f_Stop again.
			if (CServiceApplication *pApplication = m_pApplication.f_Get())
			{
				if (Signal == SIGUSR1)
					pApplication->f_Stop();
				else if (Signal == SIGUSR2)
					pApplication->f_Start();
			}
			NPlatform::fg_SleepMs(mc_MessageSleepMs);
		}
		// Deleted on this thread while Signals is still open, since the local is destroyed only on
		// return.
		m_pApplication.f_Clear();
		return 0;
	}
}

#pragma once
// The process-wide part of a running service host: at most one exists, and fs_Get names it while it does.
// It performs the actions: the service-manager actions through systemctl (service_control.cpp), running
// under the service manager with its stop threads (service_run.cpp), and running as a program.
//
// Under the service manager the status below is what the host tells systemd through the notify socket:
// RUNNING as "READY=1", STOP_PENDING as "STOPPING=1" with its progress, and the other states as STATUS
// lines. Stop (SIGTERM, SIGHUP, SIGINT), pause (SIGUSR1) and continue (SIGUSR2) arrive as signals.
// Lock rule: the status lock is held for every change and report of the status; a pause holds it until
// the application has stopped. The note lock is taken inside it, or alone.

#include "platform/futex_event.h"
#include "platform/signal_wait.h"
#include "vyr/service/service.h"
#include "vyr/lock/mutual.h"
#include "vyr/thread/thread.h"

#include <atomic>
#include <cstdint>

namespace NVyr::NService
{
	class CService::CDetails
	{
	public:
		// Raises CException "You cannot have two services running in the same process at once" when
		// another host runs; otherwise becomes the process-wide one.
		explicit CDetails(CService &_Service);
		// Deletes the stop threads, clears the process-wide pointer, deletes the application.
		~CDetails();
		CDetails(CDetails const &) = delete;
		CDetails &operator=(CDetails const &) = delete;

		[[nodiscard]] static CDetails *fs_Get() noexcept { return ms_pDetails.load(std::memory_order_acquire); }
		[[nodiscard]] CServiceApplication *f_GetApplication() const noexcept { return m_pApplication.f_Get(); }
		// What the application has to say as it stops (something it could not finish), appended to the
		// service's last status ("Stopped; ..."); any thread.
		void f_SetStoppedNote(CStr const &_Note);
		// What the application has to say while it runs or is paused (a run that does nothing, and why),
		// appended to those statuses ("Running; ...") now and in every report after; empty: nothing. Any
		// thread, also one a pause waits for: it takes only the note lock.
		void f_SetRunningNote(CStr const &_Note);

		// Service states, as the system reports them.
		enum EState : uint32_t
		{
			EState_Stopped = 1,
			EState_StartPending = 2,
			EState_StopPending = 3,
			EState_Running = 4,
			EState_Paused = 7,
		};
		// Controls that reach the handler; the signals map onto them.
		enum EControl : uint32_t
		{
			EControl_Stop = 1,
			EControl_Pause = 2,
			EControl_Continue = 3,
			EControl_Interrogate = 4,
			EControl_Shutdown = 5,
			EControl_PreShutdown = 15,
		};
		static constexpr uint32_t mc_ErrorCallNotImplemented = 120;

		struct CServiceStatus
		{
			uint32_t m_ServiceType = 16; // own process
			uint32_t m_CurrentState = EState_StartPending;
			uint32_t m_ControlsAccepted = 0x107;
			uint32_t m_Win32ExitCode = 0;
			uint32_t m_ServiceSpecificExitCode = 0;
			uint32_t m_CheckPoint = 0;
			uint32_t m_WaitHint = 0;
		};

	private:
		friend class CService;

		CSettings const &fp_Settings() const noexcept;
		// Replaces the held application with a new one from the settings (which may be none).
		void fp_CreateApplication();

		// Service-manager actions: 0 success, 1 failure (reported through the error output).
		[[nodiscard]] bool fp_CheckUserMode();
		int32_t fp_ServiceExists(bool &_obInstalled);
		// fp_ServiceExists, and the titled notice when the service is not installed.
		int32_t fp_ServiceExistsOrNotice(bool &_obInstalled, char const *_pTitle, char const *_pText);
		int32_t fp_InstallService(bool _bIfNotAdded);
		int32_t fp_RemoveService();
		int32_t fp_StartService();
		int32_t fp_StopService(bool _bWait);
		[[nodiscard]] CStr fp_GetBinaryPath() const;

		// 0 when the service ran and stopped, 1 when it could not run under the service manager.
		int32_t fp_RunAsService();
		// Runs until SIGINT, SIGTERM or SIGHUP; SIGUSR1 pauses, SIGUSR2 resumes. Returns 0.
		int32_t fp_RunAsProgram();

		// Returns 0 for the controls it handles, mc_ErrorCallNotImplemented for the others.
		uint32_t fp_ServiceControlHandler(uint32_t _Control);
		// Tells the application which control a signal asks for and why, before it is acted on.
		void fp_TellControl(int _Signal);
		void fp_ReportStatus(); // status lock held; a failed report is ignored
		void fp_ReportRunningNote(char const *_pStatus); // note lock held: the status, then the note
		void fp_DestroyApplication();
		void fp_ReportStopProgress();
		// Opens the signal wait before anything starts a thread, so that every thread inherits the blocked signals.
		[[nodiscard]] bool fp_OpenSignals(NPlatform::CSignalWait &_Signals);
		static NPtr::TCUniquePointer<NThread::CThread> fsp_StartThread(char const *_pName, NFunctional::TCFunction<void()> _fBody);

		NPtr::TCUniquePointer<NThread::CThread> m_pDestroyThread;
		NPtr::TCUniquePointer<NThread::CThread> m_pDestroyReportThread;
		CService *m_pService;
		NPtr::TCUniquePointer<CServiceApplication> m_pApplication;

		NThread::TMutual<> m_StatusLock{};
		CServiceStatus m_Status;
		CStr m_StoppedNote;
		// Held while a running or paused status is reported, inside the status lock or alone (the note's own
		// report): the later report always carries the later note.
		NThread::TMutual<> m_NoteLock{};
		CStr m_RunningNote;
		uint32_t m_ReportedState = 0; // the last state reported
		std::atomic<bool> m_bStopped = false; // the stop threads are done: the run loop ends
		NPlatform::CFutexEvent m_DestroyDone{}; // the application has been deleted
		NPlatform::CSignalWait *m_pSignalWait = nullptr; // the run loop's, to wake it

		static constinit inline std::atomic<CDetails *> ms_pDetails = nullptr;
	};
}

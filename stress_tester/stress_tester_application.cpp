#include "stress_tester/stress_tester_application.h"

#include "platform/console.h"
#include "platform/service_notify.h"

#include "stress_tester/machine_limits.h"
#include "stress_tester/settings.h"
#include "vyr/format/format.h"
#include "vyr/runtime/runtime.h"
#include "vyr/service/service.h"
#include "vyr/sys/console.h"
#include "vyr/sys/process.h"

namespace NVyr::NStressTester
{
	namespace
	{
		constexpr char const mc_SupportAddress[] = "stress-tester-support@corvane.example";
		constexpr char const mc_HelpText[] =
			"Command line options:\n\n"
			"-AddService [Service Name]\t\tAdds the current executable to the system as a service.\n"
			"-AddServiceIfNotAdded [Service Name] Adds the current executable to the system as a service if\n"
			"\t\t\t\ta service with the same name does not exist.\n"
			"-RemoveService [Service Name]\tRemoves the program from the system service list.\n"
			"-StartService [Service Name]\t\tAttempts to start the service.\n"
			"-StopService [Service Name]\t\tAttempts to stop the service.\n"
			"-RunAsProgram\t\t\tRuns the server as a usual windows program in the background.\n"
			"-Service [Service Name]\t\tStarts the program as a service. Only used by the system.\n\n";

		void fg_PrintLine(NStr::CStr const &_Text)
		{
			NSys::fg_Console_Write(NStr::TCFormat<NStr::CStrTraits_CStrNonTracked>("{}\n").f_AddArg(_Text).f_GetStr(), NSys::mc_StdOutputHandle);
		}

		int32_t fg_PreRunCommandLineHook(NService::CService::CSettings const &_Settings, NService::CService &, bool &_bHandled)
		{
			_bHandled = false;
			// A crash report names the tester; as a service nobody is there to answer.
			bool const bService = _Settings.m_Action == NService::CService::EAction_RunAsService;
			NRuntime::CRuntime::fs_Get().f_SetCrashReportIdentity(NStr::CStr("Corvane Stress Tester"), NStr::CStr(mc_SupportAddress), bService);
			// Started by hand, the run as a service fails at once: it names no service, so no file is left.
			if (bService && NPlatform::fg_HasServiceNotifySocket())
				(void)_Settings.f_WriteServiceNameFile();
			else if (_Settings.m_Action == NService::CService::EAction_None)
				_Settings.m_MessageOutput(NStr::CStr("Command Line Options"), NStr::CStr(mc_HelpText));
			return 0;
		}

		char const *fg_FailureLine(NService::CService::EAction _Action)
		{
			switch (_Action)
			{
			case NService::CService::EAction_Add:
				return "Failed to add service. Make sure that the service is not running and that no service manager is open";
			case NService::CService::EAction_Remove:
				return "Failed to delete service. Make sure that the service is not running and that no service manager is open";
			case NService::CService::EAction_Start:
				return "Failed to start service";
			case NService::CService::EAction_Stop:
				return "Failed to stop service";
			default:
				return "Service error";
			}
		}
	}

	CStressTesterApplication::CStressTesterApplication(int _EchoDescriptor, std::atomic<bool> *_pLogIncomplete)
	{
		NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
		m_pMainThread.f_Clear();
		m_pMainThread = NPtr::fg_MakeUnique<CStressTester>();
		m_pMainThread->f_EchoLogTo(_EchoDescriptor);
		m_pMainThread->f_SetLogIncompleteFlag(_pLogIncomplete);
		if (m_pMainThread->f_GetState() != NThread::CThread::EState_Running)
			m_pMainThread->f_Start(NThread::CThread::mc_PriorityNormal);
	}

	CStressTesterApplication::~CStressTesterApplication()
	{
		NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
		m_pMainThread.f_Clear();
	}

	void CStressTesterApplication::f_Stop()
	{
		if (m_pMainThread.f_Get() && m_pMainThread->f_GetState() == NThread::CThread::EState_Running)
			(void)m_pMainThread->f_Stop(true);
	}

	void CStressTesterApplication::f_Start()
	{
		if (m_pMainThread.f_Get() && m_pMainThread->f_GetState() != NThread::CThread::EState_Running)
			m_pMainThread->f_Start(NThread::CThread::mc_PriorityNormal);
	}

	void CStressTesterApplication::f_ControlReceived(char const *_pControl, char const *_pCause)
	{
		if (m_pMainThread.f_Get())
			m_pMainThread->f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("{} requested by {}").f_AddArg(_pControl).f_AddArg(_pCause).f_GetStr(), true);
	}

	int fg_Main(void *_pInstance)
	{
		NService::CService::CSettings Settings;
		std::atomic<bool> bLogIncomplete = false;
		Settings.m_ServiceName = "QVZStressTestSettings";
		Settings.m_DisplayName = "Corvane Stress Tester";
		Settings.m_Description = "Manages stress tests of corvane server and clients";
		Settings.m_pModuleInstance = _pInstance;
		// One thread and one connection a client: the unit caps neither below what the machine allows.
		Settings.m_MaxOpenFiles = fg_MostOpenFilesPerProcess();
		Settings.m_bUnboundedTasks = true;
		// Run by hand with a terminal, the log is shown there too: the stand-in for the report window.
		Settings.m_CreateApplication = [&Settings, &bLogIncomplete] {
			bool const bEcho = Settings.m_Action == NService::CService::EAction_RunAsProgram && NPlatform::fg_IsTerminal(NPlatform::mc_StdError);
			return NPtr::TCUniquePointer<NService::CServiceApplication>(
				NPtr::fg_MakeUnique<CStressTesterApplication>(bEcho ? NPlatform::mc_StdError : -1, &bLogIncomplete));
		};
		Settings.m_PreRun = [](NService::CService::CSettings const &_Settings, NService::CService &_Service, bool &_bHandled) {
			return fg_PreRunCommandLineHook(_Settings, _Service, _bHandled);
		};
		Settings.m_ErrorOutput = [](NStr::CStr const &_Text) { fg_PrintLine(_Text); };
		Settings.m_QuestionOutput = [](NStr::CStr const &_Text, bool _bDefault) {
			fg_PrintLine(_Text);
			return _bDefault;
		};
		Settings.m_MessageOutput = [](NStr::CStr const &, NStr::CStr const &_Text) { fg_PrintLine(_Text); };

		NContainer::TCVector<NStr::CMStr> Arguments;
		NSys::fg_GetCommandLineArguments(Arguments);
		// The settings name is the file's beside the program without ".cfg": a path would be looked for under
		// the program's folder, and a name with the suffix as NAME.cfg.cfg. Refused before the parse, which
		// writes the name of a service it adds.
		if (NStr::CStr const Refusal = fg_SettingsNameRefusal(fg_SettingsNameFromArguments(Arguments, NStr::CStr(mc_DefaultSettingsName))); !Refusal.f_IsEmpty())
		{
			fg_PrintLine(Refusal);
			return 2;
		}
		Settings.f_ParseCommandLine(Arguments);

		// A mistyped option runs nothing: the options are shown and the exit status tells the caller.
		if (!Settings.m_UnknownOptions.f_IsEmpty())
		{
			Settings.m_MessageOutput(NStr::CStr("Command Line Options"), NStr::CStr(mc_HelpText));
			return 2;
		}

		NService::CService Service(Settings);
		if (Service.f_Run() != 0)
		{
			fg_PrintLine(NStr::CStr(fg_FailureLine(Settings.m_Action)));
			return 1;
		}
		return bLogIncomplete.load(std::memory_order_relaxed) ? mc_LogIncompleteExitCode : 0;
	}
}

#pragma once
// The service host: one program that runs either as a service of the system's service manager (systemd)
// or as a background program, and whose command line installs, removes, starts and stops that service.
//
//	NService::CService::CSettings Settings;
//	Settings.m_ServiceName = "MyService";            // names, description and the five callbacks
//	Settings.m_CreateApplication = [] { return ...; };
//	Settings.f_ParseCommandLine(Arguments);          // the "ServiceName"/"ServiceMode" files, then the options
//	NService::CService Service(Settings);
//	int32_t Result = Service.f_Run();                // the chosen action: 0 success, 1 failure
//
// Every failure of the host is a text through m_ErrorOutput and a non-zero result, never an exception.

#include "vyr/container/map.h"
#include "vyr/container/vector.h"
#include "vyr/functional/function.h"
#include "vyr/ptr/unique_pointer.h"
#include "vyr/service/service_application.h"
#include "vyr/str/mstr.h"
#include "vyr/str/str.h"

#include <cstdint>
#include <optional>

namespace NVyr::NService
{
	class CService
	{
	public:
		using CStr = NStr::CStr;
		using CMStr = NStr::CMStr;

		enum EAction : int32_t
		{
			EAction_None = 0,
			EAction_Add = 1,
			EAction_Remove = 2,
			EAction_Start = 3,
			EAction_Stop = 4,
			EAction_RunAsService = 5,
			EAction_RunAsProgram = 6,
			EAction_Exists = 7,
		};

		// Service kinds the command line (-AllUsers, -LocalUser) or the "ServiceMode" file may ask for;
		// only the system-wide service exists on this platform, the others are refused by every action.
		enum EUserMode : int32_t
		{
			EUserMode_None = 0,
			EUserMode_AllUsers = 1,
			EUserMode_LocalUser = 2,
		};

		class CDetails;
		class CSettings;

		explicit CService(CSettings const &_Settings);
		~CService();
		CService(CService const &) = delete;
		CService &operator=(CService const &) = delete;

		// Makes this host the process's one running host; raises CException when another one exists.
		void f_CreateDetails();
		// The pre-run hook, then the action the command line chose (creating the details first when needed).
		// 0 on success, non-zero on failure; with no action, the hook's result (1 without a hook).
		int32_t f_Run();

		[[nodiscard]] CSettings const &f_GetSettings() const noexcept;
		[[nodiscard]] CSettings &f_GetSettings() noexcept;
		[[nodiscard]] CDetails *f_GetDetails() const noexcept { return m_pDetails.f_Get(); }

	private:
		NPtr::TCUniquePointer<CSettings> m_pSettings;
		NPtr::TCUniquePointer<CDetails> m_pDetails;
	};

	class CService::CSettings
	{
	public:
		using FCreateApplication = NFunctional::TCFunction<NPtr::TCUniquePointer<CServiceApplication>()>;
		// (settings, service, out handled) -> the run result to use when it sets handled.
		using FPreRun = NFunctional::TCFunction<int32_t(CSettings const &, CService &, bool &)>;
		using FErrorOutput = NFunctional::TCFunction<void(CStr const &)>;
		// (question, default answer) -> answer.
		using FQuestionOutput = NFunctional::TCFunction<bool(CStr const &, bool)>;
		// (title, text).
		using FMessageOutput = NFunctional::TCFunction<void(CStr const &, CStr const &)>;

		CSettings() = default;
		CSettings(CSettings const &) = default;
		CSettings &operator=(CSettings const &) = default;
		~CSettings() = default;

		// Completes the settings from the "ServiceName" and "ServiceMode" files beside the executable and
		// from the arguments (the program path first). Reports file problems through m_ErrorOutput; never fails.
		void f_ParseCommandLine(NContainer::TCVector<CMStr> const &_Arguments);

		// A new application from m_CreateApplication; none when the callback is empty.
		[[nodiscard]] NPtr::TCUniquePointer<CServiceApplication> f_CreateApplication() const;

		// Writes the service name as the whole content of "ServiceName" beside the executable (UTF-8). A
		// failure is reported through m_ErrorOutput as "Failed to write service name file: {}" and gives false.
		bool f_WriteServiceNameFile() const;

		// The folder of m_ExecutablePath, where "ServiceName" and "ServiceMode" live.
		[[nodiscard]] CStr f_GetExecutableDirectory() const;

		// Calls the error output when the program set one.
		void f_ReportError(CStr const &_Text) const;

		CStr m_ServiceName;
		CStr m_DisplayName;
		CStr m_Description;
		int32_t m_bInteractive = 0; // no counterpart under systemd; stored only
		int32_t m_bNameWasSet = 0; // the "ServiceName" file or an add option changed the name
		int32_t m_bWriteDisabled = 0;
		int32_t m_bKeepRunning = 0; // stored, not used on this platform
		int32_t m_bDaemonize = 0; // stored, not used on this platform
		EUserMode m_UserMode = EUserMode_None;
		CStr m_LoadOrderGroup; // no counterpart under systemd; stored only
		NContainer::TCVector<CStr> m_Dependencies; // services this one needs (unit names without ".service")
		CStr m_ExecutablePath; // the running executable's full path when empty at parsing
		CStr m_ArgumentsText; // the arguments after the program path, joined by blanks
		NContainer::TCVector<CMStr> m_Arguments; // the whole argument list, program path included
		CStr m_RunAsUser; // stored, not used on this platform
		CStr m_RunAsGroup; // stored, not used on this platform
		EAction m_Action = EAction_None;
		CStr m_Custom;
		NContainer::TCVector<CStr> m_UnknownOptions; // names after "-" that no option has, in order
		std::optional<bool> m_IfNotAdded;
		NContainer::TCMap<CStr, CStr> m_Values; // kept for the program; the host neither fills nor reads it

		FCreateApplication m_CreateApplication;
		FPreRun m_PreRun;
		FErrorOutput m_ErrorOutput;
		FQuestionOutput m_QuestionOutput;
		FMessageOutput m_MessageOutput;

		CStr m_ServiceCommandLine; // arguments the service is started with; empty: "-Service <name>"
		// What the unit lets the service hold. Open files (LimitNOFILE=, soft and hard): 0 leaves the manager's
		// default. Tasks: unbounded (TasksMax=infinity) or the manager's DefaultTasksMax, a share of the
		// machine's threads that a service with a thread per connection outgrows.
		uint64_t m_MaxOpenFiles = 0;
		bool m_bUnboundedTasks = false;
		void *m_pModuleInstance = nullptr;

		// Where the service manager is reached. The control program: empty means "systemctl" found through
		// PATH; a text with "/" is used as it stands. The folder that unit files go to: empty means
		// "/etc/systemd/system".
		CStr m_SystemCtlPath;
		CStr m_UnitDirectory;

	private:
		// Runs the option handlers over the arguments after the program path.
		void fp_DispatchOptions(NContainer::TCVector<CMStr> &_Work);

		bool m_bWriteServiceName = false; // an add option asked for the "ServiceName" file
	};
}

// A program on the service host for the tests: it tells on standard output what the host does with its
// application ("created", "paused", "resumed", "deleted") and the result of the action.
// PROBE_EXECUTABLE_PATH stands for its own path (the folder of its "ServiceName" file), PROBE_DELETE_MS
// makes the application's deletion slow, PROBE_NO_APPLICATION leaves the create callback empty.

#include "vyr/service/service.h"
#include "vyr/sys/process.h"
#include "vyr/process_wide/system.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{
	using namespace NVyr;
	using NStr::CStr;

	void fg_Say(std::string const &_Line)
	{
		std::string Text = _Line + "\n";
		(void)!::write(1, Text.data(), Text.size());
	}

	class CProbeApplication final : public NService::CServiceApplication
	{
	public:
		CProbeApplication() { fg_Say("created"); }
		~CProbeApplication() override
		{
			if (char const *pDelay = std::getenv("PROBE_DELETE_MS"))
				::usleep(useconds_t(std::atoi(pDelay)) * 1000);
			fg_Say("deleted");
		}
		void f_Stop() override { fg_Say("paused"); }
		void f_Start() override { fg_Say("resumed"); }
	};
}

int main()
{
	NService::CService::CSettings Settings;
	Settings.m_ServiceName = "Probe";
	Settings.m_DisplayName = "Probe";
	Settings.m_Description = "Service host probe";
	if (char const *pPath = std::getenv("PROBE_EXECUTABLE_PATH"))
		Settings.m_ExecutablePath = CStr(pPath);
	if (!std::getenv("PROBE_NO_APPLICATION"))
		Settings.m_CreateApplication = [] { return NPtr::TCUniquePointer<NService::CServiceApplication>(NPtr::fg_MakeUnique<CProbeApplication>()); };
	Settings.m_ErrorOutput = [](CStr const &_Text) { fg_Say(std::string("error: ") + _Text.f_GetStr()); };
	Settings.m_MessageOutput = [](CStr const &_Title, CStr const &_Text) { fg_Say(std::string("message: ") + _Title.f_GetStr() + ": " + _Text.f_GetStr()); };

	NContainer::TCVector<NStr::CMStr> Arguments;
	NSys::fg_GetCommandLineArguments(Arguments);
	Settings.f_ParseCommandLine(Arguments);
	int32_t Result;
	{
		NService::CService Service(Settings);
		Result = Service.f_Run();
	}
	fg_Say("result: " + std::to_string(Result));
	if (Settings.m_Action == NService::CService::EAction_RunAsService)
		fg_Say("unattended: " + std::to_string(CSystem::fs_Get().m_bUnattended));
	return 0;
}

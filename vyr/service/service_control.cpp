// The service-manager actions (being built): every one reports that it is not available yet.

#include "vyr/service/service_details.h"

namespace NVyr::NService
{
	namespace
	{
		int32_t fg_NotYet(CService::CSettings const &_Settings)
		{
			_Settings.f_ReportError(NStr::CStr("Unable to open service manager: not available in this build yet"));
			return 1;
		}
	}

	bool CService::CDetails::fp_CheckUserMode() { return true; }
	int32_t CService::CDetails::fp_ServiceExists(bool &_obInstalled)
	{
		_obInstalled = false;
		return fg_NotYet(fp_Settings());
	}
	int32_t CService::CDetails::fp_InstallService(bool) { return fg_NotYet(fp_Settings()); }
	int32_t CService::CDetails::fp_RemoveService() { return fg_NotYet(fp_Settings()); }
	int32_t CService::CDetails::fp_StartService() { return fg_NotYet(fp_Settings()); }
	int32_t CService::CDetails::fp_StopService(bool) { return fg_NotYet(fp_Settings()); }
	int32_t CService::CDetails::fp_RunAsService() { return fg_NotYet(fp_Settings()); }
	int32_t CService::CDetails::fp_RunAsProgram() { return fg_NotYet(fp_Settings()); }
}

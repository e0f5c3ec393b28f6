// The service host object, its process-wide details and the dispatch of the chosen action.

#include "vyr/service/service.h"

#include "vyr/exception/exception.h"
#include "vyr/service/service_details.h"
#include "vyr/process_wide/system.h"

namespace NVyr::NService
{
	// The host works on its own copy: later changes to the caller's settings do not reach it,
	// those made through f_GetSettings do.
	CService::CService(CSettings const &_Settings)
		: m_pSettings(NPtr::fg_MakeUnique<CSettings>(_Settings))
	{
	}

	CService::~CService()
	{
		// The details go first, since they reach the settings through this object.
		m_pDetails.f_Clear();
		m_pSettings.f_Clear();
	}

	CService::CSettings const &CService::f_GetSettings() const noexcept { return *m_pSettings; }
	CService::CSettings &CService::f_GetSettings() noexcept { return *m_pSettings; }

	void CService::f_CreateDetails()
	{
		// A repeated call keeps the existing details, so f_Run can follow an explicit call.
		if (m_pDetails.f_IsEmpty())
			m_pDetails = NPtr::fg_MakeUnique<CDetails>(*this);
	}

	int32_t CService::f_Run()
	{
		CSettings &Settings = *m_pSettings;
		int32_t Result = 1;
		if (!Settings.m_PreRun.f_IsEmpty())
		{
			bool bHandled = false;
			Result = Settings.m_PreRun(Settings, *this, bHandled);
			if (bHandled)
				return Result;
		}

		// Read after the hook, which can change the action through the service's f_GetSettings.
		// Without an action no details are made and the process-wide slot stays free.
		if (Settings.m_Action == EAction_None)
			return Result;

		f_CreateDetails();
		CDetails &Details = *m_pDetails;
		switch (Settings.m_Action)
		{
		case EAction_Add:
			return Details.fp_InstallService(Settings.m_IfNotAdded.value_or(false));
		case EAction_Remove:
			return Details.fp_RemoveService();
		case EAction_Start:
			return Details.fp_StartService();
		case EAction_Stop:
			return Details.fp_StopService(Settings.m_IfNotAdded.value_or(false));
		case EAction_RunAsService:
			// Crash reports of a service show nothing and wait for nobody.
			CSystem::fs_Get().m_bUnattended = 1;
			return Details.fp_RunAsService();
		case EAction_RunAsProgram:
			return Details.fp_RunAsProgram();
		case EAction_Exists:
		{
			// A failed query and a service that is not installed both give 1; 0 means installed.
			bool bInstalled = false;
			if (Details.fp_ServiceExists(bInstalled) != 0)
				return 1;
			return bInstalled ? 0 : 1;
		}
		default:
			return Result;
		}
	}

	CService::CDetails::CDetails(CService &_Service)
		: m_pService(&_Service)
	{
		CDetails *pExpected = nullptr;
		// Only a null slot is taken. When the throw leaves this constructor, the destructor does
		// not run, so the first host's pointer stays in place.
		if (!ms_pDetails.compare_exchange_strong(pExpected, this, std::memory_order_acq_rel))
			DVyrThrow(NException::CException, "You cannot have two services running in the same process at once");
	}

	CService::CDetails::~CDetails()
	{
		// The thread objects are cleared while ms_pDetails and the application are still there;
		// the application goes last.
		m_pDestroyThread.f_Clear();
		m_pDestroyReportThread.f_Clear();
		ms_pDetails.store(nullptr, std::memory_order_release);
		m_pApplication.f_Clear();
	}

	CService::CSettings const &CService::CDetails::fp_Settings() const noexcept { return m_pService->f_GetSettings(); }

	void CService::CDetails::fp_CreateApplication()
	{
		// The new application is complete before the old one is replaced, so a callback that
		// throws leaves m_pApplication as it was.
		NPtr::TCUniquePointer<CServiceApplication> pApplication = fp_Settings().f_CreateApplication();
		m_pApplication = std::move(pApplication);
	}
}

#include "stress_tester/stress_tester_client.h"

#include "platform/thread.h"
#include "stress_tester/random_deadline.h"
#include "stress_tester/sdk_error_text.h"
#include "stress_tester/stress_tester.h"
#include "vyr/file/file_utilities.h"
#include "vyr/format/format.h"
#include "vyr/functional/on_scope_exit.h"
#include "vyr/mem/allocator.h"
#include "vyr/str/str_ops.h"
#include "vyr/process_wide/timer_context.h"
#include "vyr/time/clock.h"

#include <limits>

namespace NVyr::NStressTester
{
	namespace
	{
		constexpr double mc_StepPeriod = 0.1;
		// A client whose next login or logout is at least this far off gives back what its last one used; one
		// that churns faster keeps it for the next (giving back costs page faults and system calls each time).
		constexpr int64_t mc_IdleSeconds = 10;
		// A quiet period ends this much before the deadline: a firing due a little before it may run late enough
		// to find it reached, and is kept.
		constexpr double mc_QuietMargin = 0.02;
	}

	CStressTesterClient::CStressTesterClient(CStressTester &_MainThread, uint32_t _ClientNumber)
		: m_ClientNumber(_ClientNumber)
		, m_pMainThread(&_MainThread)
	{
		NThread::fg_LinkEventToAggregate(f_GetStopEvent(), m_WakeEvent);
		_MainThread.f_LinkClient(*this);
		f_Start(mc_PriorityNormal, mc_StackSize);
	}

	CStressTesterClient::~CStressTesterClient()
	{
		fp_StopForDestruction();
		fp_Disconnect();
	}

	void CStressTesterClient::fs_SdkCallback(void *_pContext, QVZSdkSession *)
	{
		static_cast<CStressTesterClient *>(_pContext)->m_WakeEvent.f_Signal();
	}

	uintptr_t CStressTesterClient::fp_Run()
	{
		CSystem::CTimerContext &TimerContext = CSystem::fs_GetTimerContext();
		CSystem::CTimerContext::CTimer *pTimer = TimerContext.f_AddTimer(m_WakeEvent, mc_StepPeriod);
		auto fRemoveTimer = [&] { TimerContext.f_RemoveTimer(pTimer); };
		NFunctional::TCOnScopeExit RemoveTimer(&fRemoveTimer);

		bool bQuiet = false;
		while (f_GetState() != EState_StopRequested)
		{
			if (fp_UpdateConnection())
				fp_ProcessSession();
			if (m_bWorked)
			{
				m_bWorked = false;
				if (!m_Deadline.f_IsSet() || NTime::fg_GetTime() + NTime::CTime(mc_IdleSeconds, 0) < m_Deadline)
					fp_ReleaseIdleMemory();
			}
			double const QuietSeconds = fp_QuietSeconds();
			if (QuietSeconds > 0.0 || bQuiet)
				TimerContext.f_SetQuiet(pTimer, QuietSeconds);
			bQuiet = QuietSeconds > 0.0;
			m_WakeEvent.f_GetSemaphore().f_Wait();
		}
		fp_Disconnect();
		return 0;
	}

	double CStressTesterClient::fp_QuietSeconds() const
	{
		// Until the deadline the steps of a held session only find nothing lost (a loss wakes the client
		// through the SDK's news), and those of a logged-out one only find it too early to log in.
		bool const bHeld = m_pSession.load(std::memory_order_relaxed) != nullptr;
		if (bHeld && m_bRetrieveDocumentTree)
			return 0.0; // every step lists the tree
		if (!m_Deadline.f_IsSet())
			return bHeld ? std::numeric_limits<double>::infinity() : 0.0;
		NTime::CTime const Now = NTime::fg_GetTime();
		if (!(Now < m_Deadline))
			return 0.0;
		double const Fraction = (double(m_Deadline.m_Fraction) - double(Now.m_Fraction)) / double(NTime::CTime::mc_FractionUnit);
		// A little early, so the step that first finds the deadline reached is never skipped.
		return double(m_Deadline.m_Seconds - Now.m_Seconds) + Fraction - mc_QuietMargin;
	}

	bool CStressTesterClient::fp_UpdateConnection()
	{
		if (!m_bSdkBound)
		{
			if (fg_SdkBind(m_SdkTable) != ESdkBind_Bound)
				return false;
			m_bSdkBound = 1;
		}

		if (!m_pSession.load(std::memory_order_relaxed))
		{
			if (m_Deadline.f_IsSet() && NTime::fg_GetTime() < m_Deadline)
				return false;

			NStr::TCFormat<NStr::CStrTraits_CWStr> NameFormat(m_pMainThread->f_GetSdkUserNamePattern());
			m_SdkUserName = NameFormat.f_AddArg(m_ClientNumber).f_GetStr();

			CSettings const &Settings = m_pMainThread->f_GetSettings();
			m_bWorked = true;
			int32_t Result = 0;
			QVZSdkSession *pSession = fg_SdkSessionOpen(m_SdkTable, Result, Settings.m_HostW.f_GetStr(), uint32_t(Settings.m_Port),
				Settings.m_DatabaseW.f_GetStr(), m_SdkUserName.f_GetStr(), Settings.m_TestPassword.f_GetStr(), this, &CStressTesterClient::fs_SdkCallback);
			if (!pSession)
			{
				// A login given up for a stop is no failure.
				if (f_GetState() == EState_StopRequested)
					return false;
				NStr::CStr Error = fg_SdkErrorTextStr(Result);
				m_FailureLine.f_Failure(NStr::TCFormat<NStr::CStrTraits_CStr>("Failed to open main session for {}: {}")
											.f_AddArg(m_SdkUserName)
											.f_AddArg(Error)
											.f_GetStr(),
					NTime::fg_GetTime(), [this](NStr::CStr const &_Line) { m_pMainThread->f_Log(_Line); });
				return false;
			}
			m_pSession.store(pSession, std::memory_order_relaxed);
			m_FailureLine.f_End([this](NStr::CStr const &_Line) { m_pMainThread->f_Log(_Line); });
			m_pMainThread->f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("Client {} connected").f_AddArg(m_SdkUserName).f_GetStr());

			m_bRetrieveDocumentTree = Settings.m_bRetrieveDocumentTree;
			if (m_bRetrieveDocumentTree)
			{
				NStr::CWStr VersionControlRoot;
				VersionControlRoot = NFile::fg_GetExecutableDirectory();
				VersionControlRoot += u"/VersionControl";
				(void)m_SdkTable.f_Call<EQVZSdkSlot_VersionControlInit>(pSession, VersionControlRoot.f_GetStr());
			}
			if (m_pMainThread->f_GetMaxSessionTime() < 0)
				m_Deadline = NTime::CTime::fs_Unset();
			else
				m_Deadline = fg_RandomDeadline(m_pMainThread->f_GetMinSessionTime(), m_pMainThread->f_GetMaxSessionTime());
		}
		else if (m_Deadline.f_IsSet() && !(NTime::fg_GetTime() < m_Deadline))
		{
			m_pMainThread->f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("Client {} Initiating disconnection from server").f_AddArg(m_SdkUserName).f_GetStr());
			fp_Disconnect();
			fp_SetReconnectDeadline();
		}
		return m_pSession.load(std::memory_order_relaxed) != nullptr;
	}

	void CStressTesterClient::fp_SetReconnectDeadline()
	{
		if (m_pMainThread->f_GetMaxReconnectDelay() < 0)
			m_Deadline = NTime::CTime::fs_Unset();
		else
			m_Deadline = fg_RandomDeadline(m_pMainThread->f_GetMinReconnectDelay(), m_pMainThread->f_GetMaxReconnectDelay());
	}

	void CStressTesterClient::fp_ProcessSession()
	{
		QVZSdkSession *pSession = m_pSession.load(std::memory_order_relaxed);
		int32_t Result = m_SdkTable.f_Call<EQVZSdkSlot_SessionProcess>(pSession);
		if (Result == EQVZSdkResult_ConnectionLost)
		{
			m_pMainThread->f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("Client {} lost connection").f_AddArg(m_SdkUserName).f_GetStr());
			fp_Disconnect();
			fp_SetReconnectDeadline();
		}
		else if (Result == 0 && m_bRetrieveDocumentTree)
		{
			CSdkFileList *pFiles = nullptr;
			if (m_SdkTable.f_Call<EQVZSdkSlot_VersionControlEnumFiles>(pSession, u"", 1, &pFiles) == 0)
				m_SdkTable.f_Call<EQVZSdkSlot_ObjectFree>(pSession, pFiles, 0);
		}
	}

	void CStressTesterClient::fp_ReleaseIdleMemory() noexcept
	{
		// A login or a logout allocated and went deep into the stack; what follows may be hours of steps that
		// do neither, so the thread keeps no cached blocks and no stack pages it no longer uses. The heap's trim
		// comes last: any allocation after it would refill a whole batch of the front cache for the idle time.
		NPlatform::fg_Thread_ReleaseUnusedStack();
		NMem::fg_HeapThreadIdle();
	}

	void CStressTesterClient::fp_Disconnect() noexcept
	{
		m_bWorked = true;
		fg_SdkCloseAndUnbind(m_SdkTable, m_pSession, m_bSdkBound);
	}
}

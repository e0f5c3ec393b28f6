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
#include "vyr/sys/thread.h"
#include "vyr/time/clock.h"

#include <cmath>
#include <limits>

namespace NVyr::NStressTester
{
	namespace
	{
		constexpr double mc_StepPeriod = 0.1;
		// A client whose next login or logout is at least this far off gives back what its last one used; one
		// that churns faster keeps it for the next (giving back costs page faults and system calls each time).
		constexpr int64_t mc_IdleSeconds = 10;
		// A wait for a deadline ends this much after it: a wake-up a hair early (the wait's clock against the
		// library's) would find the deadline not yet reached and wait once more.
		constexpr double mc_WakeLateSeconds = 0.001;
	}

	CStressTesterClient::CStressTesterClient(CStressTester &_MainThread, uint32_t _ClientNumber)
		: m_ClientNumber(_ClientNumber)
		, m_pMainThread(&_MainThread)
	{
		NThread::fg_LinkEventToAggregate(f_GetStopEvent(), m_WakeEvent);
		_MainThread.f_LinkClient(*this);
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
		// Only a client that lists the document tree at every step of a held session needs the timer's steps;
		// the others wait for their next login or logout themselves, woken by the kernel at its time, so that no
		// other thread spends a wake-up on them.
		CSystem::CTimerContext::CTimer *pTimer = nullptr;
		NFunctional::TCOnScopeExit<CSystem::CTimerContext::CRemoveTimer> RemoveTimer(&pTimer);
		if (m_pMainThread->f_GetSettings().m_bRetrieveDocumentTree)
			pTimer = CSystem::fs_GetTimerContext().f_AddTimer(m_WakeEvent, mc_StepPeriod);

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
			if (pTimer)
			{
				bool const bStep = m_pSession.load(std::memory_order_relaxed) != nullptr && m_bRetrieveDocumentTree;
				if (bStep == bQuiet)
				{
					CSystem::fs_GetTimerContext().f_SetQuiet(pTimer, bStep ? 0.0 : std::numeric_limits<double>::infinity());
					bQuiet = !bStep;
				}
			}
			double const Seconds = fp_SecondsToNextStep();
			if (Seconds == std::numeric_limits<double>::infinity())
				m_WakeEvent.f_GetSemaphore().f_Wait();
			else if (Seconds > 0.0)
				(void)NSys::fg_WaitForHandle(m_WakeEvent.f_GetSemaphore(), Seconds + mc_WakeLateSeconds);
		}
		fp_Disconnect();
		return 0;
	}

	double CStressTesterClient::fp_SecondsToNextStep() const
	{
		// A held session needs no step before its end (a loss wakes the client through the SDK's news, the
		// tree's listing comes from the timer). A logged-out client logs in at its reconnect time, but at most
		// once a step: a login that failed, a session lost at once or a session time of 0 is not repeated in a
		// tight loop against the server.
		NTime::CTime const Now = NTime::fg_GetTime();
		if (m_pSession.load(std::memory_order_relaxed))
			return m_Deadline.f_IsSet() ? std::fmax(m_Deadline.f_SecondsSince(Now), 0.0) : std::numeric_limits<double>::infinity();
		double Seconds = m_Deadline.f_IsSet() ? m_Deadline.f_SecondsSince(Now) : 0.0;
		if (m_LastLoginTry.f_IsSet())
			Seconds = std::fmax(Seconds, m_LastLoginTry.f_SecondsSince(Now) + mc_StepPeriod);
		return std::fmax(Seconds, 0.0);
	}

	bool CStressTesterClient::fp_UpdateConnection()
	{
		if (!m_bSdkBound)
		{
			if (fg_SdkBind(m_SdkTable) != ESdkBind_Bound)
			{
				m_LastLoginTry = NTime::fg_GetTime();
				return false;
			}
			m_bSdkBound = 1;
		}

		if (!m_pSession.load(std::memory_order_relaxed))
		{
			if (m_Deadline.f_IsSet() && NTime::fg_GetTime() < m_Deadline)
				return false;

			// Made at the first login: neither the pattern nor the number changes while the client exists.
			if (m_SdkUserName.f_IsEmpty())
			{
				NStr::TCFormat<NStr::CStrTraits_CWStr> NameFormat(m_pMainThread->f_GetSdkUserNamePattern());
				m_SdkUserName = NameFormat.f_AddArg(m_ClientNumber).f_GetStr();
				m_LineStart = NStr::TCFormat<NStr::CStrTraits_CStr>("Client {}").f_AddArg(m_SdkUserName).f_GetStr();
			}

			CSettings const &Settings = m_pMainThread->f_GetSettings();
			m_bWorked = true;
			m_LastLoginTry = NTime::fg_GetTime();
			int32_t Result = 0;
			QVZSdkSession *pSession = fg_SdkSessionOpen(m_SdkTable, Result, Settings.m_HostW.f_GetStr(), uint32_t(Settings.m_Port),
				Settings.m_DatabaseW.f_GetStr(), m_SdkUserName.f_GetStr(), Settings.m_TestPassword.f_GetStr(), this, &CStressTesterClient::fs_SdkCallback);
			if (!pSession)
			{
				// A login given up for a stop is no failure.
				if (f_GetState() == EState_StopRequested)
					return false;
				NStr::CStr Error = fg_LoginFailureText(Result);
				m_FailureLine.f_Failure(NStr::TCFormat<NStr::CStrTraits_CStr>("Failed to open main session for {}: {}")
											.f_AddArg(m_SdkUserName)
											.f_AddArg(Error)
											.f_GetStr(),
					NTime::fg_GetTime(), [this](NStr::CStr const &_Line) { m_pMainThread->f_Log(_Line); });
				return false;
			}
			m_pSession.store(pSession, std::memory_order_relaxed);
			m_FailureLine.f_End([this](uint64_t _nHeld) {
				m_pMainThread->f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("{} failed to log in {} more times since the last line that said so")
										 .f_AddArg(m_SdkUserName)
										 .f_AddArg(_nHeld)
										 .f_GetStr());
			});
			fp_Log(" connected");

			m_bRetrieveDocumentTree = Settings.m_bRetrieveDocumentTree;
			if (m_bRetrieveDocumentTree)
			{
				NStr::CWStr VersionControlRoot;
				VersionControlRoot = NFile::fg_GetExecutableDirectory();
				VersionControlRoot += u"/VersionControl";
				(void)m_SdkTable.f_Call<EQVZSdkSlot_VersionControlInit>(pSession, VersionControlRoot.f_GetStr());
			}
			m_Deadline = fg_RandomDeadline(Settings.m_SessionTime);
		}
		else if (m_Deadline.f_IsSet() && !(NTime::fg_GetTime() < m_Deadline))
		{
			fp_Log(" Initiating disconnection from server");
			fp_Disconnect();
			fp_SetReconnectDeadline();
		}
		return m_pSession.load(std::memory_order_relaxed) != nullptr;
	}

	void CStressTesterClient::fp_SetReconnectDeadline()
	{
		m_Deadline = fg_RandomDeadline(m_pMainThread->f_GetSettings().m_ReconnectDelay);
	}

	void CStressTesterClient::fp_ProcessSession()
	{
		QVZSdkSession *pSession = m_pSession.load(std::memory_order_relaxed);
		int32_t Result = m_SdkTable.f_Call<EQVZSdkSlot_SessionProcess>(pSession);
		if (Result == EQVZSdkResult_ConnectionLost)
		{
			fp_Log(" lost connection");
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

	void CStressTesterClient::fp_Log(std::string_view _What)
	{
		m_pMainThread->f_Log({m_LineStart.f_GetStr(), size_t(m_LineStart.f_GetLength())}, _What);
	}

	void CStressTesterClient::fp_Disconnect() noexcept
	{
		m_bWorked = true;
		fg_SdkCloseAndUnbind(m_SdkTable, m_pSession, m_bSdkBound);
	}
}

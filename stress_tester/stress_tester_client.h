#pragma once
// CStressTesterClient: one simulated user, the thread "QV_StressTesterThread". It logs in as the SDK test
// user of its client number, keeps the session for a random time, logs out, waits a random reconnect
// delay and logs in again until its main thread stops it. Each session binds the SDK library anew.
//
// Only the client thread touches its members, except the session handle, which the main thread reads to
// count connected clients (hence atomic), and the destruction, which the main thread performs after the
// client thread has ended.

#include "stress_tester/sdk_function_table.h"
#include "stress_tester/repeated_line.h"
#include "stress_tester/settings.h"
#include "vyr/container/linked_list.h"
#include "vyr/str/str.h"
#include "vyr/thread/event_auto_reset_aggregate.h"
#include "vyr/thread/thread.h"
#include "vyr/time/time.h"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace NVyr::NStressTester
{
	class CStressTester;

	class CStressTesterClient : public NThread::CThread
	{
	public:
		// Stack of each client thread: small, so that tens of thousands of clients fit in memory.
		static constexpr size_t mc_StackSize = 64 * 1024;

		// Links itself at the end of the main thread's client list; the thread is not started.
		CStressTesterClient(CStressTester &_MainThread, uint32_t _ClientNumber);
		~CStressTesterClient() override;

		// Raises CException when the system refuses the thread (a limit of tasks or mappings, no memory).
		void f_StartThread() { f_Start(mc_PriorityNormal, mc_StackSize); }

		[[nodiscard]] NStr::CStr f_GetName() const override { return NStr::CStr("QV_StressTesterThread"); }
		// Whether the client holds a session now; any thread.
		[[nodiscard]] bool f_IsConnected() const noexcept { return m_pSession.load(std::memory_order_relaxed) != nullptr; }

		NContainer::CIntrusiveLink m_Link;

	protected:
		uintptr_t fp_Run() override;

	private:
		static void fs_SdkCallback(void *_pContext, QVZSdkSession *_pSession);

		bool fp_UpdateConnection();
		void fp_ProcessSession();
		void fp_Disconnect() noexcept;
		void fp_ReleaseIdleMemory() noexcept;
		void fp_Log(std::string_view _What);
		void fp_SetReconnectDeadline();
		// Seconds until the next step has something to do; infinity when only a wake-up can bring it.
		[[nodiscard]] double fp_SecondsToNextStep() const;

		uint32_t m_ClientNumber;
		uint32_t m_bSdkBound = 0;
		// RetrieveDocumentTree, taken at each login: the settings do not change while clients exist.
		bool m_bRetrieveDocumentTree = false;
		// The step tried a login or logged out: what it allocated and the stack it used are given back.
		bool m_bWorked = false;
		CSdkFunctionTable m_SdkTable{};
		std::atomic<QVZSdkSession *> m_pSession{nullptr};
		NStr::CWStr m_SdkUserName;
		NStr::CStr m_LineStart; // "Client <user name>", its log lines' start
		NTime::CTime m_Deadline;
		// When the last login was tried (or the library was not found): logins come at most once a step.
		NTime::CTime m_LastLoginTry;
		// The failed logins' line: the same failure at every step is logged once a minute.
		CRepeatedLine m_FailureLine;
		CStressTester *m_pMainThread;
		NThread::CEventAutoResetAggregate m_WakeEvent;
	};
}

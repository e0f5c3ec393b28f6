#pragma once
// CStressTester: the stress tester's main thread, "QV_StressTester". It reads the settings file beside the
// executable, holds one SDK session of its own (the main session), sets up the test data after each login
// and starts one client thread per client number (a thread the system refuses is tried again later, the run
// going on with the clients it has), logs a status line every StatusInterval seconds, and when its session
// is lost stops every client and starts over with the next login.
//
// It works in steps: the timer thread wakes it every 0.1 s, the SDK whenever it has news, and a stop
// request; each wake-up runs one step.
//
// Who touches what: the main thread alone runs the steps and owns the client list, the table and the
// patterns. Client threads read the settings (read when the thread starts, the bounds among them) and the
// patterns, which the set-up writes before the first client exists, and log through f_Log. The main session handle is also read
// by a stopping thread, which stops the session: m_SessionLock guards its close and the unbinding.

#include "stress_tester/sdk_function_table.h"
#include "stress_tester/repeated_line.h"
#include "stress_tester/settings.h"
#include "stress_tester/stress_tester_client.h"
#include "vyr/container/linked_list.h"
#include "vyr/log/log_file_thread.h"
#include "vyr/ptr/unique_pointer.h"
#include "vyr/str/str.h"
#include "vyr/thread/event_auto_reset_aggregate.h"
#include "vyr/lock/mutual.h"
#include "vyr/thread/thread.h"
#include "vyr/time/time.h"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace NVyr::NStressTester
{
	class CStressTester : public NThread::CThread
	{
	public:
		// Takes the settings name from the command line and opens the log; the thread is not started.
		CStressTester();
		// The same with a given settings name (programs that run several testers, tests).
		explicit CStressTester(NStr::CStr const &_SettingsName);
		~CStressTester() override;

		[[nodiscard]] NStr::CStr f_GetName() const override { return NStr::CStr("QV_StressTester"); }
		// The stop request also ends a call that blocks on the server and a login in progress at once.
		uintptr_t f_Stop(bool _bWait) override;

		// One line into the log file, from any thread.
		void f_Log(NStr::CStr const &_Text, bool _bWithDate = false);
		// The line _Text _More: a client's lines are its name and what happened, joined only in the line.
		void f_Log(std::string_view _Text, std::string_view _More);
		// Every line logged from now on also goes to the descriptor as it is logged (a terminal, when run by
		// hand); -1 ends that.
		void f_EchoLogTo(int _Descriptor) noexcept { m_EchoDescriptor.store(_Descriptor, std::memory_order_relaxed); }

		// What client threads read; unchanged while clients exist.
		[[nodiscard]] CSettings const &f_GetSettings() const noexcept { return m_Settings; }
		[[nodiscard]] NStr::CWStr const &f_GetSdkUserNamePattern() const noexcept { return m_SdkUserNamePattern; }

		// Where the destructor marks a log it could not save whole, after saying so on standard error and in
		// the service's last status; before the destructor runs.
		void f_SetLogIncompleteFlag(std::atomic<bool> *_pFlag) noexcept { m_pLogIncomplete = _pFlag; }

		// The set-up's progress as the status line, when one is due: _nDone of _nAll _pWhat ("users") done.
		// Main thread only.
		void f_LogSetupStatusIfDue(uint32_t _nClients, char const *_pWhat, uint32_t _nDone, uint32_t _nAll);

		// Clients link themselves in at construction (on the main thread) and out at destruction.
		void f_LinkClient(CStressTesterClient &_Client) noexcept { m_Clients.f_LinkLast(_Client); }

	protected:
		uintptr_t fp_Run() override;

	private:
		static void fs_SdkCallback(void *_pContext, QVZSdkSession *_pSession);
		// The log file's word on its folder: standard error and the service's status say when the log is not saved.
		static void fs_LogWriteState(void *_pContext, NStr::CStr const &_Directory, NStr::CStr const &_Failure, bool _bChanged);

		// The log's last flush: the lines it could not save are said with their folder and the reason.
		void fp_CloseLog();
		void fp_LogLine(std::string_view _Text, std::string_view _More, bool _bWithDate);
		// A settings file missing, unreadable or refused: logged, on standard error and in the service's status
		// until a run reads the file anew.
		void fp_SettingsRefused(NStr::CStr const &_Line);
		// The service's running status: the settings' refusal and the log's failure, as they stand. m_NoteLock held.
		void fp_UpdateServiceNote();
		bool fp_ConnectAndSetup();
		void fp_ProcessSession();
		// The set-up after a login: the bounds, then one pass over the test data, then the clients.
		void fp_Setup();
		// The name patterns, the status timing, each setting corrected when read logged, and the range of
		// client numbers to set up; false when the user names cannot be made (nothing is set up then).
		bool fp_PrepareSetup(uint32_t &_oClientsFrom, uint32_t &_oUserCount);
		// Starts the clients not yet started, in order and 50 ms apart, until a stop, the main session's loss
		// or a thread the system refuses: that one and those after it are tried again later (fp_ProcessSession).
		void fp_StartClients();
		void fp_ClientRefused(uint32_t _ClientNumber, NStr::CStr const &_Reason, bool _bStartedSome);
		// The refusals held back since the last line that said them, counted (all started, or a stop).
		void fp_EndClientRefusals();
		// A status line when the interval has passed since the last; while clients start too.
		[[nodiscard]] bool fp_IsStatusDue(NTime::CTime const &_Now);
		void fp_LogStatusIfDue(NTime::CTime const &_Now);
		void fp_LogStatus(NTime::CTime const &_Now);
		void fp_StopAll();

		NContainer::TCLinkedList<CStressTesterClient, &CStressTesterClient::m_Link> m_Clients;
		// The set-up's clients: numbers m_ClientsFrom on, m_nClientsWanted of them, the first m_nClientsStarted
		// in m_Clients. Those after were refused a thread: tried again from m_ClientRetryTime on, the wait
		// doubling with each refusal in a row (m_nClientRefusals), the refusals' line held back as it repeats.
		uint32_t m_ClientsFrom = 0;
		uint32_t m_nClientsWanted = 0;
		uint32_t m_nClientsStarted = 0;
		uint32_t m_nClientRefusals = 0;
		NTime::CTime m_ClientRetryTime;
		// The start under way: when it began and how many had started before it, for the time it still takes.
		NTime::CTime m_ClientStartBegin;
		uint32_t m_nClientsStartedBefore = 0;
		CRepeatedLine m_ClientRefusedLine;
		NThread::CEventAutoResetAggregate m_WakeEvent;
		NStr::CStr m_SettingsName;
		CSettings m_Settings;
		CSdkFunctionTable m_SdkTable{};
		std::atomic<QVZSdkSession *> m_pMainSession{nullptr};
		uint32_t m_bSdkBound = 0;
		uint32_t m_bSdkBindFailureLogged = 0;
		// Where each log line also goes as it is logged; -1: nowhere.
		std::atomic<int> m_EchoDescriptor{-1};
		// While the main thread logs in: a stop from another thread then gives that login up.
		std::atomic<bool> m_bLoginPending{false};
		NStr::CWStr m_UserNamePattern;
		NStr::CWStr m_SdkUserNamePattern;
		NPtr::TCUniquePointer<NLog::CLogFileThread> m_pLogFile;
		std::atomic<bool> *m_pLogIncomplete = nullptr;
		NTime::CTime m_LastStatusTime;
		// Failed logins of the main session in a row, and when the next may be tried (unset: at once).
		uint32_t m_MainFailures = 0;
		NTime::CTime m_MainRetryTime;
		// The interval of the set-up that last started the status lines, kept apart from the settings: a run
		// started again reads the file anew, and without a set-up of its own goes on with the last one's lines.
		uint32_t m_StatusInterval = 0;
		// Held while the main session is closed and the table unbound, and by the destructor's stop.
		NThread::TMutual<> m_SessionLock{};
		// What the service's status says besides its state, from the main thread and the log's writer.
		NThread::TMutual<> m_NoteLock{};
		NStr::CStr m_SettingsNote;
		NStr::CStr m_LogNote;
	};

	// The wait before the next try after _nFailures failures in a row: 0.5 s, then twice as long each time up
	// to 30 s. A wrong password or a limit reached is not tried ten times a second for ever, while a server
	// back from a restart or a limit raised is found soon.
	[[nodiscard]] double fg_RetryDelaySeconds(uint32_t _nFailures) noexcept;

	// Clients start this far apart, so that their logins do not reach the server all at once.
	inline constexpr uint32_t mc_ClientStartSpacingMs = 50;

	// "14 minutes", "40 seconds": a time still to wait, as a status line says it.
	[[nodiscard]] NStr::CStr fg_AboutDuration(double _Seconds);

	// Empty when the host name resolves (or the resolver cannot tell now); otherwise the resolver's reason: the
	// name is not known.
	[[nodiscard]] NStr::CStr fg_HostLookupFailure(NStr::CStr const &_Host);

	// Whole seconds from _From to _To as the status step counts them. The seconds compare as unsigned, so an
	// unset _From (seconds -1) lies far ahead and gives a large negative count: no status before the set-up.
	[[nodiscard]] int64_t fg_StatusSeconds(NTime::CTime const &_From, NTime::CTime const &_To) noexcept;
}

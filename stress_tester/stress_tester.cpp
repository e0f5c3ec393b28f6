#include "stress_tester/stress_tester.h"

#include "platform/console.h"
#include "platform/service_notify.h"

#include "stress_tester/sdk_error_text.h"
#include "stress_tester/log_line.h"
#include "stress_tester/settings.h"
#include "stress_tester/settings_file.h"
#include "vyr/exception/exception.h"
#include "vyr/file/file_system.h"
#include "vyr/file/file_utilities.h"
#include "vyr/file/path.h"
#include "vyr/format/format.h"
#include "vyr/functional/on_scope_exit.h"
#include "vyr/str/str_ops.h"
#include "vyr/sys/process.h"
#include "vyr/process_wide/timer_context.h"
#include "vyr/service/service_details.h"
#include "vyr/time/clock.h"

#include "platform/thread.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <netdb.h>
#include <string>

namespace NVyr::NStressTester
{
	namespace
	{
		constexpr double mc_StepPeriod = 0.1;
		constexpr int64_t mc_LogRotationPeriod = 604800; // a week, in seconds
		// While a stop waits for threads, the logins they may still begin are stopped this often, this long.
		constexpr uint32_t mc_LoginStopRoundMs = 10;
		constexpr uint32_t mc_LoginStopRounds = 200;
		constexpr double mc_RetryFirstSeconds = 0.5;
		constexpr double mc_RetryMaxSeconds = 30.0;
	}

	double fg_RetryDelaySeconds(uint32_t _nFailures) noexcept
	{
		return std::min(std::ldexp(mc_RetryFirstSeconds, int(std::min<uint32_t>(_nFailures, 16))), mc_RetryMaxSeconds);
	}

	NStr::CStr fg_AboutDuration(double _Seconds)
	{
		// Whole minutes from two on, whole seconds below: an estimate, not a promise.
		if (_Seconds >= 120.0)
		{
			int64_t const Minutes = std::llround(_Seconds / 60.0);
			return NStr::TCFormat<NStr::CStrTraits_CStr>("{} minutes").f_AddArg(Minutes).f_GetStr();
		}
		int64_t const Seconds = std::max<int64_t>(std::llround(_Seconds), 1);
		return NStr::TCFormat<NStr::CStrTraits_CStr>(Seconds == 1 ? "{} second" : "{} seconds").f_AddArg(Seconds).f_GetStr();
	}

	NStr::CStr fg_HostLookupFailure(NStr::CStr const &_Host)
	{
		addrinfo Hints{};
		Hints.ai_family = AF_UNSPEC;
		Hints.ai_socktype = SOCK_STREAM;
		addrinfo *pFirst = nullptr;
		int const Error = getaddrinfo(_Host.f_GetStr(), nullptr, &Hints, &pFirst);
		if (pFirst)
			freeaddrinfo(pFirst);
		// Only a name that is not there: a resolver that cannot be reached for now says nothing of the name.
		if (Error != EAI_NONAME && Error != EAI_NODATA && Error != EAI_FAIL)
			return NStr::CStr();
		return NStr::CStr(gai_strerror(Error));
	}

	int64_t fg_StatusSeconds(NTime::CTime const &_From, NTime::CTime const &_To) noexcept
	{
		constexpr uint64_t MaxDifference = 0x7FFFFFFFFFFFFFFE;
		uint64_t From = uint64_t(_From.m_Seconds);
		uint64_t To = uint64_t(_To.m_Seconds);
		int64_t Seconds;
		if (To > From)
			Seconds = int64_t(std::min(To - From, MaxDifference));
		else
			Seconds = -int64_t(std::min(From - To, MaxDifference));
		return _To.m_Fraction < _From.m_Fraction ? Seconds - 1 : Seconds;
	}

	namespace
	{
		NStr::CStr fg_SettingsNameFromCommandLine()
		{
			NContainer::TCVector<NStr::CMStr> Arguments;
			NSys::fg_GetCommandLineArguments(Arguments);
			return fg_SettingsNameFromArguments(Arguments, NStr::CStr(mc_DefaultSettingsName));
		}
	}

	CStressTester::CStressTester()
		: CStressTester(fg_SettingsNameFromCommandLine())
	{
	}

	CStressTester::CStressTester(NStr::CStr const &_SettingsName)
		: m_SettingsName(_SettingsName)
		, m_pLogFile(NPtr::fg_MakeUnique<NLog::CLogFileThread>())
	{
		NThread::fg_LinkEventToAggregate(f_GetStopEvent(), m_WakeEvent);

		NStr::CStr LogDirectory = NFile::fg_GetExecutableDirectoryStr();
		LogDirectory += "/Log/";
		LogDirectory += NSys::NFile::fg_GetPathFileNoExt(m_SettingsName);
		m_pLogFile->f_SetWriteStateHook(&CStressTester::fs_LogWriteState, this);
		m_pLogFile->f_Open(LogDirectory, NTime::CTime(mc_LogRotationPeriod, 0), NStr::CStr());
	}

	CStressTester::~CStressTester()
	{
		// The stop (f_Stop) releases a call of the main thread that blocks on the server, after the stop
		// request is set, so that the call's failure is known for what it is.
		fp_StopForDestruction();
		fp_StopAll();
		fp_CloseLog();
		m_pLogFile.f_Clear();
	}

	void CStressTester::fp_CloseLog()
	{
		NLog::CLogFileThread::CUnsaved const Unsaved = m_pLogFile->f_Close();
		if (!Unsaved.m_Bytes)
			return;
		NStr::CStr const Loss = NStr::TCFormat<NStr::CStrTraits_CStr>("{} lines ({} bytes) could not be saved in folder {} ({})")
									.f_AddArg(Unsaved.m_Lines)
									.f_AddArg(Unsaved.m_Bytes)
									.f_AddArg(Unsaved.m_Directory)
									.f_AddArg(Unsaved.m_Failure)
									.f_GetStr();
		NStr::CStr const Line = NStr::TCFormat<NStr::CStrTraits_CStr>("The log is incomplete: {}\n").f_AddArg(Loss).f_GetStr();
		(void)NPlatform::fg_WriteAll(NPlatform::mc_StdError, Line.f_GetStr(), size_t(Line.f_GetLength()));
		if (NService::CService::CDetails *pHost = NService::CService::CDetails::fs_Get())
			pHost->f_SetStoppedNote(NStr::TCFormat<NStr::CStrTraits_CStr>("the log is incomplete: {}").f_AddArg(Loss).f_GetStr());
		if (m_pLogIncomplete)
			m_pLogIncomplete->store(true, std::memory_order_relaxed);
	}

	uintptr_t CStressTester::f_Stop(bool _bWait)
	{
		(void)CThread::f_Stop(false);
		{
			// A call of the main thread that blocks on the server answers at once. The lock keeps the session
			// from being closed and its library unbound meanwhile: a session implies a bound table.
			NThread::TCLock<NThread::TMutual<>> Lock(m_SessionLock);
			if (QVZSdkSession *pSession = m_pMainSession.load(std::memory_order_acquire))
				m_SdkTable.f_Call<EQVZSdkSlot_SessionStop>(pSession);
		}
		// So does its login; one that begins after the request is stopped by a later round.
		void *pContext = this;
		for (uint32_t iRound = 0; iRound < mc_LoginStopRounds && f_GetState() == EState_StopRequested; ++iRound)
		{
			if (m_bLoginPending.load(std::memory_order_acquire))
				fg_SdkStopLogins(&pContext, 1);
			if (!_bWait)
				break;
			NPlatform::fg_SleepMs(mc_LoginStopRoundMs);
		}
		return CThread::f_Stop(_bWait);
	}

	void CStressTester::fs_SdkCallback(void *_pContext, QVZSdkSession *)
	{
		static_cast<CStressTester *>(_pContext)->m_WakeEvent.f_Signal();
	}

	void CStressTester::fs_LogWriteState(void *_pContext, NStr::CStr const &_Directory, NStr::CStr const &_Failure, bool _bChanged)
	{
		// Nobody reads a log that cannot be saved: its own lines would not tell anyone.
		CStressTester &This = *static_cast<CStressTester *>(_pContext);
		bool const bFailing = !_Failure.f_IsEmpty();
		int64_t const WaitMiB = NLog::CLogFileThread::mc_BufferLimit >> 20;
		if (_bChanged)
		{
			NStr::CStr Line = bFailing ? NStr::TCFormat<NStr::CStrTraits_CStr>("The log is not being saved: folder {} cannot be written ({}); up to {} MiB "
																			   "of its lines wait in memory until it can\n")
											 .f_AddArg(_Directory)
											 .f_AddArg(_Failure)
											 .f_AddArg(WaitMiB)
											 .f_GetStr()
									   : NStr::TCFormat<NStr::CStrTraits_CStr>("The log is being saved again in folder {}\n").f_AddArg(_Directory).f_GetStr();
			(void)NPlatform::fg_WriteAll(NPlatform::mc_StdError, Line.f_GetStr(), size_t(Line.f_GetLength()));
		}
		NStr::CStr Note;
		if (bFailing)
		{
			Note = NStr::TCFormat<NStr::CStrTraits_CStr>("the log is not being saved: folder {} cannot be written ({})")
					   .f_AddArg(_Directory)
					   .f_AddArg(_Failure)
					   .f_GetStr();
		}
		NThread::TCLock<NThread::TMutual<>> Lock(This.m_NoteLock);
		This.m_LogNote = Note;
		This.fp_UpdateServiceNote();
	}

	void CStressTester::fp_UpdateServiceNote()
	{
		NService::CService::CDetails *pHost = NService::CService::CDetails::fs_Get();
		if (!pHost)
			return;
		NStr::CStr Note = m_SettingsNote;
		if (!Note.f_IsEmpty() && !m_LogNote.f_IsEmpty())
			Note += "; ";
		Note += m_LogNote;
		pHost->f_SetRunningNote(Note);
	}

	void CStressTester::fp_SettingsRefused(NStr::CStr const &_Line)
	{
		// Nobody may read the log file (a service, a pipe): standard error and the service's status say it too.
		f_Log(_Line, true);
		NStr::CStr const Advice = NStr::CStr("nothing runs until the file is fixed and the tester paused and resumed (SIGUSR1, then SIGUSR2)");
		if (m_EchoDescriptor.load(std::memory_order_relaxed) != NPlatform::mc_StdError)
		{
			NStr::CStr const Text = NStr::TCFormat<NStr::CStrTraits_CStr>("{}; {}\n").f_AddArg(_Line).f_AddArg(Advice).f_GetStr();
			(void)NPlatform::fg_WriteAll(NPlatform::mc_StdError, Text.f_GetStr(), size_t(Text.f_GetLength()));
		}
		NThread::TCLock<NThread::TMutual<>> Lock(m_NoteLock);
		m_SettingsNote = NStr::TCFormat<NStr::CStrTraits_CStr>("{}; {}").f_AddArg(_Line).f_AddArg(Advice).f_GetStr();
		fp_UpdateServiceNote();
	}

	void CStressTester::f_Log(NStr::CStr const &_Text, bool _bWithDate)
	{
		fp_LogLine({_Text.f_GetStr(), size_t(_Text.f_GetLength())}, {}, _bWithDate);
	}

	void CStressTester::f_Log(std::string_view _Text, std::string_view _More)
	{
		fp_LogLine(_Text, _More, false);
	}

	void CStressTester::fp_LogLine(std::string_view _Text, std::string_view _More, bool _bWithDate)
	{
		// Clients log at every login and logout: a line of the usual length is made on the stack.
		char Stack[512];
		size_t const Room = mc_LogLineFrame + _Text.size() + _More.size();
		std::unique_ptr<char[]> pLong(Room > sizeof(Stack) ? new char[Room] : nullptr);
		char *pLine = pLong ? pLong.get() : Stack;
		size_t const Length = fg_WriteLogLine(NTime::fg_GetTime(), _Text, _More, _bWithDate, pLine);
		m_pLogFile->f_Write(pLine, int64_t(Length));
		int const Echo = m_EchoDescriptor.load(std::memory_order_relaxed);
		if (Echo >= 0)
		{
			// A terminal ends lines with LF alone; one write per line, so that threads' lines do not mix.
			pLine[Length - 2] = '\n';
			(void)NPlatform::fg_WriteAll(Echo, pLine, Length - 1);
		}
	}

	uintptr_t CStressTester::fp_Run()
	{
		NStr::CStr SettingsPath = NFile::fg_GetExecutableDirectoryStr();
		SettingsPath += "/";
		SettingsPath += m_SettingsName;
		SettingsPath += ".cfg";

		{
			// A run that reads the file anew is no longer refused for what the last one read.
			NThread::TCLock<NThread::TMutual<>> Lock(m_NoteLock);
			if (!m_SettingsNote.f_IsEmpty())
			{
				m_SettingsNote.f_Clear();
				fp_UpdateServiceNote();
			}
		}
		if (!NFile::fg_Exists(SettingsPath, NSys::NFile::EExists_File))
		{
			fp_SettingsRefused(NStr::TCFormat<NStr::CStrTraits_CStr>("Settings file {} does not exist").f_AddArg(SettingsPath).f_GetStr());
			return 0;
		}
		NRegistry::CRegistry Tree;
		try
		{
			NStr::CMStr Text;
			NContainer::TCVector<uint32_t> const NotUtf8 = fg_ReadSettingsText(SettingsPath, Text);
			for (uint32_t Line : NotUtf8)
			{
				f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("Warning: settings file {} line {} holds bytes that are not UTF-8; save the file as UTF-8")
						  .f_AddArg(SettingsPath)
						  .f_AddArg(Line)
						  .f_GetStr(),
					true);
			}
			for (CSettingsWarning const &Warning : fg_ParseSettings(NStr::CStr(Text.f_GetStr()), Tree))
			{
				NStr::CStr const Where = Warning.m_Line ? NStr::TCFormat<NStr::CStrTraits_CStr>(" line {}").f_AddArg(Warning.m_Line).f_GetStr() : NStr::CStr();
				f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("Warning: settings file {}{}: {}").f_AddArg(SettingsPath).f_AddArg(Where).f_AddArg(Warning.m_Text).f_GetStr(),
					true);
			}
		}
		catch (NException::CExceptionBase const &_Exception)
		{
			// A file that cannot be read or parsed ends the thread as a missing one does, not the process.
			NStr::CStr Error = _Exception.f_GetMessage();
			fp_SettingsRefused(NStr::TCFormat<NStr::CStrTraits_CStr>("Failed to parse settings file {}: {}").f_AddArg(SettingsPath).f_AddArg(Error).f_GetStr());
			return 0;
		}

		// A count or range that would wrap or run away stops the run before anything is done.
		m_Settings = fg_ReadSettings(Tree, fg_ClientCapacity(fg_ReadMachineLimits()));
		if (!m_Settings.m_Refused.f_IsEmpty())
		{
			fp_SettingsRefused(NStr::TCFormat<NStr::CStrTraits_CStr>("Settings file {}: {}").f_AddArg(SettingsPath).f_AddArg(m_Settings.m_Refused).f_GetStr());
			return 0;
		}
		m_MainFailures = 0;
		m_MainRetryTime = NTime::CTime::fs_Unset();

		CSystem::CTimerContext &TimerContext = CSystem::fs_GetTimerContext();
		CSystem::CTimerContext::CTimer *pTimer = TimerContext.f_AddTimer(m_WakeEvent, mc_StepPeriod);
		auto fRemoveTimer = [&] { TimerContext.f_RemoveTimer(pTimer); };
		NFunctional::TCOnScopeExit RemoveTimer(&fRemoveTimer);

		f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("Starting Stress Tester Client with settings file {}").f_AddArg(SettingsPath).f_GetStr(), true);

		while (f_GetState() != EState_StopRequested)
		{
			if (fp_ConnectAndSetup())
				fp_ProcessSession();
			m_WakeEvent.f_GetSemaphore().f_Wait();
		}
		fp_StopAll();
		return 0;
	}

	bool CStressTester::fp_ConnectAndSetup()
	{
		if (!m_bSdkBound)
		{
			ESdkBind Result = fg_SdkBind(m_SdkTable);
			if (Result != ESdkBind_Bound)
			{
				// Once until a binding succeeds: the step retries ten times a second.
				if (!m_bSdkBindFailureLogged)
					f_Log(fg_SdkBindFailureText(Result));
				m_bSdkBindFailureLogged = 1;
				return false;
			}
			m_bSdkBound = 1;
			m_bSdkBindFailureLogged = 0;
		}
		if (m_pMainSession.load(std::memory_order_relaxed))
			return true;
		if (m_MainRetryTime.f_IsSet() && NTime::fg_GetTime() < m_MainRetryTime)
			return false;

		CSettings const &Settings = m_Settings;
		f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("Connecting to database {} on host {}:{}")
				  .f_AddArg(Settings.m_Database)
				  .f_AddArg(Settings.m_Host)
				  .f_AddArg(Settings.m_Port)
				  .f_GetStr());

		int32_t Result = 0;
		m_bLoginPending.store(true, std::memory_order_release);
		QVZSdkSession *pSession = fg_SdkSessionOpen(m_SdkTable, Result, Settings.m_HostW.f_GetStr(), uint32_t(Settings.m_Port), Settings.m_DatabaseW.f_GetStr(),
			Settings.m_UserW.f_GetStr(), Settings.m_Password.f_GetStr(), this, &CStressTester::fs_SdkCallback);
		m_bLoginPending.store(false, std::memory_order_release);
		if (!pSession)
		{
			// A login given up for a stop is no failure.
			if (f_GetState() == EState_StopRequested)
				return false;
			double const RetrySeconds = fg_RetryDelaySeconds(m_MainFailures);
			++m_MainFailures;
			m_MainRetryTime = NTime::fg_GetTime() + NTime::CTime::fs_FromSeconds(RetrySeconds);
			uint64_t const RetryMs = uint64_t(RetrySeconds * 1000.0);
			NStr::CStr Error = fg_SessionErrorShortText(Result);
			// The SDK says the same for a name that does not resolve as for a server that refuses: the name is
			// looked up again, as the SDK looks it up, only after such a failure.
			if (Result == EQVZSdkResult_ConnectFailed)
			{
				if (NStr::CStr const Lookup = fg_HostLookupFailure(Settings.m_Host); !Lookup.f_IsEmpty())
				{
					Error = NStr::TCFormat<NStr::CStrTraits_CStr>("Host name {} does not resolve to an address ({})").f_AddArg(Settings.m_Host).f_AddArg(Lookup).f_GetStr();
				}
			}
			f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("Failed to open session for main client thread: {} (SDK result {}: {}); next attempt in {} ms")
					  .f_AddArg(Error)
					  .f_AddArg(Result)
					  .f_AddArg(fg_SdkErrorText(Result))
					  .f_AddArg(RetryMs)
					  .f_GetStr());
			return false;
		}
		m_MainFailures = 0;
		m_MainRetryTime = NTime::CTime::fs_Unset();
		m_pMainSession.store(pSession, std::memory_order_release);

		f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("Main client {} session connected").f_AddArg(Settings.m_User).f_GetStr());

		if (Settings.m_bDoSetup)
			fp_Setup();
		return true;
	}

	void CStressTester::fp_ProcessSession()
	{
		int32_t Result = m_SdkTable.f_Call<EQVZSdkSlot_SessionProcess>(m_pMainSession.load(std::memory_order_relaxed));
		if (Result == EQVZSdkResult_ConnectionLost)
		{
			// A stop also ends the session's calls: that is no lost connection.
			if (f_GetState() == EState_StopRequested)
				return;
			f_Log(NStr::CStr("Main Stress Tester thread lost connection"));
			fp_StopAll();
			return;
		}
		NTime::CTime Now = NTime::fg_GetTime();
		fp_LogStatusIfDue(Now);
		if (m_nClientsStarted < m_nClientsWanted && m_nClientRefusals && !(Now < m_ClientRetryTime))
			fp_StartClients();
	}

	bool CStressTester::fp_IsStatusDue(NTime::CTime const &_Now)
	{
		// At most one a step, also with an interval of 0 while the set-up or the start checks at every item.
		if (fg_StatusSeconds(m_LastStatusTime, _Now) < int64_t(m_StatusInterval) || _Now.f_SecondsSince(m_LastStatusTime) < mc_StepPeriod)
			return false;
		m_LastStatusTime = _Now;
		return true;
	}

	void CStressTester::fp_LogStatusIfDue(NTime::CTime const &_Now)
	{
		if (fp_IsStatusDue(_Now))
			fp_LogStatus(_Now);
	}

	void CStressTester::f_LogSetupStatusIfDue(uint32_t _nClients, char const *_pWhat, uint32_t _nDone, uint32_t _nAll)
	{
		if (!fp_IsStatusDue(NTime::fg_GetTime()))
			return;
		f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("Status: 0 out of {} clients connected; setting up the test data: {} {} of {}")
				  .f_AddArg(_nClients)
				  .f_AddArg(_pWhat)
				  .f_AddArg(_nDone)
				  .f_AddArg(_nAll)
				  .f_GetStr());
	}

	void CStressTester::fp_LogStatus(NTime::CTime const &_Now)
	{
		uint32_t nConnected = 0;
		for (CStressTesterClient &Client : m_Clients)
			nConnected += Client.f_IsConnected() ? 1 : 0;
		NStr::CStr Line = NStr::TCFormat<NStr::CStrTraits_CStr>("Status: {} out of {} clients connected").f_AddArg(nConnected).f_AddArg(m_nClientsWanted).f_GetStr();
		uint32_t const nNotStarted = m_nClientsWanted - m_nClientsStarted;
		if (m_nClientRefusals)
			Line += NStr::TCFormat<NStr::CStrTraits_CStr>("; {} not started, the system refused their threads").f_AddArg(nNotStarted).f_GetStr();
		else if (nNotStarted)
		{
			// The time left at the pace so far (the spacing, a thread's start, the main session's step).
			uint32_t const nStartedNow = m_nClientsStarted - m_nClientsStartedBefore;
			double const SecondsPerClient =
				nStartedNow ? _Now.f_SecondsSince(m_ClientStartBegin) / nStartedNow : double(mc_ClientStartSpacingMs) / 1000.0;
			NStr::CStr const Left = fg_AboutDuration(SecondsPerClient * nNotStarted);
			Line += NStr::TCFormat<NStr::CStrTraits_CStr>("; starting 1 every {} ms, all started in about {}").f_AddArg(mc_ClientStartSpacingMs).f_AddArg(Left).f_GetStr();
		}
		f_Log(Line);
	}

	void CStressTester::fp_EndClientRefusals()
	{
		m_ClientRefusedLine.f_End([this](uint64_t _nHeld) {
			f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("The system refused client threads {} more times since the last line that said so").f_AddArg(_nHeld).f_GetStr());
		});
	}

	void CStressTester::fp_StopAll()
	{
		// All clients wind down at once, their logins in progress given up; each destructor then waits for its
		// own thread.
		for (CStressTesterClient &Client : m_Clients)
			Client.f_Stop(false);
		NContainer::TCVector<void *> Running;
		for (uint32_t iRound = 0; iRound < mc_LoginStopRounds; ++iRound)
		{
			Running.f_Clear();
			for (CStressTesterClient &Client : m_Clients)
			{
				if (Client.f_GetState() != EState_Finished)
					Running.f_InsertLast(static_cast<void *>(&Client));
			}
			if (Running.f_IsEmpty())
				break;
			fg_SdkStopLogins(Running.f_GetArray(), Running.f_GetLen());
			NPlatform::fg_SleepMs(mc_LoginStopRoundMs);
		}
		m_Clients.f_DeleteAll();
		fp_EndClientRefusals();
		m_nClientsWanted = 0;
		m_nClientsStarted = 0;
		m_nClientRefusals = 0;

		NThread::TCLock<NThread::TMutual<>> Lock(m_SessionLock);
		fg_SdkCloseAndUnbind(m_SdkTable, m_pMainSession, m_bSdkBound);
	}
}

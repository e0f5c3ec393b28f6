#include "stress_tester/random_deadline.h"
#include "stress_tester/repeated_line.h"
#include "stress_tester/settings.h"
#include "tests/common/sanitizer.h"
#include "vyr/time/clock.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

using namespace NVyr;
using namespace NVyr::NStressTester;

TEST(StressTesterSettings, SettingsNameFromArguments)
{
	struct CCase
	{
		std::initializer_list<char const *> m_Arguments;
		char const *m_pName;
	};
	CCase const Cases[] = {
		{{"/opt/tester/QVZStressTester", "-Service", "Load1"}, "Load1"},
		{{"/opt/tester/QVZStressTester", "-RunAsProgram"}, "QVZStressTestSettings"},
		{{"/opt/tester/QVZStressTester"}, "QVZStressTestSettings"},
		{{"/opt/tester/QVZStressTester", "First", "-RunAsProgram", "Second", "-KeepRunning"}, "Second"},
		{{"/opt/tester/QVZStressTester", "-RunAsProgram", ""}, ""},
		// The program's own path never names the settings.
		{{"Program"}, "QVZStressTestSettings"},
	};
	for (CCase const &Case : Cases)
	{
		NContainer::TCVector<NStr::CMStr> Arguments;
		for (char const *pArgument : Case.m_Arguments)
			Arguments.f_InsertLast(NStr::CMStr(pArgument, nullptr));
		EXPECT_STREQ(fg_SettingsNameFromArguments(Arguments, NStr::CStr(mc_DefaultSettingsName)).f_GetStr(), Case.m_pName);
	}
}

TEST(StressTesterSettings, RepeatedFailureLogsOnceAMinuteWithItsCount)
{
	// Failures at the steps of 0.1 s: one text, two texts taking turns (a server that answers this way grew
	// the log without end), each followed by a success after two and a half minutes. The success says only
	// how many were held back: the last text, stamped with the time of the success, read as a failure of now.
	std::string const A = "Failed to open main session for SDK_TestUser_0001: Invalid user name or password.";
	std::string const B = "Failed to open main session for SDK_TestUser_0001: Failed to connect to database";
	struct CCase
	{
		char const *m_pName;
		std::vector<std::string> m_Texts; // taken in turn, one per step
		int m_nSteps;
		std::vector<std::string> m_Expected;
	};
	std::string const Held = " failure lines held back since the last)";
	std::vector<CCase> const Cases = {
		{"one text", {A}, 1500, {A, A + " (599" + Held, A + " (599" + Held, "299 held back"}},
		{"two texts in turn", {A, B}, 1500, {A, A + " (599" + Held, A + " (599" + Held, "299 held back"}},
		// None held back since the last line logged: the end says nothing.
		{"just logged", {A}, 1201, {A, A + " (599" + Held, A + " (599" + Held}},
	};
	for (CCase const &Case : Cases)
	{
		CRepeatedLine Line;
		std::vector<std::string> Logged;
		auto fLog = [&](NStr::CStr const &_Text) { Logged.push_back(_Text.f_GetStr()); };
		auto fLogHeld = [&](uint64_t _nHeld) { Logged.push_back(std::to_string(_nHeld) + " held back"); };
		NTime::CTime Now(1000, 0);
		uint64_t const Tenth = NTime::CTime::mc_FractionUnit / 10 + 1;
		for (int iStep = 0; iStep < Case.m_nSteps; ++iStep)
		{
			Line.f_Failure(NStr::CStr(Case.m_Texts[size_t(iStep) % Case.m_Texts.size()].c_str()), Now, fLog);
			Now += NTime::CTime(0, Tenth);
		}
		Line.f_End(fLogHeld);
		Line.f_End(fLogHeld);
		EXPECT_EQ(Logged, Case.m_Expected) << Case.m_pName;

		// After a success the next failure is logged at once, and one alone holds nothing back.
		size_t const nBefore = Logged.size();
		Line.f_Failure(NStr::CStr("Other"), Now, fLog);
		Line.f_End(fLogHeld);
		EXPECT_EQ(std::vector<std::string>(Logged.begin() + ptrdiff_t(nBefore), Logged.end()), std::vector<std::string>{"Other"}) << Case.m_pName;
	}
}

TEST(StressTesterSettings, RandomSecondsStayInTheirBounds)
{
	NMisc::CAutoRandom Random(1, 2, 3);
	struct CCase
	{
		uint32_t m_Min;
		uint32_t m_Max;
		uint32_t m_Low;
		uint32_t m_High; // inclusive
	};
	CCase const Cases[] = {
		{5, 5, 5, 5},
		{10, 60, 10, 59},
		{0, 1, 0, 0},
		// A minimum not below the maximum: no draw.
		{4294967295u, 60, 4294967295u, 4294967295u},
		{60, 10, 60, 60},
	};
	for (CCase const &Case : Cases)
	{
		std::set<uint32_t> Seen;
		for (int iDraw = 0; iDraw < 2000; ++iDraw)
		{
			uint32_t Seconds = fg_RandomSeconds(Random, Case.m_Min, Case.m_Max);
			EXPECT_GE(Seconds, Case.m_Low);
			EXPECT_LE(Seconds, Case.m_High);
			Seen.insert(Seconds);
		}
		// Every whole second of the range comes up.
		EXPECT_EQ(Seen.size(), size_t(Case.m_High - Case.m_Low + 1)) << Case.m_Min << " " << Case.m_Max;
	}
}

TEST(StressTesterSettings, CountsAndRangesOutsideTheirBoundsAreNamed)
{
	// Values that wrapped at 32 bits or asked for billions of calls; the first number out of range is named
	// with its text as written and the range.
	struct CCase
	{
		char const *m_pSettings;
		char const *m_pExpected; // empty: accepted
	};
	CCase const Cases[] = {
		{"Port 50256\nTestSettings\n{\nClientsFrom 0\nClientsTo 9\n}\n", ""},
		{"TestSettings\n{\nProjects -1\n}\n", "Projects (-1) is out of range: accepted from 0 to 10000; the run stops"},
		{"TestSettings\n{\nProjects 10001\n}\n", "Projects (10001) is out of range: accepted from 0 to 10000; the run stops"},
		{"TestSettings\n{\nProjects 10000\nClientsTo 0\n}\n", ""},
		{"TestSettings\n{\nTasksPerProject 4294967296\n}\n", "TasksPerProject (4294967296) is out of range: accepted from 0 to 100000; the run stops"},
		{"TestSettings\n{\nClientsPerProject -5\n}\n", "ClientsPerProject (-5) is out of range: accepted from 0 to 100000; the run stops"},
		{"TestSettings\n{\nClientsTo 4294967305\n}\n", "ClientsTo (4294967305) is out of range: accepted from 0 to 4294967295; the run stops"},
		{"TestSettings\n{\nClientsFrom -1\n}\n", "ClientsFrom (-1) is out of range: accepted from 0 to 4294967295; the run stops"},
		{"TestSettings\n{\nMaxSessionTime 2147483648\n}\n", "MaxSessionTime (2147483648) is out of range: accepted from -2147483648 to 2147483647; the run stops"},
		{"TestSettings\n{\nMinReconnectDelay -2147483649\n}\n", "MinReconnectDelay (-2147483649) is out of range: accepted from -2147483648 to 2147483647; the run stops"},
		{"TestSettings\n{\nStatusInterval -1\nMaxSessionTime -1\nClientsTo 0\n}\n", ""},
		{"TestSettings\n{\nStatusInterval 99999999999999999999999\n}\n",
			"StatusInterval (99999999999999999999999) is out of range: accepted from -2147483648 to 4294967295; the run stops"},
		{"Port 70000\n", "Port (70000) is out of range: accepted from 1 to 65535; the run stops"},
		{"Port 0x10000\n", "Port (0x10000) is out of range: accepted from 1 to 65535; the run stops"},
		// A switch is off at 0 only: a value that would wrap to 0 is refused, not taken as off.
		{"TestSettings\n{\nDoSetup 4294967296\n}\n", "DoSetup (4294967296) is out of range: accepted from -2147483648 to 2147483647; the run stops"},
		{"TestSettings\n{\nDoSetup 0x100000000\n}\n", "DoSetup (0x100000000) is out of range: accepted from -2147483648 to 2147483647; the run stops"},
		{"TestSettings\n{\nRetrieveDocumentTree -2147483649\n}\n",
			"RetrieveDocumentTree (-2147483649) is out of range: accepted from -2147483648 to 2147483647; the run stops"},
		{"TestSettings\n{\nDoSetup -2147483648\nRetrieveDocumentTree 2147483647\n}\n", ""},
		// Without the section the test settings are not read.
		{"Port 1\n", ""},
		// More clients than the process holds (100 here); ClientsFrom above ClientsTo is one client.
		{"TestSettings\n{\nClientsFrom 0\nClientsTo 99\n}\n", ""},
		{"TestSettings\n{\nClientsFrom 0\nClientsTo 100\n}\n", "ClientsFrom (0) to ClientsTo (100) gives 101 clients, more than the 100 this process can hold: the limit; the run stops"},
		{"TestSettings\n{\nClientsFrom 4294967295\nClientsTo 0\n}\n", ""},
		{"TestSettings\n{\nClientsFrom 0\nClientsTo 4294967295\n}\n",
			"ClientsFrom (0) to ClientsTo (4294967295) gives 4294967296 clients, more than the 100 this process can hold: the limit; the run stops"},
	};
	for (CCase const &Case : Cases)
	{
		NRegistry::CRegistry Settings;
		Settings.f_Parse(NStr::CStr(Case.m_pSettings));
		EXPECT_EQ(std::string(fg_ReadSettings(Settings, CClientCapacity{100, NStr::CStr("the limit")}).m_Refused.f_GetStr()), Case.m_pExpected) << Case.m_pSettings;
	}
}

TEST(StressTesterSettings, TheLimitThatLeavesTheFewestClientsIsNamed)
{
	// Each limit in turn the tightest, with what is in use already; -1 is a limit unknown or not applied.
	auto fLimits = [](auto &&_fSet) {
		CMachineLimits Limits;
		Limits.m_OpenFiles = 20000;
		Limits.m_Mappings = 1000;
		Limits.m_MaxMapCount = 65530;
		Limits.m_ThreadsMax = 190000;
		Limits.m_PidMax = 4194304;
		Limits.m_Tasks = 900;
		_fSet(Limits);
		return Limits;
	};
	struct CCase
	{
		CMachineLimits m_Limits;
		uint64_t m_MaxClients;
		char const *m_pLimit;
	};
	CCase const Cases[] = {
		{fLimits([](CMachineLimits &) {}), 19936,
			"the open-file limit (RLIMIT_NOFILE) is 20000, 64 of them kept for the program; raise it with ulimit -n (the hard one, ulimit -Hn, as root), "
			"as a service LimitNOFILE="},
		{fLimits([](CMachineLimits &_L) { _L.m_OpenFiles = -1; }), 32137,
			"vm.max_map_count is 65530 and the process holds 1000 mappings, 2 more per client; raise it with sysctl -w vm.max_map_count=N"},
		{fLimits([](CMachineLimits &_L) { _L.m_OpenFiles = 10; }), 0,
			"the open-file limit (RLIMIT_NOFILE) is 10, 64 of them kept for the program; raise it with ulimit -n (the hard one, ulimit -Hn, as root), "
			"as a service LimitNOFILE="},
		{fLimits([](CMachineLimits &_L) {
			 _L.m_UserTasksLimit = 300;
			 _L.m_UserTasks = 16;
		 }),
			280, "the user's limit of processes and threads (RLIMIT_NPROC) is 300 and the user runs 16; raise it with ulimit -u, as a service LimitNPROC="},
		{fLimits([](CMachineLimits &_L) {
			 _L.m_UserTasksLimit = 300;
			 _L.m_UserTasks = 400;
		 }),
			0, "the user's limit of processes and threads (RLIMIT_NPROC) is 300 and the user runs 400; raise it with ulimit -u, as a service LimitNPROC="},
		{fLimits([](CMachineLimits &_L) { _L.m_ThreadsMax = 10000; }), 9096,
			"kernel.threads-max is 10000 and the machine runs 900 threads; raise it with sysctl -w kernel.threads-max=N"},
		{fLimits([](CMachineLimits &_L) { _L.m_PidMax = 4096; }), 3192,
			"kernel.pid_max is 4096 and the machine runs 900 threads; raise it with sysctl -w kernel.pid_max=4194304"},
		{fLimits([](CMachineLimits &_L) {
			 _L.m_TaskGroup = NStr::CStr("/system.slice/Load1.service");
			 _L.m_GroupTasksMax = 4915;
			 _L.m_GroupTasks = 7;
		 }),
			4904,
			"control group /system.slice/Load1.service allows 4915 tasks (pids.max) and holds 7; raise it with TasksMax=infinity in the service's unit "
			"(systemctl set-property UNIT TasksMax=infinity) or by writing its pids.max"},
		// 768 MiB of address space with 200 MiB taken: the client's stack and its share of the heap's
		// reservations, the program's own room kept.
		{fLimits([](CMachineLimits &_L) {
			 _L.m_AddressSpaceLimit = int64_t(768) << 20;
			 _L.m_AddressSpace = int64_t(200) << 20;
		 }),
			(uint64_t(768 - 200 - 64) << 20) / uint64_t(mc_AddressSpacePerClient),
			"the address-space limit (RLIMIT_AS) is 786432 KiB and the process takes 204800 KiB, about 368 KiB more per client; raise it with ulimit -v "
			"(unlimited: ulimit -v unlimited), as a service LimitAS="},
		{CMachineLimits{}, UINT64_MAX, ""},
	};
	for (CCase const &Case : Cases)
	{
		CClientCapacity const Capacity = fg_ClientCapacity(Case.m_Limits);
		EXPECT_EQ(Capacity.m_MaxClients, Case.m_MaxClients) << Case.m_pLimit;
		EXPECT_STREQ(Capacity.m_Limit.f_GetStr(), Case.m_pLimit);
	}
	// This machine's own figures: every limit it has read leaves some room for a test's few clients.
	EXPECT_GT(fg_ClientCapacity(fg_ReadMachineLimits()).m_MaxClients, 10u);
	// The address-space limit is read with what the process takes.
	rlimit Old;
	ASSERT_EQ(getrlimit(RLIMIT_AS, &Old), 0);
	CMachineLimits Unlimited = fg_ReadMachineLimits();
	if (Old.rlim_cur == RLIM_INFINITY)
	{
		EXPECT_EQ(Unlimited.m_AddressSpaceLimit, -1);
		// Below the hard limit (root's may be lowered and raised again); the sanitizers reserve terabytes.
		if (Old.rlim_max == RLIM_INFINITY && !NVyrTest::fg_HasSanitizer())
		{
			rlimit Lowered = Old;
			Lowered.rlim_cur = rlim_t(64) << 30;
			ASSERT_EQ(setrlimit(RLIMIT_AS, &Lowered), 0);
			CMachineLimits const Limited = fg_ReadMachineLimits();
			ASSERT_EQ(setrlimit(RLIMIT_AS, &Old), 0);
			EXPECT_EQ(Limited.m_AddressSpaceLimit, int64_t(64) << 30);
			EXPECT_GT(Limited.m_AddressSpace, int64_t(1) << 20);
			EXPECT_LT(Limited.m_AddressSpace, int64_t(64) << 30);
		}
	}
	EXPECT_GT(fg_MostOpenFilesPerProcess(), 1024u);
}

TEST(StressTesterSettings, EveryKeyTakesItsValueOrItsDefault)
{
	struct CCase
	{
		char const *m_pSettings;
		char const *m_pHost;
		int32_t m_Port;
		char const *m_pUser;
		bool m_bTestSettings;
		bool m_bDoSetup;
		char16_t const *m_pUserName;
		uint32_t m_ClientsFrom;
		uint32_t m_ClientsTo;
		CWaitSeconds m_SessionTime;
		uint32_t m_StatusInterval;
		char16_t const *m_pTestPassword;
		bool m_bRetrieveDocumentTree;
	};
	CCase const Cases[] = {
		// An empty file: every default, one host for the main session and the clients alike.
		{"", "localhost", 50256, "", false, false, u"TestUser", 0, 10, {0, 0, true}, 300, u"loadtest", false},
		// The switches count only where the section is, whatever the top level says.
		{"DoSetup 1\nRetrieveDocumentTree 1\n", "localhost", 50256, "", false, false, u"TestUser", 0, 10, {0, 0, true}, 300, u"loadtest", false},
		{"TestSettings\n{\n}\n", "localhost", 50256, "", true, true, u"TestUser", 0, 10, {0, 0, true}, 300, u"loadtest", false},
		{"Host 127.0.0.1\nPort 0x10\nUser Admin\nTestSettings\n{\nDoSetup 0\nUserName Load\nClientsFrom 5\nClientsTo 3\nMaxSessionTime 60\n"
		 "StatusInterval -1\nTestPassword other\nRetrieveDocumentTree 2\n}\n",
			"127.0.0.1", 16, "Admin", true, false, u"Load", 3, 3, {60, 60, false}, 4294967295u, u"other", true},
		{"TestSettings\n{\nDoSetup 0x0\nRetrieveDocumentTree -0x80000000\n}\n", "localhost", 50256, "", true, false, u"TestUser", 0, 10, {0, 0, true}, 300,
			u"loadtest", true},
		// A value without digits reads as 0.
		{"Port x\nTestSettings\n{\nDoSetup no\nClientsTo none\n}\n", "localhost", 0, "", true, false, u"TestUser", 0, 0, {0, 0, true}, 300, u"loadtest", false},
	};
	for (CCase const &Case : Cases)
	{
		NRegistry::CRegistry File;
		File.f_Parse(NStr::CStr(Case.m_pSettings));
		CSettings const Settings = fg_ReadSettings(File, CClientCapacity{});
		EXPECT_STREQ(Settings.m_Host.f_GetStr(), Case.m_pHost) << Case.m_pSettings;
		EXPECT_EQ(NStr::CStr(Settings.m_HostW), Settings.m_Host) << Case.m_pSettings;
		EXPECT_EQ(Settings.m_Port, Case.m_Port) << Case.m_pSettings;
		EXPECT_STREQ(Settings.m_User.f_GetStr(), Case.m_pUser) << Case.m_pSettings;
		EXPECT_EQ(Settings.m_bTestSettings, Case.m_bTestSettings) << Case.m_pSettings;
		EXPECT_EQ(Settings.m_bDoSetup, Case.m_bDoSetup) << Case.m_pSettings;
		EXPECT_TRUE(Settings.m_UserName == Case.m_pUserName) << Case.m_pSettings;
		EXPECT_EQ(Settings.m_ClientsFrom, Case.m_ClientsFrom) << Case.m_pSettings;
		EXPECT_EQ(Settings.m_ClientsTo, Case.m_ClientsTo) << Case.m_pSettings;
		EXPECT_EQ(Settings.m_SessionTime, Case.m_SessionTime) << Case.m_pSettings;
		EXPECT_EQ(Settings.m_StatusInterval, Case.m_StatusInterval) << Case.m_pSettings;
		EXPECT_TRUE(Settings.m_TestPassword == Case.m_pTestPassword) << Case.m_pSettings;
		EXPECT_EQ(Settings.m_bRetrieveDocumentTree, Case.m_bRetrieveDocumentTree) << Case.m_pSettings;
	}
}

TEST(StressTesterSettings, LowerBoundsAboveTheirMaximumAreCorrectedWithALine)
{
	// The waits come out as the clients take them: in order, or with no deadline where the maximum is negative.
	struct CCase
	{
		char const *m_pSettings;
		uint32_t m_ClientsFrom;
		CWaitSeconds m_ReconnectDelay;
		CWaitSeconds m_SessionTime;
		std::vector<std::string> m_Lines;
	};
	std::vector<CCase> const Cases = {
		{"TestSettings\n{\nClientsFrom 2\nClientsTo 9\nMinSessionTime 1\nMaxSessionTime 5\n}\n", 2, {0, 0, false}, {1, 5, false}, {}},
		{"TestSettings\n{\nClientsFrom 5\nClientsTo 3\n}\n", 3, {0, 0, false}, {0, 0, true}, {"ClientsFrom (5) greater than ClientsTo (3), setting to 3"}},
		// A negative maximum is no limit; a negative minimum lies above a maximum that is not negative.
		{"TestSettings\n{\nMinSessionTime 10\nMaxSessionTime -1\nMinReconnectDelay -1\nMaxReconnectDelay 5\n}\n", 0, {5, 5, false}, {0, 0, true},
			{"MinReconnectDelay (-1) greater than MaxReconnectDelay (5), setting to 5"}},
		{"TestSettings\n{\nClientsFrom 7\nClientsTo 6\nMinReconnectDelay 3\nMaxReconnectDelay 2\nMinSessionTime 9\nMaxSessionTime 8\n}\n", 6, {2, 2, false},
			{8, 8, false},
			{"ClientsFrom (7) greater than ClientsTo (6), setting to 6", "MinReconnectDelay (3) greater than MaxReconnectDelay (2), setting to 2",
				"MinSessionTime (9) greater than MaxSessionTime (8), setting to 8"}},
		// Two negative bounds out of order are said, and still set no deadline; a maximum of 0 is a deadline.
		{"TestSettings\n{\nMinReconnectDelay -1\nMaxReconnectDelay -2\nMinSessionTime -1\nMaxSessionTime 0\n}\n", 0, {0, 0, true}, {0, 0, false},
			{"MinReconnectDelay (-1) greater than MaxReconnectDelay (-2), setting to -2", "MinSessionTime (-1) greater than MaxSessionTime (0), setting to 0"}},
		{"TestSettings\n{\nMinSessionTime 0\nMaxSessionTime 2147483647\n}\n", 0, {0, 0, false}, {0, 2147483647, false}, {}},
		// A refused file is not corrected: the run stops anyway.
		{"Port 0\nTestSettings\n{\nClientsFrom 5\nClientsTo 3\n}\n", 5, {0, 0, false}, {0, 0, true}, {}},
	};
	for (CCase const &Case : Cases)
	{
		NRegistry::CRegistry File;
		File.f_Parse(NStr::CStr(Case.m_pSettings));
		CSettings const Settings = fg_ReadSettings(File, CClientCapacity{});
		EXPECT_EQ(Settings.m_ClientsFrom, Case.m_ClientsFrom) << Case.m_pSettings;
		EXPECT_EQ(Settings.m_ReconnectDelay, Case.m_ReconnectDelay) << Case.m_pSettings;
		EXPECT_EQ(Settings.m_SessionTime, Case.m_SessionTime) << Case.m_pSettings;
		std::vector<std::string> Lines;
		for (NStr::CStr const &Line : Settings.m_Corrections)
			Lines.emplace_back(Line.f_GetStr());
		EXPECT_EQ(Lines, Case.m_Lines) << Case.m_pSettings;
	}
}

// A wait that sets no deadline gives an unset time, so a session stays open; any other lies its drawn
// whole seconds ahead.
TEST(StressTesterSettings, RandomDeadlineOfAWait)
{
	EXPECT_FALSE(fg_RandomDeadline(CWaitSeconds{5, 10, true}).f_IsSet());
	struct CCase
	{
		CWaitSeconds m_Wait;
		int64_t m_Low;
		int64_t m_High; // inclusive
	};
	CCase const Cases[] = {{{0, 0, false}, 0, 0}, {{3, 3, false}, 3, 3}, {{1, 3, false}, 1, 2}, {{2147483647, 2147483647, false}, 2147483647, 2147483647}};
	for (CCase const &Case : Cases)
	{
		for (int iDraw = 0; iDraw < 50; ++iDraw)
		{
			NTime::CTime const Before = NTime::fg_GetTime();
			NTime::CTime const Deadline = fg_RandomDeadline(Case.m_Wait);
			NTime::CTime const After = NTime::fg_GetTime();
			ASSERT_TRUE(Deadline.f_IsSet());
			EXPECT_FALSE(Deadline < Before + NTime::CTime(Case.m_Low, 0)) << Case.m_Wait.m_Min;
			EXPECT_FALSE(After + NTime::CTime(Case.m_High, 0) < Deadline) << Case.m_Wait.m_Min;
		}
	}
}

TEST(StressTesterSettings, LowerBoundAboveItsMaximumTakesTheMaximum)
{
	// Unsigned, as the random draw takes the bounds: a negative maximum is no limit, a negative minimum lies
	// above every maximum that is not negative.
	struct CCase
	{
		int32_t m_Min;
		int32_t m_Max;
		int32_t m_Expected;
	};
	CCase const Cases[] = {{30, 10, 10}, {10, 30, 10}, {7, 7, 7}, {-1, 0, 0}, {0, -1, 0}, {5, -1, 5}, {-1, -2, -2}, {-2, -1, -2}, {INT32_MIN, INT32_MAX, INT32_MAX}};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_LowerBoundInOrder(Case.m_Min, Case.m_Max), Case.m_Expected) << Case.m_Min << " " << Case.m_Max;
	EXPECT_EQ(fg_LowerBoundInOrder(uint32_t(5), uint32_t(3)), 3u);
	EXPECT_EQ(fg_LowerBoundInOrder(uint32_t(0), uint32_t(0xFFFFFFFF)), 0u);
}

// The stress tester against the test server on loopback: set-up, status, reconnection, settings edges.

#include "tests/common/test_server_process.h"
#include "tester_fixture.h"
#include "tests/common/child_process.h"
#include "tests/common/sanitizer.h"
#include "tests/common/temp_folder.h"
#include "vyr/mem/heap_thread.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>

#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <vector>

using NStressTesterTest::CTesterFixture;
using NStressTesterTest::fg_Count;
using NVyr::NSdkTest::CTestServerProcess;

namespace
{
	// Rows of one query on the server's data file, each row's columns joined by " ".
	std::vector<std::string> fg_Query(std::string const &_DataFile, char const *_pSql)
	{
		std::vector<std::string> Rows;
		sqlite3 *pDatabase = nullptr;
		if (sqlite3_open_v2(_DataFile.c_str(), &pDatabase, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
		{
			sqlite3_close(pDatabase);
			return {"cannot open " + _DataFile};
		}
		sqlite3_stmt *pStatement = nullptr;
		if (sqlite3_prepare_v2(pDatabase, _pSql, -1, &pStatement, nullptr) == SQLITE_OK)
		{
			while (sqlite3_step(pStatement) == SQLITE_ROW)
			{
				std::string Row;
				for (int iColumn = 0; iColumn < sqlite3_column_count(pStatement); ++iColumn)
				{
					auto pText = reinterpret_cast<char const *>(sqlite3_column_text(pStatement, iColumn));
					Row += (iColumn ? " " : "") + std::string(pText ? pText : "null");
				}
				Rows.push_back(Row);
			}
		}
		sqlite3_finalize(pStatement);
		sqlite3_close(pDatabase);
		return Rows;
	}

	// One statement on the data file of a stopped server.
	bool fg_Exec(std::string const &_DataFile, char const *_pSql)
	{
		sqlite3 *pDatabase = nullptr;
		bool bDone = sqlite3_open_v2(_DataFile.c_str(), &pDatabase, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK
			&& sqlite3_exec(pDatabase, _pSql, nullptr, nullptr, nullptr) == SQLITE_OK;
		sqlite3_close(pDatabase);
		return bDone;
	}

	// Voluntary context switches (the wake-ups after a wait) of this process's tester threads, by thread id
	// (names are cut to 15 bytes, long ones keeping both ends: "QV_Stre~rThread").
	std::map<std::string, long> fg_TesterThreadWakes()
	{
		std::map<std::string, long> Wakes;
		for (auto const &Task : std::filesystem::directory_iterator("/proc/self/task"))
		{
			std::ifstream Comm(Task.path() / "comm");
			std::string Name;
			if (!std::getline(Comm, Name) || Name.rfind("QV_Stre", 0) != 0)
				continue;
			std::ifstream Status(Task.path() / "status");
			for (std::string Line; std::getline(Status, Line);)
				if (Line.rfind("voluntary_ctxt_switches:", 0) == 0)
					Wakes[Task.path().filename().string()] = std::stol(Line.substr(Line.find(':') + 1));
		}
		return Wakes;
	}

	// The thread pointer of a thread of this process that waits in a system call: its stack pointer comes from
	// /proc, and the thread's control block lies above it in the same mapping, its first and third words
	// pointing to itself. 0 while the thread runs. The scan reads another thread's frames, the address
	// sanitizer's marks between them included.
	__attribute__((no_sanitize("address"))) uintptr_t fg_WaitingThreadPointer(std::string const &_ThreadId)
	{
		std::ifstream Syscall("/proc/self/task/" + _ThreadId + "/syscall");
		std::vector<std::string> Fields;
		for (std::string Field; Syscall >> Field;)
			Fields.push_back(Field);
		if (Fields.size() != 9) // the call, six arguments, the stack pointer, the program counter
			return 0;
		uintptr_t const StackPointer = std::stoull(Fields[7], nullptr, 16);
		std::ifstream Maps("/proc/self/maps");
		for (std::string Line; std::getline(Maps, Line);)
		{
			uintptr_t Low = std::stoull(Line.substr(0, Line.find('-')), nullptr, 16);
			uintptr_t End = std::stoull(Line.substr(Line.find('-') + 1), nullptr, 16);
			if (StackPointer < Low || StackPointer >= End)
				continue;
			for (uintptr_t Address = StackPointer & ~uintptr_t(7); Address + 24 <= End; Address += 8)
			{
				auto const *pWords = reinterpret_cast<uintptr_t const *>(Address);
				if (pWords[0] == Address && pWords[2] == Address)
					return Address;
			}
		}
		return 0;
	}

	// Thread ids of this process's client threads.
	std::vector<std::string> fg_ClientThreads()
	{
		std::vector<std::string> Threads;
		for (auto const &Task : std::filesystem::directory_iterator("/proc/self/task"))
		{
			std::ifstream Comm(Task.path() / "comm");
			std::string Name;
			if (std::getline(Comm, Name) && Name == "QV_Stre~rThread")
				Threads.push_back(Task.path().filename().string());
		}
		return Threads;
	}

	// Milliseconds of the day of a log line's "hh:mm:ss.mmm".
	int64_t fg_LineTime(std::smatch const &_Match)
	{
		return ((std::stoll(_Match[1]) * 60 + std::stoll(_Match[2])) * 60 + std::stoll(_Match[3])) * 1000 + std::stoll(_Match[4]);
	}

	class CEndToEnd : public CTesterFixture
	{
	protected:
		void SetUp() override
		{
			CTesterFixture::SetUp();
			m_DataFile = (NStressTesterTest::fg_ExecutableDirectory() / (m_Name + ".db")).string();
			f_StartServer();
			ASSERT_EQ(m_pServer->f_Command("user add Main Admin admin-secret").rfind("ok", 0), 0u);
		}
		void TearDown() override
		{
			CTesterFixture::TearDown();
			m_pServer.reset();
			for (char const *pSuffix : {"", "-wal", "-shm", "-journal"})
				std::filesystem::remove(m_DataFile + pSuffix);
		}

		void f_StartServer()
		{
			m_pServer.reset();
			m_pServer = std::make_unique<CTestServerProcess>(m_DataFile, m_Port);
			ASSERT_TRUE(m_pServer->f_IsListening());
			m_Port = m_pServer->f_GetPort();
		}

		void f_WriteTestSettings(std::string const &_TestSettings)
		{
			f_WriteSettings("Host 127.0.0.1\nPort " + std::to_string(m_Port) + "\nDatabase Main\nUser Admin\nPassword admin-secret\n" + "TestSettings\n{\n" + _TestSettings + "}\n");
		}

		// The program reads its settings beside itself and logs there.
		void f_UseProgramFolder()
		{
			std::filesystem::path Directory = std::filesystem::path(QVZ_STRESS_TESTER_PATH).parent_path();
			m_SettingsPath = Directory / (m_Name + ".cfg");
			m_LogDirectory = Directory / "Log" / m_Name;
		}

		// Runs a tester with these test settings until its log shows the line, then ends it.
		void f_RunUntil(std::string const &_TestSettings, std::string const &_Line)
		{
			f_WriteTestSettings(_TestSettings);
			f_Start();
			ASSERT_TRUE(f_WaitForLog(_Line, 30)) << f_ReadLog();
			m_pTester.reset();
		}

		// Waits until a count query on the running server's data file reaches _Count; false after _Seconds.
		bool f_WaitForCount(char const *_pSql, int _Count, double _Seconds)
		{
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(_Seconds);
			do
			{
				auto Rows = fg_Query(m_DataFile, _pSql);
				if (Rows.size() == 1 && Rows[0].find_first_not_of("0123456789") == std::string::npos && std::stoi(Rows[0]) >= _Count)
					return true;
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
			} while (std::chrono::steady_clock::now() < Deadline);
			return false;
		}

		// The data file read once the server has committed everything and stopped.
		std::vector<std::string> f_QueryStopped(char const *_pSql)
		{
			m_pServer->f_Stop();
			auto Rows = fg_Query(m_DataFile, _pSql);
			f_StartServer();
			return Rows;
		}

		std::string m_DataFile;
		uint32_t m_Port = 0;
		std::unique_ptr<CTestServerProcess> m_pServer;
	};

	char const mc_Resources[] = "SELECT name, type, email FROM resources ORDER BY name";
	char const mc_Members[] = "SELECT p.name, r.name FROM members m JOIN projects p ON p.id = m.project JOIN resources r ON r.id = m.resource "
							  "ORDER BY p.name, r.name";
	char const mc_Tasks[] = "SELECT p.name, count(t.id), sum(t.fully_created) FROM projects p LEFT JOIN tasks t ON t.project = p.id "
							"GROUP BY p.id ORDER BY p.name";
}

TEST_F(CEndToEnd, SetUpCreatesOnlyWhatIsMissing)
{
	f_WriteTestSettings("ClientsFrom 0\nClientsTo 3\nProjects 2\nClientsPerProject 2\nTasksPerProject 2\nStatusInterval 1\nEmail load@example.org\n");
	f_Start();
	ASSERT_TRUE(f_WaitForLog("Status: 4 out of 4 clients connected", 30)) << f_ReadLog();
	m_pTester.reset();

	std::vector<std::string> const Resources = {"Admin 1 ", "SDK_TestUser_0000 3 ", "SDK_TestUser_0001 3 ", "SDK_TestUser_0002 3 ",
		"SDK_TestUser_0003 3 ", "TestUser_0000 1 load@example.org", "TestUser_0001 1 load@example.org", "TestUser_0002 1 load@example.org",
		"TestUser_0003 1 load@example.org"};
	std::vector<std::string> const Members = {"TestProject_0000 TestUser_0000", "TestProject_0000 TestUser_0001",
		"TestProject_0001 TestUser_0002", "TestProject_0001 TestUser_0003"};
	std::vector<std::string> const Tasks = {"TestProject_0000 2 2", "TestProject_0001 2 2"};
	EXPECT_EQ(f_QueryStopped(mc_Resources), Resources);
	EXPECT_EQ(f_QueryStopped(mc_Members), Members);
	EXPECT_EQ(f_QueryStopped(mc_Tasks), Tasks);

	// Again, paused and resumed: the settings are read anew, nothing is created twice.
	char const *pStart = "Starting Stress Tester Client";
	f_Start();
	ASSERT_TRUE(f_WaitForLog("Status: 4 out of 4 clients connected", 30, 1, pStart, 2)) << f_ReadLog();
	m_pTester->f_Stop(true);
	m_pTester->f_Start();
	ASSERT_TRUE(f_WaitForLog("Status: 4 out of 4 clients connected", 30, 1, pStart, 3)) << f_ReadLog();
	m_pTester.reset();
	EXPECT_EQ(f_QueryStopped(mc_Resources), Resources);
	EXPECT_EQ(f_QueryStopped(mc_Members), Members);
	EXPECT_EQ(f_QueryStopped(mc_Tasks), Tasks);

	std::string Log = f_ReadLog();
	EXPECT_EQ(fg_Count(Log, "Starting Stress Tester Client with settings file"), 3u) << Log;
	EXPECT_EQ(fg_Count(Log, "4 users, 2 projects, 2 users per project, 2 tasks per project"), 3u) << Log;
	EXPECT_EQ(Log.find("failed with"), std::string::npos) << Log;
	for (int iClient = 0; iClient < 4; ++iClient)
		EXPECT_EQ(fg_Count(Log, "Client SDK_TestUser_000" + std::to_string(iClient) + " connected"), 3u) << Log;
	// Neither the main user's nor the test users' password reaches the log.
	EXPECT_EQ(Log.find("admin-secret"), std::string::npos);
	EXPECT_EQ(Log.find("loadtest"), std::string::npos);
}

TEST_F(CEndToEnd, StatusLinesComeWhileTheClientsStart)
{
	// 60 clients start 50 ms apart, 3 s at least: the lines of each second do not wait for the last client.
	f_WriteTestSettings("ClientsFrom 0\nClientsTo 59\nStatusInterval 1\nProjects 0\n");
	f_Start();
	ASSERT_TRUE(f_WaitForLog("Status: 60 out of 60 clients connected\r\n", 60)) << f_ReadLog();
	m_pTester.reset();
	std::string const Log = f_ReadLog();
	std::smatch Match;
	ASSERT_TRUE(std::regex_search(Log, Match, std::regex("Status: (\\d+) out of 60 clients connected; starting 1 every 50 ms, all started in about (\\d+) seconds?\r\n")))
		<< Log;
	EXPECT_LT(std::stoi(Match[1]), 60) << Match[0];
	EXPECT_GE(std::stoi(Match[2]), 1) << Match[0];
	EXPECT_LE(std::stoi(Match[2]), 10) << Match[0];
	// Once all have started, the line says no more of it.
	size_t const All = Log.find("Status: 60 out of 60 clients connected");
	EXPECT_EQ(Log.find("starting 1 every", All), std::string::npos) << Log;
}

TEST_F(CEndToEnd, StatusLinesComeWhileTheTestDataIsSetUp)
{
	// The set-up of 300 users held up for 1.5 s by a server that does not answer: the line of the second that
	// passed comes at the next user, not after the last client started.
	f_WriteTestSettings("ClientsFrom 0\nClientsTo 299\nStatusInterval 1\nProjects 0\n");
	f_Start();
	ASSERT_TRUE(f_WaitForCount("SELECT count(*) FROM resources", 41, 60));
	ASSERT_EQ(kill(m_pServer->f_GetPid(), SIGSTOP), 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	ASSERT_EQ(kill(m_pServer->f_GetPid(), SIGCONT), 0);
	EXPECT_TRUE(f_WaitForLog("Status: 0 out of 300 clients connected; setting up the test data: test users made or found ", 30)) << f_ReadLog();
	m_pTester.reset();
	std::smatch Match;
	std::string const Log = f_ReadLog();
	ASSERT_TRUE(std::regex_search(Log, Match, std::regex("test users made or found (\\d+) of 300\r\n"))) << Log;
	EXPECT_GE(std::stoi(Match[1]), 20) << Match[0];
	EXPECT_LT(std::stoi(Match[1]), 300) << Match[0];
}

TEST_F(CEndToEnd, LostServerIsSetUpAgainAfterItsRestart)
{
	// A negative maximum delay means no wait: no warning at either set-up.
	f_WriteTestSettings("ClientsFrom 1\nClientsTo 3\nStatusInterval 1\nTestPassword other-secret\nMinReconnectDelay 7\nMaxReconnectDelay -1\n");
	f_Start();
	ASSERT_TRUE(f_WaitForLog("Status: 3 out of 3 clients connected", 30)) << f_ReadLog();

	m_pServer->f_Kill();
	ASSERT_TRUE(f_WaitForLog("Main Stress Tester thread lost connection", 30)) << f_ReadLog();
	f_StartServer();
	ASSERT_TRUE(f_WaitForLog("Status: 3 out of 3 clients connected", 30, 1, "3 users, 1 projects", 2)) << f_ReadLog();
	m_pTester.reset();

	std::string Log = f_ReadLog();
	size_t Lost = Log.find("Main Stress Tester thread lost connection");
	EXPECT_NE(Log.find("Connecting to database Main on host 127.0.0.1:" + std::to_string(m_Port), Lost), std::string::npos) << Log;
	EXPECT_EQ(Log.find("failed with"), std::string::npos) << Log;
	EXPECT_EQ(Log.find("greater than"), std::string::npos) << Log;
	EXPECT_EQ(Log.find("other-secret"), std::string::npos);
	EXPECT_EQ(f_QueryStopped("SELECT count(*) FROM resources"), std::vector<std::string>{"7"});
	EXPECT_EQ(f_QueryStopped(mc_Tasks), std::vector<std::string>{"TestProject_0000 1 1"});
	EXPECT_EQ(f_QueryStopped("SELECT count(*) FROM members"), std::vector<std::string>{"1"});
}

TEST_F(CEndToEnd, ShortSessionsAndDelaysKeepTheirBounds)
{
	f_WriteTestSettings("ClientsFrom 0\nClientsTo 1\nMinSessionTime 1\nMaxSessionTime 3\nMinReconnectDelay 1\nMaxReconnectDelay 2\n");
	f_Start();
	ASSERT_TRUE(f_WaitForLog("Client SDK_TestUser_0000 connected", 30, 3)) << f_ReadLog();
	ASSERT_TRUE(f_WaitForLog("Client SDK_TestUser_0001 connected", 30, 3)) << f_ReadLog();
	m_pTester.reset();

	// Per client, the time from each event to the next: a session lasts 1 or 2 s (whole seconds drawn from
	// [1, 3)), a reconnection waits 1 s; the steps of 0.1 s, the login and a busy machine add a little.
	std::string const Log = f_ReadLog();
	std::regex const Line(R"((\d{2}):(\d{2}):(\d{2})\.(\d{3}): Client (SDK_TestUser_\d{4}) (connected|Initiating disconnection from server|lost connection)\r\n)");
	std::map<std::string, std::pair<std::string, int64_t>> Last;
	int nSessions = 0, nDelays = 0;
	for (std::sregex_iterator It(Log.begin(), Log.end(), Line), End; It != End; ++It)
	{
		std::smatch const &Match = *It;
		int64_t Time = fg_LineTime(Match);
		std::string Event = Match[6];
		auto Found = Last.find(Match[5]);
		if (Found != Last.end())
		{
			int64_t Elapsed = Time - Found->second.second;
			if (Found->second.first == "connected" && Event == "Initiating disconnection from server")
			{
				++nSessions;
				EXPECT_GE(Elapsed, 1000) << Match[0];
				EXPECT_LE(Elapsed, 2800) << Match[0];
			}
			else if (Found->second.first != "connected" && Event == "connected")
			{
				++nDelays;
				EXPECT_GE(Elapsed, 1000) << Match[0];
				EXPECT_LE(Elapsed, 1800) << Match[0];
			}
		}
		Last[Match[5]] = {Event, Time};
	}
	EXPECT_GE(nSessions, 2) << Log;
	EXPECT_GE(nDelays, 4) << Log;
}

TEST_F(CEndToEnd, SessionEndsAndReconnectsComeAtTheirTime)
{
	// Sessions and delays of exactly 1 s: each client is woken at its time, not at a step after it, so a
	// session's end and a reconnect are never early and, but for a busy machine's delays, on time.
	f_WriteTestSettings("ClientsFrom 0\nClientsTo 3\nMinSessionTime 1\nMaxSessionTime 1\nMinReconnectDelay 1\nMaxReconnectDelay 1\n");
	f_Start();
	for (int iClient = 0; iClient < 4; ++iClient)
		ASSERT_TRUE(f_WaitForLog("Client SDK_TestUser_000" + std::to_string(iClient) + " connected", 30, 3)) << f_ReadLog();
	m_pTester.reset();

	std::string const Log = f_ReadLog();
	std::regex const Line(R"((\d{2}):(\d{2}):(\d{2})\.(\d{3}): Client (SDK_TestUser_\d{4}) (connected|Initiating disconnection from server)\r\n)");
	std::map<std::string, std::pair<std::string, int64_t>> Last;
	std::vector<int64_t> SessionLate, ReconnectLate;
	for (std::sregex_iterator It(Log.begin(), Log.end(), Line), End; It != End; ++It)
	{
		std::smatch const &Match = *It;
		int64_t Time = fg_LineTime(Match);
		std::string Event = Match[6];
		auto Found = Last.find(Match[5]);
		if (Found != Last.end() && Found->second.first != Event)
		{
			// The reconnect's time includes the logout and the login's exchange with the server.
			int64_t Late = Time - Found->second.second - 1000;
			EXPECT_GE(Late, 0) << Match[0];
			EXPECT_LT(Late, 500) << Match[0];
			(Event == "connected" ? ReconnectLate : SessionLate).push_back(Late);
		}
		Last[Match[5]] = {Event, Time};
	}
	// Woken at the next 0.1 s step instead, the median would be about 50 ms (or 100 ms, steps due just before
	// the time being skipped).
	for (auto *pLate : {&SessionLate, &ReconnectLate})
	{
		ASSERT_GE(pLate->size(), 8u) << Log;
		std::sort(pLate->begin(), pLate->end());
		EXPECT_LE((*pLate)[pLate->size() / 2], pLate == &SessionLate ? 30 : 40) << (pLate == &SessionLate ? "session ends" : "reconnects") << ", median ms late";
	}
}

TEST_F(CEndToEnd, ZeroSessionsAndDelaysLogInAtMostOnceAStep)
{
	// A session time and a delay of 0 are due at once, every time: the logins still come at most one a step
	// (0.1 s), not in a loop as fast as the server answers.
	f_WriteTestSettings("ClientsFrom 0\nClientsTo 0\nMinSessionTime 0\nMaxSessionTime 0\nMinReconnectDelay 0\nMaxReconnectDelay 0\n");
	auto const Start = std::chrono::steady_clock::now();
	f_Start();
	ASSERT_TRUE(f_WaitForLog("Client SDK_TestUser_0000 connected", 30)) << f_ReadLog();
	std::this_thread::sleep_for(std::chrono::seconds(1));
	m_pTester.reset();
	double const Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
	std::string const Log = f_ReadLog();
	size_t const nLogins = fg_Count(Log, "Client SDK_TestUser_0000 connected\r\n");
	EXPECT_GE(nLogins, 3u) << Log;
	EXPECT_LE(double(nLogins), Seconds * 10 + 2) << Log;
}

TEST_F(CEndToEnd, LongWaitsEndAtALossOrAStop)
{
	// Clients waiting for a session's end or a reconnect minutes away: a loss and a stop still wake them at once.
	f_WriteTestSettings("ClientsFrom 0\nClientsTo 1\nMinSessionTime 600\nMaxSessionTime 600\nMinReconnectDelay 600\nMaxReconnectDelay 600\n");
	f_Start();
	ASSERT_TRUE(f_WaitForLog("Client SDK_TestUser_0000 connected", 30)) << f_ReadLog();
	ASSERT_TRUE(f_WaitForLog("Client SDK_TestUser_0001 connected", 30)) << f_ReadLog();
	timespec Now;
	clock_gettime(CLOCK_REALTIME, &Now);
	tm Utc;
	gmtime_r(&Now.tv_sec, &Utc);
	int64_t const CutTime = ((Utc.tm_hour * 60 + Utc.tm_min) * 60 + Utc.tm_sec) * 1000 + Now.tv_nsec / 1000000;
	ASSERT_EQ(m_pServer->f_Command("cut user SDK_TestUser_0001").rfind("ok", 0), 0u);
	// The log is written in batches every 5 s: the line's own time tells when the client saw the loss.
	ASSERT_TRUE(f_WaitForLog("Client SDK_TestUser_0001 lost connection", 15)) << f_ReadLog();
	std::string const Log = f_ReadLog();
	std::smatch Match;
	std::regex const Line(R"((\d{2}):(\d{2}):(\d{2})\.(\d{3}): Client SDK_TestUser_0001 lost connection\r\n)");
	ASSERT_TRUE(std::regex_search(Log, Match, Line)) << Log;
	int64_t Seen = (fg_LineTime(Match) - CutTime + 86'400'000) % 86'400'000; // across midnight too
	if (Seen > 43'200'000)
		Seen -= 86'400'000;
	// The tester's clock may read up to 0.1 s off the system's before it slews toward it.
	EXPECT_GT(Seen, -100) << Match[0];
	EXPECT_LT(Seen, 1000) << Match[0];

	auto const Start = std::chrono::steady_clock::now();
	m_pTester.reset();
	EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
}

TEST_F(CEndToEnd, HeldClientsStepOnlyWhenSomethingHappens)
{
	// Sessions without an end: until news comes, a client's steps would find nothing to do and are skipped.
	f_WriteTestSettings("ClientsFrom 0\nClientsTo 3\nStatusInterval 1\n");
	f_Start();
	ASSERT_TRUE(f_WaitForLog("Status: 4 out of 4 clients connected", 30)) << f_ReadLog();
	std::map<std::string, long> const Before = fg_TesterThreadWakes();
	std::this_thread::sleep_for(std::chrono::seconds(2));
	int nStepping = 0;
	for (auto const &[Thread, Wakes] : fg_TesterThreadWakes())
	{
		auto Found = Before.find(Thread);
		if (Found == Before.end() || Wakes - Found->second > 4)
			++nStepping;
	}
	EXPECT_LE(nStepping, 1) << "only the main thread steps ten times a second";

	// A loss is news: the quiet client sees it at once and logs in again at its next step.
	ASSERT_EQ(m_pServer->f_Command("cut user SDK_TestUser_0002").rfind("ok", 0), 0u);
	// The log is written every 5 s: a line may take that long to be seen.
	EXPECT_TRUE(f_WaitForLog("Client SDK_TestUser_0002 lost connection", 12)) << f_ReadLog();
	EXPECT_TRUE(f_WaitForLog("Client SDK_TestUser_0002 connected", 12, 2)) << f_ReadLog();
}

TEST_F(CEndToEnd, ClientsListingTheTreeKeepTheirSteps)
{
	// A held session with the tree to list has a step every 0.1 s, from the timer; its listing waits for the
	// server's answer as well, so the thread wakes at least ten times a second.
	f_WriteTestSettings("ClientsFrom 0\nClientsTo 0\nMinSessionTime 600\nMaxSessionTime 600\nRetrieveDocumentTree 1\n");
	f_Start();
	ASSERT_TRUE(f_WaitForLog("Client SDK_TestUser_0000 connected", 30)) << f_ReadLog();
	std::vector<std::string> const Threads = fg_ClientThreads();
	ASSERT_EQ(Threads.size(), 1u);
	std::map<std::string, long> const Before = fg_TesterThreadWakes();
	std::this_thread::sleep_for(std::chrono::seconds(2));
	std::map<std::string, long> const After = fg_TesterThreadWakes();
	ASSERT_TRUE(Before.contains(Threads[0]) && After.contains(Threads[0]));
	EXPECT_GE(After.at(Threads[0]) - Before.at(Threads[0]), 10);
}

TEST_F(CEndToEnd, IdleClientsSleepWithAnEmptyHeapFrontCache)
{
#if defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "reads the sleeping threads' heap records beside the sanitizer's own accounting";
#endif
	// A client that logged in gives its front cache back and then allocates nothing before it sleeps: a block
	// allocated after the trim would refill a whole batch for as long as the client idles. Each sleeping
	// client's record is read where the heap keeps it, in the thread's own static TLS.
	f_WriteTestSettings("ClientsFrom 0\nClientsTo 3\nStatusInterval 1\n");
	f_Start();
	ASSERT_TRUE(f_WaitForLog("Status: 4 out of 4 clients connected", 30)) << f_ReadLog();
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	uintptr_t const Offset = uintptr_t(&NVyr::NMem::NHeapDetail::t_HeapThread) - uintptr_t(__builtin_thread_pointer());
	std::vector<std::string> const Threads = fg_ClientThreads();
	ASSERT_EQ(Threads.size(), 4u);
	for (std::string const &Thread : Threads)
	{
		uintptr_t ThreadPointer = 0;
		for (int iTry = 0; iTry < 100 && !ThreadPointer; ++iTry)
		{
			ThreadPointer = fg_WaitingThreadPointer(Thread);
			if (!ThreadPointer)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		ASSERT_NE(ThreadPointer, 0u) << "client thread " << Thread << " never seen waiting";
		auto const &Record = *reinterpret_cast<NVyr::NMem::CHeapThread const *>(ThreadPointer + Offset);
		ASSERT_NE(Record.m_pArena, nullptr) << "the client allocated at its login";
		EXPECT_EQ(Record.m_CacheBytes, 0u) << "client thread " << Thread;
		for (uint32_t iList = 0; iList < NVyr::NMem::CHeapThread::mc_CacheLists; ++iList)
			EXPECT_EQ(Record.m_Cache[iList], 0u) << "client thread " << Thread << ", list " << iList;
		EXPECT_EQ(Record.m_nDeferred, 0u) << "client thread " << Thread;
	}
}

TEST_F(CEndToEnd, SetUpOffHoldsTheMainSessionOnly)
{
	// A switch without digits counts as off.
	f_WriteTestSettings("DoSetup true\nStatusInterval 0\n");
	f_Start();
	ASSERT_TRUE(f_WaitForLog("Main client Admin session connected", 30)) << f_ReadLog();
	std::this_thread::sleep_for(std::chrono::seconds(1));
	m_pServer->f_Command("cut user Admin");
	ASSERT_TRUE(f_WaitForLog("Main client Admin session connected", 30, 2)) << f_ReadLog();
	m_pTester.reset();
	std::string Log = f_ReadLog();
	EXPECT_EQ(Log.find("users, "), std::string::npos) << Log;
	EXPECT_EQ(Log.find("Status:"), std::string::npos) << Log;
	EXPECT_EQ(fg_Count(Log, "Main Stress Tester thread lost connection"), 1u) << Log;
	EXPECT_EQ(f_QueryStopped("SELECT count(*) FROM resources"), std::vector<std::string>{"1"});
}

TEST_F(CEndToEnd, BoundsInTheWrongOrderAreCorrected)
{
	// The version-control tree is listed at every step of a connected client.
	// The delays compare as the draw takes them, unsigned: a minimum of -1 is above a maximum of 0.
	f_WriteTestSettings("ClientsFrom 5\nClientsTo 3\nMinSessionTime 30\nMaxSessionTime 10\nMinReconnectDelay -1\nMaxReconnectDelay 0\nStatusInterval 1\n"
						"RetrieveDocumentTree 1\n");
	f_Start();
	ASSERT_TRUE(f_WaitForLog("Status: 1 out of 1 clients connected", 30)) << f_ReadLog();
	// A cut session (its time is 10 s) is seen as lost; a delay of 0 reconnects at the next step.
	ASSERT_EQ(m_pServer->f_Command("cut user SDK_TestUser_0003").rfind("ok", 0), 0u);
	ASSERT_TRUE(f_WaitForLog("Client SDK_TestUser_0003 connected", 30, 2)) << f_ReadLog();
	m_pTester.reset();
	std::string Log = f_ReadLog();
	size_t Lost = Log.find("Client SDK_TestUser_0003 lost connection\r\n");
	EXPECT_NE(Lost, std::string::npos) << Log;
	EXPECT_NE(Log.find("Client SDK_TestUser_0003 connected", Lost), std::string::npos) << Log;
	EXPECT_EQ(Log.find("Initiating disconnection"), std::string::npos) << Log;
	for (char const *pLine : {"ClientsFrom (5) greater than ClientsTo (3), setting to 3\r\n",
			 "MinSessionTime (30) greater than MaxSessionTime (10), setting to 10\r\n",
			 "MinReconnectDelay (-1) greater than MaxReconnectDelay (0), setting to 0\r\n",
			 "1 users, 1 projects, 1 users per project, 1 tasks per project\r\n"})
		EXPECT_EQ(fg_Count(Log, pLine), 1u) << pLine << Log;
}

TEST_F(CEndToEnd, SettingsThatCannotWorkAreRefusedOrCorrected)
{
	// Several testers at once on one database, each with a settings file of its own; only the last sets up.
	struct CCase
	{
		char const *m_pSettings;
		std::vector<char const *> m_Lines;
		bool m_bSetUp;
	};
	std::vector<CCase> const Cases = {
		// Ranges that wrap or exceed what a process holds, counts that would run away: the run stops.
		{"ClientsFrom 1\nClientsTo -1\n", {"ClientsTo (-1) is out of range: accepted from 0 to 4294967295; the run stops\r\n"}, false},
		{"ClientsFrom 0\nClientsTo 4294967295\n", {"ClientsFrom (0) to ClientsTo (4294967295) gives 4294967296 clients, more than the "}, false},
		{"ClientsTo 4294967305\n", {"ClientsTo (4294967305) is out of range: accepted from 0 to 4294967295; the run stops\r\n"}, false},
		{"Projects -1\n", {"Projects (-1) is out of range: accepted from 0 to 10000; the run stops\r\n"}, false},
		{"TasksPerProject 999999999999\n", {"TasksPerProject (999999999999) is out of range: accepted from 0 to 100000; the run stops\r\n"}, false},
		{"ClientsTo 0\nClientsPerProject -1\nTasksPerProject -5\n", {"ClientsPerProject (-1) is out of range: accepted from 0 to 100000; the run stops\r\n"}, false},
		{"UserName \"{}{\"\n", {"UserName ({}{) is not a valid name pattern; nothing is set up\r\n"}, false},
		{"ClientsTo 0\nClientsPerProject 0\nTasksPerProject 0\n", {"1 users, 1 projects, 0 users per project, 0 tasks per project\r\n"}, true},
	};
	std::vector<std::unique_ptr<NVyr::NStressTester::CStressTester>> Testers;
	std::vector<std::string> Names;
	auto fPath = [&](std::string const &_Name) { return NStressTesterTest::fg_ExecutableDirectory() / (_Name + ".cfg"); };
	for (size_t iCase = 0; iCase < Cases.size(); ++iCase)
	{
		Names.push_back(m_Name + "_" + std::to_string(iCase));
		std::ofstream(fPath(Names.back()), std::ios::binary) << "Host 127.0.0.1\nPort " << m_Port << "\nDatabase Main\nUser Admin\nPassword admin-secret\n"
															 << "TestSettings\n{\nStatusInterval 1\n"
															 << Cases[iCase].m_pSettings << "}\n";
		Testers.push_back(std::make_unique<NVyr::NStressTester::CStressTester>(NVyr::NStr::CStr(Names.back().c_str())));
		Testers.back()->f_Start();
	}
	// The set-up of the last is done once its client holds a session.
	ASSERT_TRUE(f_WaitForCount("SELECT count(*) FROM resources", 3, 30));
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	Testers.clear();
	for (size_t iCase = 0; iCase < Cases.size(); ++iCase)
	{
		std::string const Log = NStressTesterTest::fg_ReadLogFolder(NStressTesterTest::fg_ExecutableDirectory() / "Log" / Names[iCase]);
		for (char const *pLine : Cases[iCase].m_Lines)
			EXPECT_EQ(fg_Count(Log, pLine), 1u) << pLine << Log;
		EXPECT_EQ(Log.find(" users, ") != std::string::npos, Cases[iCase].m_bSetUp) << Log;
		if (!Cases[iCase].m_bSetUp)
		{
			EXPECT_EQ(Log.find("Status:"), std::string::npos) << Log;
		}
		// A refused count stops the run before the main session logs in.
		if (Log.find("the run stops") != std::string::npos)
		{
			EXPECT_EQ(Log.find("Connecting to database"), std::string::npos) << Log;
		}
		std::error_code Error;
		std::filesystem::remove(fPath(Names[iCase]), Error);
		std::filesystem::remove_all(NStressTesterTest::fg_ExecutableDirectory() / "Log" / Names[iCase], Error);
	}
	EXPECT_EQ(f_QueryStopped(mc_Resources), (std::vector<std::string>{"Admin 1 ", "SDK_TestUser_0000 3 ", "TestUser_0000 1 "}));
	EXPECT_EQ(f_QueryStopped(mc_Tasks), std::vector<std::string>{"TestProject_0000 0 null"});
}

TEST_F(CEndToEnd, MainLoginFailuresNameTheResultAndBackOff)
{
	// A wrong password and a database the server lacks, each retried for four seconds: ten tries a second
	// before, now waits that double from half a second.
	struct CCase
	{
		char const *m_pDatabase;
		char const *m_pPassword;
		char const *m_pLine;
	};
	CCase const Cases[] = {
		{"Main", "wrong-secret", "Failed to open session for main client thread: Unknown error (SDK result 9: The resource was not found or the password was incorrect when logging in.); next attempt in 500 ms\r\n"},
		{"Nowhere", "admin-secret", "Failed to open session for main client thread: "},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pDatabase);
		f_WriteSettings(std::string("Host 127.0.0.1\nPort ") + std::to_string(m_Port) + "\nDatabase " + Case.m_pDatabase + "\nUser Admin\nPassword " + Case.m_pPassword + "\nTestSettings\n{\nClientsTo 0\n}\n");
		f_Start();
		ASSERT_TRUE(f_WaitForLog("next attempt in 4000 ms", 30)) << f_ReadLog();
		std::this_thread::sleep_for(std::chrono::milliseconds(1000));
		m_pTester.reset();
		std::string const Log = f_ReadLog();
		EXPECT_EQ(fg_Count(Log, Case.m_pLine), Case.m_pLine[std::strlen(Case.m_pLine) - 1] == '\n' ? 1u : fg_Count(Log, "Connecting to database")) << Log;
		EXPECT_EQ(Log.find("Unknown error\r\n"), std::string::npos) << Log;
		EXPECT_NE(Log.find("(SDK result "), std::string::npos) << Log;
		// 0, 0.5, 1.5 and 3.5 s, perhaps 7.5 s on a loaded machine; not the thirty and more of before.
		EXPECT_GE(fg_Count(Log, "Connecting to database"), 4u) << Log;
		EXPECT_LE(fg_Count(Log, "Connecting to database"), 5u) << Log;
		std::filesystem::remove_all(m_LogDirectory);
	}
}

TEST_F(CEndToEnd, SettingsBytesThatAreNotUtf8AreWarnedOfByLine)
{
	// An e-mail address written in Latin-1 on the tenth line is named; text of 16- or 32-bit units behind its
	// mark is no UTF-8 to check.
	f_WriteTestSettings("ClientsTo 0\nStatusInterval 1\nEmail J\xF6rg@example.org\n");
	std::string const Latin1 = NVyrTest::fg_ReadFile(m_SettingsPath);
	auto fWide = [&](bool _bUtf32BigEndian) {
		std::string Text = _bUtf32BigEndian ? std::string("\0\0\xFE\xFF", 4) : std::string("\xFF\xFE");
		for (char Char : Latin1)
		{
			if (_bUtf32BigEndian)
				Text += std::string("\0\0\0", 3) + Char;
			else
				Text += std::string(1, Char) + '\0';
		}
		return Text;
	};
	struct CCase
	{
		char const *m_pName;
		std::string m_Settings;
		size_t m_nWarnings;
	};
	std::vector<CCase> const Cases = {{"Latin-1", Latin1, 1}, {"UTF-16 with its mark", fWide(false), 0}, {"UTF-32 with its mark", fWide(true), 0}};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		NVyrTest::fg_WriteFile(m_SettingsPath, Case.m_Settings);
		f_Start();
		ASSERT_TRUE(f_WaitForLog("Status: 1 out of 1 clients connected", 30)) << f_ReadLog();
		m_pTester.reset();
		std::string const Log = f_ReadLog();
		EXPECT_EQ(fg_Count(Log, "line 10 holds bytes that are not UTF-8; save the file as UTF-8\r\n"), Case.m_nWarnings) << Log;
		EXPECT_EQ(fg_Count(Log, "not UTF-8"), Case.m_nWarnings) << Log;
		std::filesystem::remove_all(m_LogDirectory);
	}
}

TEST_F(CEndToEnd, NamesKeepTheirTextAndAllDigits)
{
	// A settings file without a byte-order mark is UTF-8; numbers from 10000 on keep every digit.
	f_RunUntil("UserName T\xC3\xABst\nClientsFrom 9999\nClientsTo 10001\nClientsPerProject 0\nTasksPerProject 0\nStatusInterval 1\n",
		"Status: 3 out of 3 clients connected");
	std::vector<std::string> const Resources = {"Admin 1 ", "SDK_T\xC3\xABst_10000 3 ", "SDK_T\xC3\xABst_10001 3 ", "SDK_T\xC3\xABst_9999 3 ",
		"T\xC3\xABst_10000 1 ", "T\xC3\xABst_10001 1 ", "T\xC3\xABst_9999 1 "};
	EXPECT_EQ(f_QueryStopped(mc_Resources), Resources);
	std::string const Log = f_ReadLog();
	EXPECT_EQ(fg_Count(Log, "Client SDK_T\xC3\xABst_10001 connected"), 1u) << Log;
	EXPECT_EQ(Log.find("failed with"), std::string::npos) << Log;
}

TEST_F(CEndToEnd, SetUpCompletesWhatAnyPassLeftUndone)
{
	// A first pass without members; then a task left half made, as by a server lost between its two calls.
	f_RunUntil("ClientsTo 3\nProjects 2\nClientsPerProject 0\nTasksPerProject 1\nStatusInterval 1\n", "Status: 4 out of 4 clients connected");
	m_pServer->f_Stop();
	ASSERT_TRUE(fg_Exec(m_DataFile, "UPDATE tasks SET fully_created = 0 WHERE id = (SELECT max(id) FROM tasks)"));
	f_StartServer();

	f_WriteTestSettings("ClientsTo 3\nProjects 2\nClientsPerProject 2\nTasksPerProject 1\nStatusInterval 1\n");
	f_Start();
	ASSERT_TRUE(f_WaitForLog("Status: 4 out of 4 clients connected", 30, 1, "4 users, 2 projects, 2 users", 1)) << f_ReadLog();
	m_pTester.reset();
	std::vector<std::string> const Members = {"TestProject_0000 TestUser_0000", "TestProject_0000 TestUser_0001",
		"TestProject_0001 TestUser_0002", "TestProject_0001 TestUser_0003"};
	EXPECT_EQ(f_QueryStopped(mc_Members), Members);
	EXPECT_EQ(f_QueryStopped(mc_Tasks), (std::vector<std::string>{"TestProject_0000 1 1", "TestProject_0001 1 1"}));
}

TEST_F(CEndToEnd, ProjectsGivenFewerMembersThanAskedAreNamedWithTheReason)
{
	// One instance's projects take members from its own test users only, each once.
	struct CCase
	{
		char const *m_pSettings;
		std::vector<std::string> m_Members; // members by project
		std::vector<std::string> m_Lines; // each once
	} const Cases[] = {
		{"ClientsTo 2\nProjects 2\nClientsPerProject 5\n", {"TestProject_0000 3", "TestProject_0001 3"},
			{"TestProject_0000 has 3 members of the 5 asked: this instance has only 3 test users\r\n",
				"TestProject_0001 has 3 members of the 5 asked: this instance has only 3 test users\r\n"}},
		{"ClientsTo 2\nProjects 1\nClientsPerProject 3\n", {"TestProject_0000 3"}, {}},
		{"ClientsTo 0\nProjects 1\nClientsPerProject 2\n", {"TestProject_0000 1"},
			{"TestProject_0000 has 1 members of the 2 asked: this instance has only 1 test users\r\n"}},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pSettings);
		f_WriteTestSettings(std::string(Case.m_pSettings) + "TasksPerProject 0\nStatusInterval 1\n");
		f_Start();
		ASSERT_TRUE(f_WaitForLog(" clients connected", 30)) << f_ReadLog();
		m_pTester.reset();
		std::string const Log = f_ReadLog();
		EXPECT_EQ(fg_Count(Log, " members of the "), Case.m_Lines.size()) << Log;
		for (std::string const &Line : Case.m_Lines)
			EXPECT_EQ(fg_Count(Log, Line), 1u) << Line << Log;
		EXPECT_EQ(f_QueryStopped("SELECT p.name, count(m.resource) FROM projects p LEFT JOIN members m ON m.project = p.id GROUP BY p.id ORDER BY p.name"),
			Case.m_Members);
		TearDown();
		SetUp();
	}
}

TEST_F(CEndToEnd, AFailedCreationIsOneLine)
{
	// The server refuses users without a password.
	f_WriteTestSettings("ClientsTo 1\nTestPassword \"\"\nStatusInterval 1\n");
	f_Start();
	ASSERT_TRUE(f_WaitForLog("Creating TestUser_0001 failed with ", 30)) << f_ReadLog();
	m_pTester.reset();
	std::string const Log = f_ReadLog();
	EXPECT_EQ(fg_Count(Log, "failed with "), 4u) << Log;
	for (size_t Line = Log.find("Creating "); Line != std::string::npos; Line = Log.find("Creating ", Line + 1))
	{
		size_t const End = Log.find("\r\n", Line);
		ASSERT_NE(End, std::string::npos);
		EXPECT_EQ(Log.substr(Line, End - Line).find('\n'), std::string::npos) << Log.substr(Line, End - Line);
		EXPECT_NE(Log.compare(End + 2, 2, "\r\n"), 0) << "an empty line follows: " << Log.substr(Line, End - Line);
	}
}

TEST_F(CEndToEnd, InstancesStartedTogetherShareTheProjects)
{
	// The server holds one project of a name; the set-up that finds the name taken uses that project.
	f_WriteTestSettings("ClientsTo 0\nProjects 200\nClientsPerProject 0\nTasksPerProject 0\nStatusInterval 1\n");
	std::string const Other = m_Name + "_other";
	std::filesystem::copy_file(m_SettingsPath, NStressTesterTest::fg_ExecutableDirectory() / (Other + ".cfg"));
	auto pOther = std::make_unique<NVyr::NStressTester::CStressTester>(NVyr::NStr::CStr(Other.c_str()));
	pOther->f_Start();
	f_Start();
	ASSERT_TRUE(f_WaitForLog("Status: 1 out of 1 clients connected", 30)) << f_ReadLog();
	auto const Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (fg_Query(m_DataFile, "SELECT count(*) FROM members").size() != 1 && std::chrono::steady_clock::now() < Deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	std::this_thread::sleep_for(std::chrono::seconds(2));
	pOther.reset();
	m_pTester.reset();
	std::error_code Error;
	std::filesystem::remove(NStressTesterTest::fg_ExecutableDirectory() / (Other + ".cfg"), Error);
	std::filesystem::remove_all(NStressTesterTest::fg_ExecutableDirectory() / "Log" / Other, Error);
	EXPECT_EQ(f_QueryStopped("SELECT count(*), count(DISTINCT name) FROM projects"), std::vector<std::string>{"200 200"});
}

TEST_F(CEndToEnd, RepeatedLoginFailureIsLoggedOnce)
{
	// The client's user exists with another password: its login fails at every step, ten times a second.
	ASSERT_EQ(m_pServer->f_Command("user add Main SDK_TestUser_0000 other-secret").rfind("ok", 0), 0u);
	f_WriteTestSettings("ClientsTo 0\nStatusInterval 1\n");
	f_Start();
	// Two status lines: two seconds of failures.
	ASSERT_TRUE(f_WaitForLog("Status: 0 out of 1 clients connected", 30, 2)) << f_ReadLog();
	m_pTester.reset();
	std::string const Log = f_ReadLog();
	EXPECT_EQ(fg_Count(Log, "Failed to open main session for SDK_TestUser_0000: "), 1u) << Log;
}

TEST_F(CEndToEnd, StopDoesNotWaitForLoginsTheServerLeavesUnanswered)
{
	// Sessions of a second; then the server stops answering, so the clients' next logins hang.
	f_WriteTestSettings("ClientsTo 2\nMinSessionTime 1\nMaxSessionTime 2\nMaxReconnectDelay -1\nStatusInterval 1\n");
	f_Start();
	ASSERT_TRUE(f_WaitForLog("Status: 3 out of 3 clients connected", 30)) << f_ReadLog();
	ASSERT_EQ(kill(m_pServer->f_GetPid(), SIGSTOP), 0);
	std::this_thread::sleep_for(std::chrono::seconds(3));
	auto Start = std::chrono::steady_clock::now();
	m_pTester.reset();
	double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
	// The SDK's own time-outs are 10 s to connect and 120 s for the login's answer.
	EXPECT_LT(Seconds, 30.0);
	std::string Log = f_ReadLog();
	EXPECT_EQ(Log.find("Failed to open"), std::string::npos) << Log;

	// The main session's own login.
	f_Start();
	ASSERT_TRUE(f_WaitForLog("Connecting to database Main", 30, 2)) << f_ReadLog();
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	Start = std::chrono::steady_clock::now();
	m_pTester.reset();
	Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
	EXPECT_LT(Seconds, 30.0);
	Log = f_ReadLog();
	EXPECT_EQ(Log.find("Failed to open"), std::string::npos) << Log;
	kill(m_pServer->f_GetPid(), SIGCONT);
}

TEST_F(CEndToEnd, SetUpEndsAtAStopOrALostServer)
{
	// Long enough a set-up to be caught half way: a stop is no failure; a lost server starts no client.
	for (bool bKill : {false, true})
	{
		SCOPED_TRACE(bKill ? "lost server" : "stop");
		f_WriteTestSettings("ClientsTo 599\nStatusInterval 1\n");
		f_Start();
		ASSERT_TRUE(f_WaitForCount("SELECT count(*) FROM resources", 41, 60));
		auto Start = std::chrono::steady_clock::now();
		if (bKill)
		{
			m_pServer->f_Kill();
			ASSERT_TRUE(f_WaitForLog("Main Stress Tester thread lost connection", 20)) << f_ReadLog();
		}
		m_pTester.reset();
		EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count(), 30.0);
		std::string const Log = f_ReadLog();
		EXPECT_LE(fg_Count(Log, "failed with"), bKill ? 1u : 0u) << Log;
		EXPECT_EQ(Log.find("Failed to open main session for"), std::string::npos) << Log;
		EXPECT_EQ(Log.find("Client SDK_"), std::string::npos) << Log;
		TearDown();
		SetUp();
	}
}

// The program runs with its standard output into a pipe and standard error inherited, unless a test asks for
// a pseudo-terminal (as when run by hand) or the output's pipe.
using NVyrTest::CChildOptions;
using NVyrTest::CChildProcess;

TEST(StressTesterProgram, WithoutAnActionPrintsTheOptions)
{
	CChildProcess Program(QVZ_STRESS_TESTER_PATH, {});
	EXPECT_EQ(Program.f_Wait(20), 0);
	std::string Output = Program.f_ReadAll();
	EXPECT_EQ(Output.rfind("Command line options:\n\n-AddService [Service Name]\t\tAdds the current executable to the system as a service.\n", 0), 0u) << Output;
	EXPECT_NE(Output.find("-Service [Service Name]\t\tStarts the program as a service. Only used by the system.\n"), std::string::npos) << Output;
}

TEST_F(CEndToEnd, ProgramPausesResumesAndEndsBySignals)
{
	f_UseProgramFolder();
	f_WriteTestSettings("ClientsFrom 7\nClientsTo 8\nStatusInterval 1\n");

	CChildProcess Program(QVZ_STRESS_TESTER_PATH, {"-RunAsProgram", m_Name});
	ASSERT_TRUE(f_WaitForLog("Status: 2 out of 2 clients connected", 30)) << f_ReadLog();
	Program.f_Signal(SIGUSR1);
	Program.f_Signal(SIGUSR2);
	// Resumed, it starts over from the settings file and sets up anew.
	ASSERT_TRUE(f_WaitForLog("Starting Stress Tester Client", 30, 2)) << f_ReadLog();
	ASSERT_TRUE(f_WaitForLog("Client SDK_TestUser_0008 connected", 30, 2)) << f_ReadLog();
	Program.f_Signal(SIGTERM);
	EXPECT_EQ(Program.f_Wait(30), 0);
	std::string Log = f_ReadLog();
	EXPECT_EQ(fg_Count(Log, "2 users, 1 projects"), 2u) << Log;
	// Each control is logged with what asked for it, in the order they came.
	size_t const Pause = Log.find(": Pause requested by SIGUSR1\r\n");
	size_t const Resume = Log.find(": Resume requested by SIGUSR2\r\n");
	size_t const Stop = Log.find(": Stop requested by SIGTERM\r\n");
	EXPECT_NE(Pause, std::string::npos) << Log;
	EXPECT_LT(Pause, Resume) << Log;
	EXPECT_LT(Resume, Stop) << Log;
	EXPECT_NE(Stop, std::string::npos) << Log;
}

TEST_F(CEndToEnd, InstancesTogetherOrInTurnLeaveWhatOneLeaves)
{
	// Two programs with the settings of the several-instances recipe: disjoint client ranges, the same
	// server and project settings. Started at the same moment, or the second once the first has set up,
	// they leave the projects, members and tasks that one leaves, and every user once.
	f_UseProgramFolder();
	std::filesystem::path const Directory = m_SettingsPath.parent_path();
	std::string const Other = m_Name + "_other";
	std::string const Common = "Projects 3\nClientsPerProject 10\nTasksPerProject 5\nStatusInterval 1\n";
	for (bool bTogether : {true, false})
	{
		SCOPED_TRACE(bTogether ? "together" : "in turn");
		f_UseProgramFolder();
		f_WriteTestSettings("ClientsFrom 0\nClientsTo 19\n" + Common);
		std::filesystem::copy_file(m_SettingsPath, Directory / (Other + ".cfg"), std::filesystem::copy_options::overwrite_existing);
		{
			std::ofstream OtherSettings(Directory / (Other + ".cfg"), std::ios::binary);
			OtherSettings << "Host 127.0.0.1\nPort " << m_Port << "\nDatabase Main\nUser Admin\nPassword admin-secret\nTestSettings\n{\nClientsFrom 20\nClientsTo 39\n"
						  << Common << "}\n";
		}
		std::filesystem::path const OtherLog = Directory / "Log" / Other;
		auto pFirst = std::make_unique<CChildProcess>(QVZ_STRESS_TESTER_PATH, std::vector<std::string>{"-RunAsProgram", m_Name});
		std::unique_ptr<CChildProcess> pSecond;
		if (bTogether)
			pSecond = std::make_unique<CChildProcess>(QVZ_STRESS_TESTER_PATH, std::vector<std::string>{"-RunAsProgram", Other});
		ASSERT_TRUE(f_WaitForLog("Status: 20 out of 20 clients connected", 60)) << f_ReadLog();
		if (!bTogether)
			pSecond = std::make_unique<CChildProcess>(QVZ_STRESS_TESTER_PATH, std::vector<std::string>{"-RunAsProgram", Other});
		auto const Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (NStressTesterTest::fg_ReadLogFolder(OtherLog).find("Status: 20 out of 20 clients connected") == std::string::npos && std::chrono::steady_clock::now() < Deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		pFirst->f_Signal(SIGTERM);
		pSecond->f_Signal(SIGTERM);
		EXPECT_EQ(pFirst->f_Wait(30), 0);
		EXPECT_EQ(pSecond->f_Wait(30), 0);
		std::string const OtherText = NStressTesterTest::fg_ReadLogFolder(OtherLog);
		EXPECT_NE(OtherText.find("Status: 20 out of 20 clients connected"), std::string::npos) << OtherText;
		EXPECT_EQ(OtherText.find("failed with"), std::string::npos) << OtherText;
		EXPECT_EQ(f_ReadLog().find("failed with"), std::string::npos) << f_ReadLog();

		EXPECT_EQ(f_QueryStopped("SELECT count(*), count(DISTINCT name) FROM resources"), std::vector<std::string>{"81 81"});
		EXPECT_EQ(f_QueryStopped("SELECT p.name, count(m.resource) FROM projects p LEFT JOIN members m ON m.project = p.id GROUP BY p.id ORDER BY p.name"),
			(std::vector<std::string>{"TestProject_0000 10", "TestProject_0001 10", "TestProject_0002 10"}));
		EXPECT_EQ(f_QueryStopped(mc_Tasks), (std::vector<std::string>{"TestProject_0000 5 5", "TestProject_0001 5 5", "TestProject_0002 5 5"}));

		std::error_code Error;
		std::filesystem::remove(Directory / (Other + ".cfg"), Error);
		std::filesystem::remove_all(OtherLog, Error);
		std::filesystem::remove_all(m_LogDirectory, Error);
		TearDown();
		SetUp();
	}
}

TEST_F(CEndToEnd, ThreadsTheSystemRefusesAreSaidAndTriedAgain)
{
	// The user's task limit (RLIMIT_NPROC), which root passes: the program runs as a user of its own, which no
	// other process has, in a folder it may write, under prlimit, and shows its log on a terminal.
	if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv") || !std::filesystem::exists("/usr/bin/prlimit"))
		GTEST_SKIP() << "needs root, setpriv and prlimit to run the program as a user of its own";
	std::string const User = std::to_string(61000 + ::getpid() % 4000);
	NVyrTest::CTempFolder const Folder;
	std::filesystem::path const Directory = Folder.f_Path();
	std::filesystem::path const Program = Directory / "QVZStressTester";
	std::filesystem::copy_file(QVZ_STRESS_TESTER_PATH, Program);
	std::filesystem::copy_file(std::filesystem::path(QVZ_STRESS_TESTER_PATH).parent_path() / "QVZSdk.x64.so", Directory / "QVZSdk.x64.so");
	m_SettingsPath = Directory / "T.cfg";
	m_LogDirectory = Directory / "Log" / "T";
	f_WriteTestSettings("ClientsFrom 0\nClientsTo 39\nStatusInterval 1\n");
	for (auto const &Entry : std::filesystem::recursive_directory_iterator(Directory))
		ASSERT_EQ(::chown(Entry.path().c_str(), uid_t(std::stoul(User)), gid_t(std::stoul(User))), 0);
	ASSERT_EQ(::chown(Directory.c_str(), uid_t(std::stoul(User)), gid_t(std::stoul(User))), 0);
	std::vector<std::string> const AsUser = {"--reuid=" + User, "--regid=" + User, "--clear-groups"};
	auto fRun = [&](int _TaskLimit) {
		std::vector<std::string> Arguments = {"--nproc=" + std::to_string(_TaskLimit), "/usr/bin/setpriv"};
		Arguments.insert(Arguments.end(), AsUser.begin(), AsUser.end());
		Arguments.insert(Arguments.end(), {Program.string(), "-RunAsProgram", "T"});
		return std::make_unique<CChildProcess>("/usr/bin/prlimit", Arguments, CChildOptions().f_Error(CChildOptions::EError_Terminal));
	};
	auto const Stream = CChildProcess::EStream_Error;

	// At start: 40 clients cannot fit under a limit of 30 tasks; the line names the limit and how to raise it.
	{
		auto pRunning = fRun(30);
		std::string const &Said = pRunning->f_ReadUntil("the run stops", 30, Stream);
		EXPECT_NE(Said.find("gives 40 clients, more than the "), std::string::npos) << Said;
		EXPECT_NE(Said.find("this process can hold: the user's limit of processes and threads (RLIMIT_NPROC) is 30 and the user runs "), std::string::npos) << Said;
		EXPECT_NE(Said.find("raise it with ulimit -u"), std::string::npos) << Said;
		pRunning->f_Signal(SIGTERM);
		EXPECT_EQ(pRunning->f_Wait(30), 0);
	}

	// At run time: 40 clients fit under 60 tasks when the program starts, but another process of the user
	// takes 41 of them before the clients start (the server is down until then). The clients that get a thread
	// run, the refusal is said once, and the others start once the tasks are back.
	m_pServer->f_Stop();
	auto pRunning = fRun(60);
	EXPECT_NE(pRunning->f_ReadUntil("Failed to open session for main client thread", 30, Stream).find("Failed to open session for main client thread"),
		std::string::npos)
		<< pRunning->f_ReadUntil("", 0, Stream);
	std::vector<std::string> Hog = {"/bin/sh", "-c", "for i in $(seq 40); do sleep 600 & done; echo ready; wait"};
	Hog.insert(Hog.begin(), AsUser.begin(), AsUser.end());
	auto pHog = std::make_unique<CChildProcess>("/usr/bin/setpriv", Hog, CChildOptions().f_OwnGroup());
	ASSERT_NE(pHog->f_ReadUntil("ready", 30).find("ready"), std::string::npos);
	f_StartServer();

	std::string const Refused = "The system refused a thread for client ";
	std::string Said = pRunning->f_ReadUntil(" not started, the system refused their threads\n", 60, Stream);
	EXPECT_NE(Said.find(Refused), std::string::npos) << Said;
	EXPECT_NE(Said.find("(Linux returned an error from pthread_create: Resource temporarily unavailable): "), std::string::npos) << Said;
	std::smatch Match;
	ASSERT_TRUE(std::regex_search(Said, Match, std::regex("Status: (\\d+) out of 40 clients connected; (\\d+) not started"))) << Said;
	EXPECT_GT(std::stoi(Match[1]), 0) << Said;
	EXPECT_GT(std::stoi(Match[2]), 0) << Said;

	pHog->f_SignalGroup(SIGKILL);
	EXPECT_GE(pHog->f_Wait(30), 0);
	Said = pRunning->f_ReadUntil("Status: 40 out of 40 clients connected\n", 60, Stream);
	EXPECT_NE(Said.find("All 40 client threads started\n"), std::string::npos) << Said;
	EXPECT_NE(Said.find("Status: 40 out of 40 clients connected\n"), std::string::npos) << Said;
	// Once, and again only with the count of those held back.
	EXPECT_EQ(fg_Count(Said, Refused), 1u + fg_Count(Said, "failure lines held back since the last")) << Said;
	pRunning->f_Signal(SIGTERM);
	EXPECT_EQ(pRunning->f_Wait(30), 0);
	Said = pRunning->f_ReadAll(Stream);
	EXPECT_EQ(Said.find("unhandled exception"), std::string::npos) << Said;
}

TEST_F(CTesterFixture, TaskBatchAnswerWithoutEntriesIsNotRead)
{
	// The program in a folder of its own beside an SDK that answers the set-up's task batch with no entry,
	// the entries' pointer aimed at a page that faults: reading the first entry anyway ended the process.
	std::filesystem::path Directory = NStressTesterTest::fg_ExecutableDirectory() / m_Name;
	struct CRemove
	{
		std::filesystem::path m_Path;
		~CRemove()
		{
			std::error_code Error;
			std::filesystem::remove_all(m_Path, Error);
		}
	} Remove{Directory};
	std::filesystem::create_directories(Directory);
	std::filesystem::path Program = Directory / std::filesystem::path(QVZ_STRESS_TESTER_PATH).filename();
	std::filesystem::copy_file(QVZ_STRESS_TESTER_PATH, Program);
	std::filesystem::copy_file(std::filesystem::path(SDK_FIXTURE_ROOT) / "hostile_batch" / "QVZSdk.x64.so", Directory / "QVZSdk.x64.so");
	m_SettingsPath = Directory / "Batch.cfg";
	m_LogDirectory = Directory / "Log" / "Batch";
	f_WriteSettings("Host 127.0.0.1\nPort 1\nDatabase Main\nUser Admin\nPassword x\n"
					"TestSettings\n{\nClientsFrom 0\nClientsTo 0\nTasksPerProject 2\n}\n");

	CChildProcess Running(Program.string(), {"-RunAsProgram", "Batch"});
	EXPECT_TRUE(f_WaitForLog("Client SDK_TestUser_0000 connected", 30)) << f_ReadLog();
	Running.f_Signal(SIGTERM);
	EXPECT_EQ(Running.f_Wait(30), 0);
}

TEST(StressTesterProgram, RunByHandShowsWhatIsWrongOnTheTerminalAndKeepsRunning)
{
	// A folder of its own, without the SDK library: the tester finds its settings and the library beside itself.
	NVyrTest::CTempFolder const Folder;
	std::filesystem::path const &Directory = Folder.f_Path();
	std::filesystem::path const Executable = Directory / "QVZStressTester";
	std::filesystem::copy_file(QVZ_STRESS_TESTER_PATH, Executable);
	std::filesystem::permissions(Executable, std::filesystem::perms::owner_all);
	NVyrTest::fg_WriteFile(Directory / "Broken.cfg", "Host 127.0.0.1\nTestSettings\n{\n\tClientsFrom 0\n");
	NVyrTest::fg_WriteFile(Directory / "NoSdk.cfg", "Host 127.0.0.1\nPort 9\nDatabase Main\nUser Admin\nPassword x\n");

	struct CCase
	{
		char const *m_pSettings;
		std::string m_Shown;
	} const Cases[] = {
		{"Missing", "Settings file " + (Directory / "Missing.cfg").string() + " does not exist\n"},
		{"Broken", "Failed to parse settings file " + (Directory / "Broken.cfg").string() + ": "},
		{"NoSdk", "Failed to load SDK library " + (Directory / "QVZSdk.x64.so").string() + ": "},
	};
	for (CCase const &Case : Cases)
	{
		CChildProcess Program(Executable.string(), {"-RunAsProgram", Case.m_pSettings}, CChildOptions().f_Error(CChildOptions::EError_Terminal));
		auto const Start = std::chrono::steady_clock::now();
		// Bounded generously against a loaded machine; the log file alone would show it only after its 5 s
		// batch, and never on the terminal.
		std::string Shown = Program.f_ReadUntil(Case.m_Shown, 20, CChildProcess::EStream_Error);
		double const Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
		ASSERT_NE(Shown.find(Case.m_Shown), std::string::npos) << Case.m_pSettings << ": " << Shown;
		std::cout << Case.m_pSettings << ": shown after " << Seconds << " s\n";
		// The process stays up (a missing library is tried again every step, and said once).
		Shown = Program.f_ReadUntil("never shown", 1, CChildProcess::EStream_Error);
		EXPECT_TRUE(Program.f_IsRunning()) << Case.m_pSettings;
		size_t const First = Shown.find(Case.m_Shown);
		EXPECT_EQ(Shown.find(Case.m_Shown, First + 1), std::string::npos) << "said more than once: " << Shown;
		EXPECT_EQ(Shown.find('\r'), std::string::npos) << Shown;
		Program.f_Signal(SIGTERM);
		EXPECT_EQ(Program.f_Wait(30), 0) << Case.m_pSettings;
	}
}

TEST_F(CEndToEnd, ProgramPausedDuringSetUpStillEndsBySignal)
{
	f_UseProgramFolder();
	f_WriteTestSettings("ClientsTo 599\nStatusInterval 1\n");

	CChildProcess Program(QVZ_STRESS_TESTER_PATH, {"-RunAsProgram", m_Name});
	ASSERT_TRUE(f_WaitForCount("SELECT count(*) FROM resources", 41, 60));
	// The set-up now waits for a server that does not answer.
	ASSERT_EQ(kill(m_pServer->f_GetPid(), SIGSTOP), 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	Program.f_Signal(SIGUSR1);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	Program.f_Signal(SIGTERM);
	// The SDK's own time-out for an answer is 120 s.
	EXPECT_EQ(Program.f_Wait(30), 0);
	kill(m_pServer->f_GetPid(), SIGCONT);
	std::string Log = f_ReadLog();
	EXPECT_EQ(Log.find("failed with"), std::string::npos) << Log;
	EXPECT_EQ(Log.find("Client SDK_"), std::string::npos) << Log;
}

// A crash of the running program names the tester and where to send the report.
TEST_F(CEndToEnd, CrashMessageNamesTheTester)
{
	if (NVyrTest::fg_HasSanitizer())
		GTEST_SKIP() << "the sanitizers report faults with their own handlers";
	std::filesystem::path Directory = std::filesystem::path(QVZ_STRESS_TESTER_PATH).parent_path();
	m_SettingsPath = Directory / (m_Name + ".cfg");
	m_LogDirectory = Directory / "Log" / m_Name;
	f_WriteTestSettings("ClientsFrom 1\nClientsTo 2\nStatusInterval 1\n");
	std::filesystem::path const Dumps = std::filesystem::temp_directory_path() / ("stress_tester_crash." + std::to_string(getpid()));
	char const *pOld = getenv("VyrCrashDumpDir");
	std::string const Old = pOld ? pOld : "";
	setenv("VyrCrashDumpDir", Dumps.c_str(), 1);
	CChildProcess Program(QVZ_STRESS_TESTER_PATH, {"-RunAsProgram", m_Name}, CChildOptions().f_Error(CChildOptions::EError_Output));
	if (pOld)
		setenv("VyrCrashDumpDir", Old.c_str(), 1);
	else
		unsetenv("VyrCrashDumpDir");
	ASSERT_TRUE(f_WaitForLog("Status: 2 out of 2 clients connected", 30)) << f_ReadLog();
	pid_t const Pid = Program.f_GetPid();
	Program.f_Signal(SIGSEGV);
	EXPECT_EQ(Program.f_Wait(60), 201);
	std::string const Output = Program.f_ReadAll();
	EXPECT_NE(Output.find("Corvane Stress Tester (" + std::to_string(Pid) + ") has encountered an unhandled exception. Please send the following crash log files to "
																			"stress-tester-support@corvane.example along with"),
		std::string::npos)
		<< Output;
	std::error_code Error;
	std::filesystem::remove_all(Dumps, Error);
}

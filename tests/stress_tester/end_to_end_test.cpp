// The stress tester against the test server on loopback: set-up, status, reconnection, settings edges.

#include "test_server_process.h"
#include "tester_fixture.h"

#include <sqlite3.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>

#include <map>
#include <regex>
#include <vector>

using NStressTesterTest::CTesterFixture;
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
			f_WriteSettings("Host 127.0.0.1\nPort " + std::to_string(m_Port) + "\nDatabase Main\nUser Admin\nPassword admin-secret\n" +
				"TestSettings\n{\n" + _TestSettings + "}\n");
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

	char const gc_Resources[] = "SELECT name, type, email FROM resources ORDER BY name";
	char const gc_Members[] = "SELECT p.name, r.name FROM members m JOIN projects p ON p.id = m.project JOIN resources r ON r.id = m.resource "
							  "ORDER BY p.name, r.name";
	char const gc_Tasks[] = "SELECT p.name, count(t.id), sum(t.fully_created) FROM projects p LEFT JOIN tasks t ON t.project = p.id "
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
	EXPECT_EQ(f_QueryStopped(gc_Resources), Resources);
	EXPECT_EQ(f_QueryStopped(gc_Members), Members);
	EXPECT_EQ(f_QueryStopped(gc_Tasks), Tasks);

	// Again, paused and resumed: the settings are read anew, nothing is created twice.
	char const *pStart = "Starting Stress Tester Client";
	f_Start();
	ASSERT_TRUE(f_WaitForLog("Status: 4 out of 4 clients connected", 30, 1, pStart, 2)) << f_ReadLog();
	m_pTester->f_Stop(true);
	m_pTester->f_Start();
	ASSERT_TRUE(f_WaitForLog("Status: 4 out of 4 clients connected", 30, 1, pStart, 3)) << f_ReadLog();
	m_pTester.reset();
	EXPECT_EQ(f_QueryStopped(gc_Resources), Resources);
	EXPECT_EQ(f_QueryStopped(gc_Members), Members);
	EXPECT_EQ(f_QueryStopped(gc_Tasks), Tasks);

	std::string Log = f_ReadLog();
	EXPECT_EQ(f_Count(Log, "Starting Stress Tester Client with settings file"), 3u) << Log;
	EXPECT_EQ(f_Count(Log, "4 users, 2 projects, 2 users per project, 2 tasks per project"), 3u) << Log;
	EXPECT_EQ(Log.find("failed with"), std::string::npos) << Log;
	for (int iClient = 0; iClient < 4; ++iClient)
		EXPECT_EQ(f_Count(Log, "Client SDK_TestUser_000" + std::to_string(iClient) + " connected"), 3u) << Log;
	// Neither the main user's nor the test users' password reaches the log.
	EXPECT_EQ(Log.find("admin-secret"), std::string::npos);
	EXPECT_EQ(Log.find("loadtest"), std::string::npos);
}

TEST_F(CEndToEnd, LostServerIsSetUpAgainAfterItsRestart)
{
	f_WriteTestSettings("ClientsFrom 1\nClientsTo 3\nStatusInterval 1\nTestPassword other-secret\n");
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
	EXPECT_EQ(Log.find("other-secret"), std::string::npos);
	EXPECT_EQ(f_QueryStopped("SELECT count(*) FROM resources"), std::vector<std::string>{"7"});
	EXPECT_EQ(f_QueryStopped(gc_Tasks), std::vector<std::string>{"TestProject_0000 1 1"});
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
	EXPECT_EQ(f_Count(Log, "Main Stress Tester thread lost connection"), 1u) << Log;
	EXPECT_EQ(f_QueryStopped("SELECT count(*) FROM resources"), std::vector<std::string>{"1"});
}

TEST_F(CEndToEnd, BoundsInTheWrongOrderAreCorrected)
{
	// The version-control tree is listed at every step of a connected client.
	f_WriteTestSettings("ClientsFrom 5\nClientsTo 3\nMinSessionTime 30\nMaxSessionTime 10\nMinReconnectDelay 7\nMaxReconnectDelay -1\nStatusInterval 1\n"
						"RetrieveDocumentTree 1\n");
	f_Start();
	ASSERT_TRUE(f_WaitForLog("Status: 1 out of 1 clients connected", 30)) << f_ReadLog();
	// A cut session (its time is 10 s) is seen as lost; a negative delay reconnects at the next step.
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
			 "MinReconnectDelay (7) greater than MaxReconnectDelay (-1), setting to -1\r\n",
			 "1 users, 1 projects, 1 users per project, 1 tasks per project\r\n"})
		EXPECT_EQ(f_Count(Log, pLine), 1u) << pLine << Log;
}

namespace
{
	// The program run with arguments; standard output into a pipe.
	class CProgram
	{
	public:
		// _bWithErrors: standard error into the same pipe.
		explicit CProgram(std::vector<std::string> const &_Arguments, bool _bWithErrors = false)
		{
			int Pipe[2];
			if (pipe2(Pipe, O_CLOEXEC) != 0)
				return;
			m_Pid = fork();
			if (m_Pid == 0)
			{
				dup2(Pipe[1], STDOUT_FILENO);
				if (_bWithErrors)
					dup2(Pipe[1], STDERR_FILENO);
				std::vector<char *> Arguments{const_cast<char *>(QVZ_STRESS_TESTER_PATH)};
				for (auto const &Argument : _Arguments)
					Arguments.push_back(const_cast<char *>(Argument.c_str()));
				Arguments.push_back(nullptr);
				execv(QVZ_STRESS_TESTER_PATH, Arguments.data());
				_exit(127);
			}
			close(Pipe[1]);
			m_Output = Pipe[0];
		}
		~CProgram()
		{
			if (m_Pid > 0)
			{
				kill(m_Pid, SIGKILL);
				waitpid(m_Pid, nullptr, 0);
			}
			if (m_Output >= 0)
				close(m_Output);
		}
		void f_Signal(int _Signal) { kill(m_Pid, _Signal); }
		pid_t f_GetPid() const { return m_Pid; }
		// The exit status, or -1 when it did not exit by itself within _Seconds.
		int f_Wait(int _Seconds)
		{
			for (int iPoll = 0; iPoll < _Seconds * 20; ++iPoll)
			{
				int Status = 0;
				if (waitpid(m_Pid, &Status, WNOHANG) == m_Pid)
				{
					m_Pid = -1;
					return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
				}
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
			}
			return -1;
		}
		std::string f_ReadOutput()
		{
			std::string Text;
			char Buffer[4096];
			ssize_t nRead;
			while ((nRead = read(m_Output, Buffer, sizeof(Buffer))) > 0)
				Text.append(Buffer, size_t(nRead));
			return Text;
		}

	private:
		pid_t m_Pid = -1;
		int m_Output = -1;
	};
}

TEST(StressTesterProgram, WithoutAnActionPrintsTheOptions)
{
	CProgram Program({});
	EXPECT_EQ(Program.f_Wait(20), 0);
	std::string Output = Program.f_ReadOutput();
	EXPECT_EQ(Output.rfind("Command line options:\n\n-AddService [Service Name]\t\tAdds the current executable to the system as a service.\n", 0), 0u) << Output;
	EXPECT_NE(Output.find("-Service [Service Name]\t\tStarts the program as a service. Only used by the system.\n"), std::string::npos) << Output;
}

TEST_F(CEndToEnd, ProgramPausesResumesAndEndsBySignals)
{
	// The program reads its settings beside itself and logs there.
	std::filesystem::path Directory = std::filesystem::path(QVZ_STRESS_TESTER_PATH).parent_path();
	m_SettingsPath = Directory / (m_Name + ".cfg");
	m_LogDirectory = Directory / "Log" / m_Name;
	f_WriteTestSettings("ClientsFrom 7\nClientsTo 8\nStatusInterval 1\n");

	CProgram Program({"-RunAsProgram", m_Name});
	ASSERT_TRUE(f_WaitForLog("Status: 2 out of 2 clients connected", 30)) << f_ReadLog();
	Program.f_Signal(SIGUSR1);
	Program.f_Signal(SIGUSR2);
	// Resumed, it starts over from the settings file and sets up anew.
	ASSERT_TRUE(f_WaitForLog("Starting Stress Tester Client", 30, 2)) << f_ReadLog();
	ASSERT_TRUE(f_WaitForLog("Client SDK_TestUser_0008 connected", 30, 2)) << f_ReadLog();
	Program.f_Signal(SIGTERM);
	EXPECT_EQ(Program.f_Wait(30), 0);
	std::string Log = f_ReadLog();
	EXPECT_EQ(f_Count(Log, "2 users, 1 projects"), 2u) << Log;
}

// A crash of the running program names the tester and where to send the report.
TEST_F(CEndToEnd, CrashMessageNamesTheTester)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "the sanitizers report faults with their own handlers";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
	GTEST_SKIP() << "the sanitizers report faults with their own handlers";
#endif
#endif
	std::filesystem::path Directory = std::filesystem::path(QVZ_STRESS_TESTER_PATH).parent_path();
	m_SettingsPath = Directory / (m_Name + ".cfg");
	m_LogDirectory = Directory / "Log" / m_Name;
	f_WriteTestSettings("ClientsFrom 1\nClientsTo 2\nStatusInterval 1\n");
	std::filesystem::path const Dumps = std::filesystem::temp_directory_path() / ("stress_tester_crash." + std::to_string(getpid()));
	char const *pOld = getenv("VyrCrashDumpDir");
	std::string const Old = pOld ? pOld : "";
	setenv("VyrCrashDumpDir", Dumps.c_str(), 1);
	CProgram Program({"-RunAsProgram", m_Name}, true);
	if (pOld)
		setenv("VyrCrashDumpDir", Old.c_str(), 1);
	else
		unsetenv("VyrCrashDumpDir");
	ASSERT_TRUE(f_WaitForLog("Status: 2 out of 2 clients connected", 30)) << f_ReadLog();
	pid_t const Pid = Program.f_GetPid();
	Program.f_Signal(SIGSEGV);
	EXPECT_EQ(Program.f_Wait(60), 201);
	std::string const Output = Program.f_ReadOutput();
	EXPECT_NE(Output.find("Corvane Stress Tester (" + std::to_string(Pid) +
						  ") has encountered an unhandled exception. Please send the following crash log files to "
						  "stress-tester-support@corvane.example along with"),
		std::string::npos)
		<< Output;
	std::error_code Error;
	std::filesystem::remove_all(Dumps, Error);
}

// scripts/run.sh end to end, as a user meets it: in a copy of its folder layout with the built programs in
// place and a stand-in for cmake that records what it was asked to build. Ctrl-C comes as a terminal sends
// it, to the script's process group.

#include "tester_fixture.h"
#include "tests/common/child_process.h"
#include "tests/common/file_bytes.h"
#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
	namespace fs = std::filesystem;

	using NVyrTest::fg_ReadFile;

	// The script run by bash in a process group of its own, standard input from /dev/null, standard output
	// and error into one pipe.
	class CScript : public NVyrTest::CChildProcess
	{
	public:
		// _Environment: variables besides PATH.
		CScript(fs::path const &_Script, std::vector<std::string> const &_Arguments, std::string const &_Path, std::vector<std::string> _Environment = {})
			: CChildProcess("/bin/bash", fs_Arguments(_Script, _Arguments),
				NVyrTest::CChildOptions()
					.f_Environment(fs_Environment(_Path, std::move(_Environment)))
					.f_Input(NVyrTest::CChildOptions::EInput_Null)
					.f_Error(NVyrTest::CChildOptions::EError_Output)
					.f_OwnGroup())
		{
		}
		~CScript()
		{
			// A test that failed half way: the script stops what it started on SIGTERM.
			if (f_IsRunning())
			{
				f_SignalGroup(SIGTERM);
				if (f_Wait(60) == -1)
					f_SignalGroup(SIGKILL);
			}
		}
		// As the terminal does on Ctrl-C: the signal to the whole foreground group.
		void f_Interrupt() { f_SignalGroup(SIGINT); }
		// The exit status once the output has ended; -1 after _Seconds.
		int f_Wait(double _Seconds)
		{
			f_ReadUntil({}, _Seconds);
			return CChildProcess::f_Wait(_Seconds);
		}

	private:
		static std::vector<std::string> fs_Environment(std::string const &_Path, std::vector<std::string> _Environment)
		{
			_Environment.push_back("PATH=" + _Path);
			return _Environment;
		}
		static std::vector<std::string> fs_Arguments(fs::path const &_Script, std::vector<std::string> _Arguments)
		{
			_Arguments.insert(_Arguments.begin(), _Script.string());
			return _Arguments;
		}
	};

	// The repository's layout in a folder of its own: the scripts, the built programs where the run preset
	// puts them, and a cmake that only records its arguments.
	class CRunScript : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			fs::create_directories(m_Root / "scripts");
			fs::create_directories(m_Root / "tools");
			fs::create_directories(m_Root / "build/run/stress_tester");
			fs::create_directories(m_Root / "build/run/test_server");
			for (char const *pScript : {"run.sh", "install-deps.sh"})
				fs::copy_file(fs::path(VYR_SOURCE_DIR) / "scripts" / pScript, m_Root / "scripts" / pScript);
			fs::copy_file(QVZ_STRESS_TESTER_PATH, m_Root / "build/run/stress_tester/QVZStressTester");
			fs::copy_file(QVZ_SDK_LIBRARY_PATH, m_Root / "build/run/stress_tester/QVZSdk.x64.so");
			fs::copy_file(QVZ_TEST_SERVER_PATH, m_Root / "build/run/test_server/qvz_test_server");
			std::ofstream(m_Root / "tools/cmake") << "#!/bin/sh\necho \"$*\" >> '" << (m_Root / "cmake.calls").string() << "'\n";
			fs::permissions(m_Root / "tools/cmake", fs::perms::owner_all);
			m_Path = (m_Root / "tools").string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
		}

		NVyrTest::CTempFolder m_Folder;
		fs::path const m_Root = m_Folder.f_Path();
		std::string m_Path;
	};

	// Lines of _Text that hold _Part, in order.
	std::vector<std::string> fg_Lines(std::string const &_Text, std::string const &_Part)
	{
		std::vector<std::string> Lines;
		std::istringstream Stream(_Text);
		for (std::string Line; std::getline(Stream, Line);)
		{
			if (!Line.empty() && Line.back() == '\r')
				Line.pop_back();
			if (Line.find(_Part) != std::string::npos)
				Lines.push_back(Line);
		}
		return Lines;
	}
}

TEST_F(CRunScript, CtrlCStopsTheTesterThenTheServerAndKeepsTheRunsLog)
{
	// The default port held, as a client socket of another program may hold it: the script takes a free one.
	int Holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in Address{};
	Address.sin_family = AF_INET;
	Address.sin_port = htons(50256);
	Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	int const One = 1;
	setsockopt(Holder, SOL_SOCKET, SO_REUSEADDR, &One, sizeof(One));
	// Already held by someone else does as well.
	(void)!bind(Holder, reinterpret_cast<sockaddr *>(&Address), sizeof(Address));
	(void)!listen(Holder, 1);

	CScript Script(m_Root / "scripts/run.sh", {"--clients", "3"}, m_Path);
	std::string Output = Script.f_ReadUntil("Status: 3 out of 3 clients connected", 120);
	ASSERT_NE(Output.find("Status: 3 out of 3 clients connected"), std::string::npos) << Output;
	close(Holder);
	Script.f_Interrupt();
	EXPECT_EQ(Script.f_Wait(60), 130);
	Output = Script.f_ReadUntil({}, 1);

	// It said what it did at each step, and built only what it runs.
	std::vector<std::string> Calls = fg_Lines(fg_ReadFile(m_Root / "cmake.calls"), "");
	ASSERT_EQ(Calls.size(), 2u) << Output;
	EXPECT_EQ(Calls[0], "--preset run");
	EXPECT_EQ(Calls[1].rfind("--build --preset run --target QVZStressTester QVZSdk qvz_test_server", 0), 0u) << Calls[1];
	EXPECT_NE(Output.find("port 50256 is in use; taking a free port"), std::string::npos) << Output;
	std::smatch Port;
	ASSERT_TRUE(std::regex_search(Output, Port, std::regex("using port ([0-9]+) in place of 50256"))) << Output;

	// The tester stopped first, with its last lines shown, and the server after it.
	size_t Position = 0;
	for (char const *pStep : {"run.sh: checking the packages", "run.sh: configuring", "run.sh: building", "run.sh: starting the test server",
			 "run.sh: starting the stress tester with 3 clients", "run.sh: stopping the stress tester", "run.sh: stopped the stress tester",
			 "run.sh: stopping the test server", "run.sh: stopped the test server", "run.sh: the run's log: "})
	{
		size_t Found = Output.find(pStep, Position);
		ASSERT_NE(Found, std::string::npos) << pStep << " in order in:\n"
											<< Output;
		Position = Found;
	}

	// The run's log stays, under the run's name, with the server's output beside it.
	std::smatch Folder;
	ASSERT_TRUE(std::regex_search(Output, Folder, std::regex("the run's log: (build/run/stress_tester/Log/LocalRun_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2})\n")))
		<< Output;
	fs::path const LogFolder = m_Root / Folder[1].str();
	ASSERT_TRUE(fs::is_directory(LogFolder)) << LogFolder;
	std::vector<fs::path> Files;
	for (auto const &Entry : fs::directory_iterator(LogFolder))
		if (Entry.path().extension() == ".log")
			Files.push_back(Entry.path());
	std::sort(Files.begin(), Files.end());
	std::string Log;
	for (fs::path const &File : Files)
		Log += fg_ReadFile(File);
	EXPECT_NE(fg_ReadFile(LogFolder / "test_server.txt").find("Listening on 127.0.0.1:" + Port[1].str()), std::string::npos);

	// The last status line reached the output, and the tester never saw its server go.
	std::vector<std::string> Statuses = fg_Lines(Log, "Status: ");
	ASSERT_FALSE(Statuses.empty()) << Log;
	EXPECT_NE(Output.find(Statuses.back() + "\n"), std::string::npos) << Statuses.back() << " in:\n"
																	  << Output;
	EXPECT_EQ(Log.find("lost connection"), std::string::npos) << Log;
	// The settings file with its password is gone.
	for (auto const &Entry : fs::directory_iterator(m_Root / "build/run/stress_tester"))
		EXPECT_NE(Entry.path().extension(), ".cfg") << Entry.path();
}

// A closed terminal (hang-up), a kill and the script's own failure stop what it started and clean up as
// Ctrl-C does: the server and the tester have sessions of their own, so nothing else would. The hang-up also
// ends the log follower at once, which the stop must not wait for as for a child still running.
TEST_F(CRunScript, HangUpTerminateOrAFailureStopsTheTesterAndTheServer)
{
	// The programs started from this copy of the folder, found by their executables.
	auto fl_Started = [&] {
		std::vector<pid_t> Pids;
		for (auto const &Entry : fs::directory_iterator("/proc"))
		{
			std::error_code Error;
			fs::path const Executable = fs::read_symlink(Entry.path() / "exe", Error);
			if (!Error && Executable.string().rfind(m_Root.string() + "/build/run/", 0) == 0)
				Pids.push_back(pid_t(std::stoi(Entry.path().filename().string())));
		}
		return Pids;
	};
	// Fails after the server has started: the test password is made from base64's output.
	fs::create_directories(m_Root / "failing");
	std::ofstream(m_Root / "failing/base64") << "#!/bin/sh\nexit 1\n";
	fs::permissions(m_Root / "failing/base64", fs::perms::owner_all);
	struct CCase
	{
		char const *m_pName;
		int m_Signal; // 0: the script fails by itself
		int m_Status;
	};
	for (CCase const &Case : {CCase{"hang-up", SIGHUP, 129}, CCase{"terminate", SIGTERM, 143}, CCase{"failure", 0, 1}})
	{
		SCOPED_TRACE(Case.m_pName);
		fs::path const Temporary = m_Root / ("tmp_" + std::string(Case.m_pName));
		fs::create_directories(Temporary);
		std::string const Path = Case.m_Signal ? m_Path : (m_Root / "failing").string() + ":" + m_Path;
		CScript Script(m_Root / "scripts/run.sh", {"--clients", "2"}, Path, {"TMPDIR=" + Temporary.string()});
		std::string Output;
		if (Case.m_Signal)
		{
			Output = Script.f_ReadUntil("Status: 2 out of 2 clients connected", 120);
			ASSERT_NE(Output.find("Status: 2 out of 2 clients connected"), std::string::npos) << Output;
			ASSERT_EQ(fl_Started().size(), 2u);
			Script.f_SignalGroup(Case.m_Signal);
		}
		EXPECT_EQ(Script.f_Wait(90), Case.m_Status);
		Output = Script.f_ReadUntil({}, 1);
		std::vector<pid_t> const Left = fl_Started();
		EXPECT_TRUE(Left.empty()) << Left.size() << " still running:\n"
								  << Output;
		for (pid_t Pid : Left)
			kill(Pid, SIGKILL);
		EXPECT_NE(Output.find("run.sh: stopped the test server"), std::string::npos) << Output;
		// The work folder (the database, the server's console) and the settings with their password are gone.
		EXPECT_TRUE(fs::is_empty(Temporary)) << Output;
		for (auto const &Entry : fs::directory_iterator(m_Root / "build/run/stress_tester"))
			EXPECT_NE(Entry.path().extension(), ".cfg") << Entry.path();
	}
}

// A run for --seconds stopped early leaves nothing of its own running: Ctrl-C reaches the whole group, but
// background jobs ignore it; a kill or a hang-up may reach the script alone.
TEST_F(CRunScript, AStopBeforeTheSecondsLeavesNothingOfTheScriptRunning)
{
	// The processes of the script's group still there after up to 5 s, by their command lines.
	auto fl_Left = [](pid_t _Group) {
		std::vector<std::string> Left;
		for (int Try = 0; Try < 50; ++Try)
		{
			Left.clear();
			for (auto const &Entry : fs::directory_iterator("/proc"))
			{
				if (Entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos)
					continue;
				std::string const Stat = fg_ReadFile(Entry.path() / "stat");
				size_t const End = Stat.rfind(')');
				std::istringstream Fields(End == std::string::npos ? std::string() : Stat.substr(End + 2));
				std::string State;
				pid_t Parent = 0, Group = 0;
				if (Fields >> State >> Parent >> Group && Group == _Group && State != "Z")
				{
					std::string Command = fg_ReadFile(Entry.path() / "cmdline");
					std::replace(Command.begin(), Command.end(), '\0', ' ');
					Left.push_back(Entry.path().filename().string() + ": " + Command);
				}
			}
			if (Left.empty())
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		return Left;
	};
	struct CCase
	{
		char const *m_pName;
		int m_Signal;
		bool m_bGroup; // to the whole group, as a terminal sends it; else to the script alone
		int m_Status;
	} const Cases[] = {
		{"Ctrl-C", SIGINT, true, 130},
		{"a hang-up", SIGHUP, false, 129},
		{"a kill", SIGTERM, false, 143},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		CScript Script(m_Root / "scripts/run.sh", {"--clients", "1", "--seconds", "86400"}, m_Path);
		std::string Output = Script.f_ReadUntil("Status: 1 out of 1 clients connected", 120);
		ASSERT_NE(Output.find("Status: 1 out of 1 clients connected"), std::string::npos) << Output;
		pid_t const Group = Script.f_GetPid();
		if (Case.m_bGroup)
			Script.f_SignalGroup(Case.m_Signal);
		else
			Script.f_Signal(Case.m_Signal);
		EXPECT_EQ(Script.f_Wait(90), Case.m_Status);
		Output = Script.f_ReadUntil({}, 1);
		EXPECT_NE(Output.find("run.sh: stopped the test server"), std::string::npos) << Output;
		std::vector<std::string> const Left = fl_Left(Group);
		for (std::string const &Process : Left)
			ADD_FAILURE() << "still running: " << Process;
		if (!Left.empty())
			kill(-Group, SIGKILL);
	}
}

TEST_F(CRunScript, BadOptionsAndAPortInUseAreNamedAndNothingIsClaimedStopped)
{
	struct CCase
	{
		std::vector<std::string> m_Arguments;
		char const *m_pError;
	} const Cases[] = {
		{{"--clients"}, "run.sh: --clients lacks its value"},
		{{"--clients", "ten"}, "run.sh: --clients ten: not a whole number"},
		{{"--clients", "0"}, "run.sh: --clients 0: at least 1 client"},
		{{"--port", "70000"}, "run.sh: --port 70000: out of range, 1 to 65535"},
		{{"--bogus"}, "run.sh: unknown option --bogus"},
	};
	for (CCase const &Case : Cases)
	{
		CScript Script(m_Root / "scripts/run.sh", Case.m_Arguments, m_Path);
		EXPECT_EQ(Script.f_Wait(60), 2) << Case.m_pError;
		std::string const &Output = Script.f_ReadUntil({}, 1);
		EXPECT_EQ(Output.rfind(Case.m_pError, 0), 0u) << Output;
		EXPECT_EQ(Output.find("unbound variable"), std::string::npos) << Output;
	}
	EXPECT_FALSE(fs::exists(m_Root / "cmake.calls")) << "nothing is built for a bad command line";

	// A port given and in use: said with the port, and nothing is said to be stopped that never started.
	int Holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in Address{};
	Address.sin_family = AF_INET;
	Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(Holder, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)), 0);
	ASSERT_EQ(listen(Holder, 1), 0);
	socklen_t Length = sizeof(Address);
	getsockname(Holder, reinterpret_cast<sockaddr *>(&Address), &Length);
	std::string const Port = std::to_string(ntohs(Address.sin_port));
	CScript Script(m_Root / "scripts/run.sh", {"--port", Port}, m_Path);
	EXPECT_EQ(Script.f_Wait(60), 2);
	std::string const &Output = Script.f_ReadUntil({}, 1);
	close(Holder);
	EXPECT_NE(Output.find("cannot listen on 127.0.0.1:" + Port + ": Linux returned an error from bind: Address already in use"), std::string::npos)
		<< Output;
	EXPECT_NE(Output.find("run.sh: the test server did not start on port " + Port), std::string::npos) << Output;
	EXPECT_EQ(Output.find("stopped"), std::string::npos) << Output;
	EXPECT_FALSE(fs::exists(m_Root / "build/run/stress_tester/Log")) << Output;
}

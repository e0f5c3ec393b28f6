// The stress tester as a program: its exit status, a closed standard output, the end of a terminal, and
// where it looks for its files. Runs that may write beside the executable use a copy in a folder of their
// own; systemctl is a stand-in found through PATH.

#include "tester_fixture.h"
#include "tests/common/child_process.h"
#include "tests/common/file_bytes.h"
#include "tests/common/notify_socket.h"
#include "tests/common/sanitizer.h"
#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <netinet/in.h>
#include <regex>
#include <sys/mount.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
	namespace fs = std::filesystem;

	using NStressTesterTest::fg_Count;
	using NVyrTest::fg_ReadFile;
	using NVyrTest::fg_WriteFile;

	using NVyrTest::CChildProcess;

	// The program's standard output into a pipe (or one nobody reads); PATH and the notify socket only as
	// _Environment gives them.
	NVyrTest::CChildOptions fg_ProgramOptions(std::vector<std::string> const &_Environment, bool _bOutputUnread = false)
	{
		NVyrTest::CChildOptions Options;
		Options.m_Environment = _Environment;
		Options.m_Unset = {"NOTIFY_SOCKET", "PATH"};
		Options.m_bOutputUnread = _bOutputUnread;
		return Options;
	}

	// Answers "show" with a unit that is not installed and logs every call.
	char const mc_StandInSystemCtl[] = "#!/bin/sh\necho \"$*\" >> \"${0%/*}/calls\"\n"
									   "if [ \"$1\" = show ]; then echo LoadState=not-found; echo ActiveState=inactive; fi\nexit 0\n";

	// A copy of the program in a folder of its own (named _pFolder), and a bin folder with the stand-in.
	class CProgramCopy : public ::testing::Test
	{
	protected:
		void fp_Copy(char const *_pFolder)
		{
			m_Directory = m_Folder.f_Path() / _pFolder;
			fs::create_directories(m_Directory);
			m_Executable = m_Directory / "QVZStressTester";
			fs::copy_file(QVZ_STRESS_TESTER_PATH, m_Executable);
			fs::create_directories(m_Folder.f_Path() / "bin");
			fg_WriteFile(m_Folder.f_Path() / "bin" / "systemctl", mc_StandInSystemCtl);
			fs::permissions(m_Folder.f_Path() / "bin" / "systemctl", fs::perms::owner_all);
		}
		std::vector<std::string> fp_Environment() const { return {"PATH=" + (m_Folder.f_Path() / "bin").string() + ":/usr/bin:/bin"}; }
		std::string fp_Calls() const { return fg_ReadFile(m_Folder.f_Path() / "bin" / "calls"); }

		NVyrTest::CTempFolder m_Folder;
		fs::path m_Directory;
		fs::path m_Executable;
	};

	std::string const mc_OptionsStart = "Command line options:\n\n-AddService [Service Name]";

	TEST_F(CProgramCopy, FailedActionsAndUnknownOptionsExitNonZero)
	{
		fp_Copy("prog");
		struct CRow
		{
			std::vector<std::string> m_Arguments;
			int m_Status;
			char const *m_pOutputStart;
			char const *m_pLastLine; // null: none asked for
			bool m_bSystemCtlCalled;
		};
		CRow const Rows[] = {
			{{}, 0, mc_OptionsStart.c_str(), nullptr, false},
			{{"-bogus"}, 2, mc_OptionsStart.c_str(), nullptr, false},
			{{"-RunAsProgramm"}, 2, mc_OptionsStart.c_str(), nullptr, false},
			// An unknown option runs none of the others.
			{{"-StartService", "Load1", "-bogus"}, 2, mc_OptionsStart.c_str(), nullptr, false},
			{{"-StartService", "Load1"}, 1, "Unable to start service: Unit Load1.service not found.\n", "Failed to start service\n", true},
			{{"-Exists", "Load1"}, 1, "", "Service error\n", true},
			{{"-StopService", "Load1"}, 0, "Service is not installed so it has not been stopped\n", nullptr, true},
			{{"-Service", "Load1"}, 1, "Service manager error: NOTIFY_SOCKET is not set, so the service manager did not start this program\n",
				"Service error\n", false},
			// A path, or the file's name with its suffix, would be looked for as another file: refused at once.
			{{"-RunAsProgram", "/etc/tester/w5"}, 2,
				"/etc/tester/w5 is not a settings name: the settings file lies beside the program, and its name is given without .cfg (w5 for w5.cfg); "
				"nothing runs\n",
				nullptr, false},
			{{"-AddService", "w4.cfg"}, 2, "w4.cfg is not a settings name: ", nullptr, false},
		};
		for (CRow const &Row : Rows)
		{
			std::string Label;
			for (std::string const &Argument : Row.m_Arguments)
				Label += Argument + " ";
			SCOPED_TRACE(Label);
			std::error_code Error;
			fs::remove(m_Folder.f_Path() / "bin" / "calls", Error);
			CChildProcess Program(m_Executable.string(), Row.m_Arguments, fg_ProgramOptions(fp_Environment()));
			std::string Output = Program.f_ReadAll();
			EXPECT_EQ(Program.f_Wait(30), Row.m_Status) << Output;
			EXPECT_EQ(Output.rfind(Row.m_pOutputStart, 0), 0u) << Output;
			if (Row.m_pLastLine)
			{
				std::string Last = Row.m_pLastLine;
				EXPECT_TRUE(Output.size() >= Last.size() && Output.compare(Output.size() - Last.size(), Last.size(), Last) == 0) << Output;
			}
			EXPECT_EQ(!fp_Calls().empty(), Row.m_bSystemCtlCalled) << fp_Calls();
			// Started by hand, "-Service" is no service and names none beside the executable.
			EXPECT_FALSE(fs::exists(m_Directory / "ServiceName"));
		}
	}

	TEST_F(CProgramCopy, ClosedStandardOutputEndsOnlyTheOutput)
	{
		fp_Copy("prog");
		struct CRow
		{
			std::vector<std::string> m_Arguments;
			int m_Status;
		};
		for (CRow const &Row : {CRow{{}, 0}, CRow{{"-bogus"}, 2}, CRow{{"-StartService", "Load1"}, 1}})
		{
			SCOPED_TRACE(Row.m_Status);
			CChildProcess Program(m_Executable.string(), Row.m_Arguments, fg_ProgramOptions(fp_Environment(), true));
			EXPECT_EQ(Program.f_Wait(30), Row.m_Status);
		}
	}

	// A port on loopback that nothing listens on.
	uint16_t fg_ClosedPort();

	// The folder's name is no UTF-8: read leniently, its byte would take the "/" after it into another name.
	TEST_F(CProgramCopy, AFolderNameThatIsNotUtf8KeepsItsBytes)
	{
		fp_Copy("caf\xE9");
		fg_WriteFile(m_Directory / "T.cfg", "Host 127.0.0.1\nPort " + std::to_string(fg_ClosedPort()) + "\nDatabase Main\nUser Admin\nPassword x\n");
		{
			CChildProcess Program(m_Executable.string(), {"-RunAsProgram", "T"}, fg_ProgramOptions(fp_Environment()));
			fs::path const Log = m_Directory / "Log" / "T";
			std::string Text;
			for (int i = 0; i < 600 && Text.find("Starting Stress Tester Client with settings file") == std::string::npos; ++i)
			{
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
				std::error_code Error;
				Text.clear();
				for (auto const &Entry : fs::directory_iterator(Log, Error))
					Text += fg_ReadFile(Entry.path());
			}
			EXPECT_NE(Text.find("Starting Stress Tester Client with settings file " + (m_Directory / "T.cfg").string()), std::string::npos) << Text;
			Program.f_Signal(SIGTERM);
			EXPECT_EQ(Program.f_Wait(60), 0);
		}

		// The service name file goes beside the executable; the unit file cannot carry the path, so no service.
		CChildProcess Program(m_Executable.string(), {"-AddService", "Load1"}, fg_ProgramOptions(fp_Environment()));
		std::string Output = Program.f_ReadAll();
		EXPECT_EQ(Program.f_Wait(30), 1) << Output;
		EXPECT_NE(Output.find("A byte that is not UTF-8 in the description, the executable path or the service command line"), std::string::npos) << Output;
		EXPECT_EQ(fg_ReadFile(m_Directory / "ServiceName"), "Load1");
		// Nothing went anywhere else.
		std::vector<std::string> Names;
		for (auto const &Entry : fs::directory_iterator(m_Folder.f_Path()))
			Names.push_back(Entry.path().filename().string());
		std::sort(Names.begin(), Names.end());
		EXPECT_EQ(Names, (std::vector<std::string>{"bin", "caf\xE9"}));
	}

	// A Log folder that cannot be written: the run goes on, and standard error (as a service, the status too) says
	// so at once, naming the folder and the reason; once it can be written, the lines kept meanwhile are saved.
	// Stopped while they still cannot be saved, it counts them there with the folder and the reason (as a service
	// in its last status too), and the exit status says so.
	TEST_F(CProgramCopy, ALogFolderThatCannotBeWrittenIsSaidAtOnce)
	{
		fp_Copy("prog");
		fg_WriteFile(m_Directory / "T.cfg", "Host 127.0.0.1\nPort " + std::to_string(fg_ClosedPort()) + "\nDatabase Main\nUser Admin\nPassword x\n");
		fs::path const Log = m_Directory / "Log" / "T";
		enum EFolder
		{
			EFolder_FileInTheWay,
			EFolder_ReadOnly,
			EFolder_FullDisk,
		};
		struct CCase
		{
			char const *m_pName;
			bool m_bService;
			EFolder m_Folder;
			bool m_bStopWhileFailing;
			char const *m_pReason;
		} const Cases[] = {
			{"a file in the way", false, EFolder_FileInTheWay, false, ": File exists)"},
			{"as a service", true, EFolder_FileInTheWay, false, ": File exists)"},
			// Root writes into a read-only folder: the program then runs as nobody.
			{"a read-only folder", false, EFolder_ReadOnly, false, ": Permission denied)"},
			{"stopped with a file in the way", false, EFolder_FileInTheWay, true, ": File exists)"},
			{"stopped as a service", true, EFolder_FileInTheWay, true, ": File exists)"},
			// A small file system filled up: mounting it takes root.
			{"stopped with a full disk", false, EFolder_FullDisk, true, ": No space left on device)"},
		};
		for (CCase const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pName);
			std::error_code Error;
			fs::remove_all(m_Directory / "Log", Error);
			fs::create_directories(m_Directory / "Log");
			std::string Program = m_Executable.string();
			std::vector<std::string> Arguments = {Case.m_bService ? "-Service" : "-RunAsProgram", "T"};
			struct CUnmount
			{
				fs::path m_Path;
				~CUnmount()
				{
					if (!m_Path.empty())
						::umount2(m_Path.c_str(), MNT_DETACH);
				}
			} Unmount;
			if (Case.m_Folder == EFolder_ReadOnly)
			{
				fs::create_directories(Log);
				fs::permissions(Log, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
				if (::geteuid() == 0)
				{
					if (!fs::exists("/usr/bin/setpriv"))
					{
						std::cout << "skipped: a read-only folder needs setpriv to drop root\n";
						continue;
					}
					fs::permissions(m_Folder.f_Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
					Arguments.insert(Arguments.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", Program});
					Program = "/usr/bin/setpriv";
				}
			}
			else if (Case.m_Folder == EFolder_FullDisk)
			{
				fs::create_directories(Log);
				if (::geteuid() != 0 || ::mount("tmpfs", Log.c_str(), "tmpfs", 0, "size=1m") != 0)
				{
					std::cout << "skipped: a full disk needs a tmpfs, which root mounts\n";
					continue;
				}
				Unmount.m_Path = Log;
				std::ofstream Filler(Log / "filler", std::ios::binary);
				std::string const Block(4096, 'f');
				while (Filler.write(Block.data(), std::streamsize(Block.size())))
				{
				}
			}
			else
				fg_WriteFile(Log, "in the way");
			NVyrTest::CNotifySocket Notify((m_Folder.f_Path() / "notify").string());
			std::vector<std::string> Environment = fp_Environment();
			if (Case.m_bService)
				Environment.push_back(Notify.f_Variable());
			CChildProcess Running(Program, Arguments, fg_ProgramOptions(Environment).f_Error(NVyrTest::CChildOptions::EError_Pipe));

			std::string const Said = "The log is not being saved: folder " + Log.string() + " cannot be written (";
			std::string Shown = Running.f_ReadUntil(Said, 20, CChildProcess::EStream_Error);
			size_t const Line = Shown.find(Said);
			ASSERT_NE(Line, std::string::npos) << Shown;
			Shown = Running.f_ReadUntil("\n", 5, CChildProcess::EStream_Error);
			std::string const First = Shown.substr(Line, Shown.find('\n', Line) - Line);
			EXPECT_NE(First.find(Case.m_pReason), std::string::npos) << First;
			if (Case.m_bService)
			{
				// Said at once, and in the host's own reports after (its first, READY=1, may come after the log's).
				std::string const Status = "; the log is not being saved: folder " + Log.string() + " cannot be written (";
				std::string Message;
				for (int i = 0; i < 10 && Message != "<timeout>" && Message.find(Status) == std::string::npos; ++i)
					Message = Notify.f_Receive();
				if (Message.rfind("READY=1\n", 0) == 0)
					Message.erase(0, 8);
				EXPECT_EQ(Message.rfind("STATUS=Running" + Status, 0), 0u) << Message;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(500));
			EXPECT_TRUE(Running.f_IsRunning());
			if (Case.m_bStopWhileFailing)
			{
				Running.f_Signal(SIGTERM);
				EXPECT_EQ(Running.f_Wait(60), 3);
				Shown = Running.f_ReadUntil({}, 5, CChildProcess::EStream_Error);
				std::smatch Count;
				std::regex const Incomplete("The log is incomplete: ([0-9]+) lines \\(([0-9]+) bytes\\) could not be saved in folder (.*) \\((.*)\\)\n");
				ASSERT_TRUE(std::regex_search(Shown, Count, Incomplete)) << Shown;
				// At least the start and the stop.
				EXPECT_GE(std::stoi(Count[1]), 2) << Count[0];
				EXPECT_GT(std::stoi(Count[2]), 60) << Count[0];
				EXPECT_EQ(Count[3], Log.string());
				EXPECT_NE(Count[0].str().find(Case.m_pReason), std::string::npos) << Count[0];
				if (Case.m_bService)
				{
					std::string Message;
					std::string Last;
					while ((Message = Notify.f_Receive(2000)) != "<timeout>")
						Last = Message;
					EXPECT_EQ(Last, "STATUS=Stopped; the log is incomplete: " + Count[1].str() + " lines (" + Count[2].str() + " bytes) could not be saved in folder " + Log.string() + " (" + Count[4].str() + ")\nERRNO=0");
				}
				continue;
			}
			// A folder that can be written again takes what waited.
			if (Case.m_Folder == EFolder_ReadOnly)
				fs::permissions(Log, fs::perms::all);
			else
				fs::remove(Log);
			std::string const Again = "The log is being saved again in folder " + Log.string() + "\n";
			Shown = Running.f_ReadUntil(Again, 20, CChildProcess::EStream_Error);
			EXPECT_NE(Shown.find(Again), std::string::npos) << Shown;
			EXPECT_EQ(fg_Count(Shown, Said), 1u) << Shown;
			if (Case.m_bService)
			{
				std::string Message;
				for (int i = 0; i < 10 && Message != "<timeout>" && Message != "STATUS=Running"; ++i)
					Message = Notify.f_Receive();
				EXPECT_EQ(Message, "STATUS=Running");
			}
			Running.f_Signal(SIGTERM);
			EXPECT_EQ(Running.f_Wait(60), 0);
			std::string Text;
			for (auto const &Entry : fs::directory_iterator(Log, Error))
				Text += fg_ReadFile(Entry.path());
			EXPECT_NE(Text.find("Starting Stress Tester Client with settings file"), std::string::npos) << Text;
		}
	}

	// A settings file missing, unreadable or refused: the tester stays up doing nothing until paused and
	// resumed. Nobody may read its log (a service's standard error goes to the journal, a program's to a
	// pipe): standard error says it, and a service's status, until a resume reads a file that is sound.
	TEST_F(CProgramCopy, ARefusedSettingsFileIsSaidOnStandardErrorAndInTheStatus)
	{
		fp_Copy("prog");
		std::string const Path = (m_Directory / "T.cfg").string();
		std::string const Sound = "Host 127.0.0.1\nPort " + std::to_string(fg_ClosedPort()) + "\nDatabase Main\nUser Admin\nPassword x\n";
		struct CCase
		{
			char const *m_pName;
			char const *m_pSettings; // null: no file
			std::string m_Said;
			uint64_t m_AddressSpaceMiB; // 0: no limit
		} const Cases[] = {
			{"missing", nullptr, "Settings file " + Path + " does not exist", 0},
			{"unparsable", "Host\n", "Failed to parse settings file " + Path + ": ", 0},
			{"out of range", "Port 0\n", "Settings file " + Path + ": Port (0) is out of range", 0},
			// More clients than the address space holds: refused at start, the limit named.
			{"address space", "TestSettings\n{\nClientsTo 99999\n}\n", "Settings file " + Path + ": ClientsFrom (0) to ClientsTo (99999) gives 100000 clients", 600},
		};
		for (CCase const &Case : Cases)
		{
			for (bool const bService : {false, true})
			{
				SCOPED_TRACE(std::string(Case.m_pName) + (bService ? " as a service" : " as a program"));
				if (Case.m_AddressSpaceMiB && (NVyrTest::fg_HasSanitizer() || !fs::exists("/usr/bin/prlimit")))
				{
					std::cout << "skipped: an address-space limit needs prlimit and a build without sanitizers, which reserve terabytes\n";
					continue;
				}
				std::error_code Error;
				fs::remove(m_Directory / "T.cfg", Error);
				if (Case.m_pSettings)
					fg_WriteFile(m_Directory / "T.cfg", Case.m_pSettings);
				NVyrTest::CNotifySocket Notify((m_Folder.f_Path() / "notify").string());
				std::vector<std::string> Environment = fp_Environment();
				if (bService)
					Environment.push_back(Notify.f_Variable());
				std::string Program = m_Executable.string();
				std::vector<std::string> Arguments = {bService ? "-Service" : "-RunAsProgram", "T"};
				if (Case.m_AddressSpaceMiB)
				{
					Arguments.insert(Arguments.begin(), {"--as=" + std::to_string(Case.m_AddressSpaceMiB << 20), Program});
					Program = "/usr/bin/prlimit";
				}
				CChildProcess Running(Program, Arguments, fg_ProgramOptions(Environment).f_Error(NVyrTest::CChildOptions::EError_Pipe));
				std::string const Advice = "; nothing runs until the file is fixed and the tester paused and resumed (SIGUSR1, then SIGUSR2)";
				std::string Shown = Running.f_ReadUntil(Advice, 20, CChildProcess::EStream_Error);
				EXPECT_NE(Shown.find(Case.m_Said), std::string::npos) << Shown;
				EXPECT_NE(Shown.find(Advice), std::string::npos) << Shown;
				if (Case.m_AddressSpaceMiB)
				{
					EXPECT_NE(Shown.find("the address-space limit (RLIMIT_AS) is " + std::to_string(Case.m_AddressSpaceMiB << 10) + " KiB"), std::string::npos) << Shown;
				}
				if (bService)
				{
					std::string const Status = "STATUS=Running; " + Case.m_Said;
					std::string Message;
					for (int i = 0; i < 10 && Message != "<timeout>" && Message.find(Status) == std::string::npos; ++i)
						Message = Notify.f_Receive();
					// The host's first report (READY=1) carries it when the refusal came first.
					if (Message.rfind("READY=1\n", 0) == 0)
						Message.erase(0, 8);
					EXPECT_EQ(Message.rfind(Status, 0), 0u) << Message;
					EXPECT_NE(Message.find(Advice), std::string::npos) << Message;
					// A resume that reads a sound file runs, and the status says so.
					fg_WriteFile(m_Directory / "T.cfg", Sound);
					Running.f_Signal(SIGUSR1);
					std::string const Paused = "STATUS=Paused; " + Case.m_Said;
					for (int i = 0; i < 10 && Message != "<timeout>" && Message.rfind(Paused, 0) != 0; ++i)
						Message = Notify.f_Receive();
					EXPECT_EQ(Message.rfind(Paused, 0), 0u) << Message;
					Running.f_Signal(SIGUSR2);
					auto fRunning = [&] { return Message == "STATUS=Running" || Message == "READY=1\nSTATUS=Running"; };
					for (int i = 0; i < 10 && Message != "<timeout>" && !fRunning(); ++i)
						Message = Notify.f_Receive();
					EXPECT_TRUE(fRunning()) << Message;
				}
				std::this_thread::sleep_for(std::chrono::milliseconds(200));
				EXPECT_TRUE(Running.f_IsRunning());
				Running.f_Signal(SIGTERM);
				EXPECT_EQ(Running.f_Wait(60), 0);
				Shown = Running.f_ReadUntil({}, 5, CChildProcess::EStream_Error);
				EXPECT_EQ(fg_Count(Shown, Advice), 1u) << Shown;
			}
		}
	}

	uint16_t fg_ClosedPort()
	{
		int Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in Address{};
		Address.sin_family = AF_INET;
		Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t Length = sizeof(Address);
		EXPECT_EQ(::bind(Socket, reinterpret_cast<sockaddr *>(&Address), Length), 0);
		EXPECT_EQ(::getsockname(Socket, reinterpret_cast<sockaddr *>(&Address), &Length), 0);
		::close(Socket);
		return ntohs(Address.sin_port);
	}

	// The program beside the test (the SDK library lies there) with settings of its own; the server is away,
	// so it logs a connection attempt every step.
	class CProgramRun : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_Name = "StressTesterProgram_" + std::to_string(::getpid());
			fs::path Directory = fs::path(QVZ_STRESS_TESTER_PATH).parent_path();
			m_SettingsPath = Directory / (m_Name + ".cfg");
			m_LogDirectory = Directory / "Log" / m_Name;
			fg_WriteFile(m_SettingsPath, "Host 127.0.0.1\nPort " + std::to_string(fg_ClosedPort()) + "\nDatabase Main\nUser Admin\nPassword x\n");
		}
		void TearDown() override
		{
			std::error_code Error;
			fs::remove(m_SettingsPath, Error);
			fs::remove_all(m_LogDirectory, Error);
		}
		std::string fp_ReadLog() const
		{
			std::string Text;
			std::error_code Error;
			for (auto const &Entry : fs::directory_iterator(m_LogDirectory, Error))
				Text += fg_ReadFile(Entry.path());
			return Text;
		}
		bool fp_WaitForLog(std::string const &_Text, int _Seconds) const
		{
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(_Seconds);
			while (fp_ReadLog().find(_Text) == std::string::npos)
			{
				if (std::chrono::steady_clock::now() > Deadline)
					return false;
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
			}
			return true;
		}

		std::string m_Name;
		fs::path m_SettingsPath;
		fs::path m_LogDirectory;
	};

	TEST_F(CProgramRun, HangUpStopsAsTerminateDoesAndKeepsTheBufferedLines)
	{
		CChildProcess Program(QVZ_STRESS_TESTER_PATH, {"-RunAsProgram", m_Name}, fg_ProgramOptions({"PATH=/usr/bin:/bin"}));
		ASSERT_TRUE(fp_WaitForLog("Connecting to database Main", 30)) << fp_ReadLog();
		// The line of the hang-up itself waits in memory for the writer's next round.
		ASSERT_EQ(fp_ReadLog().find("Stop requested by"), std::string::npos) << fp_ReadLog();
		Program.f_Signal(SIGHUP);
		EXPECT_EQ(Program.f_Wait(60), 0);
		std::string Log = fp_ReadLog();
		EXPECT_EQ(fg_Count(Log, ": Stop requested by SIGHUP (terminal closed)\r\n"), 1u) << Log;
	}
}

// Running under the service manager and as a program: the probe program runs in a process of its own,
// with a notify socket of the test's own, and is driven by signals as systemd and a user would drive it.

#include "vyr/service/service.h"

#include "service_test_support.h"
#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{
	using namespace NVyr;
	using NService::CService;
	using NStr::CStr;

	constexpr int mc_TimeoutMs = 20000; // only a broken host waits this long

	// The probe in a child process: its standard output read line by line, its end awaited.
	class CProbe
	{
	public:
		CProbe(std::vector<std::string> const &_Arguments, std::vector<std::string> const &_Environment)
		{
			int Pipe[2];
			EXPECT_EQ(::pipe2(Pipe, O_CLOEXEC), 0);
			posix_spawn_file_actions_t Actions;
			posix_spawn_file_actions_init(&Actions);
			posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
			std::vector<char *> Arguments{const_cast<char *>(VYR_SERVICE_PROBE)};
			for (std::string const &Argument : _Arguments)
				Arguments.push_back(const_cast<char *>(Argument.c_str()));
			Arguments.push_back(nullptr);
			std::vector<char *> Environment;
			for (char **ppVariable = environ; *ppVariable; ++ppVariable)
			{
				if (std::strncmp(*ppVariable, "NOTIFY_SOCKET=", 14) != 0)
					Environment.push_back(*ppVariable);
			}
			for (std::string const &Variable : _Environment)
				Environment.push_back(const_cast<char *>(Variable.c_str()));
			Environment.push_back(nullptr);
			EXPECT_EQ(posix_spawn(&m_Pid, VYR_SERVICE_PROBE, &Actions, nullptr, Arguments.data(), Environment.data()), 0);
			posix_spawn_file_actions_destroy(&Actions);
			::close(Pipe[1]);
			m_Output = Pipe[0];
		}
		~CProbe()
		{
			if (m_Pid > 0)
			{
				::kill(m_Pid, SIGKILL);
				::waitpid(m_Pid, nullptr, 0);
			}
			::close(m_Output);
		}

		// The next line, or "<timeout>" / "<end>".
		std::string f_ReadLine()
		{
			for (;;)
			{
				size_t End = m_Buffer.find('\n');
				if (End != std::string::npos)
				{
					std::string Line = m_Buffer.substr(0, End);
					m_Buffer.erase(0, End + 1);
					return Line;
				}
				pollfd Poll = {m_Output, POLLIN, 0};
				if (::poll(&Poll, 1, mc_TimeoutMs) <= 0)
					return "<timeout>";
				char Chunk[512];
				ssize_t Read = ::read(m_Output, Chunk, sizeof(Chunk));
				if (Read <= 0)
					return "<end>";
				m_Buffer.append(Chunk, size_t(Read));
			}
		}
		void f_Signal(int _Signal) { ::kill(m_Pid, _Signal); }
		// The exit status; -1 when it did not end in time.
		int f_Wait()
		{
			for (int Waited = 0; Waited < mc_TimeoutMs; Waited += 10)
			{
				int Status = 0;
				if (::waitpid(m_Pid, &Status, WNOHANG) == m_Pid)
				{
					m_Pid = 0;
					return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
				}
				::usleep(10000);
			}
			return -1;
		}

	private:
		pid_t m_Pid = 0;
		int m_Output = -1;
		std::string m_Buffer;
	};

	// The service manager's side of the notify socket.
	class CNotifySocket
	{
	public:
		explicit CNotifySocket(std::string const &_Path) : m_Path(_Path)
		{
			m_Socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
			sockaddr_un Address{};
			Address.sun_family = AF_UNIX;
			std::strncpy(Address.sun_path, _Path.c_str(), sizeof(Address.sun_path) - 1);
			EXPECT_EQ(::bind(m_Socket, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)), 0) << std::strerror(errno);
		}
		~CNotifySocket() { ::close(m_Socket); }

		std::string f_Receive()
		{
			pollfd Poll = {m_Socket, POLLIN, 0};
			if (::poll(&Poll, 1, mc_TimeoutMs) <= 0)
				return "<timeout>";
			char Message[1024];
			ssize_t Length = ::recv(m_Socket, Message, sizeof(Message), 0);
			return Length < 0 ? "<error>" : std::string(Message, size_t(Length));
		}
		std::string f_Variable() const { return "NOTIFY_SOCKET=" + m_Path; }

	private:
		std::string m_Path;
		int m_Socket = -1;
	};

	class CServiceRunTest : public ::testing::Test
	{
	protected:
		std::string fp_ExecutablePath() const { return "PROBE_EXECUTABLE_PATH=" + m_Dir.f_Path().string() + "/prog"; }
		NVyrTest::CTempFolder m_Dir;
	};

	std::string const mc_Running = "READY=1\nSTATUS=Running";
	std::string const mc_Paused = "STATUS=Paused";

	TEST_F(CServiceRunTest, ServiceReachesReadyPausesResumesAndStopsOnSigterm)
	{
		CNotifySocket Notify(m_Dir.f_Path().string() + "/notify");
		CProbe Probe({"-Service", "Load1"}, {Notify.f_Variable(), fp_ExecutablePath()});
		EXPECT_EQ(Probe.f_ReadLine(), "created");
		EXPECT_EQ(Notify.f_Receive(), mc_Running);

		Probe.f_Signal(SIGUSR1);
		EXPECT_EQ(Notify.f_Receive(), mc_Paused);
		Probe.f_Signal(SIGUSR1); // paused already: only a report
		EXPECT_EQ(Notify.f_Receive(), mc_Paused);
		Probe.f_Signal(SIGUSR2);
		EXPECT_EQ(Notify.f_Receive(), mc_Running);
		Probe.f_Signal(SIGUSR2); // running already: only a report
		EXPECT_EQ(Notify.f_Receive(), mc_Running);

		Probe.f_Signal(SIGTERM);
		EXPECT_EQ(Notify.f_Receive(), "STOPPING=1\nSTATUS=Stopping (check point 0)\nEXTEND_TIMEOUT_USEC=10000000");
		std::string Report;
		while ((Report = Notify.f_Receive()).rfind("STOPPING=1", 0) == 0)
			;
		EXPECT_EQ(Report, "STATUS=Stopped\nERRNO=0");
		EXPECT_EQ(Probe.f_ReadLine(), "paused");
		EXPECT_EQ(Probe.f_ReadLine(), "resumed");
		EXPECT_EQ(Probe.f_ReadLine(), "deleted");
		EXPECT_EQ(Probe.f_ReadLine(), "result: 0");
		EXPECT_EQ(Probe.f_ReadLine(), "unattended: 1"); // crash reports of a service wait for nobody
		EXPECT_EQ(Probe.f_ReadLine(), "<end>");
		EXPECT_EQ(Probe.f_Wait(), 0);
	}

	TEST_F(CServiceRunTest, SlowStopReportsProgressAndStopWhilePausedResumesFirst)
	{
		CNotifySocket Notify(m_Dir.f_Path().string() + "/notify");
		CProbe Probe({"-Service"}, {Notify.f_Variable(), fp_ExecutablePath(), "PROBE_DELETE_MS=2500"});
		EXPECT_EQ(Probe.f_ReadLine(), "created");
		EXPECT_EQ(Notify.f_Receive(), mc_Running);
		Probe.f_Signal(SIGUSR1);
		EXPECT_EQ(Notify.f_Receive(), mc_Paused);
		Probe.f_Signal(SIGTERM);
		EXPECT_EQ(Notify.f_Receive(), "STOPPING=1\nSTATUS=Stopping (check point 0)\nEXTEND_TIMEOUT_USEC=10000000");
		// About once a second while the deletion lasts: check points 1, 2, ... with 1.5 s more each time.
		int CheckPoint = 0;
		std::string Report;
		while ((Report = Notify.f_Receive()).rfind("STOPPING=1", 0) == 0)
		{
			++CheckPoint;
			EXPECT_EQ(Report, "STOPPING=1\nSTATUS=Stopping (check point " + std::to_string(CheckPoint) + ")\nEXTEND_TIMEOUT_USEC="
					+ std::to_string((10000 + 1500 * CheckPoint) * 1000ll));
		}
		EXPECT_GE(CheckPoint, 1);
		EXPECT_EQ(Report, "STATUS=Stopped\nERRNO=0");
		EXPECT_EQ(Probe.f_ReadLine(), "paused");
		EXPECT_EQ(Probe.f_ReadLine(), "resumed");
		EXPECT_EQ(Probe.f_ReadLine(), "deleted");
		EXPECT_EQ(Probe.f_ReadLine(), "result: 0");
		EXPECT_EQ(Probe.f_Wait(), 0);
		// The host itself writes no "ServiceName" file when it runs as a service: the program's hook does.
		EXPECT_FALSE(NServiceTest::fg_Exists(m_Dir.f_Path().string() + "/ServiceName"));
	}

	TEST_F(CServiceRunTest, ServiceStopsOnSighupAsOnSigterm)
	{
		CNotifySocket Notify(m_Dir.f_Path().string() + "/notify");
		CProbe Probe({"-Service"}, {Notify.f_Variable(), fp_ExecutablePath()});
		EXPECT_EQ(Probe.f_ReadLine(), "created");
		EXPECT_EQ(Notify.f_Receive(), mc_Running);
		Probe.f_Signal(SIGHUP);
		EXPECT_EQ(Notify.f_Receive(), "STOPPING=1\nSTATUS=Stopping (check point 0)\nEXTEND_TIMEOUT_USEC=10000000");
		std::string Report;
		while ((Report = Notify.f_Receive()).rfind("STOPPING=1", 0) == 0)
			;
		EXPECT_EQ(Report, "STATUS=Stopped\nERRNO=0");
		EXPECT_EQ(Probe.f_ReadLine(), "deleted");
		EXPECT_EQ(Probe.f_ReadLine(), "result: 0");
		EXPECT_EQ(Probe.f_Wait(), 0);
	}

	TEST_F(CServiceRunTest, ServiceWithoutApplicationReportsStopped)
	{
		CNotifySocket Notify(m_Dir.f_Path().string() + "/notify");
		CProbe Probe({"-Service"}, {Notify.f_Variable(), fp_ExecutablePath(), "PROBE_NO_APPLICATION=1"});
		EXPECT_EQ(Notify.f_Receive(), "STATUS=Stopped\nERRNO=1");
		EXPECT_EQ(Probe.f_ReadLine(), "result: 0");
		EXPECT_EQ(Probe.f_Wait(), 0);
	}

	TEST_F(CServiceRunTest, ServiceOutsideTheServiceManagerFails)
	{
		CProbe Probe({"-Service"}, {fp_ExecutablePath()});
		EXPECT_EQ(Probe.f_ReadLine(), "error: Service manager error: NOTIFY_SOCKET is not set, so the service manager did not start this program");
		EXPECT_EQ(Probe.f_ReadLine(), "result: 1");
		EXPECT_EQ(Probe.f_Wait(), 0);
	}

	TEST_F(CServiceRunTest, ProgramPausesResumesAndQuitsOnSignals)
	{
		// SIGHUP: the terminal closed; the application is deleted as on a quit, not lost with the process.
		for (int QuitSignal : {SIGINT, SIGTERM, SIGHUP})
		{
			SCOPED_TRACE(QuitSignal);
			CProbe Probe({"-RunAsProgram"}, {fp_ExecutablePath()});
			EXPECT_EQ(Probe.f_ReadLine(), "created");
			Probe.f_Signal(SIGUSR1);
			EXPECT_EQ(Probe.f_ReadLine(), "paused");
			Probe.f_Signal(SIGUSR2);
			EXPECT_EQ(Probe.f_ReadLine(), "resumed");
			Probe.f_Signal(QuitSignal);
			EXPECT_EQ(Probe.f_ReadLine(), "deleted");
			EXPECT_EQ(Probe.f_ReadLine(), "result: 0");
			EXPECT_EQ(Probe.f_ReadLine(), "<end>");
			EXPECT_EQ(Probe.f_Wait(), 0);
		}
	}

	TEST_F(CServiceRunTest, NoActionRunsNothingAndPrintsNothing)
	{
		CProbe Probe({"-Foo", "bar"}, {fp_ExecutablePath()});
		EXPECT_EQ(Probe.f_ReadLine(), "result: 1");
		EXPECT_EQ(Probe.f_ReadLine(), "<end>");
		EXPECT_EQ(Probe.f_Wait(), 0);
	}
}

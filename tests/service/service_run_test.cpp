// Running under the service manager and as a program: the probe program runs in a process of its own,
// with a notify socket of the test's own, and is driven by signals as systemd and a user would drive it.

#include "vyr/service/service.h"

#include "service_test_support.h"
#include "tests/common/child_process.h"
#include "tests/common/notify_socket.h"
#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
	using namespace NVyr;
	using NService::CService;
	using NStr::CStr;
	using NVyrTest::CNotifySocket;

	constexpr int mc_TimeoutMs = 20000; // only a broken host waits this long

	// The probe in a child process, with the test's notify socket or none: its standard output read line by
	// line, its end awaited.
	class CProbe : public NVyrTest::CChildProcess
	{
	public:
		CProbe(std::vector<std::string> const &_Arguments, std::vector<std::string> const &_Environment)
			: CChildProcess(VYR_SERVICE_PROBE, _Arguments, NVyrTest::CChildOptions().f_Environment(_Environment).f_Unset({"NOTIFY_SOCKET"}))
		{
		}

		// The next line, or "<timeout>" / "<end>".
		std::string f_ReadLine() { return CChildProcess::f_ReadLine(mc_TimeoutMs / 1000.0); }
		// The exit status; -1 when it did not end in time.
		int f_Wait() { return CChildProcess::f_Wait(mc_TimeoutMs / 1000.0); }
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
			EXPECT_EQ(Report, "STOPPING=1\nSTATUS=Stopping (check point " + std::to_string(CheckPoint) + ")\nEXTEND_TIMEOUT_USEC=" + std::to_string((10000 + 1500 * CheckPoint) * 1000ll));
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

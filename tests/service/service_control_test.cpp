// The service-manager actions against a stand-in systemctl: a script that logs its calls and answers from
// small state files. A state "a>b>c" is shown as a and then moves on to b, so that the polling is driven
// step by step without timing.

#include "vyr/service/service.h"

#include "service_test_support.h"
#include "tests/common/file_bytes.h"
#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
	using namespace NVyr;
	using NService::CService;
	using NStr::CStr;
	using NVyrTest::fg_ReadFile;
	using NVyrTest::fg_WriteFile;

	// Each run finds its folder from its own path, logs its arguments to "calls", and fails with
	// the text of "fail-<command>" if that file exists. "step" shows the part before the first ">"
	// and writes the rest back: "activating>activating>active" is seen as activating, activating,
	// active, and then stays active. Without state files a service is not-found and inactive, with
	// process id 0 and no unit file.
	char const mc_StandInSystemCtl[] = R"SH(#!/bin/sh
d=${0%/*}
echo "$*" >> "$d/calls"
cmd=$1
if [ -f "$d/fail-$cmd" ]; then cat "$d/fail-$cmd" >&2; exit 1; fi
step() { v=$2; [ -f "$d/$1" ] && read -r v < "$d/$1"; case "$v" in *">"*) echo "${v#*>}" > "$d/$1"; v=${v%%>*};; esac; }
value() { v=$2; [ -f "$d/$1" ] && read -r v < "$d/$1"; }
case "$cmd" in
show)
  step load not-found; echo "LoadState=$v"
  step active inactive; echo "ActiveState=$v"
  value pid 0; echo "MainPID=$v"
  value fragment ""; echo "FragmentPath=$v";;
start) if [ -f "$d/on-start" ]; then read -r v < "$d/on-start"; else v=active; fi; echo "$v" > "$d/active";;
stop)
  echo "deactivating>inactive" > "$d/active"
  if [ -f "$d/vanish-on-stop" ]; then echo not-found > "$d/load"; fi;;
esac
exit 0
)SH";

	// The expected errors below keep the inner line break and drop the last one.
	char const mc_NoManager[] = "System has not been booted with systemd as init system (PID 1). Can't operate.\nFailed to connect to bus: Host is down\n";

	class CServiceControlTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_Bin = m_Dir.f_Path().string() + "/bin";
			m_Units = m_Dir.f_Path().string() + "/units";
			NServiceTest::fg_MakeDirectory(m_Bin);
			NServiceTest::fg_MakeDirectory(m_Units);
			// Written anew for each test, without state files beside it, so each test begins with
			// a service that is not installed. The script needs the execute bit set below, or
			// starting it would fail.
			fg_WriteFile(m_Bin + "/systemctl", mc_StandInSystemCtl);
			::chmod((m_Bin + "/systemctl").c_str(), 0755);
		}

		// The only titled messages an action shows are the "not installed" notices, never a help text.
		void TearDown() override
		{
			for (std::string const &Message : m_Messages)
				EXPECT_NE(Message.find(": Service is not installed so it has not been"), std::string::npos) << Message;
		}

		// A valid base for the tests, which change the one setting they are about. The two output
		// callbacks keep a pointer to the fixture, so the settings must not be used after the
		// test.
		CService::CSettings fp_Settings(CService::EAction _Action)
		{
			CService::CSettings Settings;
			Settings.m_ServiceName = "Load1";
			Settings.m_DisplayName = "Stress Tester";
			Settings.m_Description = "Manages stress tests";
			Settings.m_ExecutablePath = CStr((m_Dir.f_Path().string() + "/prog").c_str());
			// The script looks for its state files in the folder of the path it is called by, so
			// this path decides which state is seen.
			Settings.m_SystemCtlPath = CStr((m_Bin + "/systemctl").c_str());
			Settings.m_UnitDirectory = CStr(m_Units.c_str());
			Settings.m_ErrorOutput = [this](CStr const &_Text) { m_Errors.push_back(_Text.f_GetStr()); };
			Settings.m_MessageOutput = [this](CStr const &_Title, CStr const &_Text) { m_Messages.push_back(std::string(_Title.f_GetStr()) + ": " + _Text.f_GetStr()); };
			Settings.m_Action = _Action;
			return Settings;
		}

		int32_t fp_Run(CService::CSettings const &_Settings)
		{
			// A new service object for each action: what one run leaves for the next is in the
			// files alone, as it would be between two runs of a program.
			CService Service(_Settings);
			return Service.f_Run();
		}
		int32_t fp_Run(CService::EAction _Action) { return fp_Run(fp_Settings(_Action)); }

		// The names are those the script reads: "load" and "active" for the state, "on-start" for
		// what a start leads to.
		void fp_SetState(char const *_pName, std::string const &_Value) { fg_WriteFile(m_Bin + "/" + _pName, _Value + "\n"); }
		std::string fp_State(char const *_pName) { return fg_ReadFile(m_Bin + "/" + _pName); }
		// The log grows over all runs of a test. Tests that check a later action by itself delete
		// the file first.
		std::string fp_Calls() { return fg_ReadFile(m_Bin + "/calls"); }
		// The file name follows from the service name in fp_Settings.
		std::string fp_UnitPath() const { return m_Units + "/Load1.service"; }
		// An installed unit whose file lies in the unit folder.
		void fp_Install(std::string const &_Active)
		{
			fp_SetState("load", "loaded");
			fp_SetState("active", _Active);
			fg_WriteFile(fp_UnitPath(), "[Unit]\n");
			// The script reports this as FragmentPath, which is how the code under test learns
			// where the installed unit's file lies.
			fg_WriteFile(m_Bin + "/fragment", fp_UnitPath());
		}

		NVyrTest::CTempFolder m_Dir;
		std::string m_Bin;
		std::string m_Units;
		std::vector<std::string> m_Errors;
		std::vector<std::string> m_Messages;
	};

	// The log line of one state query. The tests repeat it to say how many queries an action makes
	// and where they come among the other calls.
	std::string const mc_Show = "show --property=LoadState,ActiveState,MainPID,FragmentPath -- Load1.service\n";

	TEST_F(CServiceControlTest, WithoutAServiceManagerEveryActionFails)
	{
		// Every action asks for the state first, so failing "show" is enough to fail all five.
		fg_WriteFile(m_Bin + "/fail-show", mc_NoManager);
		for (CService::EAction Action : {CService::EAction_Add, CService::EAction_Remove, CService::EAction_Start, CService::EAction_Stop, CService::EAction_Exists})
		{
			SCOPED_TRACE(int(Action));
			EXPECT_EQ(fp_Run(Action), 1);
			// An ASSERT, because the next line reads the first element, which an empty list does
			// not have.
			ASSERT_EQ(m_Errors.size(), 1u);
			EXPECT_EQ(m_Errors[0],
				"Unable to open service manager: System has not been booted with systemd as init system (PID 1). Can't operate.\n"
				"Failed to connect to bus: Host is down");
			m_Errors.clear();
		}

		CService::CSettings Settings = fp_Settings(CService::EAction_Exists);
		// Here the program itself is missing, so the cause comes from the failed spawn and not
		// from anything systemctl printed.
		Settings.m_SystemCtlPath = CStr((m_Dir.f_Path().string() + "/missing/systemctl").c_str());
		EXPECT_EQ(fp_Run(Settings), 1);
		ASSERT_EQ(m_Errors.size(), 1u);
		EXPECT_EQ(m_Errors[0], "Unable to open service manager: Linux returned an error from posix_spawn(" + m_Dir.f_Path().string() + "/missing/systemctl): No such file or directory");
	}

	TEST_F(CServiceControlTest, UserModesAreRefusedBeforeAnyCall)
	{
		struct CRow
		{
			CService::EUserMode m_Mode;
			char const *m_pError;
		};
		for (CRow const &Row : {CRow{CService::EUserMode_AllUsers, "User services (-AllUsers) are not supported on this platform"},
				 CRow{CService::EUserMode_LocalUser, "Local user services (-LocalUser) are not supported on this platform"}})
		{
			// All five actions for both modes, so that no action gets past the check of the mode.
			for (CService::EAction Action : {CService::EAction_Add, CService::EAction_Remove, CService::EAction_Start, CService::EAction_Stop, CService::EAction_Exists})
			{
				CService::CSettings Settings = fp_Settings(Action);
				Settings.m_UserMode = Row.m_Mode;
				EXPECT_EQ(fp_Run(Settings), 1);
				ASSERT_EQ(m_Errors.size(), 1u);
				EXPECT_EQ(m_Errors[0], Row.m_pError);
				m_Errors.clear();
			}
		}
		// Checked once for all ten runs: a single call by any of them would have left a line in
		// the log.
		EXPECT_EQ(fp_Calls(), "");
	}

	TEST_F(CServiceControlTest, Exists)
	{
		// The result serves as an exit code: 1 for a service that is not installed, 0 for one that
		// is. Neither is an error, so nothing is reported.
		EXPECT_EQ(fp_Run(CService::EAction_Exists), 1);
		fp_SetState("load", "loaded");
		EXPECT_EQ(fp_Run(CService::EAction_Exists), 0);
		EXPECT_TRUE(m_Errors.empty());
		EXPECT_EQ(fp_Calls(), mc_Show + mc_Show);
	}

	TEST_F(CServiceControlTest, AddWritesTheUnitAndEnablesIt)
	{
		CService::CSettings Settings = fp_Settings(CService::EAction_Add);
		// Dependencies are given without a suffix; the unit file names them with ".service", in
		// the order they were added and under both Requires and After.
		Settings.m_Dependencies.f_InsertLast(CStr("network-online"));
		Settings.m_Dependencies.f_InsertLast(CStr("db"));
		Settings.m_MaxOpenFiles = 1048576;
		Settings.m_bUnboundedTasks = true;
		EXPECT_EQ(fp_Run(Settings), 0);
		EXPECT_TRUE(m_Errors.empty());
		// The reload has to come between writing the file and enabling it, so that the manager
		// knows the new unit. No start is among the calls: adding a service does not run it.
		EXPECT_EQ(fp_Calls(), mc_Show + "daemon-reload\nenable --quiet -- Load1.service\n");
		// The whole text is compared, so a setting added to the unit, or moved within it, has to
		// be changed here too. The time spans are in seconds: 86400 is one day, 43200 are twelve
		// hours.
		EXPECT_EQ(fg_ReadFile(fp_UnitPath()),
			"[Unit]\n"
			"Description=Manages stress tests\n"
			"Requires=network-online.service db.service\n"
			"After=network-online.service db.service\n"
			"StartLimitIntervalSec=86400\n"
			"StartLimitBurst=3\n"
			"\n"
			"[Service]\n"
			"Type=notify\n"
			"ExecStart=\""
				+ m_Dir.f_Path().string() + "/prog\" -Service Load1\n"
											"Restart=on-failure\n"
											"RestartSec=0\n"
											"TimeoutStopSec=43200\n"
											"LimitNOFILE=1048576\n"
											"TasksMax=infinity\n"
											"\n"
											"[Install]\n"
											"WantedBy=multi-user.target\n");
	}

	TEST_F(CServiceControlTest, AddReplacesAnInstalledService)
	{
		// The old unit lies outside the unit folder, so its removal shows that the path reported
		// by the manager is used and not one made from the name.
		std::string const OldUnit = m_Dir.f_Path().string() + "/old.service";
		fp_SetState("load", "loaded");
		fg_WriteFile(OldUnit, "[Unit]\n");
		fg_WriteFile(m_Bin + "/fragment", OldUnit);
		EXPECT_EQ(fp_Run(CService::EAction_Add), 0);
		EXPECT_TRUE(m_Errors.empty());
		EXPECT_FALSE(NServiceTest::fg_Exists(OldUnit));
		EXPECT_TRUE(NServiceTest::fg_Exists(fp_UnitPath()));
		// Two reloads: the first belongs to the removal of the old unit, the second to the new
		// file, before it is enabled.
		EXPECT_EQ(fp_Calls(), mc_Show + "disable --quiet -- Load1.service\ndaemon-reload\ndaemon-reload\nenable --quiet -- Load1.service\n");

		// If not added: the command changes, the enabling stays as it was.
		std::remove((m_Bin + "/calls").c_str());
		// The state files still say "loaded", so this run finds the service installed. With
		// m_IfNotAdded the file is written again and reloaded, with neither a disable nor an
		// enable.
		CService::CSettings Settings = fp_Settings(CService::EAction_Add);
		Settings.m_IfNotAdded = true;
		Settings.m_ServiceCommandLine = "-Service Load1 -KeepRunning";
		EXPECT_EQ(fp_Run(Settings), 0);
		EXPECT_EQ(fp_Calls(), mc_Show + "daemon-reload\n");
		EXPECT_NE(fg_ReadFile(fp_UnitPath()).find("ExecStart=\"" + m_Dir.f_Path().string() + "/prog\" -Service Load1 -KeepRunning\n"), std::string::npos);
		// Without limits of its own the unit leaves the manager's defaults.
		EXPECT_EQ(fg_ReadFile(fp_UnitPath()).find("LimitNOFILE"), std::string::npos);
		EXPECT_EQ(fg_ReadFile(fp_UnitPath()).find("TasksMax"), std::string::npos);
	}

	TEST_F(CServiceControlTest, AddFailures)
	{
		fp_Install("inactive");
		// The service is installed, so adding begins with its removal, and the error is the one of
		// a deletion.
		fg_WriteFile(m_Bin + "/fail-disable", "Failed to disable unit: Access denied\n");
		EXPECT_EQ(fp_Run(CService::EAction_Add), 1);
		ASSERT_EQ(m_Errors.size(), 1u);
		EXPECT_EQ(m_Errors[0], "Unable to delete service: Failed to disable unit: Access denied");

		m_Errors.clear();
		// With the service gone there is nothing to remove first. The "fail-disable" file is still
		// there but no longer matters, and the run gets as far as writing the unit.
		fp_SetState("load", "not-found");
		CService::CSettings Settings = fp_Settings(CService::EAction_Add);
		Settings.m_UnitDirectory = CStr((m_Dir.f_Path().string() + "/missing").c_str());
		EXPECT_EQ(fp_Run(Settings), 1);
		ASSERT_EQ(m_Errors.size(), 1u);
		// The error names the full command line, then the cause after "\r\n".
		EXPECT_EQ(m_Errors[0], "Error returned when creating service \"" + m_Dir.f_Path().string() + "/prog\" -Service Load1\r\nLinux returned an error from openat(" + m_Dir.f_Path().string() + "/missing/Load1.service, 0x00001188): No such file or directory");

		m_Errors.clear();
		// The unit folder is the good one again, so the file can be written and the failure comes
		// from the last call.
		fg_WriteFile(m_Bin + "/fail-enable", "Failed to enable unit: Read-only file system\n");
		EXPECT_EQ(fp_Run(CService::EAction_Add), 1);
		ASSERT_EQ(m_Errors.size(), 1u);
		EXPECT_EQ(m_Errors[0], "Error returned when creating service \"" + m_Dir.f_Path().string() + "/prog\" -Service Load1\r\nFailed to enable unit: Read-only file system");
	}

	// Names and values that would add lines, settings, specifiers or variables to the unit file.
	TEST_F(CServiceControlTest, UnitFileRefusesInjection)
	{
		struct CRow
		{
			char const *m_pLabel;
			// Lambdas without captures turn into plain function pointers. Each gets fresh settings
			// from fp_Settings, so a row differs from a valid service in its own change alone.
			void (*m_fChange)(CService::CSettings &);
			char const *m_pError; // null: accepted
			// Looked for anywhere in the unit file; null in the rows that are refused.
			char const *m_pExpectedLine;
		};
		// Two kinds of rows. What can be escaped is accepted: "%" is doubled, so "%n at 100%" is
		// written as "%%n at 100%%", and "${X}" in the command line becomes "$${X}", which systemd
		// reads as a plain dollar sign. What has no safe form is refused. For the byte checks, C3
		// opens a two-byte sequence and is cut off by the end of the text, and C0 AF is a two-byte
		// spelling of "/", which UTF-8 forbids.
		CRow const Rows[] = {
			{"line in description", [](CService::CSettings &_S) { _S.m_Description = "x\n[Service]\nExecStartPre=/bin/evil"; },
				"A control character in the description, the executable path or the service command line", nullptr},
			{"carriage return in path", [](CService::CSettings &_S) { _S.m_ExecutablePath = "/opt/a\rb"; },
				"A control character in the description, the executable path or the service command line", nullptr},
			{"continued description", [](CService::CSettings &_S) { _S.m_Description = "trailing\\"; }, "The description ends in a backslash", nullptr},
			{"name with a blank", [](CService::CSettings &_S) { _S.m_ServiceName = "a b"; }, "The service name \"a b\" is not a plain unit name", nullptr},
			{"name beyond ASCII", [](CService::CSettings &_S) { _S.m_ServiceName = CStr("Last\xC3\xA9", NStr::EStrEncoding_Utf); },
				"The service name \"Last\xC3\xA9\" is not a plain unit name", nullptr},
			{"dependency with a line", [](CService::CSettings &_S) { _S.m_Dependencies.f_InsertLast(CStr("db\nExecStartPre=/bin/evil")); },
				"The dependency \"db\nExecStartPre=/bin/evil\" is not a plain unit name", nullptr},
			{"specifiers in description", [](CService::CSettings &_S) { _S.m_Description = "%n at 100%"; }, nullptr, "Description=%%n at 100%%\n"},
			// systemd takes the path's "$" as it stands (no variables there) and refuses quotes and backslashes in it.
			{"path with a blank, a variable, a specifier", [](CService::CSettings &_S) { _S.m_ExecutablePath = "/opt/a b/$HOME %h/prog"; }, nullptr,
				"ExecStart=\"/opt/a b/$HOME %%h/prog\" -Service Load1\n"},
			{"path in quotes already", [](CService::CSettings &_S) { _S.m_ExecutablePath = "\"/opt/q r/prog\""; }, nullptr,
				"ExecStart=\"/opt/q r/prog\" -Service Load1\n"},
			{"path in UTF-8", [](CService::CSettings &_S) { _S.m_ExecutablePath = CStr("/opt/caf\xC3\xA9/prog", NStr::EStrEncoding_Utf); }, nullptr,
				"ExecStart=\"/opt/caf\xC3\xA9/prog\" -Service Load1\n"},
			{"path with a quote", [](CService::CSettings &_S) { _S.m_ExecutablePath = "/opt/a\"b/prog"; },
				"The executable path /opt/a\"b/prog holds a quote or a backslash, which a unit file cannot carry", nullptr},
			{"path with a backslash", [](CService::CSettings &_S) { _S.m_ExecutablePath = "/opt/a\\b/prog"; },
				"The executable path /opt/a\\b/prog holds a quote or a backslash, which a unit file cannot carry", nullptr},
			{"path with an apostrophe", [](CService::CSettings &_S) { _S.m_ExecutablePath = "/opt/a'b/prog"; },
				"The executable path /opt/a'b/prog holds a quote or a backslash, which a unit file cannot carry", nullptr},
			{"path with a quote inside quotes", [](CService::CSettings &_S) { _S.m_ExecutablePath = "\"/opt/a\"b\""; },
				"The executable path \"/opt/a\"b\" holds a quote or a backslash, which a unit file cannot carry", nullptr},
			// A lenient decoder would take the byte as the lead of a sequence and swallow the closing quote.
			{"path byte not UTF-8", [](CService::CSettings &_S) { _S.m_ExecutablePath = CStr("/opt/caf\xE9/prog", NStr::EStrEncoding_Utf); },
				"A byte that is not UTF-8 in the description, the executable path or the service command line", nullptr},
			{"description cut in a sequence", [](CService::CSettings &_S) { _S.m_Description = CStr("Tests \xC3", NStr::EStrEncoding_Utf); },
				"A byte that is not UTF-8 in the description, the executable path or the service command line", nullptr},
			{"command line with an overlong form", [](CService::CSettings &_S) { _S.m_ServiceCommandLine = CStr("-Service \xC0\xAF", NStr::EStrEncoding_Utf); },
				"A byte that is not UTF-8 in the description, the executable path or the service command line", nullptr},
			{"command line with a variable", [](CService::CSettings &_S) { _S.m_ServiceCommandLine = "-Service ${X}"; }, nullptr, "\" -Service $${X}\n"},
		};
		for (CRow const &Row : Rows)
		{
			SCOPED_TRACE(Row.m_pLabel);
			// An accepted row leaves its unit file behind, which would fail the check of a later
			// refused row that no file exists.
			std::remove(fp_UnitPath().c_str());
			m_Errors.clear();
			CService::CSettings Settings = fp_Settings(CService::EAction_Add);
			Row.m_fChange(Settings);
			if (Row.m_pError)
			{
				EXPECT_EQ(fp_Run(Settings), 1);
				ASSERT_EQ(m_Errors.size(), 1u);
				// The start of the message repeats the command line, which differs from row to
				// row, so just the part from the line break on is looked for.
				EXPECT_NE(m_Errors[0].find(std::string("\r\n") + Row.m_pError), std::string::npos) << m_Errors[0];
				// A refusal has to come before the file is touched: not even a partial unit may be
				// left.
				EXPECT_FALSE(NServiceTest::fg_Exists(fp_UnitPath()));
			}
			else
			{
				EXPECT_EQ(fp_Run(Settings), 0);
				EXPECT_TRUE(m_Errors.empty());
				EXPECT_NE(fg_ReadFile(fp_UnitPath()).find(Row.m_pExpectedLine), std::string::npos) << fg_ReadFile(fp_UnitPath());
			}
		}
	}

	TEST_F(CServiceControlTest, UnitFileIsReadableByAllWhateverTheUmask)
	{
		// The two extremes: with 0 a file created with 0666 would stay writable by all, with 077
		// one created with 0644 would end up as 0600. Passing both means that the mode does not
		// depend on the mask.
		for (mode_t Umask : {mode_t(0), mode_t(077)})
		{
			SCOPED_TRACE(Umask);
			// Removed so that each round creates the file; one that exists keeps its mode when it
			// is opened, and the mask would not count.
			std::remove(fp_UnitPath().c_str());
			// The mask belongs to the whole process, so it is put back straight after the run,
			// before a check can leave the test.
			mode_t Old = ::umask(Umask);
			EXPECT_EQ(fp_Run(CService::EAction_Add), 0);
			::umask(Old);
			struct stat Stat = {};
			ASSERT_EQ(::stat(fp_UnitPath().c_str(), &Stat), 0);
			// Masking with 07777 drops the file type and keeps the permission bits, together with
			// set-user-id, set-group-id and sticky, which must be clear.
			EXPECT_EQ(Stat.st_mode & 07777, 0644u);
		}
		// A unit file that is there already is rewritten with the same bits.
		::chmod(fp_UnitPath().c_str(), 0600);
		fp_SetState("load", "loaded");
		CService::CSettings Settings = fp_Settings(CService::EAction_Add);
		// Takes the way that rewrites an installed unit without removing it first, so the file
		// meets the 0600 set above.
		Settings.m_IfNotAdded = true;
		EXPECT_EQ(fp_Run(Settings), 0);
		struct stat Stat = {};
		ASSERT_EQ(::stat(fp_UnitPath().c_str(), &Stat), 0);
		EXPECT_EQ(Stat.st_mode & 07777, 0644u);
		EXPECT_TRUE(m_Errors.empty());
	}

	TEST_F(CServiceControlTest, Start)
	{
		struct CRow
		{
			char const *m_pLabel;
			char const *m_pLoad;
			char const *m_pActive;
			// What "active" becomes when the script is told to start; null lets it become active
			// at once.
			char const *m_pOnStart;
			// What the script prints when it refuses to start; null lets the start succeed.
			char const *m_pFailStart;
			int32_t m_Result;
			char const *m_pError;
			bool m_bStartCalled;
		};
		// A service that is active or activating already counts as started, and no start call is
		// made. The "starts" row sees activating twice before active, so the action has to keep
		// polling. "stops while starting" goes from activating to failed, which must end the wait
		// with an error although the start call itself went well.
		CRow const Rows[] = {
			{"not installed", "not-found", "inactive", nullptr, nullptr, 1, "Unable to start service: Unit Load1.service not found.", false},
			{"running", "loaded", "active", nullptr, nullptr, 0, nullptr, false},
			{"starting", "loaded", "activating", nullptr, nullptr, 0, nullptr, false},
			{"starts", "loaded", "inactive", "activating>activating>active", nullptr, 0, nullptr, true},
			// Mended: a service that stops again while starting is a failed start.
			{"stops while starting", "loaded", "failed", "activating>failed", nullptr, 1,
				"Unable to start service: the service stopped while it was starting (state failed)", true},
			{"refused", "loaded", "inactive", nullptr, "Job for Load1.service failed.\n", 1, "Unable to start service: Job for Load1.service failed.", true},
		};
		for (CRow const &Row : Rows)
		{
			SCOPED_TRACE(Row.m_pLabel);
			m_Errors.clear();
			// All rows share one folder: a log, a start state or a failure left by the row before
			// would change the result of the next.
			std::remove((m_Bin + "/calls").c_str());
			std::remove((m_Bin + "/on-start").c_str());
			std::remove((m_Bin + "/fail-start").c_str());
			fp_SetState("load", Row.m_pLoad);
			fp_SetState("active", Row.m_pActive);
			if (Row.m_pOnStart)
				fp_SetState("on-start", Row.m_pOnStart);
			if (Row.m_pFailStart)
				fg_WriteFile(m_Bin + "/fail-start", Row.m_pFailStart);
			EXPECT_EQ(fp_Run(CService::EAction_Start), Row.m_Result);
			if (Row.m_pError)
			{
				ASSERT_EQ(m_Errors.size(), 1u);
				EXPECT_EQ(m_Errors[0], Row.m_pError);
			}
			else
				EXPECT_TRUE(m_Errors.empty());
			// Compares whether the call was made with whether it should have been, so an unwanted
			// start fails the row as much as a missing one.
			EXPECT_EQ(fp_Calls().find("start -- Load1.service\n") != std::string::npos, Row.m_bStartCalled);
		}
	}

	TEST_F(CServiceControlTest, Stop)
	{
		// Stopping what is not installed succeeds with result 0 and a notice, and is not an error.
		EXPECT_EQ(fp_Run(CService::EAction_Stop), 0);
		EXPECT_EQ(m_Messages, std::vector<std::string>{"Stop Service: Service is not installed so it has not been stopped"});

		fp_Install("inactive");
		std::remove((m_Bin + "/calls").c_str());
		EXPECT_EQ(fp_Run(CService::EAction_Stop), 0);
		// Queries but no stop call: an inactive service is left alone.
		EXPECT_EQ(fp_Calls(), mc_Show + mc_Show);

		// A running service: stopped, and the wait lasts until its process has ended.
		pid_t Child = ::fork();
		// The child plays the service's main process and lives for 300 ms. It leaves with _exit,
		// so that it does not run on into the rest of the test or the test program's exit
		// handlers.
		if (Child == 0)
		{
			::usleep(300000);
			::_exit(0);
		}
		fp_SetState("active", "active");
		// The script reports this as MainPID, which gives the action a real process to wait for.
		fg_WriteFile(m_Bin + "/pid", std::to_string(Child));
		std::remove((m_Bin + "/calls").c_str());
		EXPECT_EQ(fp_Run(CService::EAction_Stop), 0);
		// WNOHANG gives the child's id only if it has ended already, and 0 if it still runs, so
		// this shows that the action waited. It reaps the child too: until here it was a zombie,
		// which the action has to count as ended.
		EXPECT_EQ(::waitpid(Child, nullptr, WNOHANG), Child);
		// After the stop call the script shows deactivating, then inactive, so two queries follow.
		// --no-block makes systemctl return at once, which leaves the waiting to the action.
		EXPECT_EQ(fp_Calls(), mc_Show + mc_Show + "stop --no-block -- Load1.service\n" + mc_Show + mc_Show);
		EXPECT_EQ(fp_State("active"), "inactive\n");

		fp_SetState("active", "active");
		// The script fails before it changes any state, so the service is still active when the
		// error is reported.
		fg_WriteFile(m_Bin + "/fail-stop", "Failed to stop Load1.service: Access denied\n");
		EXPECT_EQ(fp_Run(CService::EAction_Stop), 1);
		EXPECT_EQ(m_Errors, std::vector<std::string>{"Unable to stop service: Failed to stop Load1.service: Access denied"});
	}

	TEST_F(CServiceControlTest, Remove)
	{
		// As with Stop, a service that is not installed gives a notice and the result 0.
		EXPECT_EQ(fp_Run(CService::EAction_Remove), 0);
		EXPECT_EQ(m_Messages, std::vector<std::string>{"Remove Service: Service is not installed so it has not been removed"});

		fp_Install("active");
		std::remove((m_Bin + "/calls").c_str());
		EXPECT_EQ(fp_Run(CService::EAction_Remove), 0);
		EXPECT_TRUE(m_Errors.empty());
		EXPECT_FALSE(NServiceTest::fg_Exists(fp_UnitPath()));
		// A running service is stopped first. Of the three queries after the stop call two see it
		// go from deactivating to inactive, as in the Stop test, and one more comes before the
		// deletion. There is no "pid" file here, so the script reports process id 0.
		EXPECT_EQ(fp_Calls(), mc_Show + mc_Show + mc_Show + "stop --no-block -- Load1.service\n" + mc_Show + mc_Show + mc_Show + "disable --quiet -- Load1.service\ndaemon-reload\n");

		// Mended: a service that cannot be found for the deletion is not reported as removed.
		fp_Install("active");
		// The file only has to exist. The script then sets the load state to not-found during the
		// stop, so the service is there for the first queries and gone for the one before the
		// deletion.
		fg_WriteFile(m_Bin + "/vanish-on-stop", "");
		EXPECT_EQ(fp_Run(CService::EAction_Remove), 1);
		EXPECT_EQ(m_Errors, std::vector<std::string>{"Unable to delete service: Unit Load1.service not found."});

		m_Errors.clear();
		std::remove((m_Bin + "/vanish-on-stop").c_str());
		fp_Install("inactive");
		// Without this file the script reports an empty FragmentPath: the unit is loaded, but
		// there is no path to delete, and the action has to say so instead of reporting success.
		std::remove((m_Bin + "/fragment").c_str());
		EXPECT_EQ(fp_Run(CService::EAction_Remove), 1);
		EXPECT_EQ(m_Errors, std::vector<std::string>{"Unable to delete service: Unit Load1.service has no unit file"});
	}
}

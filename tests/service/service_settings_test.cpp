// The service host's command line: every option, the name rule and the two files beside the executable.

#include "vyr/service/service.h"
#include "vyr/service/service_details.h"

#include "service_test_support.h"
#include "tests/common/file_bytes.h"
#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
	using namespace NVyr;
	using NService::CService;
	using NServiceTest::fg_Args;
	using NStr::CStr;
	using NVyrTest::CTempFolder;

	// One row of the option table: the arguments after the program path and the settings expected
	// from them. Members with defaults stand last, so that a row can end early. A row that needs a
	// later one has to spell out those before it, as the "-Foo" rows do with nullptr and false to
	// reach the unknown options.
	struct CParseRow
	{
		std::vector<char const *> m_Arguments;
		CService::EAction m_Action;
		char const *m_pServiceName;
		char const *m_pDisplayName;
		char const *m_pCustom = "";
		char const *m_pServiceNameFile = nullptr; // expected content; null: not written
		bool m_bIfNotAdded = false;
		char const *m_pUnknownOptions = ""; // joined by blanks
	};

	// Gives each test a folder standing in for the executable's own, where the parser looks for
	// the "ServiceName" and "ServiceMode" files, and a list that catches reported errors.
	class CServiceSettingsTest : public ::testing::Test
	{
	protected:
		// The executable path is taken from m_Dir at the moment of the call, so a loop that
		// changes folders must replace m_Dir first. No test creates "prog" itself; only its folder
		// matters. The error callback holds this fixture's pointer, so the settings must not be
		// used after the fixture is gone.
		CService::CSettings fp_Settings()
		{
			CService::CSettings Settings;
			Settings.m_ServiceName = "QVZStressTestSettings";
			Settings.m_DisplayName = "Stress Tester";
			Settings.m_ExecutablePath = CStr((m_Dir.f_Path().string() + "/prog").c_str());
			Settings.m_ErrorOutput = [this](CStr const &_Text) { m_Errors.push_back(_Text.f_GetStr()); };
			return Settings;
		}
		CTempFolder m_Dir;
		// In order of reporting, shared by all settings that one test makes.
		std::vector<std::string> m_Errors;
	};

	TEST_F(CServiceSettingsTest, OptionTable)
	{
		// The display name gains a suffix here only when a service is added under a name other
		// than the default: "-AddService Load1" gives "Stress Tester (Load1)", while "-Service
		// Load1" leaves it plain. Characters outside the name rule are dropped, so "My Service!"
		// becomes "MyService". Of several actions the last one wins. Option names are
		// case-sensitive. An unknown option is always listed, but the first one becomes the custom
		// text only when no action was given.
		CParseRow const Rows[] = {
			{{}, CService::EAction_None, "QVZStressTestSettings", "Stress Tester"},
			{{"-AddService", "Load1"}, CService::EAction_Add, "Load1", "Stress Tester (Load1)", "", "Load1"},
			{{"-AddService", "Load1", "-DisableWriteService"}, CService::EAction_Add, "Load1", "Stress Tester (Load1)"},
			{{"-AddService"}, CService::EAction_Add, "QVZStressTestSettings", "Stress Tester", "", "QVZStressTestSettings"},
			{{"-AddService", "QVZStressTestSettings"}, CService::EAction_Add, "QVZStressTestSettings", "Stress Tester", "", "QVZStressTestSettings"},
			{{"-AddServiceIfNotAdded", "Load2"}, CService::EAction_Add, "Load2", "Stress Tester (Load2)", "", "Load2", true},
			{{"-AddService", "My Service!"}, CService::EAction_Add, "MyService", "Stress Tester (MyService)", "", "MyService"},
			{{"-AddService", "a\nb%c$d/e.f_g-h"}, CService::EAction_Add, "abcde.f_g-h", "Stress Tester (abcde.f_g-h)", "", "abcde.f_g-h"},
			{{"-Service", "Load1"}, CService::EAction_RunAsService, "Load1", "Stress Tester"},
			{{"-Service", ""}, CService::EAction_RunAsService, "QVZStressTestSettings", "Stress Tester"},
			{{"-RemoveService", "R"}, CService::EAction_Remove, "R", "Stress Tester"},
			{{"-StartService", "S"}, CService::EAction_Start, "S", "Stress Tester"},
			{{"-StopService"}, CService::EAction_Stop, "QVZStressTestSettings", "Stress Tester"},
			{{"-Exists", "E"}, CService::EAction_Exists, "E", "Stress Tester"},
			{{"-RunAsProgram"}, CService::EAction_RunAsProgram, "QVZStressTestSettings", "Stress Tester"},
			{{"-StartService", "-StopService", "Y"}, CService::EAction_Stop, "Y", "Stress Tester"},
			{{"-StopService", "-AddServiceIfNotAdded"}, CService::EAction_Add, "QVZStressTestSettings", "Stress Tester", "", "QVZStressTestSettings", true},
			{{"-Foo", "bar"}, CService::EAction_None, "QVZStressTestSettings", "Stress Tester", "Foo", nullptr, false, "Foo"},
			{{"-Foo", "-Bar"}, CService::EAction_None, "QVZStressTestSettings", "Stress Tester", "Foo", nullptr, false, "Foo Bar"},
			{{"-RunAsProgram", "-Foo"}, CService::EAction_RunAsProgram, "QVZStressTestSettings", "Stress Tester", "", nullptr, false, "Foo"},
			{{"-addservice", "X"}, CService::EAction_None, "QVZStressTestSettings", "Stress Tester", "addservice", nullptr, false, "addservice"},
			{{"-Custom", "val"}, CService::EAction_None, "QVZStressTestSettings", "Stress Tester", "val"},
			{{"", "loose", "-Exists"}, CService::EAction_Exists, "QVZStressTestSettings", "Stress Tester"},
		};
		for (CParseRow const &Row : Rows)
		{
			// The rows have no names, so the joined arguments identify the failing one.
			std::string Label;
			for (char const *pArgument : Row.m_Arguments)
				Label += std::string(pArgument) + " ";
			SCOPED_TRACE(Label);
			// A new folder for each row, because adding a service writes "ServiceName" and the
			// next row would read it back as its own name. This has to precede fp_Settings, which
			// builds the path from it.
			m_Dir = CTempFolder();
			CService::CSettings Settings = fp_Settings();
			Settings.f_ParseCommandLine(fg_Args(Row.m_Arguments));
			EXPECT_EQ(Settings.m_Action, Row.m_Action);
			EXPECT_STREQ(Settings.m_ServiceName.f_GetStr(), Row.m_pServiceName);
			EXPECT_STREQ(Settings.m_DisplayName.f_GetStr(), Row.m_pDisplayName);
			EXPECT_STREQ(Settings.m_Custom.f_GetStr(), Row.m_pCustom);
			std::string Unknown;
			for (CStr const &Option : Settings.m_UnknownOptions)
				Unknown += std::string(Unknown.empty() ? "" : " ") + Option.f_GetStr();
			EXPECT_EQ(Unknown, Row.m_pUnknownOptions);
			// Set in every row, even when false. The assertion guards the dereference below; when
			// it fails, the remaining rows are not run.
			ASSERT_TRUE(Settings.m_IfNotAdded.has_value());
			EXPECT_EQ(*Settings.m_IfNotAdded, Row.m_bIfNotAdded);
			std::string const NameFile = m_Dir.f_Path().string() + "/ServiceName";
			// The "-DisableWriteService" row is the one that adds a service and still expects no
			// file.
			if (Row.m_pServiceNameFile)
				EXPECT_EQ(NVyrTest::fg_ReadFile(NameFile), Row.m_pServiceNameFile);
			else
				EXPECT_FALSE(NServiceTest::fg_Exists(NameFile));
			EXPECT_TRUE(m_Errors.empty());
			// Keeps one row's errors from failing the rows after it.
			m_Errors.clear();
		}
	}

	TEST_F(CServiceSettingsTest, ValueOptionsAndFlags)
	{
		CService::CSettings Settings = fp_Settings();
		Settings.f_ParseCommandLine(fg_Args({"-RunAsUser", "bob", "-RunAsGroup", "staff", "-KeepRunning", "-Daemonize", "-LocalUser", "-Exists"}));
		EXPECT_STREQ(Settings.m_RunAsUser.f_GetStr(), "bob");
		EXPECT_STREQ(Settings.m_RunAsGroup.f_GetStr(), "staff");
		EXPECT_EQ(Settings.m_bKeepRunning, 1);
		EXPECT_EQ(Settings.m_bDaemonize, 1);
		EXPECT_EQ(Settings.m_bWriteDisabled, 0);
		EXPECT_EQ(Settings.m_UserMode, CService::EUserMode_LocalUser);
		EXPECT_EQ(Settings.m_Action, CService::EAction_Exists);
		EXPECT_STREQ(Settings.m_ArgumentsText.f_GetStr(), "-RunAsUser bob -RunAsGroup staff -KeepRunning -Daemonize -LocalUser -Exists");
		// Eight arguments and the program path that fg_Args puts in front; the joined text above
		// leaves that path out.
		EXPECT_EQ(Settings.m_Arguments.f_GetLen(), 9u);

		// A value that begins with "-" is the next option, not a value.
		CService::CSettings Second = fp_Settings();
		Second.f_ParseCommandLine(fg_Args({"-RunAsUser", "-AllUsers"}));
		EXPECT_TRUE(Second.m_RunAsUser.f_IsEmpty());
		EXPECT_EQ(Second.m_UserMode, CService::EUserMode_AllUsers);
	}

	TEST_F(CServiceSettingsTest, ServiceNameFile)
	{
		struct CRow
		{
			char const *m_pContent;
			char const *m_pServiceName;
			char const *m_pDisplayName;
		};
		// A name from the file adds the suffix even though the action is "-Service", unlike a name
		// given on the command line. The line end is not part of the name, and an empty file
		// leaves the default.
		CRow const Rows[] = {
			{"Load3\n", "Load3", "Stress Tester (Load3)"},
			{"QVZStressTestSettings", "QVZStressTestSettings", "Stress Tester"},
			{"", "QVZStressTestSettings", "Stress Tester"},
			{"\xEF\xBB\xBFLoad4", "Load4", "Stress Tester (Load4)"}, // UTF-8 byte-order mark
			{"\xFF\xFEL\0o\0a\0d\0\x35\0", "Load5", "Stress Tester (Load5)"}, // UTF-16 LE
		};
		for (CRow const &Row : Rows)
		{
			SCOPED_TRACE(Row.m_pServiceName);
			m_Dir = CTempFolder();
			// The UTF-16 row contains zero bytes, so measuring it as a C string would stop after 3
			// bytes. Its full length is 12: a mark of 2 bytes and five characters of 2 bytes each.
			std::string Content(Row.m_pContent, Row.m_pContent[0] == '\xFF' ? 12 : std::string(Row.m_pContent).size());
			NVyrTest::fg_WriteFile(m_Dir.f_Path().string() + "/ServiceName", Content);
			CService::CSettings Settings = fp_Settings();
			Settings.f_ParseCommandLine(fg_Args({"-Service"}));
			EXPECT_STREQ(Settings.m_ServiceName.f_GetStr(), Row.m_pServiceName);
			EXPECT_STREQ(Settings.m_DisplayName.f_GetStr(), Row.m_pDisplayName);
		}
		// The list is not cleared between rows, so this covers them all.
		EXPECT_TRUE(m_Errors.empty());
	}

	TEST_F(CServiceSettingsTest, ServiceModeFile)
	{
		struct CRow
		{
			char const *m_pContent;
			CService::EUserMode m_Mode;
		};
		// Case is ignored, but the whole content must match: a line end, harmless in the name
		// file, makes the mode unrecognized and leaves it at none.
		CRow const Rows[] = {
			{"AllUsers", CService::EUserMode_AllUsers},
			{"allusers", CService::EUserMode_AllUsers},
			{"LOCALUSER", CService::EUserMode_LocalUser},
			{"LocalUser\n", CService::EUserMode_None},
			{"System", CService::EUserMode_None},
		};
		for (CRow const &Row : Rows)
		{
			SCOPED_TRACE(Row.m_pContent);
			m_Dir = CTempFolder();
			NVyrTest::fg_WriteFile(m_Dir.f_Path().string() + "/ServiceMode", Row.m_pContent);
			CService::CSettings Settings = fp_Settings();
			Settings.f_ParseCommandLine(fg_Args({}));
			EXPECT_EQ(Settings.m_UserMode, Row.m_Mode);
		}
	}

	TEST_F(CServiceSettingsTest, FileErrorsAreReportedAndParsingGoesOn)
	{
		// Directories where the files should be: they exist but cannot be read.
		NServiceTest::fg_MakeDirectory(m_Dir.f_Path().string() + "/ServiceName");
		NServiceTest::fg_MakeDirectory(m_Dir.f_Path().string() + "/ServiceMode");
		CService::CSettings Settings = fp_Settings();
		Settings.f_ParseCommandLine(fg_Args({"-AddService", "Load6"}));
		EXPECT_EQ(Settings.m_Action, CService::EAction_Add);
		EXPECT_STREQ(Settings.m_ServiceName.f_GetStr(), "Load6");
		// Two failed reads, name before mode, then the failed write of the added name. An
		// assertion, since the lines below index the list.
		ASSERT_EQ(m_Errors.size(), 3u);
		std::string const Prefix = "Failed to read service name file " + m_Dir.f_Path().string() + "/ServiceName. The error was: Linux returned an error from ";
		// Only the beginning is compared; the rest carries the system's own error details.
		EXPECT_EQ(m_Errors[0].substr(0, Prefix.size()), Prefix);
		EXPECT_NE(m_Errors[1].find("Failed to read service mode file " + m_Dir.f_Path().string() + "/ServiceMode. The error was: "), std::string::npos);
		EXPECT_EQ(m_Errors[2].rfind("Failed to write service name file: Linux returned an error from openat(" + m_Dir.f_Path().string() + "/ServiceName, ", 0), 0u) << m_Errors[2];
	}

	TEST_F(CServiceSettingsTest, RunWithoutActionGivesThePreRunResult)
	{
		CService::CSettings Settings = fp_Settings();
		Settings.f_ParseCommandLine(fg_Args({}));
		{
			CService Service(Settings);
			EXPECT_EQ(Service.f_Run(), 1); // no hook: the default result
		}
		int Calls = 0;
		// Handles only "-Exists". The first run below has no action and gets the hook's 0 instead
		// of the default 1, so the hook's value counts there even when it handled nothing.
		Settings.m_PreRun = [&](CService::CSettings const &_Settings, CService &, bool &_bHandled) {
			++Calls;
			_bHandled = _Settings.m_Action == CService::EAction_Exists;
			return _bHandled ? 42 : 0;
		};
		{
			CService Service(Settings);
			EXPECT_EQ(Service.f_Run(), 0);
		}
		// Parsing the same settings again replaces the action and keeps the hook.
		Settings.f_ParseCommandLine(fg_Args({"-Exists"}));
		{
			CService Service(Settings);
			EXPECT_EQ(Service.f_Run(), 42); // handled: the action does not run
		}
		// Once for each run after the hook was set; the first run came before it.
		EXPECT_EQ(Calls, 2);
		EXPECT_TRUE(m_Errors.empty());
	}

	TEST_F(CServiceSettingsTest, OneHostPerProcess)
	{
		CService::CSettings Settings = fp_Settings();
		CService First(Settings);
		CService Second(Settings);
		// Constructing two hosts is allowed; creating the details is what claims the process.
		First.f_CreateDetails();
		try
		{
			Second.f_CreateDetails();
			ADD_FAILURE() << "a second host was accepted";
		}
		catch (NException::CException const &_Exception)
		{
			EXPECT_STREQ(_Exception.f_GetMessage().f_GetStr(), "You cannot have two services running in the same process at once");
		}
		// The refused attempt must leave the first host registered.
		EXPECT_EQ(CService::CDetails::fs_Get(), First.f_GetDetails());
	}
}

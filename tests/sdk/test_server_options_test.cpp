// The test server's command line and console errors: each names the option, value, path or name at fault.

#include "tests/common/test_server_process.h"

#include "platform/run_program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>

using NVyr::NSdkTest::CTestServerProcess;

namespace
{
	NVyr::NPlatform::CProgramResult fg_RunServer(std::vector<std::string> const &_Arguments)
	{
		// fg_RunProgram takes the arguments in the manner of exec, so the program's own path goes
		// first. The pointers added after it belong to the strings in _Arguments, which outlive
		// the call.
		std::vector<char const *> Arguments{QVZ_TEST_SERVER_PATH};
		for (std::string const &Argument : _Arguments)
			Arguments.push_back(Argument.c_str());
		// The null pointer marks the end of the list, since no count is passed along.
		Arguments.push_back(nullptr);
		NVyr::NPlatform::CProgramResult Result;
		char const *pFailedCall = nullptr;
		// The exit code is part of the result, so the server has to end by itself: arguments that
		// let it start and listen would leave the test waiting here. A run that fails is reported
		// with the call at fault, and the caller goes on with the result as it is.
		EXPECT_EQ(NVyr::NPlatform::fg_RunProgram(QVZ_TEST_SERVER_PATH, Arguments.data(), Result, pFailedCall), 0) << pFailedCall;
		return Result;
	}

	struct COptionCase
	{
		// Without the program's path, which fg_RunServer puts in front.
		std::vector<std::string> m_Arguments;
		// The whole of standard error, or its beginning where the rest is the system's own text.
		std::string m_Error;
		// Rows that leave this out have their whole error text compared.
		bool m_bPrefix = false;
	};
}

TEST(TestServerOptions, EachErrorNamesWhatIsWrong)
{
	// A file that is not a database: the open succeeds, setting the store up does not.
	std::string const NotADatabase = (std::filesystem::temp_directory_path() / ("TestServerOptions_" + std::to_string(getpid()) + ".txt")).string();
	// The stream is a temporary, so the file is written out and closed at the end of this
	// statement, before a server opens it. The process id in the name keeps test runs at the same
	// time apart.
	std::ofstream(NotADatabase) << std::string(4096, 'x');
	// Limits are tried one step outside: 8 and 1048577 for a range of 9 to 1048576. 0x10000 is
	// 65536, so hexadecimal is read as a number and then fails the range. 18446744073709551616 is
	// 2^64: a parser that wrapped in 64 bits would see 0, a valid port.
	COptionCase const Cases[] = {
		{{"--memory", "--port", "abc"}, "qvz_test_server: --port abc: not a whole number; see --help\n"},
		{{"--memory", "--port", "-1"}, "qvz_test_server: --port -1: out of range, 0 to 65535\n"},
		{{"--memory", "--port", "70000"}, "qvz_test_server: --port 70000: out of range, 0 to 65535\n"},
		{{"--memory", "--port", "0x10000"}, "qvz_test_server: --port 0x10000: out of range, 0 to 65535\n"},
		{{"--memory", "--port", "99999999999999999999999"}, "qvz_test_server: --port 99999999999999999999999: out of range, 0 to 65535\n"},
		{{"--memory", "--port", "18446744073709551616"}, "qvz_test_server: --port 18446744073709551616: out of range, 0 to 65535\n"},
		// Numbers are the whole value: blanks around them are not skipped. A bad port behind, so that a
		// server that took the number would still end.
		{{"--memory", "--pwhash-ops", "\t5", "--port", "x"}, "qvz_test_server: --pwhash-ops \t5: not a whole number; see --help\n"},
		{{"--memory", "--pwhash-ops", "5 ", "--port", "x"}, "qvz_test_server: --pwhash-ops 5 : not a whole number; see --help\n"},
		// The smallest budgets hold two of the largest frames, and two connections at their queue's limit.
		{{"--memory", "--receive-budget-mib", "2"}, "qvz_test_server: --receive-budget-mib 2: out of range, 3 to 1048576\n"},
		{{"--memory", "--receive-budget-mib", "1048577"}, "qvz_test_server: --receive-budget-mib 1048577: out of range, 3 to 1048576\n"},
		{{"--memory", "--receive-budget-mib", "256MiB"}, "qvz_test_server: --receive-budget-mib 256MiB: not a whole number; see --help\n"},
		{{"--memory", "--send-budget-mib", "8"}, "qvz_test_server: --send-budget-mib 8: out of range, 9 to 1048576\n"},
		{{"--memory", "--send-budget-mib", "1048577"}, "qvz_test_server: --send-budget-mib 1048577: out of range, 9 to 1048576\n"},
		{{"--memory", "--send-budget-mib", "-1"}, "qvz_test_server: --send-budget-mib -1: out of range, 9 to 1048576\n"},
		{{"--memory", "--send-budget-mib"}, "qvz_test_server: --send-budget-mib lacks its value; see --help\n"},
		{{"--memory", "--bogus", "1"}, "qvz_test_server: unknown option --bogus; see --help\n"},
		{{"-h"}, "qvz_test_server: unknown option -h; see --help\n"},
		{{"--memory", "--pwhash-ops", "0"}, "qvz_test_server: --pwhash-ops 0: out of range, 1 to 64\n"},
		{{"--memory", "--pwhash-ops", "65"}, "qvz_test_server: --pwhash-ops 65: out of range, 1 to 64\n"},
		{{"--memory", "--pwhash-mem-kib", "7"}, "qvz_test_server: --pwhash-mem-kib 7: out of range, 8 to 4194304\n"},
		{{"--memory", "--port"}, "qvz_test_server: --port lacks its value; see --help\n"},
		{{"--data", ""}, "qvz_test_server: --data: the file name is empty\n"},
		{{"--memory", "--database", ""}, "qvz_test_server: --database: the name is empty\n"},
		// A bad port behind, so that a server that took the name would still end.
		{{"--memory", "--database", "Caf\xC3", "--port", "-1"}, "qvz_test_server: --database: the name is not UTF-8 text\n"},
		{{"--memory", "--database", "Caf\xE9", "--port", "-1"}, "qvz_test_server: --database: the name is not UTF-8 text\n"},
		{{"--port", "0"}, "qvz_test_server: name a data file with --data FILE, or use --memory; see --help\n"},
		{{"--data", "/nonexistent-folder/store.db"}, "qvz_test_server: cannot open the data file /nonexistent-folder/store.db: ", true},
		{{"--data", NotADatabase}, "qvz_test_server: cannot open the data file " + NotADatabase + ": ", true},
		{{"--memory", "--address", "1.2.3", "--port", "0"}, "qvz_test_server: cannot listen on 1.2.3:0: ", true},
	};
	for (COptionCase const &Case : Cases)
	{
		std::string Arguments;
		// The quotes make empty arguments, tabs and trailing blanks visible in a failure message.
		for (std::string const &Argument : Case.m_Arguments)
			Arguments += " '" + Argument + "'";
		NVyr::NPlatform::CProgramResult Result = fg_RunServer(Case.m_Arguments);
		// Errors leave with exit code 2 and go to standard error alone, so standard output has to
		// stay empty.
		EXPECT_EQ(Result.m_ExitCode, 2) << Arguments;
		EXPECT_EQ(Result.m_Output, "") << Arguments;
		if (Case.m_bPrefix)
		{
			// Searching backwards from position 0 can match at the very start only, so a result of
			// 0 means that the text begins with the expected error.
			EXPECT_EQ(Result.m_Errors.rfind(Case.m_Error, 0), 0u) << Arguments << ": " << Result.m_Errors;
			// The one character allowed for is the line break: a prefix followed by nothing but
			// "\n" has exactly size + 1 characters and fails.
			EXPECT_GT(Result.m_Errors.size(), Case.m_Error.size() + 1) << Arguments << ": the cause is missing";
		}
		else
			EXPECT_EQ(Result.m_Errors, Case.m_Error) << Arguments;
	}

	// The checks in the loop are EXPECTs, which do not leave the test, so this line is reached
	// after a failed row too.
	std::filesystem::remove(NotADatabase);

	// Help that was asked for is no error: exit code 0, and the text on standard output.
	NVyr::NPlatform::CProgramResult Help = fg_RunServer({"--help"});
	EXPECT_EQ(Help.m_ExitCode, 0);
	EXPECT_EQ(Help.m_Output.rfind("Usage: qvz_test_server", 0), 0u) << Help.m_Output;
}

TEST(TestServerOptions, PortInUseNamesTheAddress)
{
	// Stays in scope to the end of the test, so its port is still taken when the second server
	// tries to bind it.
	CTestServerProcess Holder;
	ASSERT_TRUE(Holder.f_IsListening());
	std::string const Port = std::to_string(Holder.f_GetPort());
	NVyr::NPlatform::CProgramResult Result = fg_RunServer({"--memory", "--port", Port});
	EXPECT_EQ(Result.m_ExitCode, 2);
	EXPECT_EQ(Result.m_Errors, "qvz_test_server: cannot listen on 127.0.0.1:" + Port + ": Linux returned an error from bind: Address already in use\n");
}

TEST(TestServerOptions, UserAddNamesTheDatabaseOrTheUser)
{
	CTestServerProcess Server;
	ASSERT_TRUE(Server.f_IsListening());
	struct CCase
	{
		char const *m_pCommand;
		char const *m_pAnswer;
	} const Cases[] = {
		{"user add Main alice secret1", "ok"},
		{"user add Main alice other", "error: user alice exists in database Main"},
		{"user add Nowhere bob secret2", "error: no database Nowhere (database add Nowhere makes it)"},
		{"database add Nowhere", "ok"},
		{"user add Nowhere bob secret2", "ok"},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(Server.f_Command(Case.m_pCommand), Case.m_pAnswer) << Case.m_pCommand;
}

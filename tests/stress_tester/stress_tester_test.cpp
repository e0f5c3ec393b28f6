/*
 * Runs a stress tester on settings that are missing, malformed or name an unreachable server, and
 * judges it by the log it leaves; two table tests check the status helpers without a tester. The
 * thread tests share the fixture's paths and one order: write settings if wanted, start, wait for
 * the end or a log line, destroy the tester, read the log. Reading comes last so that the text no
 * longer grows.
 */
#include "tester_fixture.h"

#include <regex>

using namespace NVyr;
using namespace NVyr::NStressTester;
using NStressTesterTest::CTesterFixture;

namespace
{
	// "yyyy-mm-dd hh:mm:ss.mmm: " before a line's text.
	std::string const mc_DatePrefix = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}: )";
	// The anchor keeps this from matching the time inside a dated prefix, so a match means the
	// line carries no date.
	std::string const mc_TimePrefix = R"((^|\n)\d{2}:\d{2}:\d{2}\.\d{3}: )";
}

TEST_F(CTesterFixture, MissingSettingsFileEndsTheThread)
{
	f_Start();
	ASSERT_TRUE(f_WaitForEnd(10));
	m_pTester.reset();
	std::string Log = f_ReadLog();
	EXPECT_TRUE(std::regex_search(Log, std::regex(mc_DatePrefix + "Settings file " + m_SettingsPath.string() + " does not exist\r\n"))) << Log;
}

TEST_F(CTesterFixture, SettingsTheParserRejectsEndTheThreadNotTheProcess)
{
	// The TestSettings block is opened but never closed.
	f_WriteSettings("Host 127.0.0.1\nTestSettings\n{\n\tDoSetup 0\n");
	f_Start();
	ASSERT_TRUE(f_WaitForEnd(10));
	m_pTester.reset();
	std::string Log = f_ReadLog();
	EXPECT_TRUE(std::regex_search(Log, std::regex(mc_DatePrefix + "Failed to parse settings file " + m_SettingsPath.string() + ": .+\r\n"))) << Log;
	EXPECT_EQ(Log.find("Starting Stress Tester Client"), std::string::npos) << Log;
}

TEST_F(CTesterFixture, NoServerIsTriedAgainAfterWaitsThatGrow)
{
	// A loopback port with nobody listening.
	f_WriteSettings("Host 127.0.0.1\nPort 1\nDatabase Load\nUser Admin\nPassword secret\n");
	f_Start();
	// Three failures inside 10 s need two waits to run out first, so this shows retries, not one
	// logged error.
	ASSERT_TRUE(f_WaitForLog("Failed to open session for main client thread: Could not connect to host (SDK result 4: The connection to the server was "
							 "unsuccessful.); next attempt in ",
		10, 3));
	ASSERT_TRUE(f_WaitForLog("next attempt in 2000 ms\r\n", 10));
	m_pTester.reset();
	std::string Log = f_ReadLog();
	EXPECT_TRUE(std::regex_search(Log, std::regex(mc_DatePrefix + "Starting Stress Tester Client with settings file " + m_SettingsPath.string() + "\r\n"))) << Log;
	EXPECT_TRUE(std::regex_search(Log, std::regex(mc_TimePrefix + "Connecting to database Load on host 127.0.0.1:1\r\n"))) << Log;
	// The main session's password never reaches the log.
	EXPECT_EQ(Log.find("secret"), std::string::npos);
}

// The reserved .invalid domain has no addresses, so the lookup fails on any network.
TEST_F(CTesterFixture, AHostNameThatDoesNotResolveIsSaidAsSuch)
{
	// The same SDK result as a refused connection (the loopback port above); the line names the lookup.
	f_WriteSettings("Host no-such-host.invalid\nPort 1\nDatabase Load\nUser Admin\nPassword secret\n");
	f_Start();
	ASSERT_TRUE(f_WaitForLog("Failed to open session for main client thread: Host name no-such-host.invalid does not resolve to an address (", 10)) << f_ReadLog();
	m_pTester.reset();
	std::string const Log = f_ReadLog();
	EXPECT_NE(Log.find(") (SDK result 4: The connection to the server was unsuccessful.); next attempt in 500 ms\r\n"), std::string::npos) << Log;
	EXPECT_EQ(Log.find("Could not connect to host"), std::string::npos) << Log;
	// An empty text means the lookup worked, for a numeric address as for a name.
	EXPECT_TRUE(fg_HostLookupFailure(NStr::CStr("127.0.0.1")).f_IsEmpty());
	EXPECT_TRUE(fg_HostLookupFailure(NStr::CStr("localhost")).f_IsEmpty());
}

TEST(StressTesterStatus, WholeSecondsBetweenStatusLines)
{
	uint64_t const Half = NTime::CTime::mc_FractionUnit / 2;
	struct CCase
	{
		NTime::CTime m_From;
		NTime::CTime m_To;
		int64_t m_Seconds;
	};
	// Fractions round down, also below zero: 100.5 to 400 is 299.5 and gives 299, 400.5 to 100 is
	// -300.5 and gives -301. The extremes are clamped one short of INT64_MAX.
	CCase const Cases[] = {
		{{100, 0}, {400, 0}, 300},
		{{100, Half}, {400, 0}, 299},
		{{400, 0}, {100, 0}, -300},
		{{400, Half}, {100, 0}, -301},
		// Unset: far in the future, so no status line before the set-up.
		{NTime::CTime::fs_Unset(), {1000, 0}, -0x7FFFFFFFFFFFFFFE},
		{{0, 0}, {INT64_MAX, 0}, 0x7FFFFFFFFFFFFFFE},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_StatusSeconds(Case.m_From, Case.m_To), Case.m_Seconds) << Case.m_From.m_Seconds << " " << Case.m_To.m_Seconds;
}

TEST(StressTesterStatus, TimeLeftAsAStatusLineSaysIt)
{
	struct CCase
	{
		double m_Seconds;
		char const *m_pText;
	};
	// Seconds round to the nearest but not below 1, and minutes start at 120 s: 119.4 gives "119
	// seconds", 18000 * 0.05 = 900 gives "15 minutes".
	CCase const Cases[] = {{0.0, "1 second"}, {0.4, "1 second"}, {1.6, "2 seconds"}, {40.0, "40 seconds"}, {119.4, "119 seconds"}, {120.0, "2 minutes"},
		{18000 * 0.05, "15 minutes"}, {7200.0, "120 minutes"}};
	for (CCase const &Case : Cases)
		EXPECT_STREQ(fg_AboutDuration(Case.m_Seconds).f_GetStr(), Case.m_pText) << Case.m_Seconds;
}

#include "stress_tester/settings_file.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include <string>
#include <vector>

using namespace NVyr;
using namespace NVyr::NStressTester;

TEST(StressTesterSettingsFile, LinesThatAreNotUtf8AreNamed)
{
	struct CCase
	{
		std::string m_Text;
		std::vector<uint32_t> m_Lines;
	};
	std::vector<CCase> const Cases = {
		{"Host a\nUserName T\xC3\xABst\n", {}},
		{"Host a\nUserName T\xEBst\nEmail x\n", {2}},
		{"\xFF\r\nok\r\n\xC3\n\xED\xA0\x80\n", {1, 3, 4}}, // a stray byte, a cut sequence, a surrogate
		{"last\n\xC0\xAF", {2}}, // an overlong form, without a final line end
		{"", {}},
	};
	for (CCase const &Case : Cases)
	{
		NContainer::TCVector<uint32_t> Lines = fg_LinesNotUtf8(Case.m_Text.data(), Case.m_Text.size());
		EXPECT_EQ(std::vector<uint32_t>(Lines.begin(), Lines.end()), Case.m_Lines) << Case.m_Text;
	}
}

TEST(StressTesterSettingsFile, KeysTakenOtherwiseThanMeantAreWarnedOfByLine)
{
	// The parse stays as it was: each warning says what the tester takes instead.
	struct CCase
	{
		char const *m_pText;
		std::vector<std::string> m_Warnings; // "line: text"
		char const *m_pHost; // as read
	};
	std::string const NoSection = "0: it has no TestSettings section: nothing is set up and no client runs";
	std::vector<CCase> const Cases = {
		{"Host 127.0.0.1\nPort 1\nTestSettings\n{\n\tClientsTo 5 // a comment\n\tUserName \"A B\"\n}\n", {}, "127.0.0.1"},
		// A key without its value takes the next word, and that word's value the one after: the section's name.
		{"Host\nPort 50256\nTestSettings\n{\n}\n",
			{"1: Host has no value on its line: it takes Port from line 2", "2: 50256 is no setting of the tester; it is ignored", NoSection}, "Port"},
		{"Host Port\nTestSettings\n{\n}\n", {"1: the value of Host is Port, the name of a setting: is its value missing?"}, "Port"},
		// A misspelt key runs on the default; a key in the wrong place is not read there.
		{"TestSettings\n{\n\tClientTo 5\n\tHost a\n}\nDoSetup 0\n",
			{"3: ClientTo is no setting of the tester; it is ignored", "4: Host is read only at the top level, not inside TestSettings; this one is ignored",
				"6: DoSetup is read only inside TestSettings; this one is ignored"},
			"localhost"},
		// Only the first of a key is read; a block with no value.
		{"Port 1\nPort 2\nTestSettings\n{\nClientsTo\n{\n}\n}\nTestSettings\n{\n}\n",
			{"2: Port again; only the first, on line 1, is read", "5: ClientsTo has no value", "9: TestSettings again; only the first, on line 3, is read"},
			"localhost"},
		// Passwords are never shown.
		{"Password\n\tsecret\nTestSettings\n{\nTestPassword Host\n}\n",
			{"1: Password has no value on its line: it takes the word on line 2", "5: the value of TestPassword is the name of a setting: is its value missing?"},
			"localhost"},
		// No section: no client runs; an empty file (a file emptied before a resume) says so too.
		{"Host a\n", {NoSection}, "a"},
		{"", {NoSection}, "localhost"},
		// Inside a block nobody reads, nothing more is said.
		{"Other\n{\n\tFoo 1\n}\nTestSettings\n{\n}\n", {"1: Other is no setting of the tester; it is ignored"}, "localhost"},
	};
	for (CCase const &Case : Cases)
	{
		NRegistry::CRegistry Tree;
		NContainer::TCVector<CSettingsWarning> const Warnings = fg_ParseSettings(NStr::CStr(Case.m_pText), Tree);
		std::vector<std::string> Said;
		for (CSettingsWarning const &Warning : Warnings)
			Said.push_back(std::to_string(Warning.m_Line) + ": " + Warning.m_Text.f_GetStr());
		EXPECT_EQ(Said, Case.m_Warnings) << Case.m_pText;
		EXPECT_STREQ(Tree.f_GetValue(NStr::CStr("Host"), NStr::CStr("localhost")).f_GetStr(), Case.m_pHost) << Case.m_pText;
	}
	// A format error is raised as the parser raises it.
	NRegistry::CRegistry Tree;
	EXPECT_THROW((void)fg_ParseSettings(NStr::CStr("Host\n"), Tree), NException::CExceptionBase);
}

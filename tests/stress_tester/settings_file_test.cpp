#include "stress_tester/settings_file.h"

#include <gtest/gtest.h>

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

/*
 * Checks by table which user names still give a usable name pattern once fg_UserNamePattern has
 * converted them, and which are refused.
 */
#include "stress_tester/user_name_pattern.h"

#include <gtest/gtest.h>

using namespace NVyr;
using namespace NVyr::NStressTester;

TEST(StressTesterUserNamePattern, PatternsWithAnErrorAreRefused)
{
	struct CCase
	{
		char16_t const *m_pUserName;
		bool m_bSound;
	};
	CCase const Cases[] = {
		{u"TestUser", true},
		{u"Tëst User", true},
		{u"", true},
		// An explicit index leaves the number to the client's placeholder.
		{u"User{0}", true},
		{u"{}{", false},
		{u"{}", false},
		{u"{5}", false},
		{u"{xq}", false},
		{u"{0,xpr(1+)}", false},
	};
	for (CCase const &Case : Cases)
	{
		// Soundness is asked of the converted pattern, not the raw name, so each case covers both
		// functions together.
		NStr::CWStr const Pattern = fg_UserNamePattern(NStr::CWStr(Case.m_pUserName));
		EXPECT_EQ(fg_IsNamePatternSound(Pattern), Case.m_bSound) << NStr::CStr(Pattern).f_GetStr();
	}
}

// Error texts: the system's text trimmed, the code where there is none, errno for code 0.

#include "platform/error_text.h"
#include "vyr/sys/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <locale.h>
#include <string>

namespace
{
	using NVyr::NStr::CStrFixed256;

	// The user's locale, as the environment names it.
	std::string fg_UserText(int _Error)
	{
		locale_t Locale = newlocale(LC_ALL_MASK, "", locale_t(0));
		std::string Text = Locale ? strerror_l(_Error, Locale) : strerror(_Error);
		if (Locale)
			freelocale(Locale);
		return Text;
	}

	TEST(ErrorText, SystemTextOrCode)
	{
		NVyr::NPlatform::fg_ErrorText_UseUserLocale();
		struct CCase
		{
			int m_Error;
			char const *m_pExpected; // null: the system's own text
		};
		CCase const Cases[] = {
			{ENOENT, nullptr},
			{EACCES, nullptr},
			{0x7ffe, "0x00007ffe"},
			{-5, "0xfffffffb"},
		};
		for (auto const &Case : Cases)
		{
			CStrFixed256 Text;
			NVyr::NSys::fg_GetErrorText(Text, Case.m_Error);
			std::string Expected = Case.m_pExpected ? Case.m_pExpected : fg_UserText(Case.m_Error);
			EXPECT_EQ(std::string(Text.f_GetStr()), Expected) << Case.m_Error;
			EXPECT_EQ(Text.f_GetLength(), NVyr::mint(Expected.size()));
			// No trailing line end or blank, the way messages append it.
			ASSERT_FALSE(Expected.empty());
			EXPECT_NE(Expected.back(), '\n');
		}
	}

	TEST(ErrorText, ZeroMeansErrno)
	{
		CStrFixed256 Text;
		errno = ENOTDIR;
		NVyr::NSys::fg_GetErrorText(Text, 0);
		EXPECT_EQ(std::string(Text.f_GetStr()), fg_UserText(ENOTDIR));
	}

	TEST(ErrorText, StdErrIsOpen)
	{
		EXPECT_TRUE(NVyr::NSys::fg_HasStdErr());
	}
}

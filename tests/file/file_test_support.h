/*
 * Turns library exceptions into text that tests can compare, and builds absolute library paths
 * from short names. The path helpers prefix m_Directory, so they give usable paths only after
 * SetUp has filled it.
 */
#pragma once
// A fresh directory per test, removed afterwards.

#include "vyr/exception/exception.h"
#include "vyr/str/mstr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace NVyrFileTest
{
	class CTempDirectoryTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// A writable array, because mkdtemp replaces the six X characters in place.
			char Template[] = "/tmp/vyr_file_test_XXXXXX";
			ASSERT_NE(mkdtemp(Template), nullptr);
			m_Directory = Template;
		}
		void TearDown() override
		{
			// With an error code passed in, a failed removal does not throw out of the teardown.
			std::error_code Error;
			std::filesystem::remove_all(m_Directory, Error);
		}

		[[nodiscard]] std::string f_Path(std::string const &_Name) const { return m_Directory + "/" + _Name; }
		[[nodiscard]] static NVyr::NStr::CMStr fs_MStr(std::string const &_Text)
		{
			NVyr::NStr::CMStr Text;
			Text.fp_AssignUtf8(_Text.c_str(), NVyr::mint(_Text.size()));
			return Text;
		}
		[[nodiscard]] NVyr::NStr::CMStr f_MPath(std::string const &_Name) const { return fs_MStr(f_Path(_Name)); }

		std::string m_Directory;
	};

	// The message of the library exception the action raised, or "no exception".
	inline std::string fg_MessageOf(std::function<void()> const &_fAction)
	{
		// Exceptions of other types pass through to the caller.
		try
		{
			_fAction();
		}
		catch (NVyr::NException::CExceptionBase const &Exception)
		{
			return Exception.f_GetMessageText();
		}
		return "no exception";
	}
}

#pragma once
// A fresh directory per test, removed afterwards, and small helpers to read and write files behind the
// library's back.

#include "vyr/exception/exception.h"
#include "vyr/str/mstr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace NVyrFileTest
{
	class CTempDirectoryTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			char Template[] = "/tmp/vyr_file_test_XXXXXX";
			ASSERT_NE(mkdtemp(Template), nullptr);
			m_Directory = Template;
		}
		void TearDown() override
		{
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

		static void fs_WriteRaw(std::string const &_Path, std::string const &_Bytes)
		{
			std::ofstream Stream(_Path, std::ios::binary | std::ios::trunc);
			Stream << _Bytes;
		}
		[[nodiscard]] static std::string fs_ReadRaw(std::string const &_Path)
		{
			std::ifstream Stream(_Path, std::ios::binary);
			std::stringstream Text;
			Text << Stream.rdbuf();
			return Text.str();
		}

		std::string m_Directory;
	};

	// The message of the library exception the action raised, or "no exception".
	inline std::string fg_MessageOf(std::function<void()> const &_fAction)
	{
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

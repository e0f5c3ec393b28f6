/*
 * Builds paths inside a CTempFolder for gtest fixtures, as std::string or as the library's CMStr,
 * which is filled from UTF-8 bytes with an explicit length.
 */
#pragma once
// A fresh directory per test, removed afterwards.

#include "tests/common/exception_message.h"
#include "tests/common/temp_folder.h"
#include "vyr/str/mstr.h"

#include <gtest/gtest.h>

#include <string>

namespace NVyrTest
{
	class CTempDirectoryTest : public ::testing::Test
	{
	protected:
		[[nodiscard]] std::string f_Path(std::string const &_Name) const { return m_Directory + "/" + _Name; }
		[[nodiscard]] static NVyr::NStr::CMStr fs_MStr(std::string const &_Text)
		{
			NVyr::NStr::CMStr Text;
			Text.f_AssignUtf8(_Text.c_str(), NVyr::mint(_Text.size()));
			return Text;
		}
		[[nodiscard]] NVyr::NStr::CMStr f_MPath(std::string const &_Name) const { return fs_MStr(f_Path(_Name)); }

		NVyrTest::CTempFolder m_Folder;
		// Must stay declared after m_Folder: members initialise in declaration order, and this
		// reads the folder's path.
		std::string m_Directory = m_Folder.f_Path().string();
	};

	using NVyrTest::fg_MessageOf;
}

#pragma once
// A stress tester of the test process: a settings file of its own beside the test executable, its log
// folder, and waits for log lines. Everything is removed again at the end.

#include "stress_tester/stress_tester.h"
#include "tests/common/file_bytes.h"
#include "vyr/file/file_utilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace NStressTesterTest
{
	// The executable's folder, where settings files and the log folder live.
	inline std::filesystem::path fg_ExecutableDirectory()
	{
		NVyr::NStr::CStr Directory;
		Directory = NVyr::NFile::fg_GetExecutableDirectory();
		return std::filesystem::path(Directory.f_GetStr());
	}

	// How often _Find stands in _Text (overlaps counted).
	inline size_t fg_Count(std::string const &_Text, std::string const &_Find)
	{
		size_t nFound = 0;
		for (size_t Position = _Text.find(_Find); Position != std::string::npos; Position = _Text.find(_Find, Position + 1))
			++nFound;
		return nFound;
	}

	// Every log file's text in the folder, in name order (names are creation times).
	inline std::string fg_ReadLogFolder(std::filesystem::path const &_Folder)
	{
		std::error_code Error;
		std::vector<std::filesystem::path> Files;
		for (auto const &Entry : std::filesystem::directory_iterator(_Folder, Error))
			Files.push_back(Entry.path());
		std::sort(Files.begin(), Files.end());
		std::string Text;
		for (auto const &File : Files)
			Text += NVyrTest::fg_ReadFile(File);
		return Text;
	}

	class CTesterFixture : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			static int s_Sequence = 0;
			m_Name = "StressTesterTest_" + std::to_string(getpid()) + "_" + std::to_string(++s_Sequence);
			m_SettingsPath = fg_ExecutableDirectory() / (m_Name + ".cfg");
			m_LogDirectory = fg_ExecutableDirectory() / "Log" / m_Name;
		}
		void TearDown() override
		{
			m_pTester.reset();
			std::error_code Error;
			std::filesystem::remove(m_SettingsPath, Error);
			std::filesystem::remove_all(m_LogDirectory, Error);
		}

		void f_WriteSettings(std::string const &_Text) { NVyrTest::fg_WriteFile(m_SettingsPath, _Text); }

		void f_Start()
		{
			m_pTester = std::make_unique<NVyr::NStressTester::CStressTester>(NVyr::NStr::CStr(m_Name.c_str()));
			m_pTester->f_Start();
		}

		std::string f_ReadLog() const { return fg_ReadLogFolder(m_LogDirectory); }

		// Waits until the log holds the text _nTimes times; false after _Seconds. With a marker, only the text
		// after the marker's _nMarker-th occurrence counts (the log is written in batches, so earlier runs'
		// lines may still be arriving).
		bool f_WaitForLog(std::string const &_Text, double _Seconds, size_t _nTimes = 1, std::string const &_Marker = {}, size_t _nMarker = 0) const
		{
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(_Seconds);
			do
			{
				std::string Log = f_ReadLog();
				size_t Start = 0;
				for (size_t iMarker = 0; iMarker < _nMarker && Start != std::string::npos; ++iMarker)
					Start = Log.find(_Marker, Start ? Start + 1 : 0);
				if (Start != std::string::npos && fg_Count(Log.substr(Start), _Text) >= _nTimes)
					return true;
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
			} while (std::chrono::steady_clock::now() < Deadline);
			return false;
		}

		bool f_WaitForEnd(double _Seconds) const
		{
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(_Seconds);
			while (m_pTester->f_GetState() != NVyr::NThread::CThread::EState_Finished)
			{
				if (std::chrono::steady_clock::now() > Deadline)
					return false;
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
			}
			return true;
		}

		std::string m_Name;
		std::filesystem::path m_SettingsPath;
		std::filesystem::path m_LogDirectory;
		std::unique_ptr<NVyr::NStressTester::CStressTester> m_pTester;
	};
}

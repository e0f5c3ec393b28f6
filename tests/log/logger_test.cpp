#include "tests/common/file_test_support.h"
#include "tests/common/file_bytes.h"
#include "tests/common/fork_while_held.h"

#include "vyr/log/logger.h"
#include "vyr/process_wide/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace NVyr;
using namespace NVyrTest;
using NLog::CLogger;
using NStr::CStrNonTracked;
using NVyrTest::fg_WriteFile;

namespace
{
	struct CCategoryCase
	{
		char const *m_pWord;
		uint32_t m_Mask;
		bool m_bKnown;
	};

	TEST(LogCategory, ParseFoldsAsciiOnly)
	{
		CCategoryCase const Cases[] = {
			{"None", 0, true},
			{"debug", 1, true},
			{"INFO", 2, true},
			{"Warning", 4, true},
			{"error", 8, true},
			{"Perf_Info", 16, true},
			{"perf_warning", 32, true},
			{"Perf_Error", 64, true},
			{"Critical", 128, true},
			{"all", 255, true},
			{"Eror", 0, false},
			{"", 0, false},
			{"PError", 0, false},
			// Latin-1 and UTF-8 bytes do not fold onto letters: "\xC9rror" is not "Error" with an accent.
			{"\xC9rror", 0, false},
			{"\xE9rror", 0, false},
			{"Info\xC3\x97", 0, false},
		};
		for (CCategoryCase const &Case : Cases)
		{
			bool bKnown = !Case.m_bKnown;
			EXPECT_EQ(NLog::fg_ParseCategory(Case.m_pWord, &bKnown), Case.m_Mask) << Case.m_pWord;
			EXPECT_EQ(bKnown, Case.m_bKnown) << Case.m_pWord;
		}
	}

	TEST(LogCategory, Names)
	{
		std::pair<uint32_t, char const *> const Cases[] = {
			{0, "None"}, {1, "Debug"}, {16, "PInfo"}, {32, "PWarning"}, {64, "PError"}, {128, "Critical"}, {255, "Unknown"}, {3, "Unknown"}};
		for (auto const &[Category, pName] : Cases)
			EXPECT_STREQ(NLog::fg_GetCategoryName(Category), pName);
	}

	struct CConfigCase
	{
		char const *m_pText;
		// Each destination: "File:<name>:<mask>" or "DebugOut:<mask>", joined by ";".
		char const *m_pExpected;
	};

	std::string fg_Describe(CLogger &_Logger)
	{
		std::string Result;
		for (mint i = 0; i < _Logger.f_GetDestinationCount(); ++i)
		{
			CLogger::CDestination Destination = _Logger.f_GetDestination(i);
			if (!Result.empty())
				Result += ";";
			if (Destination.m_pLogFile)
				Result += std::string("File:") + Destination.m_pLogFile->f_GetName().f_GetStr() + ":";
			else
				Result += "DebugOut:";
			Result += std::to_string(Destination.m_Filter.m_CategoryMask);
			for (auto const &Text : Destination.m_Filter.m_Texts)
			{
				if (!Text.f_IsEmpty())
					Result += std::string("/") + Text.f_GetStr();
			}
		}
		return Result;
	}

	TEST(LoggerConfig, Lines)
	{
		CConfigCase const Cases[] = {
			{"", ""},
			{"File:trace.log,Error|Critical", "File:trace.log:136"},
			{" file : a.log , info | WARNING \r\n", "File:a.log:6"},
			{"DebugOut:All", "DebugOut:255"},
			{"File:a.log,Perf_Error", "File:a.log:64"},
			{"File:a.log", "File:a.log:0"},
			{"File:a.log,None", "File:a.log:0"},
			{"File", ""},
			{"File:", ""},
			{"Console:All\n# File:x.log", ""},
			{"File:a.log\nFile:a.log,Debug", "File:a.log:0;File:a.log:1"},
			{"File:a.log,Error,one,two,three,four", "File:a.log:8/one/two/three"},
			// Unknown words add nothing; a filter of unknown words only would log everything, so it adds no line.
			{"File:err.log,Eror", ""},
			{"File:err.log,Eror|Error", "File:err.log:8"},
			{"DebugOut:Nothing\nDebugOut:Info", "DebugOut:2"},
			{"\t\b\r\n  DebugOut:Debug\r\rFile:b.log,Critical", "DebugOut:1;File:b.log:128"},
		};
		for (CConfigCase const &Case : Cases)
		{
			CLogger Logger;
			Logger.f_ApplyConfig(CStrNonTracked(Case.m_pText));
			EXPECT_EQ(fg_Describe(Logger), Case.m_pExpected) << Case.m_pText;
		}
	}

	class CLoggerPlaces : public CTempDirectoryTest
	{
	protected:
		void SetUp() override
		{
			CTempDirectoryTest::SetUp();
			for (char const *pName : {"cwd", "program", "executable"})
				std::filesystem::create_directory(f_Path(pName));
			m_OldDirectory = std::filesystem::current_path();
			std::filesystem::current_path(f_Path("cwd"));
		}
		void TearDown() override
		{
			std::filesystem::current_path(m_OldDirectory);
			CTempDirectoryTest::TearDown();
		}
		std::string f_Load(char const *_pPath)
		{
			CLogger Logger;
			bool bFound = Logger.f_LoadConfig(CStrNonTracked(_pPath), CStrNonTracked(f_Path("program").c_str()),
				CStrNonTracked(f_Path("executable").c_str()));
			return bFound ? fg_Describe(Logger) : "not found";
		}
		std::filesystem::path m_OldDirectory;
	};

	TEST_F(CLoggerPlaces, RelativeNamesLookInProgramThenExecutableDirectoryNeverTheCurrentOne)
	{
		fg_WriteFile(f_Path("cwd/Vyr_Log_Config.txt"), "File:cwd.log");
		EXPECT_EQ(f_Load("Vyr_Log_Config.txt"), "not found");
		fg_WriteFile(f_Path("executable/Vyr_Log_Config.txt"), "File:executable.log");
		EXPECT_EQ(f_Load("Vyr_Log_Config.txt"), "File:executable.log:0");
		fg_WriteFile(f_Path("program/Vyr_Log_Config.txt"), "File:program.log");
		EXPECT_EQ(f_Load("Vyr_Log_Config.txt"), "File:program.log:0");
		EXPECT_EQ(f_Load(f_Path("cwd/Vyr_Log_Config.txt").c_str()), "File:cwd.log:0");
		// An empty file is found: no destinations, and no default either.
		fg_WriteFile(f_Path("program/Vyr_Log_Config.txt"), "");
		EXPECT_EQ(f_Load("Vyr_Log_Config.txt"), "");
	}

	// The system object's start-up: the configuration, else the switch, else the default file.
	TEST(LoggerStartUp, DefaultLogFileUnlessConfiguredOrSwitchedOff)
	{
		CSystem &System = CSystem::fs_Get();
		ASSERT_NE(System.m_pLogger, nullptr);
		bool bConfigured = System.m_pLogger->f_LoadConfig(CStrNonTracked("Vyr_Log_Config.txt"), System.m_ProgramDirectoryNonTracked,
			System.m_ProgramDirectoryNonTracked);
		ASSERT_FALSE(bConfigured); // no configuration beside the test executable
		char const *pSwitch = getenv("VyrDisableSystemLog");
		if (pSwitch && std::string(pSwitch) == "true")
			EXPECT_EQ(System.m_pDefaultLogFile, nullptr);
		else
		{
			ASSERT_NE(System.m_pDefaultLogFile, nullptr);
			EXPECT_STREQ(System.m_pDefaultLogFile->f_GetName().f_GetStr(), "test.log"); // test_log: cut before the last "_"
			EXPECT_FALSE(System.m_pDefaultLogFile->f_IsOpen()); // opened by its first line only
		}
	}

	// A logger over a log file of the test's folder and a writer of the test's own, whose writing can be held.
	class CLoggerFork : public CTempDirectoryTest
	{
	protected:
		void SetUp() override
		{
			CTempDirectoryTest::SetUp();
			m_pFile = std::make_unique<NLog::CLogFile>(CStrNonTracked("fork.log"), CStrNonTracked(f_Path("").c_str()));
			m_Logger.f_AddDestination(&fsp_Write, this);
			m_Logger.f_AddLogFile(*m_pFile, {});
		}
		void TearDown() override
		{
			m_pFile.reset();
			CTempDirectoryTest::TearDown();
		}

	public:
		void f_Log(std::string const &_Line) { m_Logger.f_Log(NLog::ELogCategory_Info, CStrNonTracked(_Line.c_str()), {__FILE__, __LINE__}); }
		std::string f_Written() { return fg_ReadFile(m_pFile->f_GetPath().f_GetStr()); }

		std::atomic<NVyrTest::CForkWhileHeld *> m_pHoldInWriter{nullptr};
		CLogger m_Logger;
		std::unique_ptr<NLog::CLogFile> m_pFile;

	private:
		static void fsp_Write(void *_pContext, uint64_t, NTime::CTime const *, uint32_t, CStrNonTracked const &, char const *const *, mint, mint, mint,
			NLog::CLogLocation const *)
		{
			if (NVyrTest::CForkWhileHeld *pFork = static_cast<CLoggerFork *>(_pContext)->m_pHoldInWriter.exchange(nullptr))
				pFork->f_HoldAcrossFork();
		}
	};

	// A child forked while another thread writes a line, under the logger's lock or a log file's, logs its
	// own line at once, and the line reaches the file beside the parent's.
	TEST_F(CLoggerFork, AChildLogsWhileAParentThreadHeldTheLoggersOrTheFilesLock)
	{
		f_Log("opened");
		struct CCase
		{
			char const *m_pHeld;
			void (*m_fHold)(CLoggerFork &_This, NVyrTest::CForkWhileHeld &_Fork);
		};
		CCase const Cases[] = {
			{"the logger's lock", [](CLoggerFork &_This, NVyrTest::CForkWhileHeld &_Fork) {
				 _This.m_pHoldInWriter.store(&_Fork);
				 _This.f_Log("held in the writer");
			 }},
			{"the file's lock", [](CLoggerFork &_This, NVyrTest::CForkWhileHeld &_Fork) {
				 NThread::TCLock Lock(_This.m_pFile->m_Lock);
				 _Fork.f_HoldAcrossFork();
			 }},
		};
		for (CCase const &Case : Cases)
		{
			std::string const Line = std::string("child past ") + Case.m_pHeld;
			NVyrTest::CChildResult Result = NVyrTest::fg_ForkWhileHeld(
				10 * NVyrTest::fg_DeadlineScale(), [&](NVyrTest::CForkWhileHeld &_Fork) { Case.m_fHold(*this, _Fork); },
				[&] {
					f_Log(Line);
					return 0;
				});
			EXPECT_TRUE(Result.f_Passed()) << Case.m_pHeld << ": " << Result.f_Text();
			EXPECT_NE(f_Written().find(Line), std::string::npos) << Case.m_pHeld;
		}
	}

	// Children forked among threads that log: 8 threads each logging every eighth step, 20 children that log
	// a line each (3 of the first 4 children hung while a fork could copy the locks held).
	TEST_F(CLoggerFork, ChildrenForkedAmongLoggingThreadsLog)
	{
		std::atomic<bool> bStop{false};
		std::vector<std::thread> Threads;
		for (int iThread = 0; iThread < 8; ++iThread)
		{
			Threads.emplace_back([&, iThread] {
				for (uint64_t iStep = 0; !bStop.load(std::memory_order_relaxed); ++iStep)
				{
					if (iStep % 8 == 0)
						f_Log("thread " + std::to_string(iThread));
					else
						std::this_thread::yield();
				}
			});
		}
		EXPECT_TRUE(NVyrTest::fg_RunChildren(20, 10 * NVyrTest::fg_DeadlineScale(), [&](int _iChild) {
			f_Log("child " + std::to_string(_iChild));
			return 0;
		}));
		bStop.store(true);
		for (std::thread &Thread : Threads)
			Thread.join();
	}
}

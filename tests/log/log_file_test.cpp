/*
 * Checks how CLogFile lays out a line, which file it writes to when the wanted name is taken, and
 * what happens to lines the disk refuses. The fixture builds log files in a temporary directory on
 * a fake clock, so stamped names are known in advance. Most tests put older files in place first,
 * write a line and then compare the directory's names and contents. The last test goes through
 * CLogger instead and makes writes fail with a process-wide file-size limit, which it has to put
 * back before it ends.
 */
#include "tests/common/file_test_support.h"
#include "tests/common/file_bytes.h"

#include "vyr/log/logger.h"
#include "vyr/time/calendar.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace NVyr;
using namespace NVyrTest;
using NLog::CLogFile;
using NStr::CStrNonTracked;
using NVyrTest::fg_ReadFile;
using NVyrTest::fg_WriteFile;

namespace
{
	// The library's seconds of a UTC calendar time (2014-03-07 09:05:02 and the like).
	int64_t fg_Seconds(int _Year, int _Month, int _Day, int _Hour, int _Minute, int _Second)
	{
		struct tm Tm = {};
		// struct tm counts years from 1900 and months from 0, so March 2014 is 114 and 2; timegm
		// then reads the fields as UTC.
		Tm.tm_year = _Year - 1900;
		Tm.tm_mon = _Month - 1;
		Tm.tm_mday = _Day;
		Tm.tm_hour = _Hour;
		Tm.tm_min = _Minute;
		Tm.tm_sec = _Second;
		// 719527 days (year 0 is a common year) from 0000-01-01 to 1970-01-01 in the library's calendar.
		return int64_t(timegm(&Tm)) + 719527LL * 86400 + NTime::CTime::mc_CalendarOrigin;
	}

	NTime::CTime fg_Time(int64_t _Seconds, int _Milliseconds)
	{
		// Milliseconds become a share of mc_FractionUnit, cut to a whole number: 41 gives 0.041 of
		// the unit.
		return NTime::CTime(_Seconds, uint64_t(double(_Milliseconds) / 1000.0 * double(NTime::CTime::mc_FractionUnit)));
	}

	// The fake local clock of the "%TIME%" stamps.
	NTime::CTime fg_FakeNow() { return fg_Time(fg_Seconds(2014, 3, 7, 9, 5, 2), 41); }

	TEST(LogFileFormat, Lines)
	{
		// 999 ms shows that a line's stamp drops the fraction: it stays at 09:05:02 and is not
		// rounded up to 09:05:03.
		NTime::CTime const Time = fg_Time(fg_Seconds(2014, 3, 7, 9, 5, 2), 999);
		NTime::CTime const Unset;
		// The last context within the depth is printed: depth 2 gives "inner", depth 1 "outer",
		// depth 0 blanks.
		char const *const Contexts[] = {"outer", "inner"};
		std::string const LongName(40, 'x');
		// Kept in a variable because the case below holds just a pointer into it.
		std::string const LongPath = "/src/" + LongName + ".cpp";
		struct CCase
		{
			char const *m_pFile;
			int32_t m_Line;
			uint64_t m_Id;
			NTime::CTime const *m_pTime;
			uint32_t m_Category;
			mint m_Depth;
			std::string m_Expected;
		} const Cases[] = {
			{"c:\\src\\module\\file.cpp", 42, 0x1A, &Time, 8, 0,
				"                        file.cpp(  42) : #0000001a : [2014-03-07 09:05:02] : (   Error) :          : hello\r\n"},
			{"/a/b.cpp", 12345, 0x123456789, &Unset, 3, 2,
				"                           b.cpp(12345) : #123456789 : [0-01-01 00:00:00] : ( Unknown) :    inner : hello\r\n"},
			{nullptr, 0, 0, &Time, 64, 1,
				"                                (   0) : #00000000 : [2014-03-07 09:05:02] : (  PError) :    outer : hello\r\n"},
			{LongPath.c_str(), 1, 1, &Time, 128, 0,
				LongName + ".cpp(   1) : #00000001 : [2014-03-07 09:05:02] : (Critical) :          : hello\r\n"},
		};
		for (CCase const &Case : Cases)
		{
			NLog::CLogLocation Location{Case.m_pFile, Case.m_Line};
			CStrNonTracked Line = CLogFile::fs_FormatLine(Case.m_Id, Case.m_pTime, Case.m_Category, CStrNonTracked("hello"), Contexts, Case.m_Depth, &Location);
			EXPECT_EQ(std::string(Line.f_GetStr()), Case.m_Expected);
		}
		// Unlike the stamp in a line, the one for file names keeps the milliseconds and has no
		// colons or spaces.
		EXPECT_STREQ(CLogFile::fs_FileNameStamp(fg_FakeNow()).f_GetStr(), "2014_03_07_09_05_02.041");
	}

	class CLogFileTest : public CTempDirectoryTest
	{
	protected:
		void f_WriteLine(CLogFile &_File, char const *_pMessage)
		{
			NTime::CTime Time = fg_FakeNow();
			NLog::CLogLocation Location{"x.cpp", 1};
			CLogFile::fs_WriteLine(&_File, 1, &Time, 2, CStrNonTracked(_pMessage), nullptr, 0, 0, 0, &Location);
		}
		std::unique_ptr<CLogFile> f_Make(char const *_pName)
		{
			// With the fake clock, a "%TIME%" in the name becomes 2014_03_07_09_05_02.041 on every
			// run.
			return std::make_unique<CLogFile>(CStrNonTracked(_pName), CStrNonTracked(m_Directory.c_str()), &fg_FakeNow);
		}
		void f_SetWriteTime(std::string const &_Path, int64_t _UnixSeconds, long _Nanoseconds)
		{
			// utimensat takes the access time first and the write time second; both are set alike.
			timespec Times[2] = {{_UnixSeconds, _Nanoseconds}, {_UnixSeconds, _Nanoseconds}};
			ASSERT_EQ(utimensat(AT_FDCWD, _Path.c_str(), Times, 0), 0);
		}
		std::vector<std::string> f_List()
		{
			std::vector<std::string> Names;
			for (auto const &Entry : std::filesystem::directory_iterator(m_Directory))
				Names.push_back(Entry.path().filename().string());
			// A directory iterator gives names in no fixed order, so they are sorted for the
			// comparisons.
			std::sort(Names.begin(), Names.end());
			return Names;
		}
		// The same second as fg_FakeNow; with 41,000,000 ns added, a rotated name carries the same
		// stamp as "%TIME%".
		static constexpr int64_t mc_OldWrite = 1394183102; // 2014-03-07 09:05:02 UTC
	};

	TEST_F(CLogFileTest, EarlierLogMovesAsideUnderItsWriteTime)
	{
		fg_WriteFile(f_Path("app.log"), "old run\n");
		f_SetWriteTime(f_Path("app.log"), mc_OldWrite, 41000000);
		// Number 0 is already taken for this write time, so the old log has to move to number 1
		// and leave this file alone.
		fg_WriteFile(f_Path("app_2014_03_07_09_05_02.041_0.log"), "older run\n");
		auto pFile = f_Make("logs/app.log"); // reduced to its file name
		f_WriteLine(*pFile, "first");
		EXPECT_EQ(f_List(), (std::vector<std::string>{"app.log", "app_2014_03_07_09_05_02.041_0.log", "app_2014_03_07_09_05_02.041_1.log"}));
		EXPECT_EQ(fg_ReadFile(f_Path("app_2014_03_07_09_05_02.041_0.log")), "older run\n");
		EXPECT_EQ(fg_ReadFile(f_Path("app_2014_03_07_09_05_02.041_1.log")), "old run\n");
		EXPECT_NE(fg_ReadFile(f_Path("app.log")).find(": first\r\n"), std::string::npos);
	}

	TEST_F(CLogFileTest, NameWithoutExtensionRotatesToAFullStop)
	{
		fg_WriteFile(f_Path("app"), "old");
		f_SetWriteTime(f_Path("app"), mc_OldWrite, 41000000);
		auto pFile = f_Make("app");
		f_WriteLine(*pFile, "x");
		// The full stop before the missing extension stays, so the rotated name ends in "_0.".
		EXPECT_EQ(f_List(), (std::vector<std::string>{"app", "app_2014_03_07_09_05_02.041_0."}));
	}

	TEST_F(CLogFileTest, TimeMarkIsStampedInAnyCaseAndNothingIsEmptied)
	{
		for (char const *pName : {"run_%TIME%.log", "run_%time%.log"})
		{
			fg_WriteFile(f_Path("run_2014_03_07_09_05_02.041.log"), "earlier\n");
			auto pFile = f_Make(pName);
			f_WriteLine(*pFile, "x");
			// f_GetName keeps the stamped name without a number, while f_GetPath below shows the
			// file really written, with "_0".
			EXPECT_STREQ(pFile->f_GetName().f_GetStr(), "run_2014_03_07_09_05_02.041.log") << pName;
			EXPECT_EQ(fg_ReadFile(f_Path("run_2014_03_07_09_05_02.041.log")), "earlier\n") << pName;
			EXPECT_EQ(pFile->f_GetPath().f_GetStr(), f_Path("run_2014_03_07_09_05_02.041_0.log")) << pName;
			// The log file goes before its file is removed, so that the second spelling meets the
			// same directory and gets "_0" again, not "_1".
			pFile.reset();
			std::filesystem::remove(f_Path("run_2014_03_07_09_05_02.041_0.log"));
		}
	}

	TEST_F(CLogFileTest, LogHeldByAnotherWriterStaysInPlace)
	{
		auto pFirst = f_Make("app.log");
		f_WriteLine(*pFirst, "first writer");
		// pFirst is still alive and writing, so app.log is not rotated as a finished log would be;
		// the second writer takes a numbered name without a time stamp.
		auto pSecond = f_Make("app.log");
		f_WriteLine(*pSecond, "second writer");
		f_WriteLine(*pFirst, "first again");
		EXPECT_EQ(f_List(), (std::vector<std::string>{"app.log", "app_0.log"}));
		std::string First = fg_ReadFile(f_Path("app.log"));
		EXPECT_NE(First.find(": first writer\r\n"), std::string::npos);
		EXPECT_NE(First.find(": first again\r\n"), std::string::npos);
		EXPECT_NE(fg_ReadFile(f_Path("app_0.log")).find(": second writer\r\n"), std::string::npos);
	}

	TEST_F(CLogFileTest, AllRotatedNamesTakenGoesOnToNumberedNames)
	{
		fg_WriteFile(f_Path("app.log"), "old");
		f_SetWriteTime(f_Path("app.log"), mc_OldWrite, 41000000);
		// Numbers 0 to 99 are all taken for this write time, so app.log cannot move aside and
		// keeps its text. The new log tries app_0.log, finds it taken and settles on app_1.log.
		for (int n = 0; n < 100; ++n)
			fg_WriteFile(f_Path("app_2014_03_07_09_05_02.041_" + std::to_string(n) + ".log"), "taken");
		fg_WriteFile(f_Path("app_0.log"), "numbered, taken");
		auto pFile = f_Make("app.log");
		f_WriteLine(*pFile, "x");
		EXPECT_EQ(pFile->f_GetPath().f_GetStr(), f_Path("app_1.log"));
		EXPECT_EQ(fg_ReadFile(f_Path("app.log")), "old");
		EXPECT_EQ(fg_ReadFile(f_Path("app_0.log")), "numbered, taken");
	}

	// A full disk, as a file-size limit: the lines that did not fit are counted, and the count is written
	// once lines get through again; nothing raises into the code that logs.
	TEST_F(CLogFileTest, WriteErrorsLoseCountedLinesOnly)
	{
		// Declared before the logger, so it is destroyed after the logger that writes to it.
		CLogFile File(CStrNonTracked("full.log"), CStrNonTracked(m_Directory.c_str()), &fg_FakeNow);
		NLog::CLogger Logger(&fg_FakeNow);
		Logger.f_AddLogFile(File, {});
		NLog::CLogLocation const Location{"x.cpp", 1};
		Logger.f_Log(2, CStrNonTracked("before"), Location);
		mint Size = mint(std::filesystem::file_size(f_Path("full.log")));

		// Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it
		// leaves the write to fail with an error, so this comes before the limit is lowered.
		auto OldHandler = std::signal(SIGXFSZ, SIG_IGN);
		rlimit Old;
		ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Old), 0);
		rlimit Limit = Old;
		// Ten more bytes are less than one line, so none of the three lines fits. Only the soft
		// limit drops, which lets the process raise it again.
		Limit.rlim_cur = rlim_t(Size + 10);
		ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Limit), 0);
		for (int i = 0; i < 3; ++i)
			EXPECT_NO_THROW(Logger.f_Log(2, CStrNonTracked("lost"), Location));
		ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Old), 0);
		std::signal(SIGXFSZ, OldHandler);
		EXPECT_EQ(File.m_nLostLines, 3u);

		// This line gets through first, then the note on the three lost ones, and the count
		// returns to 0.
		Logger.f_Log(2, CStrNonTracked("after"), Location);
		EXPECT_EQ(File.m_nLostLines, 0u);
		std::string Text = fg_ReadFile(f_Path("full.log"));
		EXPECT_EQ(Text.find(": lost\r\n"), std::string::npos) << Text; // no lost line was written
		std::vector<std::string> Lines;
		// Splits at each CR LF; text after the last one would not count as a line.
		for (size_t Start = 0, End; (End = Text.find("\r\n", Start)) != std::string::npos; Start = End + 2)
			Lines.push_back(Text.substr(Start, End - Start));
		ASSERT_EQ(Lines.size(), 3u) << Text;
		EXPECT_NE(Lines[0].find(": before"), std::string::npos);
		EXPECT_NE(Lines[1].find(": after"), std::string::npos);
		EXPECT_NE(Lines[2].find(": 3 log lines lost to write errors"), std::string::npos);
	}
}

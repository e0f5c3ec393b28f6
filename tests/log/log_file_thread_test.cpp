// The application log file over a clock the test moves: file names, rotation by size and by period, a
// directory that appears later, the memory cap while the disk is unwritable, and nothing lost at stop or
// at process exit.

#include "tests/common/file_bytes.h"
#include "tests/common/temp_folder.h"
#include "tests/common/fake_clock.h"
#include "vyr/log/log_file_thread.h"
#include "vyr/startup/exit_hooks.h"
#include "vyr/time/format_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace NVyr;
using NVyrTest::CFakeClock;
using NVyrTest::fg_ReadFile;

namespace
{
	namespace fs = std::filesystem;
	using CLog = NLog::TCLogFileThread<CFakeClock>;

	NTime::CTime const mc_Week(604800, 0);

	// The names of the files in _Directory, sorted.
	std::vector<std::string> fg_List(fs::path const &_Directory)
	{
		std::vector<std::string> Names;
		std::error_code Error;
		for (auto const &Entry : fs::directory_iterator(_Directory, Error))
			Names.push_back(Entry.path().filename().string());
		std::sort(Names.begin(), Names.end());
		return Names;
	}

	// Bytes that show their place in the stream: byte i is i mod 251.
	std::string fg_Pattern(int64_t _Start, int64_t _Length)
	{
		std::string Text(size_t(_Length), '\0');
		for (int64_t i = 0; i < _Length; ++i)
			Text[size_t(i)] = char((_Start + i) % 251);
		return Text;
	}

	class LogFileThread : public ::testing::Test
	{
	protected:
		void fp_Open(NTime::CTime const &_Period = mc_Week, char const *_pSuffix = "")
		{
			m_pLog = std::make_unique<CLog>(m_Clock, m_Timers);
			if (m_fWriteState)
				m_pLog->f_SetWriteStateHook(m_fWriteState, this);
			m_pLog->f_Open(NStr::CStr(m_Directory.c_str(), NStr::EStrEncoding_Utf), _Period, NStr::CStr(_pSuffix, NStr::EStrEncoding_Utf));
		}
		void fp_Write(std::string const &_Text) { m_pLog->f_Write(_Text.data(), int64_t(_Text.size())); }
		// Moves the clock on by 5 seconds, so the timer wakes the writer thread.
		void fp_Flush()
		{
			m_Clock.f_Advance(5000);
			ASSERT_TRUE(m_Clock.f_WaitForPass(m_Timers.f_GetStopEvent()));
		}
		// True once the file _Name holds _Size bytes; polls every 5 ms.
		bool fp_WaitForFile(std::string const &_Name, uintmax_t _Size, int _Tries = 2000)
		{
			std::error_code Error;
			for (int i = 0; i < _Tries && fs::file_size(m_Directory / _Name, Error) != _Size; ++i)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			return fs::file_size(m_Directory / _Name, Error) == _Size;
		}
		void fp_FlushUntil(std::string const &_Name, uintmax_t _Size)
		{
			fp_Flush();
			ASSERT_TRUE(fp_WaitForFile(_Name, _Size)) << _Name;
		}
		void fp_Stop() { m_pLog.reset(); }
		// Until the writer thread has failed to write (its first flush comes at its start), or written again.
		bool fp_WaitForFailure(bool _bFailing = true)
		{
			for (int i = 0; i < 4000 && m_pLog->f_IsWriteFailing() != _bFailing; ++i)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			return m_pLog->f_IsWriteFailing() == _bFailing;
		}
		// A file where the log's directory belongs: creating it fails, as for root too.
		void fp_Block()
		{
			fs::create_directories(m_Folder.f_Path() / "Log");
			std::ofstream(m_Folder.f_Path() / "Log" / "Settings") << "in the way";
		}
		void fp_Unblock() { fs::remove(m_Folder.f_Path() / "Log" / "Settings"); }
		// Writes _Length bytes of the pattern from _Start in pieces of 1 MiB.
		void fp_WritePattern(int64_t _Start, int64_t _Length)
		{
			for (int64_t Offset = _Start; Offset < _Start + _Length; Offset += mc_Chunk)
				fp_Write(fg_Pattern(Offset, std::min(mc_Chunk, _Start + _Length - Offset)));
		}
		static constexpr int64_t mc_Chunk = 1 << 20;
		// The fake clock's time now, as a line's stamp.
		std::string fp_Stamp()
		{
			NTime::CTime Now;
			m_Clock.f_GetTime(Now);
			return NTime::fg_FormatLineStamp(Now, true).f_GetStr();
		}
		// The note on dropped text up to its reason, whose text follows in brackets.
		static std::string fs_Note(std::string const &_First, std::string const &_Text, std::string const &_Last)
		{
			return _First + ": " + std::to_string(std::count(_Text.begin(), _Text.end(), '\n')) + " lines (" + std::to_string(_Text.size())
				+ " bytes) of log text dropped from here to " + _Last + ": the log file could not be written (";
		}

		CLog::FWriteState m_fWriteState = nullptr; // given to the log with the fixture as its context
		NVyrTest::CTempFolder m_Folder;
		fs::path const m_Directory = m_Folder.f_Path() / "Log" / "Settings";
		CFakeClock m_Clock;
		TCTimerContext<CFakeClock> m_Timers{m_Clock};
		std::unique_ptr<CLog> m_pLog; // last: the writer stops before the clock, the timers and the folder go
	};
}

TEST_F(LogFileThread, FilesAreNamedByTheLocalTimeAtWhichTheyBegan)
{
	struct CCase
	{
		NTime::CTime m_Utc;
		int64_t m_LocalOffset;
		char const *m_pSuffix;
		char const *m_pName;
	} const Cases[] = {
		{m_Clock.m_Base + NTime::CTime(0, (NTime::CTime::mc_FractionUnit / 1000 + 1) * 41), 3600, "", "2014-03-07_10.05.02.041.log"},
		{m_Clock.m_Base, 0, "_Main", "2014-03-07_09.05.02.000_Main.log"},
		// Midnight, back across the new year.
		{m_Clock.m_Base + NTime::CTime(-(31 + 28 + 6) * 86400 - 9 * 3600 - 5 * 60 - 2, 0), -1800, "", "2013-12-31_23.30.00.000.log"},
		// A year of three digits keeps three.
		{NTime::CTime(NTime::CTime::mc_CalendarOrigin + 31525470245ll, NTime::CTime::mc_FractionUnit - 1), 0, "", "999-01-02_03.04.05.999.log"},
	};
	for (auto const &Case : Cases)
	{
		m_Clock.m_Base = Case.m_Utc;
		m_Clock.m_LocalOffsetSeconds = Case.m_LocalOffset;
		fp_Open(mc_Week, Case.m_pSuffix);
		fp_Write("line\r\n"); // a file with no line goes at the close
		fp_Stop();
		EXPECT_EQ(fg_List(m_Directory), std::vector<std::string>{Case.m_pName});
		fs::remove_all(m_Directory);
	}
}

TEST_F(LogFileThread, ANewFileBeginsAtTheSizeLimitWithTheWholeBatch)
{
	fp_Open();
	std::string const First = "2014-03-07_10.05.02.000.log";
	ASSERT_TRUE(fp_WaitForFile(First, 0)); // the first flush is made: what follows counts towards the limit
	fp_Write(fg_Pattern(0, 300000));
	fp_FlushUntil(First, 300000); // now 10:05:07.000

	m_Clock.f_Advance(1);
	fp_Write(fg_Pattern(1, 250000)); // 550,000 bytes: a new name, 10:05:07.001
	m_Clock.f_Advance(1);
	fp_Write("tail"); // still over the limit until the switch: the name moves on to 10:05:07.002
	std::string const Second = "2014-03-07_10.05.07.002.log";
	fp_FlushUntil(Second, 250004);

	// The batch that began the file does not count: 500,000 more bytes stay in it.
	fp_Write(fg_Pattern(2, 500000));
	fp_Stop();
	EXPECT_EQ(fg_List(m_Directory), (std::vector<std::string>{First, Second}));
	EXPECT_TRUE(fg_ReadFile(m_Directory / First) == fg_Pattern(0, 300000));
	EXPECT_TRUE(fg_ReadFile(m_Directory / Second) == fg_Pattern(1, 250000) + "tail" + fg_Pattern(2, 500000));
}

TEST_F(LogFileThread, ANewFileBeginsWhenThePeriodHasPassed)
{
	fp_Open(NTime::CTime(60, 0));
	fp_Write("a\r\n");
	fp_FlushUntil("2014-03-07_10.05.02.000.log", 3);
	m_Clock.f_Advance(55000); // 60 s after the open: not yet past the rotation time
	fp_Write("b\r\n");
	m_Clock.f_Advance(1);
	fp_Write("c\r\n");
	fp_Stop();
	EXPECT_EQ(fg_List(m_Directory), (std::vector<std::string>{"2014-03-07_10.05.02.000.log", "2014-03-07_10.06.02.001.log"}));
	EXPECT_EQ(fg_ReadFile(m_Directory / "2014-03-07_10.05.02.000.log"), "a\r\n");
	EXPECT_EQ(fg_ReadFile(m_Directory / "2014-03-07_10.06.02.001.log"), "b\r\nc\r\n");
}

TEST_F(LogFileThread, TextWaitsForADirectoryThatCanBeCreatedLater)
{
	fp_Block();
	fp_Open();
	fp_Write("one\r\n");
	fp_Flush();
	fp_Unblock();
	fp_Write("two\r\n");
	// A retried batch, once written, takes what was written meanwhile with it: one flush does.
	fp_Flush();
	EXPECT_TRUE(fp_WaitForFile("2014-03-07_10.05.02.000.log", 10));
	fp_Write("three\r\n");
	fp_Stop();
	EXPECT_EQ(fg_ReadFile(m_Directory / "2014-03-07_10.05.02.000.log"), "one\r\ntwo\r\nthree\r\n");
}

namespace
{
	constexpr size_t mc_LineSize = 58;
	// Numbered log lines from _First, each mc_LineSize bytes with its CR LF.
	std::string fg_Lines(int _First, int _Count)
	{
		std::string Text;
		for (int i = _First; i < _First + _Count; ++i)
		{
			std::string Number = std::to_string(100000 + i);
			Text += "line " + Number + " of the log, as a tester writes them ........\r\n";
		}
		return Text;
	}

	// The process's file size limit (the disk as good as full: a write is cut at the limit, the next refused),
	// and SIGXFSZ ignored while it holds; both back as they were when this goes.
	class CFileSizeLimit
	{
	public:
		explicit CFileSizeLimit(rlim_t _Bytes)
		{
			EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &m_Old), 0);
			m_OldAction = signal(SIGXFSZ, SIG_IGN);
			rlimit Limit = m_Old;
			Limit.rlim_cur = _Bytes;
			EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &Limit), 0);
		}
		~CFileSizeLimit()
		{
			setrlimit(RLIMIT_FSIZE, &m_Old);
			signal(SIGXFSZ, m_OldAction);
		}
		// Room made again: the limit as it was.
		void f_Lift() { EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &m_Old), 0); }

	private:
		rlimit m_Old{};
		sighandler_t m_OldAction = SIG_DFL;
	};
}

// A file that takes only part of a batch keeps the whole lines it got; the rest follows once there is room,
// in the same file or in the one the log has moved on to meanwhile: every line once, whole, in order.
TEST_F(LogFileThread, ABatchWrittenInPartLeavesEveryLineOnceAndWhole)
{
	enum EMoveOn
	{
		EMoveOn_None,
		EMoveOn_Period, // the period passes while the disk is full
		EMoveOn_Size, // so many lines wait that the size limit names a new file
	};
	struct CCase
	{
		char const *m_pName;
		EMoveOn m_MoveOn;
		rlim_t m_Room; // bytes a file can hold
		int m_Retries; // more flushes while the disk is full, each after enough lines to name a new file
		size_t m_Files;
		size_t m_FilesAtMost = 0; // where more than m_Files may be right
	} const Cases[] = {
		{"the same file", EMoveOn_None, 10000, 0, 1},
		{"a new file by period", EMoveOn_Period, 10000, 0, 2},
		{"a new file by size", EMoveOn_Size, 10000, 0, 2},
		// The limit on a line end: nothing is cut.
		{"a cut on a line end", EMoveOn_Period, mc_LineSize * 150, 0, 2},
		// Less than a line: the first file keeps nothing of the batch, and so takes it when there is room.
		{"no whole line", EMoveOn_Period, 40, 0, 1},
		// Retries past the size limit while the disk stays full leave no empty file behind. The backlog passes the
		// size limit once written: the last lines join its batch or, written after it, begin a file of their own.
		{"no whole line, retried", EMoveOn_Size, 40, 4, 1, 2},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		fp_Open(NTime::CTime(60, 0));
		for (int i = 0; i < 4000 && fg_List(m_Directory).empty(); ++i) // the first flush made the file
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		std::string Expected = fg_Lines(0, 400);
		{
			CFileSizeLimit Limit(Case.m_Room);
			fp_Write(Expected);
			fp_Flush();
			ASSERT_TRUE(fp_WaitForFailure());
			int const More = Case.m_MoveOn == EMoveOn_Size ? 10000 : 10;
			if (Case.m_MoveOn == EMoveOn_Period)
				m_Clock.f_Advance(60000);
			fp_Write(fg_Lines(400, More));
			Expected += fg_Lines(400, More);
			fp_Flush(); // a retry into a new file is cut there too
			for (int i = 0; i < Case.m_Retries; ++i)
			{
				fp_Write(fg_Lines(30000 + 10000 * i, 10000));
				Expected += fg_Lines(30000 + 10000 * i, 10000);
				fp_Flush();
			}
			Limit.f_Lift();
		}
		fp_Flush();
		ASSERT_TRUE(fp_WaitForFailure(false));
		fp_Write(fg_Lines(20000, 10));
		Expected += fg_Lines(20000, 10);
		fp_Stop();

		std::vector<std::string> const Files = fg_List(m_Directory);
		EXPECT_GE(Files.size(), Case.m_Files);
		EXPECT_LE(Files.size(), std::max(Case.m_Files, Case.m_FilesAtMost));
		std::string Text;
		for (std::string const &File : Files)
		{
			std::string const FileText = fg_ReadFile(m_Directory / File);
			EXPECT_FALSE(FileText.empty()) << File;
			EXPECT_TRUE(FileText.ends_with("\r\n")) << File << " ends in the middle of a line: ..." << FileText.substr(FileText.size() - std::min<size_t>(FileText.size(), 40));
			Text += FileText;
		}
		EXPECT_EQ(Text.size(), Expected.size());
		EXPECT_TRUE(Text == Expected) << "first difference at byte " << std::mismatch(Text.begin(), Text.end(), Expected.begin(), Expected.end()).first - Text.begin();
		// Nothing was lost, so no loss is told.
		EXPECT_EQ(Text.find("of log text dropped"), std::string::npos);
		fs::remove_all(m_Directory);
	}
}

// Text beyond the cap is dropped from the first write that does not fit, short ones after it too, so the note
// stands where the text went missing; the note carries the time span, the count and the reason.
TEST_F(LogFileThread, WhileTheDiskIsUnwritableMemoryIsCappedAndTheLossIsLoggedWhereItWent)
{
	struct CCase
	{
		char const *m_pName;
		bool m_bFull; // else the folder cannot be made
		char const *m_pReason;
	} const Cases[] = {
		{"a folder that cannot be made", false, "File exists"},
		{"a full disk", true, "File too large"},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		std::optional<CFileSizeLimit> Limit;
		if (Case.m_bFull)
		{
			fp_Open();
			for (int i = 0; i < 4000 && fg_List(m_Directory).empty(); ++i) // the first flush made the file
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			Limit.emplace(0);
		}
		else
		{
			fp_Block();
			fp_Open();
		}
		fp_Write("first\r\n");
		fp_Flush();
		ASSERT_TRUE(fp_WaitForFailure());
		int64_t const Kept = CLog::mc_BufferLimit - 100;
		fp_WritePattern(0, Kept);
		m_Clock.f_Advance(1);
		std::string const First = fp_Stamp();
		std::string const Dropped = fg_Pattern(Kept, mc_Chunk) + "short\r\n";
		fp_Write(Dropped.substr(0, size_t(mc_Chunk)));
		m_Clock.f_Advance(1);
		fp_Write("short\r\n"); // room for it, yet after the gap
		std::string const Last = fp_Stamp();
		if (Case.m_bFull)
			Limit->f_Lift();
		else
			fp_Unblock();
		fp_Stop();

		std::vector<std::string> const Files = fg_List(m_Directory);
		ASSERT_EQ(Files.size(), 1u);
		std::string const Text = fg_ReadFile(m_Directory / Files[0]);
		size_t const Note = size_t(7 + Kept);
		ASSERT_GT(Text.size(), Note);
		EXPECT_TRUE(Text.substr(0, Note) == "first\r\n" + fg_Pattern(0, Kept));
		std::string const NoteText = Text.substr(Note);
		EXPECT_EQ(NoteText.rfind(fs_Note(First, Dropped, Last), 0), 0u) << NoteText;
		EXPECT_NE(NoteText.find(Case.m_pReason), std::string::npos) << NoteText;
		EXPECT_TRUE(NoteText.ends_with(")\r\n")) << NoteText;
		EXPECT_EQ(std::count(NoteText.begin(), NoteText.end(), '\n'), 1) << "nothing after the note";
		Limit.reset();
		fs::remove_all(m_Folder.f_Path() / "Log");
	}
}

// What the log could not save in the end is given back by its close, counted whole: lines in a batch that
// failed part way, lines waiting behind it, lines dropped (in a note that could not be saved either).
TEST_F(LogFileThread, WhatCouldNotBeSavedAtTheCloseIsCounted)
{
	struct CCase
	{
		char const *m_pName;
		int m_Lines; // written before the close
		int m_Before; // of them before a flush
		rlim_t m_Room; // 0: the folder cannot be made
		int m_Saved; // lines in the file
		char const *m_pReason; // null: everything saved
	} const Cases[] = {
		{"writable", 1000, 500, RLIM_INFINITY, 1000, nullptr},
		{"a folder that cannot be made", 1000, 500, 0, 0, "File exists"},
		{"a full disk, part of a batch written", 400, 200, mc_LineSize * 150 + 20, 150, "File too large"},
		// The file made at the start never gets a line: it does not stay behind empty.
		{"a full disk all along", 400, 200, 1, 0, "File too large"},
		// Past the cap before the flush: the note is in the batch that fails.
		{"lines dropped", int(CLog::mc_BufferLimit / mc_LineSize) + 20100, int(CLog::mc_BufferLimit / mc_LineSize) + 20000, 0, 0, "File exists"},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		std::optional<CFileSizeLimit> Limit;
		if (Case.m_Room)
		{
			fp_Open();
			for (int i = 0; i < 4000 && fg_List(m_Directory).empty(); ++i)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			if (Case.m_Room != RLIM_INFINITY)
				Limit.emplace(Case.m_Room);
		}
		else
		{
			fp_Block();
			fp_Open();
			ASSERT_TRUE(fp_WaitForFailure());
		}
		for (int Line = 0; Line < Case.m_Before; Line += 10000)
			fp_Write(fg_Lines(Line, std::min(10000, Case.m_Before - Line)));
		fp_Flush();
		for (int Line = Case.m_Before; Line < Case.m_Lines; Line += 10000)
			fp_Write(fg_Lines(Line, std::min(10000, Case.m_Lines - Line)));
		CLog::CUnsaved const Unsaved = m_pLog->f_Close();
		Limit.reset();
		fp_Stop();

		std::string Text;
		for (std::string const &File : fg_List(m_Directory))
		{
			std::string const FileText = fg_ReadFile(m_Directory / File);
			EXPECT_FALSE(FileText.empty()) << File;
			Text += FileText;
		}
		EXPECT_TRUE(Text == fg_Lines(0, Case.m_Saved)) << Text.size();
		EXPECT_EQ(Unsaved.m_Lines, Case.m_Lines - Case.m_Saved);
		EXPECT_EQ(Unsaved.m_Bytes, int64_t(Case.m_Lines - Case.m_Saved) * int64_t(mc_LineSize));
		EXPECT_STREQ(Unsaved.m_Directory.f_GetStr(), m_Directory.c_str());
		if (Case.m_pReason)
			EXPECT_NE(std::string(Unsaved.m_Failure.f_GetStr()).find(Case.m_pReason), std::string::npos) << Unsaved.m_Failure.f_GetStr();
		else
			EXPECT_TRUE(Unsaved.m_Failure.f_IsEmpty());
		fs::remove_all(m_Folder.f_Path() / "Log");
	}
}

namespace
{
	// What the writer thread told, in order.
	class LogFileThreadWriteState : public LogFileThread
	{
	protected:
		struct CWord
		{
			std::string m_Directory;
			std::string m_Failure;
			bool m_bChanged;
		};

		LogFileThreadWriteState() { m_fWriteState = &fs_Told; }

		static void fs_Told(void *_pContext, NStr::CStr const &_Directory, NStr::CStr const &_Failure, bool _bChanged)
		{
			auto &This = *static_cast<LogFileThreadWriteState *>(_pContext);
			std::lock_guard Lock(This.m_Mutex);
			This.m_Words.push_back({_Directory.f_GetStr(), _Failure.f_GetStr(), _bChanged});
		}
		// Until _Count words have come.
		std::vector<CWord> fp_WaitForWords(size_t _Count)
		{
			for (int i = 0; i < 4000; ++i)
			{
				{
					std::lock_guard Lock(m_Mutex);
					if (m_Words.size() >= _Count)
						return m_Words;
				}
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			}
			std::lock_guard Lock(m_Mutex);
			return m_Words;
		}

		std::mutex m_Mutex;
		std::vector<CWord> m_Words;
	};
}

// The owner hears of the failure at once (the first flush comes at the start), with the folder and the
// reason, on every failed retry without the first-time mark, and once when writing works again.
TEST_F(LogFileThreadWriteState, TheOwnerIsToldWhenWritingFailsAndWhenItWorksAgain)
{
	fp_Block();
	fp_Open();
	std::vector<CWord> Words = fp_WaitForWords(1);
	ASSERT_EQ(Words.size(), 1u);
	EXPECT_EQ(Words[0].m_Directory, m_Directory.string());
	EXPECT_TRUE(Words[0].m_bChanged);
	// The reason names the path that failed and the system's word for it.
	EXPECT_NE(Words[0].m_Failure.find(m_Directory.string()), std::string::npos) << Words[0].m_Failure;
	EXPECT_NE(Words[0].m_Failure.find("exists"), std::string::npos) << Words[0].m_Failure;

	fp_Write("one\r\n");
	fp_Flush();
	Words = fp_WaitForWords(2);
	ASSERT_EQ(Words.size(), 2u);
	EXPECT_FALSE(Words[1].m_bChanged);
	EXPECT_FALSE(Words[1].m_Failure.empty());

	fp_Unblock();
	fp_Flush();
	Words = fp_WaitForWords(3);
	ASSERT_EQ(Words.size(), 3u);
	EXPECT_TRUE(Words[2].m_bChanged);
	EXPECT_EQ(Words[2].m_Failure, "");
	// Writing that goes on working says nothing more.
	fp_Write("two\r\n");
	fp_Flush();
	fp_Stop();
	EXPECT_EQ(fp_WaitForWords(0).size(), 3u);
	EXPECT_EQ(fg_ReadFile(m_Directory / "2014-03-07_10.05.02.000.log"), "one\r\ntwo\r\n");
}

// The clock stands still: only the size of what waits wakes the writer thread before the stop.
TEST_F(LogFileThread, AWritableFileLosesNothingOfABurst)
{
	fp_Open();
	std::string const Name = "2014-03-07_10.05.02.000.log";
	ASSERT_TRUE(fp_WaitForFile(Name, 0));
	int64_t const Written = 2 * CLog::mc_BufferLimit + 8 * mc_Chunk;
	fp_WritePattern(0, 2 * CLog::mc_WakeBytes);
	std::error_code Error;
	for (int i = 0; i < 4000 && fs::file_size(m_Directory / Name, Error) < uintmax_t(CLog::mc_WakeBytes); ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	EXPECT_GE(fs::file_size(m_Directory / Name, Error), uintmax_t(CLog::mc_WakeBytes)) << "the writer thread was not woken";
	fp_WritePattern(2 * CLog::mc_WakeBytes, Written - 2 * CLog::mc_WakeBytes);
	fp_Stop();
	std::string const Text = fg_ReadFile(m_Directory / Name);
	EXPECT_EQ(Text.size(), size_t(Written));
	EXPECT_TRUE(Text == fg_Pattern(0, Written)) << Text.find("of log text dropped");
}

TEST_F(LogFileThread, AFileWritableAgainTakesEverythingAtOnce)
{
	fp_Block();
	fp_Open();
	ASSERT_TRUE(fp_WaitForFailure());
	fp_WritePattern(0, CLog::mc_BufferLimit + mc_Chunk); // the last piece is dropped
	std::string const DropTime = fp_Stamp();
	fp_Unblock();
	fp_Flush();
	std::string const Name = "2014-03-07_10.05.02.000.log";
	ASSERT_TRUE(fp_WaitForFailure(false));
	std::string const Written = fg_ReadFile(m_Directory / Name);
	ASSERT_GT(Written.size(), size_t(CLog::mc_BufferLimit));
	std::string const Note = Written.substr(size_t(CLog::mc_BufferLimit));
	// No cap and no wait for the next period any more.
	int64_t const More = CLog::mc_BufferLimit + 4 * mc_Chunk;
	fp_WritePattern(CLog::mc_BufferLimit, More);
	fp_Stop();
	std::string Text; // the size limit began a new file
	for (std::string const &File : fg_List(m_Directory))
		Text += fg_ReadFile(m_Directory / File);
	ASSERT_EQ(Text.size(), size_t(CLog::mc_BufferLimit) + Note.size() + size_t(More));
	EXPECT_TRUE(Text.substr(0, size_t(CLog::mc_BufferLimit)) == fg_Pattern(0, CLog::mc_BufferLimit));
	EXPECT_EQ(Note.rfind(fs_Note(DropTime, fg_Pattern(CLog::mc_BufferLimit, mc_Chunk), DropTime), 0), 0u) << Note;
	EXPECT_TRUE(Note.ends_with(")\r\n")) << Note;
	EXPECT_EQ(std::count(Note.begin(), Note.end(), '\n'), 1);
	EXPECT_EQ(Text.substr(size_t(CLog::mc_BufferLimit), Note.size()), Note);
	EXPECT_TRUE(Text.substr(size_t(CLog::mc_BufferLimit) + Note.size()) == fg_Pattern(CLog::mc_BufferLimit, More));
}

TEST(LogFileThreadExit, NoLineIsLostWhenTheProcessExitsWithLinesQueued)
{
	// The child is a fresh run of this test: it finds the parent's folder through the environment.
	std::optional<NVyrTest::CTempFolder> Folder;
	if (!std::getenv("VYR_TEST_LOG_EXIT_DIR"))
	{
		Folder.emplace();
		setenv("VYR_TEST_LOG_EXIT_DIR", Folder->f_Path().c_str(), 1);
	}
	fs::path const Directory = std::getenv("VYR_TEST_LOG_EXIT_DIR");
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			auto *pLog = new NLog::CLogFileThread; // never deleted: the exit list stops it
			pLog->f_Open(NStr::CStr(Directory.c_str(), NStr::EStrEncoding_Utf), mc_Week, NStr::CStr());
			for (int i = 0; i < 1000; ++i)
				pLog->f_WriteString(NStr::CStr(("line " + std::to_string(i) + "\r\n").c_str(), NStr::EStrEncoding_Utf));
			// What the start routine does when main returns: the exit list runs at the process's end.
			NRuntime::fg_AllowExitProcess();
			NRuntime::fg_AllowDestruction();
			std::exit(0);
		},
		testing::ExitedWithCode(0), "");

	std::string Expected;
	for (int i = 0; i < 1000; ++i)
		Expected += "line " + std::to_string(i) + "\r\n";
	std::vector<std::string> const Files = fg_List(Directory);
	ASSERT_EQ(Files.size(), 1u);
	EXPECT_EQ(fg_ReadFile(Directory / Files[0]), Expected);
	unsetenv("VYR_TEST_LOG_EXIT_DIR");
}

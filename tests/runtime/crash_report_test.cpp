// The crash reporter seen from outside: a child program faults in each way, and the test reads the message
// on its standard error, the crash log it names and how the process ended.

#include "run_child.h"

#include "vyr/runtime/crash_report_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>
#include <sys/stat.h>

namespace
{
	// The crash log named in the message: the first line that starts with the crash folder.
	std::string fg_LogPath(std::string const &_Error)
	{
		// The match begins at the folder, so the result is the whole path, cut just before its
		// line end. On the last line, with no line end after it, npos makes the length larger than
		// the rest and substr stops at the end of the text.
		size_t Start = _Error.find(fg_TestCrashFolder() + "/CrashLog_");
		// An empty result means that no log was named; callers that go on to use the path assert
		// on it first.
		if (Start == std::string::npos)
			return {};
		return _Error.substr(Start, _Error.find("\r\n", Start) - Start);
	}

	// The dumps the message names, removed: a full dump per case would fill the temporary folder.
	void fg_RemoveDumps(std::string const &_Error)
	{
		// Each kind is looked up on its own and skipped when absent, so this also works on a
		// message that names one dump or none. The log stays on disk.
		for (char const *pKind : {"/MiniDump_", "/FullDump_"})
		{
			size_t Start = _Error.find(fg_TestCrashFolder() + pKind);
			if (Start != std::string::npos)
				unlink(_Error.substr(Start, _Error.find("\r\n", Start) - Start).c_str());
		}
	}

	std::string fg_ReadFile(std::string const &_Path)
	{
		// Binary mode keeps the bytes as written: the tests compare the byte order mark and the
		// "\r\n" line ends exactly. A file that cannot be opened gives an empty string, not an
		// exception.
		std::ifstream File(_Path, std::ios::binary);
		std::stringstream Text;
		Text << File.rdbuf();
		return Text.str();
	}

	// The log's sections appear in this order, each once.
	void fg_ExpectSections(std::string const &_Log, std::string const &_Type)
	{
		// The first entry is the UTF-8 byte order mark. The heading after it is searched for, not
		// expected right behind it, because a raised report puts its own message between the two.
		char const *apSections[] = {"\xEF\xBB\xBF", "Unhandled exception\r\n\r\n", "Exception type: ", "Exception address: 0x",
			"Integer registers:\r\nrdi=0x", "Control registers:\r\nrip=0x", "Floating point registers:\r\nMXCSR=0x", "StackTrace: \r\n",
			"\r\n\r\nDump of process resources\r\n\r\n", "\r\n\r\nDump of Process modules\r\n\r\n"};
		size_t Position = 0;
		for (char const *pSection : apSections)
		{
			// The search starts at the previous section's match, so a section that stands too
			// early in the log counts as missing.
			size_t Found = _Log.find(pSection, Position);
			EXPECT_NE(Found, std::string::npos) << pSection;
			// After a missing section the position stays at the last one found, so the sections
			// after it are still checked and one gap gives one failure.
			if (Found != std::string::npos)
				Position = Found;
		}
		// The type is matched as a prefix of its line, so a case may leave out what follows. On
		// failure only the first 400 characters of the log are printed.
		EXPECT_NE(_Log.find("Exception type: " + _Type), std::string::npos) << _Log.substr(0, 400);
		EXPECT_NE(_Log.find("Descriptors"), std::string::npos);
		// The space after the name matters: in a stack frame the program is followed by "!", so
		// the trace alone cannot satisfy this.
		EXPECT_NE(_Log.find("vyr_test_crash_child "), std::string::npos);
	}

	// One way to crash: the argument that makes the child fault, and the text its log must show
	// right after "Exception type: ".
	struct CFaultCase
	{
		char const *m_pMode;
		char const *m_pType;
	};

	TEST(CrashReport, EveryFaultEndsWithItsLog)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "the sanitizers report faults with their own handlers";
		// The addresses are those the child touches, so they test the decoding of the fault as
		// well as its kind. An abort has no name of its own and shows its signal number, 6. The
		// line end in the last case pins the end of the type text.
		CFaultCase const Cases[] = {
			{"segv-write", "Access violation trying to write to address: 0x0000000000000000"},
			{"segv-read", "Access violation trying to read to address: 0x0000000000000010"},
			{"fpe", "Integer divide by zero"},
			{"ill", "Illegal instruction"},
			{"trap", "Breakpoint"},
			{"abort", "Unknown (00000006)"},
			{"library-exception", "CExceptionFile in main\r\n"},
		};
		for (auto const &Case : Cases)
		{
			CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, {Case.m_pMode});
			// Exact equality: the child writes this line before its fault, and nothing may follow
			// it.
			EXPECT_EQ(Result.m_Output, "installed\n") << Case.m_pMode;
			// The process must exit by itself with 201. Death by the signal makes WIFEXITED false,
			// and WEXITSTATUS means something only when that is true.
			EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << Case.m_pMode << ": " << Result.m_Status;
			EXPECT_NE(Result.m_Error.find(" has encountered an unhandled exception. Please send the following crash log files to "),
				std::string::npos)
				<< Case.m_pMode << ": " << Result.m_Error;
			std::string Path = fg_LogPath(Result.m_Error);
			// A failed ASSERT returns from the whole test, so the remaining cases do not run.
			ASSERT_FALSE(Path.empty()) << Case.m_pMode << ": " << Result.m_Error;
			struct stat Status;
			ASSERT_EQ(stat(Path.c_str(), &Status), 0) << Path;
			// The mask drops the file type bits. A log holds process memory details, so only its
			// owner may read or write it.
			EXPECT_EQ(Status.st_mode & 0777, 0600u) << Path;
			std::string Log = fg_ReadFile(Path);
			fg_ExpectSections(Log, Case.m_pType);
			fg_RemoveDumps(Result.m_Error);
			if (std::string(Case.m_pMode) == "library-exception")
			{
				// A library exception also carries the place it was thrown, as file(line):
				// message. The line number is left out of the check so that edits to the child do
				// not break it.
				EXPECT_NE(Log.find("crash_child.cpp("), std::string::npos);
				EXPECT_NE(Log.find("): the disk went away\r\n"), std::string::npos);
			}
		}
	}

	TEST(CrashReport, RaisedReportContinuesWithItsFile)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, {"raise"});
		// Unlike a fault, a raised report returns to its caller, and the child ends normally with
		// 0.
		EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 0) << Result.m_Status;
		std::string Path = fg_LogPath(Result.m_Error);
		ASSERT_FALSE(Path.empty()) << Result.m_Error;
		// The message replaces the standard sentence; the list holds the one file written.
		EXPECT_EQ(Result.m_Error.find("Something fatal happened\r\n\r\n" + Path + "\r\n"), 0u) << Result.m_Error;
		// Searching for the log path and the mini dump together requires the dump to stand on the
		// very next line.
		size_t MiniDump = Result.m_Error.find(Path + "\r\n" + fg_TestCrashFolder() + "/MiniDump_");
		size_t FullDump = Result.m_Error.find(fg_TestCrashFolder() + "/FullDump_");
		ASSERT_NE(MiniDump, std::string::npos) << Result.m_Error;
		ASSERT_NE(FullDump, std::string::npos) << Result.m_Error;
		// Moves from the start of the log path to the start of the dump path, over the path and
		// its two line end characters. With the 28 characters of message in front and a log path
		// of 60, the match at 28 becomes 90.
		MiniDump += Path.size() + 2;
		std::string MiniPath = Result.m_Error.substr(MiniDump, Result.m_Error.find("\r\n", MiniDump) - MiniDump);
		std::string FullPath = Result.m_Error.substr(FullDump, Result.m_Error.find("\r\n", FullDump) - FullDump);
		// The child prints the paths it got back from the report: mini dump, full dump, then log.
		// "continued" shows that it ran on afterwards.
		EXPECT_EQ(Result.m_Output, "installed\n" + MiniPath + "\n" + FullPath + "\n" + Path + "\ncontinued\n");
		fg_RemoveDumps(Result.m_Error);
		std::string Log = fg_ReadFile(Path);
		// Found at 0, so the raised message comes directly after the byte order mark and an empty
		// line, ahead of the usual heading.
		EXPECT_EQ(Log.find("\xEF\xBB\xBF\r\nSomething fatal happened\r\n\r\nUnhandled exception\r\n\r\n"), 0u);
		fg_ExpectSections(Log, "Access violation trying to write to address: 0x0000000000000000");
		// The expected text is 21 characters: 3 + 2 + 3 + 2 + 5 + 2 + 4. It must be the very end
		// of the log, with no line end after it.
		EXPECT_EQ(Log.substr(Log.size() - 21), "one\r\ntwo\r\nthree\r\nfour");
	}

	// The trace names the faulting function and its source file, and so does a later report for a library
	// loaded after the first.
	TEST(CrashReport, TraceShowsFunctionsAndLines)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		CChildResult Fault = fg_RunProgram(VYR_TEST_CRASH_CHILD, {"segv-write"});
		std::string Log = fg_ReadFile(fg_LogPath(Fault.m_Error));
		// The first frame and its source line; g++ gives the plain name, clang the demangled linkage name.
		size_t Trace = Log.find("StackTrace: \r\n");
		ASSERT_NE(Trace, std::string::npos);
		// 14 is the length of the heading with its line end, so the stream starts at the first
		// frame. getline leaves the "\r" on each line, which the searches below do not mind.
		std::istringstream Frame(Log.substr(Trace + 14, 4096));
		std::string Function, Source;
		std::getline(Frame, Function);
		std::getline(Frame, Source);
		// 18 characters stand before the module name, the width of "0x" and 16 digits.
		EXPECT_EQ(Function.find(std::string(" ") + VYR_TEST_CRASH_CHILD + "!"), 18u) << Function;
		EXPECT_NE(Function.find("fg_WriteZero"), std::string::npos) << Function;
		EXPECT_NE(Source.find("crash_child.cpp:"), std::string::npos) << Source;
		EXPECT_EQ(Log.find("Could not initialize debug help context"), std::string::npos);

		// This mode reports twice in one process, before and after loading the library, so symbols
		// kept from the first report must not hide the new module from the second.
		CChildResult Raised = fg_RunProgram(VYR_TEST_CRASH_CHILD, {"raise-after-load", VYR_TEST_CRASH_LIBRARY});
		EXPECT_TRUE(WIFEXITED(Raised.m_Status) && WEXITSTATUS(Raised.m_Status) == 0) << Raised.m_Status;
		std::vector<std::string> Paths;
		std::istringstream Lines(Raised.m_Output);
		for (std::string Line; std::getline(Lines, Line);)
		{
			// The output also has other lines; only log paths are kept, in the order of the
			// reports.
			if (Line.find("CrashLog_") != std::string::npos)
				Paths.push_back(Line);
		}
		ASSERT_EQ(Paths.size(), 2u) << Raised.m_Output;
		std::string First = fg_ReadFile(Paths[0]);
		std::string Second = fg_ReadFile(Paths[1]);
		// The counterpart of the next check: the function is absent before the load, so its
		// presence later comes from the library.
		EXPECT_EQ(First.find("VyrTestCallThrough"), std::string::npos);
		EXPECT_NE(Second.find("libvyr_test_crash_library.so!VyrTestCallThrough\r\n"), std::string::npos) << Second;
		EXPECT_NE(Second.find("crash_library.cpp:"), std::string::npos);
	}

	TEST(CrashReport, FaultInsideTheWriterEndsAtOnce)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		auto Start = std::chrono::steady_clock::now();
		CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, {"writer-fault"});
		// A reporter that waits on itself after faulting would hang; the limit turns a slow end
		// into a failure.
		EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(10));
		EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << Result.m_Status;
		// The whole of standard error is this one line: no report message and no file names.
		// Signal 11 is SIGSEGV.
		EXPECT_EQ(Result.m_Error, "Fault while writing a crash report (signal 11): the process ends\n");
		EXPECT_EQ(Result.m_Output, "installed\n");
	}

	TEST(CrashReport, UnattendedHangIsABreakpointReport)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, {"hang"});
		EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << Result.m_Status;
		EXPECT_EQ(Result.m_Output, "installed\n");
		EXPECT_NE(Result.m_Error.find(" is not responding\n"), std::string::npos) << Result.m_Error;
		std::string Path = fg_LogPath(Result.m_Error);
		ASSERT_FALSE(Path.empty()) << Result.m_Error;
		EXPECT_NE(fg_ReadFile(Path).find("Exception type: Breakpoint"), std::string::npos);
	}

	TEST(CrashReport, TwoFaultsTogetherGiveOneReport)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, {"two-faults"});
		EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << Result.m_Status;
		std::string const Sentence = " has encountered an unhandled exception.";
		size_t First = Result.m_Error.find(Sentence);
		ASSERT_NE(First, std::string::npos) << Result.m_Error;
		// Searching from one past the first match finds a second sentence if both threads
		// reported.
		EXPECT_EQ(Result.m_Error.find(Sentence, First + 1), std::string::npos) << Result.m_Error;
		fg_RemoveDumps(Result.m_Error);
	}

	// Both dumps open in the debugger with every thread of the child, the faulting function on the current one.
	TEST(CrashReport, DumpsShowEveryThreadInTheDebugger)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, {"two-faults"});
		EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << Result.m_Status;
		for (char const *pKind : {"/MiniDump_", "/FullDump_"})
		{
			// The dumps are named by the same message, each on its own line, so the path is cut as
			// in fg_LogPath.
			size_t Start = Result.m_Error.find(fg_TestCrashFolder() + pKind);
			ASSERT_NE(Start, std::string::npos) << Result.m_Error;
			std::string Path = Result.m_Error.substr(Start, Result.m_Error.find("\r\n", Start) - Start);
			struct stat Status;
			ASSERT_EQ(stat(Path.c_str(), &Status), 0) << Path;
			EXPECT_EQ(Status.st_mode & 0777, 0600u) << Path;
			// -nx keeps the user's debugger settings from changing the output, and -batch ends the
			// debugger after the command.
			CChildResult Debugger = fg_RunProgram("/usr/bin/gdb", {"-batch", "-nx", "-ex", "thread apply all bt", VYR_TEST_CRASH_CHILD, Path});
			std::string const &Out = Debugger.m_Output;
			// The main thread, the report thread and the two faulting threads.
			for (char const *pThread : {"\nThread 1 ", "\nThread 2 ", "\nThread 3 ", "\nThread 4 "})
				EXPECT_NE(Out.find(pThread), std::string::npos) << pKind << pThread << Out;
			// A fifth thread would mean that the dump shows one the child is not expected to have.
			EXPECT_EQ(Out.find("\nThread 5 "), std::string::npos) << Out;
			// The current thread's first frame is the faulting function, with its source line.
			size_t Current = Out.find("#0  ");
			ASSERT_NE(Current, std::string::npos) << Out;
			EXPECT_NE(Out.substr(Current, Out.find('\n', Current) - Current).find("fg_WriteZero () at "), std::string::npos) << pKind << Out;
			EXPECT_NE(Out.find("fsp_ReportThread"), std::string::npos) << pKind << Out;
			// Reached only when the assertions above hold; a dump that failed them stays on disk
			// for a look.
			unlink(Path.c_str());
		}
	}

	// Dumps that cannot be written are removed and said in the log; the message names only the log.
	TEST(CrashReport, FailedDumpsAreRemovedAndLogged)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, {"dump-limit"});
		EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << Result.m_Status;
		std::string Path = fg_LogPath(Result.m_Error);
		ASSERT_FALSE(Path.empty()) << Result.m_Error;
		// "Dump_" is part of both "MiniDump_" and "FullDump_", so one search covers the two.
		EXPECT_EQ(Result.m_Error.find("Dump_"), std::string::npos) << Result.m_Error;
		std::string Log = fg_ReadFile(Path);
		EXPECT_NE(Log.find("Could not write mini dump. The error was: "), std::string::npos) << Log.substr(0, 400);
		EXPECT_NE(Log.find("Could not write full dump. The error was: "), std::string::npos) << Log.substr(0, 400);
		fg_ExpectSections(Log, "Access violation trying to write to address: 0x0000000000000000");
		// 10 is the length of "/CrashLog_". What remains is the stem that the log shares with its
		// dumps, once the next line has dropped the four characters of the extension.
		std::string Stem = Path.substr(Path.find("/CrashLog_") + 10);
		Stem.resize(Stem.size() - 4);
		for (char const *pKind : {"/MiniDump_", "/FullDump_"})
		{
			struct stat Status;
			// stat must fail: a dump cut short by the limit may not stay behind under its name.
			EXPECT_NE(stat((fg_TestCrashFolder() + pKind + Stem + ".dmp").c_str(), &Status), 0) << pKind;
		}
	}

	TEST(CrashReport, LineEndsBecomeCrLf)
	{
		// "\r\n" counts as one line end, and a lone "\r" or "\n" as one each. So "\r\r\n\n" is
		// read as "\r", "\r\n", "\n" and gives three.
		struct CCase
		{
			char const *m_pIn;
			char const *m_pOut;
		} const Cases[] = {{"a\nb", "a\r\nb"}, {"a\r\nb", "a\r\nb"}, {"a\rb", "a\r\nb"}, {"\r\r\n\n", "\r\n\r\n\r\n"}, {"", ""}};
		for (auto const &Case : Cases)
		{
			char Buffer[64];
			NVyr::NRuntime::CCrashText Text;
			Text.f_Init(Buffer, sizeof(Buffer));
			NVyr::NRuntime::fg_ToCrLfText(Text, Case.m_pIn, strlen(Case.m_pIn));
			// The string is built from the data and its size, so the comparison does not depend on
			// a terminating zero.
			EXPECT_EQ(std::string(Text.f_GetData(), Text.f_GetSize()), Case.m_pOut) << Case.m_pIn;
		}
	}

	TEST(CrashReport, AccessTestRefusesWhatCannotHoldFiles)
	{
		// Two levels below the crash folder, to show that missing parents are created too.
		std::string const Folder = fg_TestCrashFolder() + "/access/deeper";
		EXPECT_TRUE(NVyr::NRuntime::fg_TestAccessRights(Folder.c_str()));
		struct stat Status;
		ASSERT_EQ(stat(Folder.c_str(), &Status), 0);
		// The folder is open to its owner alone, like the files written into it.
		EXPECT_EQ(Status.st_mode & 0777, 0700u);
		// Nothing is left behind by the test itself.
		EXPECT_EQ(rmdir(Folder.c_str()), 0);
		// Below a plain file nothing can be created.
		std::string const File = fg_TestCrashFolder() + "/plain";
		// The temporary stream is destroyed at the end of the statement, so the file is written
		// and closed before the test uses it.
		std::ofstream(File) << "x";
		// A path through a plain file fails for every user, whereas a folder without write
		// permission would still admit root.
		EXPECT_FALSE(NVyr::NRuntime::fg_TestAccessRights((File + "/CrashDumps").c_str()));
	}
}

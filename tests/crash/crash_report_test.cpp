// The crash reporter seen from outside: a child program faults in each way, and the test reads the message
// on its standard error, the crash log it names and how the process ended.

#include "platform/file_system.h"
#include "tests/common/child_process.h"
#include "tests/common/file_bytes.h"
#include "tests/common/sanitizer.h"
#include "vyr/crash/crash_report_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string_view>
#include <vector>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

using NVyrTest::CChildResult;
using NVyrTest::fg_HasSanitizer;
using NVyrTest::fg_RunProgram;
using NVyrTest::fg_TestCrashFolder;

namespace
{
	using NVyrTest::fg_ReadFile;

	// The crash log named in the message: the first line that starts with the crash folder.
	std::string fg_LogPath(std::string const &_Error)
	{
		size_t Start = _Error.find(fg_TestCrashFolder() + "/CrashLog_");
		if (Start == std::string::npos)
			return {};
		return _Error.substr(Start, _Error.find("\r\n", Start) - Start);
	}

	// The dumps the message names, removed: a full dump per case would fill the temporary folder.
	void fg_RemoveDumps(std::string const &_Error)
	{
		for (char const *pKind : {"/MiniDump_", "/FullDump_"})
		{
			size_t Start = _Error.find(fg_TestCrashFolder() + pKind);
			if (Start != std::string::npos)
				unlink(_Error.substr(Start, _Error.find("\r\n", Start) - Start).c_str());
		}
	}

	// The log's sections appear in this order, each once.
	void fg_ExpectSections(std::string const &_Log, std::string const &_Type)
	{
		char const *apSections[] = {"\xEF\xBB\xBF", "Unhandled exception\r\n\r\n", "Exception type: ", "Exception address: 0x",
			"Integer registers:\r\nrdi=0x", "Control registers:\r\nrip=0x", "Floating point registers:\r\nMXCSR=0x", "StackTrace: \r\n",
			"\r\n\r\nDump of process resources\r\n\r\n", "\r\n\r\nDump of Process modules\r\n\r\n"};
		size_t Position = 0;
		for (char const *pSection : apSections)
		{
			size_t Found = _Log.find(pSection, Position);
			EXPECT_NE(Found, std::string::npos) << pSection;
			if (Found != std::string::npos)
				Position = Found;
		}
		EXPECT_NE(_Log.find("Exception type: " + _Type), std::string::npos) << _Log.substr(0, 400);
		EXPECT_NE(_Log.find("Descriptors"), std::string::npos);
		// The modules the loader loaded, each once: not the views of their files that the symbol reader maps.
		size_t const Modules = _Log.find("\r\n\r\nDump of Process modules\r\n\r\n");
		std::string const ModuleList = Modules == std::string::npos ? std::string() : _Log.substr(Modules);
		std::regex const Line(R"((^|\n)\S+/vyr_test_crash_child +0x)");
		EXPECT_EQ(std::distance(std::sregex_iterator(ModuleList.begin(), ModuleList.end(), Line), std::sregex_iterator()), 1) << ModuleList;
		EXPECT_NE(ModuleList.find("/libc.so.6 "), std::string::npos) << ModuleList;
	}

	// The stack trace section of a log, up to the raw stack; without the anonymous namespace that clang's
	// names carry and g++'s do not.
	std::string fg_Trace(std::string const &_Log)
	{
		size_t Start = _Log.find("StackTrace: \r\n");
		if (Start == std::string::npos)
			return {};
		size_t End = _Log.find("\r\n\r\n\r\n0x", Start);
		std::string Trace = _Log.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
		std::string_view const Anonymous = "(anonymous namespace)::";
		for (size_t At; (At = Trace.find(Anonymous)) != std::string::npos;)
			Trace.erase(At, Anonymous.size());
		return Trace;
	}

	// What is in the test's crash folder, sorted by name.
	std::vector<std::string> fg_CrashFolderEntries()
	{
		std::vector<std::string> Entries;
		for (auto const &Entry : std::filesystem::directory_iterator(fg_TestCrashFolder()))
			Entries.push_back(Entry.path());
		std::sort(Entries.begin(), Entries.end());
		return Entries;
	}

	// The entries of the crash folder that are not in _Before (an earlier fg_CrashFolderEntries()).
	std::vector<std::string> fg_NewCrashFolderEntries(std::vector<std::string> const &_Before)
	{
		std::vector<std::string> New;
		for (std::string const &Entry : fg_CrashFolderEntries())
		{
			if (!std::binary_search(_Before.begin(), _Before.end(), Entry))
				New.push_back(Entry);
		}
		return New;
	}

	// No file of a report stays empty in the test's crash folder.
	void fg_ExpectNoEmptyFiles(char const *_pCase)
	{
		for (auto const &Entry : std::filesystem::directory_iterator(fg_TestCrashFolder()))
		{
			if (Entry.is_regular_file())
			{
				EXPECT_NE(Entry.file_size(), 0u) << _pCase << ": " << Entry.path();
			}
		}
	}

	struct CFaultCase
	{
		char const *m_pMode;
		char const *m_pType;
	};

	TEST(CrashReport, EveryFaultEndsWithItsLog)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "the sanitizers report faults with their own handlers";
		CFaultCase const Cases[] = {
			{"segv-write", "Access violation trying to write to address: 0x0000000000000000"},
			{"segv-read", "Access violation trying to read to address: 0x0000000000000010"},
			{"fpe", "Integer divide by zero"},
			{"ill", "Illegal instruction"},
			{"trap", "Breakpoint"},
			{"abort", "Abort: the program called abort()"},
			{"library-exception", "CExceptionFile in main\r\n"},
		};
		for (auto const &Case : Cases)
		{
			CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, {Case.m_pMode});
			EXPECT_EQ(Result.m_Output, "installed\n") << Case.m_pMode;
			EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << Case.m_pMode << ": " << Result.m_Status;
			EXPECT_NE(Result.m_Error.find(" has encountered an unhandled exception. Please send the following crash log files to "),
				std::string::npos)
				<< Case.m_pMode << ": " << Result.m_Error;
			std::string Path = fg_LogPath(Result.m_Error);
			ASSERT_FALSE(Path.empty()) << Case.m_pMode << ": " << Result.m_Error;
			struct stat Status;
			ASSERT_EQ(stat(Path.c_str(), &Status), 0) << Path;
			EXPECT_EQ(Status.st_mode & 0777, 0600u) << Path;
			std::string Log = fg_ReadFile(Path);
			fg_ExpectSections(Log, Case.m_pType);
			// The log's name; the dumps, named after it, share its time and random value.
			std::string const Stem = Path.substr(fg_TestCrashFolder().size() + 10, Path.size() - fg_TestCrashFolder().size() - 14);
			EXPECT_TRUE(std::regex_match(Stem, std::regex(R"(\d{4}-\d\d-\d\d_\d\d\.\d\d\.\d\d\.\d{3}\.[0-9a-f]{8})"))) << Path;
			for (char const *pKind : {"/MiniDump_", "/FullDump_"})
				EXPECT_NE(Result.m_Error.find(fg_TestCrashFolder() + pKind + Stem + ".dmp\r\n"), std::string::npos) << pKind << Result.m_Error;
			fg_RemoveDumps(Result.m_Error);
			if (std::string(Case.m_pMode) == "library-exception")
			{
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
		EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 0) << Result.m_Status;
		std::string Path = fg_LogPath(Result.m_Error);
		ASSERT_FALSE(Path.empty()) << Result.m_Error;
		// The message replaces the standard sentence; the list holds the one file written.
		EXPECT_EQ(Result.m_Error.find("Something fatal happened\r\n\r\n" + Path + "\r\n"), 0u) << Result.m_Error;
		size_t MiniDump = Result.m_Error.find(Path + "\r\n" + fg_TestCrashFolder() + "/MiniDump_");
		size_t FullDump = Result.m_Error.find(fg_TestCrashFolder() + "/FullDump_");
		ASSERT_NE(MiniDump, std::string::npos) << Result.m_Error;
		ASSERT_NE(FullDump, std::string::npos) << Result.m_Error;
		MiniDump += Path.size() + 2;
		std::string MiniPath = Result.m_Error.substr(MiniDump, Result.m_Error.find("\r\n", MiniDump) - MiniDump);
		std::string FullPath = Result.m_Error.substr(FullDump, Result.m_Error.find("\r\n", FullDump) - FullDump);
		EXPECT_EQ(Result.m_Output, "installed\n" + MiniPath + "\n" + FullPath + "\n" + Path + "\ncontinued\n");
		fg_RemoveDumps(Result.m_Error);
		std::string Log = fg_ReadFile(Path);
		EXPECT_EQ(Log.find("\xEF\xBB\xBF\r\nSomething fatal happened\r\n\r\nUnhandled exception\r\n\r\n"), 0u);
		fg_ExpectSections(Log, "Access violation trying to write to address: 0x0000000000000000");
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
		std::istringstream Frame(Log.substr(Trace + 14, 4096));
		std::string Function, Source;
		std::getline(Frame, Function);
		std::getline(Frame, Source);
		EXPECT_EQ(Function.find(std::string(" ") + VYR_TEST_CRASH_CHILD + "!"), 18u) << Function;
		EXPECT_NE(Function.find("fg_WriteZero"), std::string::npos) << Function;
		EXPECT_NE(Source.find("crash_child.cpp:"), std::string::npos) << Source;
		EXPECT_EQ(Log.find("Could not initialize debug help context"), std::string::npos);

		CChildResult Raised = fg_RunProgram(VYR_TEST_CRASH_CHILD, {"raise-after-load", VYR_TEST_CRASH_LIBRARY});
		EXPECT_TRUE(WIFEXITED(Raised.m_Status) && WEXITSTATUS(Raised.m_Status) == 0) << Raised.m_Status;
		std::vector<std::string> Paths;
		std::istringstream Lines(Raised.m_Output);
		for (std::string Line; std::getline(Lines, Line);)
		{
			if (Line.find("CrashLog_") != std::string::npos)
				Paths.push_back(Line);
		}
		ASSERT_EQ(Paths.size(), 2u) << Raised.m_Output;
		std::string First = fg_ReadFile(Paths[0]);
		std::string Second = fg_ReadFile(Paths[1]);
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
		EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(10));
		EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << Result.m_Status;
		EXPECT_EQ(Result.m_Error, "Fault while writing a crash report (signal 11): the process ends\n");
		EXPECT_EQ(Result.m_Output, "installed\n");
		fg_ExpectNoEmptyFiles("writer-fault");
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
			size_t Start = Result.m_Error.find(fg_TestCrashFolder() + pKind);
			ASSERT_NE(Start, std::string::npos) << Result.m_Error;
			std::string Path = Result.m_Error.substr(Start, Result.m_Error.find("\r\n", Start) - Start);
			struct stat Status;
			ASSERT_EQ(stat(Path.c_str(), &Status), 0) << Path;
			EXPECT_EQ(Status.st_mode & 0777, 0600u) << Path;
			CChildResult Debugger = fg_RunProgram("/usr/bin/gdb", {"-batch", "-nx", "-ex", "thread apply all bt", VYR_TEST_CRASH_CHILD, Path});
			std::string const &Out = Debugger.m_Output;
			// The main thread, the report thread and the two faulting threads.
			for (char const *pThread : {"\nThread 1 ", "\nThread 2 ", "\nThread 3 ", "\nThread 4 "})
				EXPECT_NE(Out.find(pThread), std::string::npos) << pKind << pThread << Out;
			EXPECT_EQ(Out.find("\nThread 5 "), std::string::npos) << Out;
			// The current thread's first frame is the faulting function, with its source line.
			size_t Current = Out.find("#0  ");
			ASSERT_NE(Current, std::string::npos) << Out;
			EXPECT_NE(Out.substr(Current, Out.find('\n', Current) - Current).find("fg_WriteZero () at "), std::string::npos) << pKind << Out;
			EXPECT_NE(Out.find("fg_ReportThread"), std::string::npos) << pKind << Out;
			unlink(Path.c_str());
		}
	}

	// Dumps that cannot be written are removed and said in the log; the message names only the log. A log
	// that cannot be written either goes to standard error, and the process still ends with its code.
	TEST(CrashReport, FailedDumpsAreRemovedAndLogged)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		struct CCase
		{
			char const *m_pFileSizeLimit; // null: the child's own, room for the log
			bool m_bLogWritten;
		} const Cases[] = {{nullptr, true}, {"1024", false}};
		for (auto const &Case : Cases)
		{
			std::vector<std::string> Arguments{"dump-limit"};
			if (Case.m_pFileSizeLimit)
				Arguments.push_back(Case.m_pFileSizeLimit);
			CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, Arguments);
			std::string const Name = Case.m_pFileSizeLimit ? Case.m_pFileSizeLimit : "default";
			EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << Name << ": " << Result.m_Status;
			EXPECT_EQ(Result.m_Error.find("Dump_"), std::string::npos) << Name << ": " << Result.m_Error;
			std::string Path = fg_LogPath(Result.m_Error);
			if (!Case.m_bLogWritten)
			{
				EXPECT_TRUE(Path.empty()) << Path;
				EXPECT_NE(Result.m_Error.find("The crash log could not be written in " + fg_TestCrashFolder()), std::string::npos) << Result.m_Error;
				fg_ExpectSections("\xEF\xBB\xBF" + Result.m_Error, "Access violation trying to write to address: 0x0000000000000000");
				EXPECT_NE(Result.m_Error.find("Could not write mini dump. The error was: "), std::string::npos) << Result.m_Error.substr(0, 400);
				continue;
			}
			ASSERT_FALSE(Path.empty()) << Result.m_Error;
			// The message lists the one file written, nothing to keep beside it.
			std::string const List = "the program crashed.\r\n\r\n" + Path + "\r\n\r\n";
			EXPECT_EQ(Result.m_Error.rfind(List), Result.m_Error.size() - List.size()) << Result.m_Error;
			EXPECT_EQ(Result.m_Error.find("for future reference"), std::string::npos) << Result.m_Error;
			std::string Log = fg_ReadFile(Path);
			EXPECT_NE(Log.find("Could not write mini dump. The error was: "), std::string::npos) << Log.substr(0, 400);
			EXPECT_NE(Log.find("Could not write full dump. The error was: "), std::string::npos) << Log.substr(0, 400);
			fg_ExpectSections(Log, "Access violation trying to write to address: 0x0000000000000000");
			std::string Stem = Path.substr(Path.find("/CrashLog_") + 10);
			Stem.resize(Stem.size() - 4);
			for (char const *pKind : {"/MiniDump_", "/FullDump_"})
			{
				struct stat Status;
				EXPECT_NE(stat((fg_TestCrashFolder() + pKind + Stem + ".dmp").c_str(), &Status), 0) << pKind;
			}
		}
	}

	// A file size limit, SIGXFSZ at its default action, whichever thread writes the report (the report
	// thread, or the faulting thread itself under the loader's lock, in a forked child, in a grandchild):
	// the full dump is cut, removed and said in the log; the log is whole, and the process ends with the
	// crash code, not by the signal.
	TEST(CrashReport, FileSizeLimitCutsOnlyTheDump)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		for (char const *pHow : {"report-thread", "loader-fault", "fork", "grandchild"})
		{
			SCOPED_TRACE(pHow);
			CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, {"file-limit", pHow});
			EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << Result.f_Text();
			EXPECT_EQ(Result.m_Error.find("/FullDump_"), std::string::npos) << Result.m_Error;
			std::string const Path = fg_LogPath(Result.m_Error);
			ASSERT_FALSE(Path.empty()) << Result.m_Error;
			fg_RemoveDumps(Result.m_Error);
			std::string const Log = fg_ReadFile(Path);
			fg_ExpectSections(Log, "Access violation trying to write to address: 0x0000000000000000");
			EXPECT_NE(Log.find("Could not write full dump. The error was: File too large\r\n"), std::string::npos) << Log.substr(0, 400);
			fg_ExpectNoEmptyFiles(pHow);
		}
	}

	TEST(CrashReport, LineEndsBecomeCrLf)
	{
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
			EXPECT_EQ(std::string(Text.f_GetData(), Text.f_GetSize()), Case.m_pOut) << Case.m_pIn;
		}
	}

	TEST(CrashReport, AccessTestRefusesWhatCannotHoldFiles)
	{
		std::string const Folder = fg_TestCrashFolder() + "/access/deeper";
		EXPECT_TRUE(NVyr::NRuntime::fg_TestAccessRights(Folder.c_str()));
		struct stat Status;
		ASSERT_EQ(stat(Folder.c_str(), &Status), 0);
		EXPECT_EQ(Status.st_mode & 0777, 0700u);
		// Nothing is left behind by the test itself.
		EXPECT_EQ(rmdir(Folder.c_str()), 0);
		// Below a plain file nothing can be created.
		std::string const File = fg_TestCrashFolder() + "/plain";
		std::ofstream(File) << "x";
		EXPECT_FALSE(NVyr::NRuntime::fg_TestAccessRights((File + "/CrashDumps").c_str()));

		// A file system with one free inode: the folder (or its parent) can be made, the test inside it cannot;
		// what the test made is removed again.
		std::string const Small = fg_TestCrashFolder() + "/one-inode";
		std::filesystem::create_directories(Small);
		if (mount("none", Small.c_str(), "tmpfs", 0, "size=1m,nr_inodes=2") != 0)
			GTEST_SKIP() << "no tmpfs can be mounted here";
		for (char const *pFolder : {"/CrashDumps", "/parent/CrashDumps"})
		{
			EXPECT_FALSE(NVyr::NRuntime::fg_TestAccessRights((Small + pFolder).c_str())) << pFolder;
			EXPECT_TRUE(std::filesystem::is_empty(Small)) << pFolder;
		}
		umount2(Small.c_str(), MNT_DETACH);
		rmdir(Small.c_str());
	}

	using NVyr::NRuntime::CCrashPath;
	using NVyr::NRuntime::mc_nCrashFolderCandidates;

	bool fg_IsDirectory(std::string const &_Path, unsigned _Mode)
	{
		struct stat Status;
		return lstat(_Path.c_str(), &Status) == 0 && S_ISDIR(Status.st_mode) && (Status.st_mode & 0777) == _Mode;
	}

	// A folder of its own below the test run's crash folder, made afresh.
	std::string fg_CaseFolder(std::string const &_Name)
	{
		std::string Folder = fg_TestCrashFolder() + "/" + _Name;
		std::filesystem::remove_all(Folder);
		std::filesystem::create_directories(Folder);
		return Folder;
	}

	TEST(CrashFolder, CandidatesInTheirOrder)
	{
		// The bases the writer reads: the variable as it stands, the program's and the executable's directory,
		// the user data directory.
		NVyr::NRuntime::fg_PrepareCrashReportWriter();
		char const *apBases[mc_nCrashFolderCandidates];
		NVyr::NRuntime::fg_GetCrashFolderBases(apBases);
		EXPECT_STREQ(apBases[0], getenv("VyrCrashDumpDir"));
		std::string const Executable = std::filesystem::read_symlink("/proc/self/exe").parent_path();
		EXPECT_EQ(apBases[1], Executable);
		EXPECT_EQ(apBases[2], Executable);
		char DataDirectory[4096];
		size_t Size = 0;
		ASSERT_TRUE(NVyr::NPlatform::fg_GetUserDataDirectory(DataDirectory, sizeof(DataDirectory), Size));
		EXPECT_EQ(apBases[3], std::string(DataDirectory, Size));

		std::string const Root = fg_CaseFolder("candidates");
		std::string const Usable = Root + "/usable";
		// A plain file: nothing can be made below it, whoever runs the test.
		std::string const Plain = Root + "/plain";
		std::ofstream(Plain) << "x";
		// A folder that only its owner's rights keep closed.
		std::string const Closed = Root + "/closed";
		std::filesystem::create_directories(Closed);
		chmod(Closed.c_str(), 0500);
		bool const bPrivileged = access(Closed.c_str(), W_OK) == 0;

		struct CCase
		{
			char const *m_pName;
			std::optional<std::string> m_aBases[mc_nCrashFolderCandidates]; // none: the base is null
			std::string m_Folder; // empty: none usable
			std::string m_Tried;
			bool m_bUnprivileged = false; // needs folder rights to hold
		};
		CCase const Cases[] = {
			{"the variable is the folder itself", {Usable + "/variable", Plain, Plain, Plain}, Usable + "/variable", Usable + "/variable"},
			{"a variable that cannot hold files falls through", {Plain, Usable + "/program", Plain, Plain}, Usable + "/program/CrashDumps",
				Plain + ", " + Usable + "/program/CrashDumps"},
			{"a program directory that cannot hold files falls through", {std::nullopt, Plain, Usable + "/exe", Plain}, Usable + "/exe/CrashDumps",
				Plain + "/CrashDumps, " + Usable + "/exe/CrashDumps"},
			{"empty bases are skipped, never the relative CrashDumps", {"", "", "", Usable + "/data/"}, Usable + "/data/CrashDumps",
				Usable + "/data/CrashDumps"},
			{"the same directory is tested once", {std::nullopt, Plain, Plain, Usable + "/same"}, Usable + "/same/CrashDumps",
				Plain + "/CrashDumps, " + Usable + "/same/CrashDumps"},
			{"a closed folder falls through", {Closed + "/variable", Closed, Closed + "/below", Usable + "/open"}, Usable + "/open/CrashDumps",
				Closed + "/variable, " + Closed + "/CrashDumps, " + Closed + "/below/CrashDumps, " + Usable + "/open/CrashDumps", true},
			{"none usable", {Plain + "/variable", Plain, Plain + "/exe", std::nullopt}, "",
				Plain + "/variable, " + Plain + "/CrashDumps, " + Plain + "/exe/CrashDumps"},
			{"no bases at all", {std::nullopt, "", "", ""}, "", ""},
		};
		for (auto const &Case : Cases)
		{
			if (Case.m_bUnprivileged && bPrivileged)
				continue; // folder rights do not bind this user
			char const *apCaseBases[mc_nCrashFolderCandidates];
			for (size_t i = 0; i < mc_nCrashFolderCandidates; ++i)
				apCaseBases[i] = Case.m_aBases[i] ? Case.m_aBases[i]->c_str() : nullptr;
			CCrashPath Folder;
			CCrashPath Tried;
			bool bFound = NVyr::NRuntime::fg_FindCrashFolder(apCaseBases, Folder, Tried);
			EXPECT_EQ(bFound, !Case.m_Folder.empty()) << Case.m_pName;
			EXPECT_EQ(Folder.f_GetData(), Case.m_Folder) << Case.m_pName;
			EXPECT_EQ(Tried.f_GetData(), Case.m_Tried) << Case.m_pName;
			if (bFound)
			{
				EXPECT_TRUE(fg_IsDirectory(Case.m_Folder, 0700)) << Case.m_pName;
				EXPECT_TRUE(std::filesystem::is_empty(Case.m_Folder)) << Case.m_pName;
			}
		}
		EXPECT_TRUE(std::filesystem::is_empty(Closed));
		chmod(Closed.c_str(), 0700);
		std::filesystem::remove_all(Root);
	}

	// The test's own random values, in order from 1; or always 1.
	uint32_t g_NextRandom = 0;
	bool g_bSameRandom = false;
	uint32_t fg_TestRandom() noexcept
	{
		return g_bSameRandom ? 1 : ++g_NextRandom;
	}

	// Nothing that already stands where a crash file will go is followed, opened or replaced: a new random
	// value names all three files instead.
	TEST(CrashFolder, NewFilesNeverReplaceWhatIsThere)
	{
		NVyr::NRuntime::CCrashTime const Time{2026, 3, 4, 5, 6, 7, 8};
		auto fName = [](char const *_pKind, uint32_t _Random) {
			char Random[16];
			snprintf(Random, sizeof(Random), "%08x", _Random);
			return std::string("/") + _pKind + "_2026-03-04_05.06.07.008." + Random + (_pKind[0] == 'C' ? ".txt" : ".dmp");
		};
		enum EPlant
		{
			EPlant_None,
			EPlant_File, // a file of someone else's with the name
			EPlant_Link, // a link to a file that must not change
			EPlant_DanglingLink, // a link to a file that must not come into being
		};
		struct CCase
		{
			char const *m_pName;
			char const *m_pKind; // the file whose name is taken
			EPlant m_Plant;
			bool m_bSameRandom = false;
			uint32_t m_Random = 2; // the value the files get; 0: no files
		};
		CCase const Cases[] = {
			{"nothing there", "CrashLog", EPlant_None, false, 1},
			{"a same-millisecond log", "CrashLog", EPlant_File},
			{"a link at the log's name", "CrashLog", EPlant_Link},
			{"a dangling link at the log's name", "CrashLog", EPlant_DanglingLink},
			{"a link at the mini dump's name", "MiniDump", EPlant_Link},
			{"a file at the full dump's name", "FullDump", EPlant_File},
			{"a dangling link at the full dump's name", "FullDump", EPlant_DanglingLink},
			{"every value taken", "CrashLog", EPlant_File, true, 0},
		};
		int iCase = 0;
		for (auto const &Case : Cases)
		{
			std::string const Folder = fg_CaseFolder("names" + std::to_string(iCase++));
			std::string const Planted = Folder + fName(Case.m_pKind, 1);
			std::string const Target = fg_TestCrashFolder() + "/target" + std::to_string(iCase);
			unlink(Target.c_str());
			if (Case.m_Plant == EPlant_File)
				std::ofstream(Planted) << "planted";
			if (Case.m_Plant == EPlant_Link)
				std::ofstream(Target) << "target";
			bool const bLink = Case.m_Plant == EPlant_Link || Case.m_Plant == EPlant_DanglingLink;
			ASSERT_TRUE(!bLink || symlink(Target.c_str(), Planted.c_str()) == 0) << Planted;

			g_NextRandom = 0;
			g_bSameRandom = Case.m_bSameRandom;
			NVyr::NRuntime::CCrashFiles Files;
			NVyr::NRuntime::fg_CreateCrashFiles(Folder.c_str(), Time, fg_TestRandom, Files);
			int const aFiles[] = {Files.m_LogFile, Files.m_aDumpFiles[0], Files.m_aDumpFiles[1]};
			CCrashPath const *apPaths[] = {&Files.m_LogPath, &Files.m_aDumpPaths[0], &Files.m_aDumpPaths[1]};
			char const *apKinds[] = {"CrashLog", "MiniDump", "FullDump"};
			for (int i = 0; i < 3; ++i)
			{
				if (!Case.m_Random)
				{
					EXPECT_LT(aFiles[i], 0) << Case.m_pName << apKinds[i];
					continue;
				}
				ASSERT_GE(aFiles[i], 0) << Case.m_pName << apKinds[i];
				EXPECT_EQ(write(aFiles[i], "new", 3), 3);
				close(aFiles[i]);
				std::string const Path = Folder + fName(apKinds[i], Case.m_Random);
				EXPECT_EQ(apPaths[i]->f_GetData(), Path) << Case.m_pName;
				struct stat Status;
				ASSERT_EQ(lstat(Path.c_str(), &Status), 0) << Path;
				EXPECT_TRUE(S_ISREG(Status.st_mode)) << Path;
				EXPECT_EQ(Status.st_mode & 0777, 0600u) << Path;
			}
			// What was planted is as it was; a try given up left nothing behind.
			size_t nEntries = size_t(std::distance(std::filesystem::directory_iterator(Folder), {}));
			EXPECT_EQ(nEntries, (Case.m_Plant != EPlant_None) + (Case.m_Random ? 3u : 0u)) << Case.m_pName;
			EXPECT_TRUE(Case.m_Plant != EPlant_File || fg_ReadFile(Planted) == "planted") << Case.m_pName;
			EXPECT_TRUE(Case.m_Plant != EPlant_Link || fg_ReadFile(Target) == "target") << Case.m_pName;
			EXPECT_TRUE(Case.m_Plant != EPlant_DanglingLink || !std::filesystem::exists(Target)) << Case.m_pName;
			EXPECT_TRUE(!bLink || std::filesystem::is_symlink(Planted)) << Case.m_pName;
			std::filesystem::remove_all(Folder);
			unlink(Target.c_str());
		}
	}

	// Sets variables for the children of one test, and puts back what was there.
	class CEnvironment
	{
	public:
		void f_Set(char const *_pName, char const *_pValue)
		{
			char const *pOld = getenv(_pName);
			m_Saved.push_back({_pName, pOld ? std::optional<std::string>(pOld) : std::nullopt});
			if (_pValue)
				setenv(_pName, _pValue, 1);
			else
				unsetenv(_pName);
		}
		~CEnvironment()
		{
			for (auto Saved = m_Saved.rbegin(); Saved != m_Saved.rend(); ++Saved)
			{
				if (Saved->second)
					setenv(Saved->first.c_str(), Saved->second->c_str(), 1);
				else
					unsetenv(Saved->first.c_str());
			}
		}

	private:
		std::vector<std::pair<std::string, std::optional<std::string>>> m_Saved;
	};

	// A copy of the child in a folder of its own whose program directory cannot hold a folder "CrashDumps"
	// (a file has the name), a plain file to name where nothing can be made, and no core file from a child
	// that ends by its signal, while this lives.
	struct CChildCopy
	{
		std::string const m_Root;
		std::string const m_Plain = m_Root + "/plain";
		std::string const m_Program = m_Root + "/bin/vyr_test_crash_child";
		rlimit m_OldCore{};

		explicit CChildCopy(char const *_pName)
			: m_Root(fg_CaseFolder(_pName))
		{
			std::ofstream(m_Plain) << "x";
			std::filesystem::create_directories(m_Root + "/bin");
			std::filesystem::copy_file(VYR_TEST_CRASH_CHILD, m_Program);
			std::ofstream(m_Root + "/bin/CrashDumps") << "x";
			getrlimit(RLIMIT_CORE, &m_OldCore);
			rlimit NoCore{0, m_OldCore.rlim_max};
			setrlimit(RLIMIT_CORE, &NoCore);
		}
		~CChildCopy()
		{
			setrlimit(RLIMIT_CORE, &m_OldCore);
			std::filesystem::remove_all(m_Root);
		}
	};

	// A fault in a child whose candidates are set up: the variable, a copy of the child in a folder of its
	// own (the program's and executable's directory), the user data directory.
	TEST(CrashFolder, ChildTakesTheFirstUsableCandidate)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		CChildCopy const Copy("child");
		std::string const &Root = Copy.m_Root;
		std::string const &Plain = Copy.m_Plain;
		std::string const &Program = Copy.m_Program;

		struct CCase
		{
			char const *m_pName;
			std::optional<std::string> m_Variable; // none: unset
			std::string m_DataHome;
			std::string m_Folder; // empty: none usable
		};
		CCase const Cases[] = {
			{"unset variable, to the user data directory", std::nullopt, Root + "/data", Root + "/data/CrashDumps"},
			{"empty variable, to the user data directory", "", Root + "/data2", Root + "/data2/CrashDumps"},
			{"the variable first", Root + "/variable", Root + "/data3", Root + "/variable"},
			{"none usable", Plain, Plain + "/data", ""},
		};
		for (auto const &Case : Cases)
		{
			CEnvironment Environment;
			Environment.f_Set("VyrCrashDumpDir", Case.m_Variable ? Case.m_Variable->c_str() : nullptr);
			Environment.f_Set("XDG_DATA_HOME", Case.m_DataHome.c_str());
			CChildResult Result = fg_RunProgram(Program.c_str(), {"segv-write"});
			if (Case.m_Folder.empty())
			{
				// The previous action takes the fault; the message names every folder tried, the log goes
				// to standard error.
				EXPECT_TRUE(WIFSIGNALED(Result.m_Status) && WTERMSIG(Result.m_Status) == SIGSEGV) << Case.m_pName << ": " << Result.m_Status;
				EXPECT_NE(Result.m_Error.find("No crash folder was usable; tried: " + Plain + ", " + Root + "/bin/CrashDumps, " + Plain + "/data/CrashDumps\r\n"),
					std::string::npos)
					<< Case.m_pName << ": " << Result.m_Error;
				EXPECT_NE(Result.m_Error.find("Unhandled exception\r\n\r\nException type: Access violation trying to write"), std::string::npos)
					<< Case.m_pName;
				EXPECT_EQ(Result.m_Error.find("CrashLog_"), std::string::npos) << Case.m_pName;
				// Nothing was written: nothing to send.
				EXPECT_NE(Result.m_Error.find(" has encountered an unhandled exception.\r\nNo crash folder"), std::string::npos) << Result.m_Error;
				EXPECT_EQ(Result.m_Error.find("Please send"), std::string::npos) << Case.m_pName;
				continue;
			}
			EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << Case.m_pName << ": " << Result.m_Status;
			EXPECT_NE(Result.m_Error.find("\r\n\r\n" + Case.m_Folder + "/CrashLog_"), std::string::npos) << Case.m_pName << ": " << Result.m_Error;
			EXPECT_TRUE(fg_IsDirectory(Case.m_Folder, 0700)) << Case.m_pName;
			size_t nFiles = 0;
			for (auto const &Entry : std::filesystem::directory_iterator(Case.m_Folder))
			{
				++nFiles;
				EXPECT_EQ(std::filesystem::status(Entry.path()).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
					<< Entry.path();
			}
			EXPECT_EQ(nFiles, 3u) << Case.m_pName;
			std::filesystem::remove_all(Case.m_Folder);
		}
	}

	// Faults where the faulting thread holds what a report could need (the log's lock, every heap lock, the
	// loader's lock, all descriptors, the address space, no stack left), and faults inside the C library: each ends at once with
	// its complete log, a trace through the program's own functions and lines, and no empty files.
	TEST(CrashReport, HardFaultsEndWithTheirLog)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		// A dump folder so long that the message no longer fits the system log's own buffer.
		std::string LongFolder = fg_TestCrashFolder();
		while (LongFolder.size() < 1500)
			LongFolder += "/a_rather_long_folder_name_for_the_crash_files";
		struct CCase
		{
			char const *m_pMode;
			char const *m_pType;
			char const *m_pFunction; // named in the trace with its source file; null: written without symbols
			bool m_bLongFolder = false;
			bool m_bDebugger = false; // the mini dump walked by the debugger
		} const Cases[] = {
			{"syslog-fault", "Access violation trying to read to address: 0x0000000000000010", "!main\r\n", false, true},
			{"heap-locked", "Access violation trying to write to address: 0x0000000000000000", "!fg_WriteZero", true},
			{"stack-overflow", "Stack overflow", "!fg_Recurse", false, true},
			{"abort", "Abort: the program called abort()", "!fg_CallAbort", false, true},
			{"std-exception", "Uncaught exception std::runtime_error: the std message", "!fg_ThrowStd", false, true},
			{"library-exception", "CExceptionFile in main\r\n", "!main\r\n"},
			{"descriptors-full", "Access violation trying to write to address: 0x0000000000000000", "!fg_WriteZero"},
			// The address space used up by the heap but for 1, 8 or 64 MiB.
			{"address-space-room-1", "Access violation trying to write to address: 0x0000000000000000", "!fg_WriteZero"},
			{"address-space-room-8", "Access violation trying to write to address: 0x0000000000000000", "!fg_WriteZero"},
			{"address-space-room-64", "Access violation trying to write to address: 0x0000000000000000", "!fg_WriteZero"},
			{"loader-fault", "Access violation trying to write to address: 0x0000000000000000", nullptr},
		};
		for (auto const &Case : Cases)
		{
			CEnvironment Environment;
			if (Case.m_bLongFolder)
				Environment.f_Set("VyrCrashDumpDir", LongFolder.c_str());
			auto const Start = std::chrono::steady_clock::now();
			CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, {Case.m_pMode});
			EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(60)) << Case.m_pMode;
			EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << Case.m_pMode << ": " << Result.m_Status;
			EXPECT_EQ(Result.m_Output, "installed\n") << Case.m_pMode;
			// Written once: the faulting thread did not give up on the report thread and write again.
			std::string const Sentence = " has encountered an unhandled exception. Please send the following crash log files to ";
			size_t const First = Result.m_Error.find(Sentence);
			EXPECT_NE(First, std::string::npos) << Case.m_pMode << ": " << Result.m_Error;
			EXPECT_EQ(Result.m_Error.find(Sentence, First + 1), std::string::npos) << Case.m_pMode;
			size_t const LogStart = Result.m_Error.find((Case.m_bLongFolder ? LongFolder : fg_TestCrashFolder()) + "/CrashLog_");
			ASSERT_NE(LogStart, std::string::npos) << Case.m_pMode << ": " << Result.m_Error;
			std::string const Path = Result.m_Error.substr(LogStart, Result.m_Error.find("\r\n", LogStart) - LogStart);
			std::string const Log = fg_ReadFile(Path);
			fg_ExpectSections(Log, Case.m_pType);
			std::string const Trace = fg_Trace(Log);
			if (Case.m_pFunction)
			{
				size_t Function = Trace.find(Case.m_pFunction);
				EXPECT_NE(Function, std::string::npos) << Case.m_pMode << ": " << Trace.substr(0, 3000);
				EXPECT_NE(Trace.find("crash_child.cpp:", Function), std::string::npos) << Case.m_pMode << ": " << Trace.substr(0, 3000);
				EXPECT_EQ(Log.find("Could not initialize debug help context"), std::string::npos) << Case.m_pMode;
			}
			if (std::string(Case.m_pMode) == "stack-overflow")
			{
				// The first frames and the last, not the whole way down (tens of thousands): a line says how
				// many are left out between, and the last reach the thread's function.
				size_t nFrames = 0;
				for (size_t At = Trace.find("!fg_Recurse"); At != std::string::npos; At = Trace.find("!fg_Recurse", At + 1))
					++nFrames;
				EXPECT_GT(nFrames, 100u);
				EXPECT_LE(nFrames, NVyr::NRuntime::mc_MaxCrashTraceFrames);
				std::smatch LeftOut;
				EXPECT_TRUE(std::regex_search(Trace, LeftOut, std::regex(R"(\r\n\r\n\.\.\. (\d+) frames left out here \.\.\.\r\n\r\n0x)"))) << Trace.substr(0, 3000);
				EXPECT_GT(LeftOut.empty() ? 0 : std::stoul(LeftOut[1].str()), 1000u);
				EXPECT_NE(Trace.find("!fg_ThreadStart", LeftOut.empty() ? 0 : size_t(LeftOut.position(0))), std::string::npos)
					<< Trace.substr(Trace.size() - 3000);
				// The raw stack: a window at each end, the rest said; the log stays small.
				EXPECT_NE(Log.find(" bytes left out here ...\r\n0x"), std::string::npos);
				EXPECT_LT(Log.size(), 1u << 20);
				size_t const Mini = Result.m_Error.find(fg_TestCrashFolder() + "/MiniDump_");
				struct stat Status;
				ASSERT_NE(Mini, std::string::npos);
				ASSERT_EQ(stat(Result.m_Error.substr(Mini, Result.m_Error.find("\r\n", Mini) - Mini).c_str(), &Status), 0);
				EXPECT_LT(Status.st_size, 2 << 20);
			}
			// The mini dump holds the faulting thread's stack and the modules: the debugger walks from the C
			// library's frames (or an overflowed stack) to the program's.
			size_t const MiniDump = Result.m_Error.find(fg_TestCrashFolder() + "/MiniDump_");
			if (Case.m_bDebugger && MiniDump != std::string::npos)
			{
				std::string const Path = Result.m_Error.substr(MiniDump, Result.m_Error.find("\r\n", MiniDump) - MiniDump);
				CChildResult Debugger = fg_RunProgram("/usr/bin/gdb", {"-batch", "-nx", "-ex", "bt 12", VYR_TEST_CRASH_CHILD, Path});
				std::string const Function = std::string(Case.m_pFunction).substr(1, std::string(Case.m_pFunction).find('\r') - 1);
				EXPECT_NE(Debugger.m_Output.find(Function + " ("), std::string::npos) << Case.m_pMode << ": " << Debugger.m_Output;
				// A frame of no module at all: the walk went astray.
				EXPECT_EQ(Debugger.m_Output.find("?? ()\n"), std::string::npos) << Case.m_pMode << ": " << Debugger.m_Output;
			}
			fg_RemoveDumps(Result.m_Error);
			if (Case.m_bLongFolder)
			{
				for (char const *pKind : {"/MiniDump_", "/FullDump_"})
				{
					size_t Dump = Result.m_Error.find(LongFolder + pKind);
					if (Dump != std::string::npos)
						unlink(Result.m_Error.substr(Dump, Result.m_Error.find("\r\n", Dump) - Dump).c_str());
				}
			}
			fg_ExpectNoEmptyFiles(Case.m_pMode);
		}
	}

	// The unwinder faults on the faulting thread (a corrupt saved frame pointer, a loaded library whose file was
	// cut short), or the symbol reader faults on a library cut short anywhere: the report is written all the
	// same, its trace cut where the stack could not be read, with a line saying so. A call into code that
	// cannot be fetched (the library cut short, a null function) still names its caller.
	TEST(CrashReport, UnreadableStackOrModuleStillGivesItsReport)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		std::string const Library = std::filesystem::temp_directory_path() / ("vyr_crash_truncated." + std::to_string(getpid()) + ".so");
		struct CCase
		{
			std::vector<std::string> m_Arguments;
			char const *m_pType;
			char const *m_pFunction; // named in the trace with its source line (clang adds the namespace)
			char const *m_pCutLine; // null: the trace is whole
		} const Cases[] = {
			{{"frame-pointer", "4141414141414141"}, "Access violation trying to write to address: 0x0000000000000000", "fg_FaultWithFrame",
				"The stack trace is cut here: reading the next frame faulted (signal 11)."},
			{{"frame-pointer", "10"}, "Access violation trying to write to address: 0x0000000000000000", "fg_FaultWithFrame",
				"The stack trace is cut here: reading the next frame faulted (signal 11)."},
			{{"frame-pointer", "0"}, "Access violation trying to write to address: 0x0000000000000000", "fg_FaultWithFrame",
				"The stack trace is cut here: reading the next frame faulted (signal 11)."},
			{{"truncated-library", Library, "call"}, "In page error", "!main\r\n",
				"The unwinder faulted (signal 7) before the interrupted instruction: this trace follows the frame pointers.\r\n"},
			{{"call-null"}, "Access violation trying to read to address: 0x0000000000000000", "!main\r\n", nullptr},
			{{"truncated-library", Library, "fault"}, "Access violation trying to write to address: 0x0000000000000000", "fg_WriteZero", nullptr},
		};
		for (auto const &Case : Cases)
		{
			std::string const Name = Case.m_Arguments[0] + " " + Case.m_Arguments.back();
			std::filesystem::copy_file(VYR_TEST_CRASH_LIBRARY, Library, std::filesystem::copy_options::overwrite_existing);
			CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, Case.m_Arguments);
			std::filesystem::remove(Library);
			EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << Name << ": " << Result.m_Status << " " << Result.m_Error;
			std::string const Path = fg_LogPath(Result.m_Error);
			if (Path.empty())
			{
				ADD_FAILURE() << Name << ": no log: " << Result.m_Error;
				continue;
			}
			for (char const *pKind : {"/MiniDump_", "/FullDump_"})
				EXPECT_NE(Result.m_Error.find(fg_TestCrashFolder() + pKind), std::string::npos) << Name << ": " << Result.m_Error;
			fg_RemoveDumps(Result.m_Error);
			std::string const Log = fg_ReadFile(Path);
			fg_ExpectSections(Log, Case.m_pType);
			std::string const Trace = fg_Trace(Log);
			if (Case.m_pFunction)
			{
				size_t const Function = Trace.find(Case.m_pFunction);
				EXPECT_NE(Function, std::string::npos) << Name << ": " << Trace.substr(0, 3000);
				EXPECT_NE(Trace.find("crash_child.cpp:", Function), std::string::npos) << Name << ": " << Trace.substr(0, 3000);
				EXPECT_EQ(Log.find("Could not initialize debug help context"), std::string::npos) << Name;
			}
			if (Case.m_pCutLine)
				EXPECT_NE(Trace.find(Case.m_pCutLine), std::string::npos) << Name << ": " << Trace.substr(0, 3000);
			else
				EXPECT_EQ(Trace.find("faulted (signal"), std::string::npos) << Name << ": " << Trace.substr(0, 3000);
			fg_ExpectNoEmptyFiles(Name.c_str());
		}
	}

	// A forked child has no report thread of its own: its report is written at once, with symbols, not after
	// waiting out the stall limit for a thread that did not cross the fork.
	TEST(CrashReport, ForkedChildReportsAtOnce)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, {"fork-fault"});
		EXPECT_TRUE(Result.f_Passed()) << Result.f_Text();
		EXPECT_EQ(Result.m_Output, "installed\nchild 201\n");
		std::string const Path = fg_LogPath(Result.m_Error);
		ASSERT_FALSE(Path.empty()) << Result.m_Error;
		fg_RemoveDumps(Result.m_Error);
		std::string const Log = fg_ReadFile(Path);
		fg_ExpectSections(Log, "Access violation trying to write to address: 0x0000000000000000");
		EXPECT_EQ(Log.find("The report thread showed no progress"), std::string::npos) << Log.substr(0, 400);
		std::string const Trace = fg_Trace(Log);
		size_t const Function = Trace.find("fg_WriteZero");
		EXPECT_NE(Function, std::string::npos) << Trace.substr(0, 3000);
		EXPECT_NE(Trace.find("crash_child.cpp:", Function), std::string::npos) << Trace.substr(0, 3000);
	}

	// A signal that another process sent names its sender: there is no fault and no address.
	TEST(CrashReport, SentSignalNamesItsSender)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		// To the process (any thread may take it), and to the idle report thread, which hands it on.
		for (char const *pMode : {"sent", "sent-to-report-thread"})
		{
			SCOPED_TRACE(pMode);
			CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, {pMode});
			EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << Result.m_Status;
			std::smatch Sender;
			ASSERT_TRUE(std::regex_search(Result.m_Output, Sender, std::regex(R"(sender (\d+)\n)"))) << Result.m_Output;
			std::string const Path = fg_LogPath(Result.m_Error);
			ASSERT_FALSE(Path.empty()) << Result.m_Error;
			fg_ExpectSections(fg_ReadFile(Path), "Signal SIGSEGV (11) sent by process " + Sender[1].str() + "\r\n");
			fg_RemoveDumps(Result.m_Error);
		}
	}

	// The detector's cycle is 2 s: short time-outs are reported all the same, and with no name set the text
	// names the program.
	// Main ended with pthread_exit, the process goes on: a sent signal reaches a live thread (or the report
	// thread writes the report itself when every other thread blocks it), never the ended main thread.
	TEST(CrashReport, SentSignalAfterMainEndedIsReported)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		struct CCase
		{
			char const *m_pSignal;
			char const *m_pTarget;
			char const *m_pOtherThread;
			char const *m_pType;
		} const Cases[] = {
			{"segv", "process", "open", "Signal SIGSEGV (11) sent by process "},
			{"abrt", "process", "blocking", "Signal SIGABRT (6) sent by process "},
			{"segv", "process", "blocking", "Signal SIGSEGV (11) sent by process "},
			{"segv", "report-thread", "open", "Signal SIGSEGV (11) sent by process "},
			{"abrt", "report-thread", "open", "Signal SIGABRT (6) sent by process "},
			{"segv", "report-thread", "blocking", "Signal SIGSEGV (11) sent by process "},
		};
		for (auto const &Case : Cases)
		{
			std::string const Name = std::string(Case.m_pSignal) + " to " + Case.m_pTarget + ", other thread " + Case.m_pOtherThread;
			CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, {"sent-after-main-exit", Case.m_pSignal, Case.m_pTarget, Case.m_pOtherThread});
			EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << Name << ": " << Result.f_Text() << " " << Result.m_Output;
			std::smatch Sender;
			if (!std::regex_search(Result.m_Output, Sender, std::regex(R"(sender (\d+)\n)")))
			{
				ADD_FAILURE() << Name << ": " << Result.m_Output;
				continue;
			}
			std::string const Path = fg_LogPath(Result.m_Error);
			if (Path.empty())
			{
				ADD_FAILURE() << Name << ": no log: " << Result.m_Error;
				continue;
			}
			fg_RemoveDumps(Result.m_Error);
			std::string const Log = fg_ReadFile(Path);
			fg_ExpectSections(Log, Case.m_pType + Sender[1].str() + "\r\n");
			// The ended main thread is listed among the process's threads, not in the dumps: the log says so.
			EXPECT_TRUE(std::regex_search(Log, std::regex(R"(\r\nThread \d+ \([^)]*, state Z\) has ended: the dumps do not hold it\r\n)")))
				<< Name << ": " << Log.substr(0, 1000);
		}
	}

	// Standard error a closed pipe: the report goes on past it (no SIGPIPE), its log written and the process
	// ended with the crash code, whichever thread writes it.
	TEST(CrashReport, ClosedStandardErrorEndsNoReport)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		for (char const *pHow : {"loader-fault", "segv-write"})
		{
			std::vector<std::string> const Before = fg_CrashFolderEntries();
			CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, {"closed-stderr", pHow});
			EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << pHow << ": " << Result.f_Text();
			std::vector<std::string> const New = fg_NewCrashFolderEntries(Before);
			auto const Log = std::find_if(New.begin(), New.end(), [](std::string const &_Entry) { return _Entry.find("/CrashLog_") != std::string::npos; });
			EXPECT_EQ(New.size(), 3u) << pHow;
			ASSERT_NE(Log, New.end()) << pHow;
			fg_ExpectSections(fg_ReadFile(*Log), "Access violation trying to write to address: 0x0000000000000000");
			for (std::string const &Entry : New)
				unlink(Entry.c_str());
		}
	}

	// Started with standard error closed, the program's next file takes descriptor 2: no report text goes
	// into it, whether the report is raised, fatal, or finds no crash folder (its log then goes nowhere, and
	// the fault to the previous action); nor the text of a report raised without the reporter, nor the hang
	// detector's "not responding" line.
	TEST(CrashReport, StandardErrorClosedAtStartIsNeverWritten)
	{
		CChildCopy const Copy("stderr-closed");
		std::string const &Plain = Copy.m_Plain;
		struct CCase
		{
			char const *m_pHow;
			bool m_bFolder;
			bool m_bReporter;
			std::string m_Output;
			std::string m_File;
		} const Cases[] = {
			{"fault", true, true, "own file 2\n", "program line\n"},
			{"raise", true, true, "own file 2\ncontinued\n", "program line\nafter\n"},
			{"fault", false, true, "own file 2\n", "program line\n"},
			{"raise-unreported", true, false, "own file 2\ncontinued\n", "program line\nafter\n"},
			{"hang", true, false, "own file 2\ncontinued\n", "program line\nafter\n"},
		};
		for (auto const &Case : Cases)
		{
			std::string const Name = std::string(Case.m_pHow) + (Case.m_bFolder ? "" : ", no folder");
			SCOPED_TRACE(Name);
			if (Case.m_bReporter && fg_HasSanitizer())
				continue; // no reporter under the sanitizers
			CEnvironment Environment;
			if (!Case.m_bFolder)
			{
				Environment.f_Set("VyrCrashDumpDir", Plain.c_str());
				Environment.f_Set("XDG_DATA_HOME", (Plain + "/data").c_str());
			}
			std::string const File = Copy.m_Root + "/own";
			std::vector<std::string> const Before = fg_CrashFolderEntries();
			CChildResult Result = fg_RunProgram(Copy.m_Program.c_str(), {"stderr-closed-at-start", File, Case.m_pHow});
			std::vector<std::string> const New = fg_NewCrashFolderEntries(Before);
			for (std::string const &Entry : New)
				unlink(Entry.c_str());
			EXPECT_EQ(New.size(), Case.m_bReporter && Case.m_bFolder ? 3u : 0u);
			if (Case.m_bFolder)
			{
				int const Code = std::string(Case.m_pHow) == "fault" ? 201 : 0;
				EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == Code) << Result.f_Text();
			}
			else
			{
				EXPECT_TRUE(WIFSIGNALED(Result.m_Status) && WTERMSIG(Result.m_Status) == SIGSEGV) << Result.f_Text();
			}
			// Said by the program and by itself again, started anew.
			std::string const Installed = fg_HasSanitizer() ? "not installed\nnot installed\n" : "installed\ninstalled\n";
			EXPECT_EQ(Result.m_Output, Installed + Case.m_Output);
			EXPECT_EQ(Result.m_Error, "");
			std::string const Own = fg_ReadFile(File);
			EXPECT_TRUE(Own == Case.m_File) << Own.substr(0, 400);
		}
	}

	// A data file mapped writable stays out of the mini dump (the full dump holds it); the mini dump still
	// holds what the debugger needs to walk the faulting thread.
	TEST(CrashReport, MiniDumpLeavesOutMappedDataFiles)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		std::string const DataFile = std::filesystem::temp_directory_path() / ("vyr_crash_data." + std::to_string(getpid()));
		constexpr int mc_SizeMiB = 32;
		for (char const *pSharing : {"shared", "private"})
		{
			CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, {"mapped-data-file", DataFile, std::to_string(mc_SizeMiB), pSharing});
			std::filesystem::remove(DataFile);
			EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << pSharing << ": " << Result.f_Text();
			auto fDump = [&](char const *_pKind) {
				size_t const Start = Result.m_Error.find(fg_TestCrashFolder() + _pKind);
				return Start == std::string::npos ? std::string() : Result.m_Error.substr(Start, Result.m_Error.find("\r\n", Start) - Start);
			};
			std::string const MiniDump = fDump("/MiniDump_");
			std::string const FullDump = fDump("/FullDump_");
			struct stat Mini, Full;
			ASSERT_EQ(stat(MiniDump.c_str(), &Mini), 0) << pSharing << ": " << Result.m_Error;
			ASSERT_EQ(stat(FullDump.c_str(), &Full), 0) << pSharing << ": " << Result.m_Error;
			// Bytes stored: the dumps are sparse files.
			EXPECT_LT(Mini.st_blocks * 512, (mc_SizeMiB / 4) << 20) << pSharing;
			EXPECT_GE(Full.st_blocks * 512, mc_SizeMiB << 20) << pSharing;
			CChildResult Debugger = fg_RunProgram("/usr/bin/gdb", {"-batch", "-nx", "-ex", "bt 4", VYR_TEST_CRASH_CHILD, MiniDump});
			EXPECT_NE(Debugger.m_Output.find("fg_WriteZero ("), std::string::npos) << pSharing << ": " << Debugger.m_Output;
			fg_RemoveDumps(Result.m_Error);
		}
	}

	// A worker faults while main returns and the process exits: either the report is whole and the process
	// ends with the crash code, or there is no report file at all; never empty files after a success.
	TEST(CrashReport, FaultRacingExitIsWholeOrAbsent)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		int nReports = 0;
		for (int Delay = -450; Delay < 600; Delay += 25)
		{
			std::vector<std::string> const Before = fg_CrashFolderEntries();
			CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, {"fault-racing-exit", std::to_string(Delay)});
			std::vector<std::string> const New = fg_NewCrashFolderEntries(Before);
			bool const bReport = WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201;
			nReports += bReport;
			if (!bReport)
			{
				EXPECT_TRUE(New.empty()) << Delay << " us: " << Result.f_Text() << ", " << New.size() << " files: " << Result.m_Error;
			}
			else
			{
				EXPECT_EQ(New.size(), 3u) << Delay << " us: " << Result.m_Error;
				std::string const Path = fg_LogPath(Result.m_Error);
				EXPECT_FALSE(Path.empty()) << Delay << " us: " << Result.m_Error;
				if (!Path.empty())
					fg_ExpectSections(fg_ReadFile(Path), "Access violation trying to write to address: 0x0000000000000000");
			}
			for (std::string const &File : New)
			{
				struct stat Status;
				EXPECT_TRUE(stat(File.c_str(), &Status) == 0 && Status.st_size > 0) << Delay << " us: " << File;
				unlink(File.c_str());
			}
		}
		// Faults well after main's return come too late for any report; those before it are reported.
		EXPECT_GT(nReports, 0);
	}

	TEST(CrashReport, HangWithShortTimeoutIsReported)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		for (char const *pTimeout : {"2", "4"})
		{
			CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, {"hang-real", pTimeout});
			EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << pTimeout << ": " << Result.m_Status;
			EXPECT_EQ(Result.m_Output, "installed\n") << pTimeout;
			EXPECT_EQ(Result.m_Error.find("The program is not responding\n"), 0u) << pTimeout << ": " << Result.m_Error;
			std::string Path = fg_LogPath(Result.m_Error);
			ASSERT_FALSE(Path.empty()) << Result.m_Error;
			EXPECT_NE(fg_ReadFile(Path).find("Exception type: Breakpoint\r\n"), std::string::npos);
			fg_RemoveDumps(Result.m_Error);
		}
	}

	// A process of the stress tester's shape (thousands of threads with 64 KiB stacks, more mappings than
	// the half megabyte a report once read): the log has the whole trace and every module, and the
	// debugger finds every thread with its registers and the C library's frames in both dumps.
	TEST(CrashReport, ManyThreadsInLogAndDumps)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		constexpr int mc_nThreads = 2000;
		CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, {"many-threads", std::to_string(mc_nThreads), "8000"});
		EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << Result.m_Status;
		ASSERT_EQ(Result.m_Output, "installed\nstarted " + std::to_string(mc_nThreads) + "\n");
		std::string const Log = fg_ReadFile(fg_LogPath(Result.m_Error));
		fg_ExpectSections(Log, "Access violation trying to write to address: 0x0000000000000000");
		std::string const Trace = fg_Trace(Log);
		EXPECT_NE(Trace.find("!fg_WriteZero"), std::string::npos) << Trace;
		EXPECT_NE(Trace.find("!main\r\n"), std::string::npos) << Trace;
		for (char const *pKind : {"/MiniDump_", "/FullDump_"})
		{
			size_t Start = Result.m_Error.find(fg_TestCrashFolder() + pKind);
			ASSERT_NE(Start, std::string::npos) << Result.m_Error;
			std::string Path = Result.m_Error.substr(Start, Result.m_Error.find("\r\n", Start) - Start);
			CChildResult Debugger = fg_RunProgram("/usr/bin/gdb", {"-batch", "-nx", "-ex", "info threads", VYR_TEST_CRASH_CHILD, Path});
			unlink(Path.c_str());
			std::string const &Out = Debugger.m_Output;
			// One line per thread: its number, its id and the frame its registers point at.
			std::regex const Thread(R"(\n\*? +\d+ +(Thread 0x[0-9a-f]+ \()?LWP \d+\)? +([^\n]*))");
			size_t nThreads = 0;
			size_t nInLibrary = 0;
			for (auto Match = std::sregex_iterator(Out.begin(), Out.end(), Thread); Match != std::sregex_iterator(); ++Match)
			{
				++nThreads;
				nInLibrary += (*Match)[2].str().find("clock_nanosleep") != std::string::npos;
			}
			// The main thread, the report thread and the waiting ones.
			EXPECT_EQ(nThreads, size_t(mc_nThreads + 2)) << pKind << Out.substr(0, 2000);
			EXPECT_EQ(nInLibrary, size_t(mc_nThreads)) << pKind << Out.substr(0, 2000);
			EXPECT_EQ(Out.find("No shared libraries loaded"), std::string::npos) << pKind;
		}
	}

	TEST(CrashFolder, VariableBecomesAbsoluteAndNormal)
	{
		char WorkingDirectory[4096];
		ASSERT_TRUE(getcwd(WorkingDirectory, sizeof(WorkingDirectory)));
		std::string const Here = WorkingDirectory;
		std::string const Up = std::filesystem::path(Here).parent_path();
		struct CCase
		{
			char const *m_pIn;
			std::string m_Out;
		} const Cases[] = {
			{"/a/b", "/a/b"},
			{"/a//b/./c/../d/", "/a/b/d"},
			{"/../..", "/"},
			{"/", "/"},
			{"dumps", Here + "/dumps"},
			{"./dumps/.", Here + "/dumps"},
			{"../dumps", Up + "/dumps"},
			{"", ""},
		};
		for (auto const &Case : Cases)
		{
			CCrashPath Path;
			NVyr::NRuntime::fg_NormalizeCrashFolder(Case.m_pIn, Path);
			EXPECT_EQ(Path.f_GetData(), Case.m_Out) << Case.m_pIn;
		}
		CCrashPath Unset;
		NVyr::NRuntime::fg_NormalizeCrashFolder(nullptr, Unset);
		EXPECT_STREQ(Unset.f_GetData(), "");
	}

	// The paths the message names for the mini dump and the full dump (empty when not named).
	std::vector<std::string> fg_DumpPaths(std::string const &_Error)
	{
		std::vector<std::string> Paths;
		for (char const *pKind : {"/MiniDump_", "/FullDump_"})
		{
			size_t Start = _Error.find(fg_TestCrashFolder() + pKind);
			Paths.push_back(Start == std::string::npos ? std::string() : _Error.substr(Start, _Error.find("\r\n", Start) - Start));
		}
		return Paths;
	}

	std::string fg_Debugger(std::string const &_Command, std::string const &_Dump)
	{
		return fg_RunProgram("/usr/bin/gdb", {"-batch", "-nx", "-ex", _Command, VYR_TEST_CRASH_CHILD, _Dump}).m_Output;
	}

	// A program that closed its descriptors at start, as daemons do, holds the numbers the reporter kept in
	// reserve for its own files by then, and writes them from a thread while the report is taken. A report,
	// raised or fatal, leaves them as they are: none closed, none reopened, none holding a line of the report,
	// and the crash log holding none of the program's lines.
	TEST(CrashReport, ProgramsOwnDescriptorsStayItsOwn)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		struct CCase
		{
			char const *m_pHow;
			bool m_bRaised;
		} const Cases[] = {{"raise", true}, {"fault", false}};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pHow);
			std::string const Folder = fg_CaseFolder(std::string("own-descriptors-") + Case.m_pHow);
			CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, {"own-descriptors", Folder, Case.m_pHow});
			if (Case.m_bRaised)
			{
				EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 0) << Result.m_Status;
				EXPECT_EQ(Result.m_Output, "installed\nfiles intact\n");
			}
			else
			{
				EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << Result.m_Status;
				EXPECT_EQ(Result.m_Output, "installed\n");
			}
			std::string const Path = fg_LogPath(Result.m_Error);
			ASSERT_FALSE(Path.empty()) << Result.m_Error;
			std::string const Log = fg_ReadFile(Path);
			fg_ExpectSections(Log, "Access violation trying to write to address: 0x0000000000000000");
			EXPECT_EQ(Log.find("program line"), std::string::npos);
			fg_RemoveDumps(Result.m_Error);
			std::regex const Own(Case.m_bRaised ? "(program line\n)+after\n" : "(program line\n)+");
			size_t nFiles = 0;
			for (auto const &Entry : std::filesystem::directory_iterator(Folder))
			{
				++nFiles;
				EXPECT_TRUE(std::regex_match(fg_ReadFile(Entry.path()), Own)) << Entry.path();
			}
			EXPECT_EQ(nFiles, 24u);
			std::filesystem::remove_all(Folder);
		}
	}

	// A faulting thread gives up on a report thread that shows no progress (held here by a tracer) after
	// the time the header documents, writes the report itself, and its log says so.
	TEST(CrashReport, StalledReportThreadIsGivenUpAndSaidSo)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, {"stalled-report-thread"});
		if (Result.m_Output == "installed\nno tracing\n")
			GTEST_SKIP() << "threads cannot be traced here";
		EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << Result.m_Status;
		std::string const Path = fg_LogPath(Result.m_Error);
		ASSERT_FALSE(Path.empty()) << Result.m_Error;
		std::string const Log = fg_ReadFile(Path);
		EXPECT_EQ(Log.find("\xEF\xBB\xBFThe report thread showed no progress for " + std::to_string(NVyr::NRuntime::mc_ReportStallSeconds) + " s and was given up: the faulting thread wrote this report, without symbols.\r\n\r\nUnhandled exception\r\n"),
			0u)
			<< Log.substr(0, 400);
		EXPECT_EQ(NVyr::NRuntime::mc_ReportStallSeconds, 30);
		fg_ExpectSections(Log, "Access violation trying to write to address: 0x0000000000000000");
		// The held report thread is not in the dumps, and the log says so.
		EXPECT_TRUE(std::regex_search(
			Log, std::regex(R"(\r\nThread \d+ \(DumpExc~sThread, state t\) did not stop for the dumps in time: the dumps do not hold it\r\n)")))
			<< Log.substr(0, 1000);
		fg_RemoveDumps(Result.m_Error);
	}

	// Threads that are hard to stop are in both dumps all the same: the report thread, when the faulting
	// thread writes the report itself (inside the loader), takes the stop signal like any other thread; a
	// thread that blocks every signal is read from outside or, where the system forbids that, listed by its
	// id with the reason in the log.
	TEST(CrashReport, DumpsHoldThreadsThatAreHardToStop)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		// The idle report thread leaves the stop signal open.
		CChildResult Mask = fg_RunProgram(VYR_TEST_CRASH_CHILD, {"report-thread-mask"});
		std::smatch Blocked;
		ASSERT_TRUE(std::regex_search(Mask.m_Output, Blocked, std::regex(R"(SigBlk:\s+([0-9a-f]+)\n)"))) << Mask.m_Output;
		EXPECT_EQ(std::stoull(Blocked[1].str(), nullptr, 16) >> (SIGRTMAX - 2 - 1) & 1, 0u) << Blocked[1];

		struct CCase
		{
			std::vector<std::string> m_Arguments;
			char const *m_pFunction; // on the thread hard to stop
		} const Cases[] = {
			{{"loader-fault"}, "fg_ReportThread"},
			{{"blocked-thread", "dumpable"}, "fg_BlockEverything"},
			{{"blocked-thread", "undumpable"}, "fg_BlockEverything"},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_Arguments.back());
			CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, Case.m_Arguments);
			EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == 201) << Result.m_Status;
			std::string const Log = fg_ReadFile(fg_LogPath(Result.m_Error));
			fg_ExpectSections(Log, "Access violation trying to write to address: 0x0000000000000000");
			std::smatch Blocking;
			bool const bBlocking = std::regex_search(Result.m_Output, Blocking, std::regex(R"(blocking (\d+)\n)"));
			EXPECT_EQ(bBlocking, Case.m_Arguments[0] == "blocked-thread") << Result.m_Output;
			// Not read from outside: its id, name and state, and why.
			std::string const NotRead = bBlocking ? "Thread " + Blocking[1].str() + " (BlocksAll, state S) blocks the signal that stops threads for the "
																					"dumps and could not be read from outside: "
												  : std::string("could not be read from outside");
			bool const bNotRead = Log.find(NotRead) != std::string::npos;
			EXPECT_TRUE(!bNotRead || bBlocking) << Log.substr(0, 400);
			for (std::string const &Dump : fg_DumpPaths(Result.m_Error))
			{
				ASSERT_FALSE(Dump.empty()) << Result.m_Error;
				std::string const Threads = fg_Debugger("thread apply all bt", Dump);
				unlink(Dump.c_str());
				EXPECT_EQ(Threads.find("\nThread 4 "), std::string::npos) << Dump << Threads;
				if (bBlocking)
				{
					EXPECT_NE(Threads.find("LWP " + Blocking[1].str() + ")"), std::string::npos) << Dump << Threads;
				}
				// Read, its frames are whole, as are the faulting thread's. (A process that made itself
				// undumpable cannot read its own auxiliary vector, without which the debugger does not find the
				// program in the dumps: there only the thread ids count.)
				if (!bNotRead)
				{
					EXPECT_NE(Threads.find(Case.m_pFunction), std::string::npos) << Dump << Threads;
					EXPECT_NE(Threads.find("fg_WriteZero ("), std::string::npos) << Dump << Threads;
				}
			}
		}
	}

	// A thread in a handler of its own, on an alternate stack of its own that lies in a larger allocation,
	// when the report is taken: the log's raw stack is that stack's (no more: the allocation once gave a
	// log of 10.9 MB), and the mini dump holds it, so the debugger walks from the fault through the handler
	// (and, where the thread's own stack is known, on to the thread's function).
	TEST(CrashReport, OwnAlternateStackInLogAndMiniDump)
	{
		if (fg_HasSanitizer())
			GTEST_SKIP() << "no reporter under the sanitizers";
		struct CCase
		{
			std::vector<std::string> m_Arguments;
			bool m_bRaised;
			char const *m_pOnOwnStack; // the frame on the thread's own stack; null: that stack is not known
		} const Cases[] = {
			{{"own-alt-stack", "fault", "bounds"}, false, "fg_OwnAltStackThread ("},
			{{"own-alt-stack", "raise", "bounds"}, true, "fg_OwnAltStackThread ("},
			{{"own-alt-stack", "fault"}, false, nullptr},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_Arguments[1] + " " + Case.m_Arguments.back());
			CChildResult Result = fg_RunProgram(VYR_TEST_CRASH_CHILD, Case.m_Arguments);
			int const Code = Case.m_bRaised ? 0 : 201;
			EXPECT_TRUE(WIFEXITED(Result.m_Status) && WEXITSTATUS(Result.m_Status) == Code) << Result.m_Status;
			std::string const Path = fg_LogPath(Result.m_Error);
			ASSERT_FALSE(Path.empty()) << Result.m_Error;
			std::string const Log = fg_ReadFile(Path);
			fg_ExpectSections(Log, "Access violation trying to write to address: 0x0000000000000000");
			// The stack is 64 KiB: its raw dump is a few hundred kilobytes at most.
			EXPECT_LT(Log.size(), 512u * 1024u);
			std::vector<std::string> const Dumps = fg_DumpPaths(Result.m_Error);
			ASSERT_FALSE(Dumps[0].empty()) << Result.m_Error;
			std::string const Trace = fg_Debugger("bt 30", Dumps[0]);
			fg_RemoveDumps(Result.m_Error);
			size_t const Handler = Trace.find("fg_OnOwnSignal (");
			EXPECT_NE(Handler, std::string::npos) << Trace;
			EXPECT_NE(Trace.find("<signal handler called>", Handler), std::string::npos) << Trace;
			if (Case.m_pOnOwnStack)
			{
				EXPECT_NE(Trace.find(Case.m_pOnOwnStack, Handler), std::string::npos) << Trace;
			}
		}
	}
}

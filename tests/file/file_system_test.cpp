#include "tests/common/file_test_support.h"
#include "tests/common/file_bytes.h"

#include "vyr/file/file.h"
#include "vyr/file/file_system.h"
#include "vyr/file/file_utilities.h"
#include "vyr/time/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <sys/stat.h>
#include <thread>

using namespace NVyr;
using namespace NVyrTest;
using NFile::EFileOpen;
using NVyrTest::fg_ReadFile;
using NVyrTest::fg_WriteFile;
namespace NSysFile = NSys::NFile;

namespace
{
	class CFileSystemTest : public CTempDirectoryTest
	{
	protected:
		// Opens and closes at once; the message of a failure, else "opened".
		std::string f_TryOpen(std::string const &_Name, uint32_t _Flags)
		{
			return fg_MessageOf(
				[&] {
					NSysFile::IFileHandle *pFile = NSysFile::fg_OpenHelper(f_MPath(_Name), EFileOpen(_Flags));
					NSysFile::fg_Close(pFile);
					throw NFile::CExceptionFile(__FILE__, __LINE__, "", "opened");
				});
		}
	};

	struct COpenCase
	{
		uint32_t m_Flags;
		bool m_bExists; // the file exists before the open, holding "old"
		char const *m_pOutcome; // "opened" or a part of the message
		char const *m_pContents; // the file's contents afterwards; null: no file
	};

	COpenCase const mc_OpenCases[] = {
		{0x0, true, "Open flags contain neither read, read attribs, wriwe or write attribs flags", "old"},
		{0x80, true, "Open flags contain neither read, read attribs, wriwe or write attribs flags", "old"},
		{0x54, false, "Conflicting open flags (both don't open existing and don't create)", nullptr},
		{0x58, true, "Conflicting open flags (both don't open existing and don't create)", "old"},
		{0x44, false, "You are trying to open a file that does not exist for read access only, this makes no sence)", nullptr},
		{0x4C, false, "opened", ""},
		{0x4C, true, "Linux returned an error from openat(", "old"},
		{0x8, true, "opened", ""},
		{0x8, false, "opened", ""},
		{0x28, true, "opened", "old"},
		{0x28, false, "opened", ""},
		{0x18, true, "opened", ""},
		{0x18, false, "No such file or directory", nullptr},
		{0x38, true, "opened", "old"},
		{0x38, false, "No such file or directory", nullptr},
		{0x4, true, "opened", "old"},
		{0x4, false, "No such file or directory", nullptr},
		{0x1, true, "opened", "old"},
		// Linux would truncate through a read-only descriptor; the open is refused as Windows refuses it.
		{0x14, true, "Conflicting open flags (truncating an existing file needs write access", "old"},
	};
}

TEST_F(CFileSystemTest, OpenFlagTable)
{
	int iCase = 0;
	for (COpenCase const &Case : mc_OpenCases)
	{
		std::string Name = "case" + std::to_string(iCase++);
		if (Case.m_bExists)
			fg_WriteFile(f_Path(Name), "old");
		std::string Outcome = f_TryOpen(Name, Case.m_Flags);
		EXPECT_NE(Outcome.find(Case.m_pOutcome), std::string::npos) << "flags 0x" << std::hex << Case.m_Flags << ": " << Outcome;
		bool bExists = std::filesystem::exists(f_Path(Name));
		EXPECT_EQ(bExists, Case.m_pContents != nullptr) << "flags 0x" << std::hex << Case.m_Flags;
		if (bExists && Case.m_pContents)
		{
			EXPECT_EQ(fg_ReadFile(f_Path(Name)), Case.m_pContents) << "flags 0x" << std::hex << Case.m_Flags;
		}
	}
}

TEST_F(CFileSystemTest, FailureNamesCallAndPath)
{
	std::string Message = f_TryOpen("missing", 0x4);
	EXPECT_EQ(Message, "Linux returned an error from openat(" + f_Path("missing") + ", 0x00000004): No such file or directory");
	// The file object and the library path text are both in the message form; a relative path is made absolute.
	EXPECT_EQ(fg_MessageOf([&] { NSysFile::fg_Rename(f_MPath("a"), f_MPath("b")); }),
		"Linux returned an error from renameat2(" + f_Path("a") + ", " + f_Path("b") + "): No such file or directory");
}

TEST_F(CFileSystemTest, DirectoryOpen)
{
	std::filesystem::create_directory(f_Path("dir"));
	NSysFile::IFileHandle *pFile = NSysFile::fg_OpenHelper(f_MPath("dir"), EFileOpen(0x10004));
	EXPECT_EQ(uint32_t(pFile->f_GetFlags()), 0x10034u) << "DontCreate and KeepContents are added";
	NSysFile::fg_Close(pFile);
	EXPECT_NE(f_TryOpen("dir", 0x4).find("Is a directory"), std::string::npos) << "a directory needs the directory flag";
}

TEST_F(CFileSystemTest, SharingRules)
{
	struct CSharingCase
	{
		uint32_t m_First;
		uint32_t m_Second;
		bool m_bSecondOpens;
	};
	CSharingCase const Cases[] = {
		{0x8C, 0x8C, false}, // the system log: a second writer is refused
		{0xAA8, 0xAA8, false}, // the application log too
		{0xAA8, 0x1184, true}, // a reader of a log that shares reading
		{0x1184, 0x8, false}, // a writer that denies reading while somebody reads
		{0x1184, 0x1184, true}, // readers sharing everything
		{0x118C, 0x118C, true}, // writers sharing writing
		{0x1184, 0x1, true}, // attributes only are outside the sharing rules
	};
	for (CSharingCase const &Case : Cases)
	{
		fg_WriteFile(f_Path("shared"), "data");
		NSysFile::IFileHandle *pFirst = NSysFile::fg_OpenHelper(f_MPath("shared"), EFileOpen(Case.m_First | 0x20));
		std::string Outcome = f_TryOpen("shared", Case.m_Second);
		if (Case.m_bSecondOpens)
			EXPECT_EQ(Outcome, "opened") << std::hex << Case.m_First << " then " << Case.m_Second;
		else
		{
			EXPECT_NE(Outcome.find("sharing that does not allow this open"), std::string::npos)
				<< std::hex << Case.m_First << " then " << Case.m_Second << ": " << Outcome;
			EXPECT_EQ(fg_ReadFile(f_Path("shared")), "data") << "a refused open truncates nothing";
		}
		NSysFile::fg_Close(pFirst);
		EXPECT_EQ(f_TryOpen("shared", Case.m_Second), "opened") << "the first close releases its sharing";
	}
}

TEST_F(CFileSystemTest, RacingWritersNeverBothOpen)
{
	// Two threads open the same file at once for writing without sharing it: at most one may win a round.
	constexpr int c_nRounds = 200;
	std::barrier Start(2);
	std::atomic<int> nOpened[c_nRounds] = {};
	auto fRace = [&] {
		for (int iRound = 0; iRound < c_nRounds; ++iRound)
		{
			Start.arrive_and_wait();
			NSysFile::IFileHandle *pFile = nullptr;
			try
			{
				pFile = NSysFile::fg_OpenHelper(f_MPath("raced"), EFileOpen(0x8C | 0x20));
				++nOpened[iRound];
			}
			catch (NFile::CExceptionFile const &)
			{
			}
			Start.arrive_and_wait();
			if (pFile)
				NSysFile::fg_Close(pFile);
		}
	};
	std::thread Other(fRace);
	fRace();
	Other.join();
	for (int iRound = 0; iRound < c_nRounds; ++iRound)
		EXPECT_LE(nOpened[iRound].load(), 1) << "round " << iRound;
}

TEST_F(CFileSystemTest, WriteOnlyPermission)
{
	// A writer opens for reading too, for shared sharing locks; a file it may only write still opens.
	fg_WriteFile(f_Path("log"), "old");
	ASSERT_EQ(chmod(f_Path("log").c_str(), 0200), 0);
	NSysFile::IFileHandle *pFirst = NSysFile::fg_OpenHelper(f_MPath("log"), EFileOpen(0xAA8));
	EXPECT_NE(f_TryOpen("log", 0xAA8).find("sharing that does not allow this open"), std::string::npos);
	NSysFile::fg_Close(pFirst);
	EXPECT_EQ(f_TryOpen("log", 0x1988), "opened");
}

TEST_F(CFileSystemTest, TemporaryNativePathAndWriteTime)
{
	// A temporary file goes with its close.
	NSysFile::IFileHandle *pFile = NSysFile::fg_OpenHelper(f_MPath("temporary"), EFileOpen(0x2008));
	EXPECT_TRUE(std::filesystem::exists(f_Path("temporary")));
	NSysFile::fg_Close(pFile);
	EXPECT_FALSE(std::filesystem::exists(f_Path("temporary")));

	// A native path reaches the system unchanged: "." and ".." stay for the kernel to resolve.
	std::filesystem::create_directory(f_Path("d"));
	pFile = NSysFile::fg_OpenHelper(f_MPath("d/../native"), EFileOpen(0x4008));
	EXPECT_EQ(std::string(pFile->f_GetPath()), f_Path("d/../native"));
	NTime::CTime Written = NSysFile::fg_GetWriteTime(pFile);
	NSysFile::fg_Close(pFile);
	EXPECT_TRUE(std::filesystem::exists(f_Path("native")));
	int64_t Difference = NTime::fg_GetTime().m_Seconds - Written.m_Seconds;
	EXPECT_TRUE(Difference >= 0 && Difference < 60) << "the write time is the file's modification in the library's epoch";
}

TEST_F(CFileSystemTest, RenameNeverReplaces)
{
	fg_WriteFile(f_Path("old"), "1");
	fg_WriteFile(f_Path("new"), "2");
	EXPECT_NE(fg_MessageOf([&] { NSysFile::fg_Rename(f_MPath("old"), f_MPath("new")); }).find("File exists"), std::string::npos);
	EXPECT_EQ(fg_ReadFile(f_Path("new")), "2");
	NSysFile::fg_Rename(f_MPath("old"), f_MPath("other"));
	EXPECT_EQ(fg_ReadFile(f_Path("other")), "1");
	EXPECT_FALSE(std::filesystem::exists(f_Path("old")));
}

TEST_F(CFileSystemTest, ExistsAndDelete)
{
	fg_WriteFile(f_Path("file"), "x");
	std::filesystem::create_directory(f_Path("dir"));
	EXPECT_TRUE(NSysFile::fg_Exists(f_MPath("file"), 0x20));
	EXPECT_FALSE(NSysFile::fg_Exists(f_MPath("file"), 0x1));
	EXPECT_TRUE(NSysFile::fg_Exists(f_MPath("dir"), 0x1));
	EXPECT_FALSE(NSysFile::fg_Exists(f_MPath("dir"), 0x20));
	EXPECT_FALSE(NSysFile::fg_Exists(f_MPath("none"), 0x21));
	EXPECT_FALSE(NSysFile::fg_Exists(NStr::CMStr(), 0x21));

	NSysFile::fg_Delete(NStr::CStrNonTracked(f_Path("dir").c_str()));
	EXPECT_FALSE(std::filesystem::exists(f_Path("dir"))) << "an empty directory goes through the directory removal";
	NSysFile::fg_Delete(NStr::CStrNonTracked(f_Path("file").c_str()));
	EXPECT_FALSE(std::filesystem::exists(f_Path("file")));
	EXPECT_EQ(fg_MessageOf([&] { NSysFile::fg_Delete(NStr::CStrNonTracked(f_Path("file").c_str())); }),
		"Linux returned an error from unlink(" + f_Path("file") + "): No such file or directory");
}

TEST_F(CFileSystemTest, DirectoryCreation)
{
	// Every missing level, the first one below the root included.
	NSysFile::fg_CreateDirectoryHelper(f_MPath("a/b/c/d"));
	EXPECT_TRUE(std::filesystem::is_directory(f_Path("a/b/c/d")));
	NSysFile::fg_CreateDirectoryHelper(f_MPath("a/b/c/d")); // already there
	NSysFile::fg_CreateDirectoryHelper(NStr::CStrNonTracked(f_Path("e").c_str()));
	EXPECT_TRUE(std::filesystem::is_directory(f_Path("e")));

	// A file where a directory should be is an error, as the last level and further up.
	fg_WriteFile(f_Path("a/file"), "x");
	EXPECT_EQ(fg_MessageOf([&] { NSysFile::fg_CreateDirectoryHelper(f_MPath("a/file")); }),
		"Linux returned an error from mkdir(" + f_Path("a/file") + ", " + f_Path("a/file") + "): File exists");
	EXPECT_NE(fg_MessageOf([&] { NSysFile::fg_CreateDirectoryHelper(f_MPath("a/file/x")); }).find("mkdir(" + f_Path("a/file") + ", "),
		std::string::npos);
}

TEST_F(CFileSystemTest, WellKnownDirectories)
{
	NStr::CMStr Executable = NSysFile::fg_GetExecutablePath();
	EXPECT_EQ(NSysFile::fg_GetPathFile(Executable).f_Compare("test_file"), 0);
	EXPECT_TRUE(NSysFile::fg_Exists(NSysFile::fg_GetExecutableDirectory(), 0x1));
	EXPECT_EQ(std::string(NSysFile::fg_GetExecutableDirectoryNonTracked().f_GetStr()) + "/test_file",
		std::string(NSysFile::fg_GetExecutablePathNonTracked().f_GetStr()));
	EXPECT_EQ(NSysFile::fg_GetCurrentDirectory().f_GetStr(true).f_GetStr(), std::filesystem::current_path().string());

	char const *pOld = getenv("XDG_DATA_HOME");
	std::string Saved = pOld ? pOld : "";
	setenv("XDG_DATA_HOME", (m_Directory + "/share/").c_str(), 1);
	NStr::CStr UserData(NSysFile::fg_GetUserDataDirectory());
	EXPECT_EQ(std::string(UserData.f_GetStr()), m_Directory + "/share/test_file");
	if (pOld)
		setenv("XDG_DATA_HOME", Saved.c_str(), 1);
	else
		unsetenv("XDG_DATA_HOME");
}

// A folder named in another character set, as the system may give it: the 8-bit path calls reach it by its
// bytes; decoding "\xE9" as the lead of a sequence would take the "/" after it into another name.
TEST_F(CTempDirectoryTest, EightBitPathsKeepBytesThatAreNotUtf8)
{
	struct CRow
	{
		NStr::EStrEncoding m_Tag;
		char const *m_pName;
		bool m_bBytePath;
	};
	for (CRow const &Row : {CRow{NStr::EStrEncoding_Utf, "caf\xE9", true}, CRow{NStr::EStrEncoding_Utf, "x\xFF\xFEy", true},
			 CRow{NStr::EStrEncoding_Utf, "caf\xC3\xA9", false}, CRow{NStr::EStrEncoding_CodePoint, "caf\xE9", false}})
	{
		SCOPED_TRACE(Row.m_pName);
		std::string const Folder = f_Path(Row.m_pName);
		NStr::CStr Path((Folder + "/sub").c_str(), Row.m_Tag);
		EXPECT_EQ(NSys::NFile::fg_IsBytePath(Path), Row.m_bBytePath);
		if (!Row.m_bBytePath)
			continue;
		NFile::fg_CreateDirectory(Path);
		EXPECT_TRUE(std::filesystem::is_directory(Folder + "/sub"));
		NStr::CStr File((Folder + "/sub/f").c_str(), Row.m_Tag);
		NStr::CMStr Text;
		Text = NStr::CStr("text");
		NFile::fg_WriteStringToFile(File, Text);
		EXPECT_EQ(fg_ReadFile(Folder + "/sub/f"), "text");
		EXPECT_TRUE(NFile::fg_Exists(File, NSys::NFile::EExists_File));
		EXPECT_STREQ(NFile::fg_ReadFileToString(File).f_GetStr().f_GetStr(), "text");
		NFile::CFile Opened;
		Opened.f_OpenStr(File, EFileOpen(0x1184));
		EXPECT_EQ(Opened.f_GetLength(), 4);
		Opened.f_Close();
		// Nothing was made under another name.
		size_t nEntries = 0;
		for (auto const &Entry : std::filesystem::directory_iterator(m_Directory))
			nEntries += Entry.path().filename() == Row.m_pName ? 0 : 1;
		EXPECT_EQ(nEntries, 0u);
		std::filesystem::remove_all(Folder);
	}
}

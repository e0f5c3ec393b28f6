#include "tests/common/file_test_support.h"
#include "tests/common/child_process.h"
#include "tests/common/file_bytes.h"

#include "vyr/file/file.h"
#include "vyr/file/file_utilities.h"
#include "vyr/file/binary_stream_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace NVyr;
using namespace NVyrTest;
using NFile::CFile;
using NFile::EFileOpen;
using NVyrTest::fg_ReadFile;
using NVyrTest::fg_WriteFile;

namespace
{
	class CFileTest : public CTempDirectoryTest
	{
	protected:
		std::string f_Bytes(mint _Count, char _First = 'a')
		{
			std::string Bytes(size_t(_Count), '\0');
			for (mint i = 0; i < _Count; ++i)
				Bytes[size_t(i)] = char(_First + i % 23);
			return Bytes;
		}
		std::string f_Read(CFile &_File, mint _Count)
		{
			std::string Bytes(size_t(_Count), '\0');
			_File.f_Read(Bytes.data(), _Count);
			return Bytes;
		}
	};

	constexpr EFileOpen mc_Write = EFileOpen(0x1188);
	constexpr EFileOpen mc_Read = EFileOpen(0x1184);
}

TEST_F(CFileTest, CachedWriteReachesTheFileAtFlushAndClose)
{
	CFile File;
	File.f_Open(f_MPath("f"), mc_Write);
	File.f_Write("0123456789", 10);
	EXPECT_EQ(fg_ReadFile(f_Path("f")), "") << "the bytes wait in the cache";
	File.f_Flush();
	EXPECT_EQ(fg_ReadFile(f_Path("f")), "0123456789");
	File.f_Write("ab", 2);
	File.f_Close();
	EXPECT_EQ(fg_ReadFile(f_Path("f")), "0123456789ab");
}

TEST_F(CFileTest, BlockBoundary)
{
	CFile File;
	File.f_Open(f_MPath("f"), mc_Write);
	std::string First = f_Bytes(CFile::mc_CacheSize - 3);
	File.f_Write(First.data(), mint(First.size()));
	File.f_Write("xyz!!", 5); // crosses into the second block
	EXPECT_EQ(fg_ReadFile(f_Path("f")), First + "xyz") << "the first block is written back when the second becomes current";
	File.f_Close();
	EXPECT_EQ(fg_ReadFile(f_Path("f")), First + "xyz!!");

	// Reads across blocks of a file written behind the cache's back.
	std::string Bytes = f_Bytes(3 * CFile::mc_CacheSize + 5, 'A');
	fg_WriteFile(f_Path("g"), Bytes);
	File.f_Open(f_MPath("g"), mc_Read);
	File.f_SetPosition(CFile::mc_CacheSize - 2);
	EXPECT_EQ(f_Read(File, CFile::mc_CacheSize + 4), Bytes.substr(size_t(CFile::mc_CacheSize - 2), size_t(CFile::mc_CacheSize + 4)));
	File.f_SetPosition(0);
	EXPECT_EQ(f_Read(File, mint(Bytes.size())), Bytes);
	EXPECT_TRUE(File.f_IsAtEnd());
}

TEST_F(CFileTest, WholeBlocksBypassTheCache)
{
	constexpr mint c_Block = CFile::mc_CacheSize;
	std::string Base = f_Bytes(3 * c_Block, 'a');
	CFile File;
	File.f_Open(f_MPath("f"), mc_Write | NFile::EFileOpen_Read);
	File.f_Write(Base.data(), mint(Base.size()));
	EXPECT_EQ(fg_ReadFile(f_Path("f")), Base) << "aligned whole blocks went straight to the file";

	// A dirty block inside a direct read is written back first, so the read sees it.
	File.f_SetPosition(c_Block + 5);
	File.f_Write("XY", 2);
	File.f_SetPosition(0);
	std::string Expected = Base;
	Expected.replace(size_t(c_Block + 5), 2, "XY");
	EXPECT_EQ(f_Read(File, 2 * c_Block), Expected.substr(0, size_t(2 * c_Block)));

	// A dirty block inside a direct write is dropped, never written back over the new bytes.
	File.f_SetPosition(2 * c_Block + 7);
	File.f_Write("Z", 1);
	File.f_SetPosition(c_Block);
	std::string Over = f_Bytes(2 * c_Block, 'A');
	File.f_Write(Over.data(), mint(Over.size()));
	File.f_Close();
	EXPECT_EQ(fg_ReadFile(f_Path("f")), Expected.substr(0, size_t(c_Block)) + Over);

	// Past the end: the gap is a hole that reads as zero.
	File.f_Open(f_MPath("f"), mc_Write | NFile::EFileOpen_KeepContents);
	File.f_SetPosition(4 * c_Block);
	File.f_Write(Over.data(), c_Block);
	File.f_Close();
	EXPECT_EQ(fg_ReadFile(f_Path("f")), Expected.substr(0, size_t(c_Block)) + Over + std::string(size_t(c_Block), '\0') + Over.substr(0, size_t(c_Block)));
}

TEST_F(CFileTest, ReadPastTheEnd)
{
	fg_WriteFile(f_Path("f"), "0123456789");
	for (uint32_t Extra : {0u, 0x800u})
	{
		CFile File;
		File.f_Open(f_MPath("f"), EFileOpen(mc_Read | Extra));
		File.f_SetPosition(4);
		EXPECT_EQ(f_Read(File, 6), "456789");
		File.f_SetPosition(4);
		char Buffer[8];
		EXPECT_EQ(fg_MessageOf([&] { File.f_Read(Buffer, 7); }), "Read call would have read past end of file");
		EXPECT_EQ(File.f_GetPosition(), 4) << "a failed read leaves the position";
	}
}

TEST_F(CFileTest, Positions)
{
	fg_WriteFile(f_Path("f"), "0123456789");
	CFile Reader;
	Reader.f_Open(f_MPath("f"), mc_Read);
	EXPECT_EQ(fg_MessageOf([&] { Reader.f_SetPosition(11); }), "Position is past end of file");
	EXPECT_EQ(fg_MessageOf([&] { Reader.f_SetPosition(-1); }), "Position is negative");
	Reader.f_SetPositionFromEnd(0);
	EXPECT_EQ(Reader.f_GetPosition(), 10);
	// The length plus the offset, as every stream counts it.
	Reader.f_SetPositionFromEnd(-4);
	EXPECT_EQ(Reader.f_GetPosition(), 6);
	EXPECT_EQ(fg_MessageOf([&] { Reader.f_SetPositionFromEnd(1); }), "Position is past end of file");
	EXPECT_EQ(fg_MessageOf([&] { Reader.f_SetPositionFromEnd(-11); }), "Position is negative");
	Reader.f_SetPosition(0);
	EXPECT_EQ(fg_MessageOf([&] { Reader.f_AddPosition(-1); }), "New position would negative");
	EXPECT_EQ(fg_MessageOf([&] { Reader.f_AddPosition(11); }), "New position would past end of file");
	EXPECT_TRUE(Reader.f_IsValidPosition(9));
	EXPECT_FALSE(Reader.f_IsValidPosition(10));

	CFile Writer;
	Writer.f_Open(f_MPath("g"), mc_Write);
	Writer.f_SetPosition(5);
	Writer.f_SetPositionFromEnd(3);
	EXPECT_EQ(Writer.f_GetPosition(), 3);
}

TEST_F(CFileTest, GapReadsAsZero)
{
	CFile File;
	File.f_Open(f_MPath("f"), mc_Write);
	std::string Bytes = f_Bytes(100);
	File.f_Write(Bytes.data(), 100);
	File.f_SetLength(10); // the block still holds the old bytes beyond 10
	File.f_SetPosition(50);
	File.f_Write("X", 1);
	File.f_Close();
	EXPECT_EQ(fg_ReadFile(f_Path("f")), Bytes.substr(0, 10) + std::string(40, '\0') + "X");
}

// A block that the end cut short, then a whole-block write beyond it that extends the file: the rest of the
// block lies inside the file now, as a gap that reads as zero, through the open file and after the close.
TEST_F(CFileTest, DirectWritePastAShortBlockLeavesAZeroGap)
{
	constexpr mint c_Block = CFile::mc_CacheSize;
	struct CRow
	{
		char const *m_pLabel;
		mint m_Start; // where the short block's bytes begin
		mint m_nBytes; // how many there are
		bool m_bFlushed; // the block was written back before the direct write
	};
	CRow const Rows[] = {
		{"dirty block at the start", 0, 1, false},
		{"clean block at the start", 0, 1, true},
		{"block that began past the end", c_Block + 100, 50, false},
	};
	std::string const Stale = f_Bytes(c_Block - 1, 'S');
	std::string const Whole = f_Bytes(c_Block, 'B');
	for (CRow const &Row : Rows)
	{
		SCOPED_TRACE(Row.m_pLabel);
		CFile File;
		File.f_Open(f_MPath("f"), mc_Write | NFile::EFileOpen_Read);
		// The cache's memory holds other bytes from an earlier block, as it would after any use.
		File.f_Write(Stale.data(), mint(Stale.size()));
		File.f_SetLength(0);
		std::string Bytes = f_Bytes(Row.m_nBytes, 'a');
		File.f_SetPosition(Row.m_Start);
		File.f_Write(Bytes.data(), Row.m_nBytes);
		if (Row.m_bFlushed)
			File.f_Flush(true);
		mint DirectAt = (Row.m_Start / c_Block + 2) * c_Block;
		File.f_SetPosition(DirectAt);
		File.f_Write(Whole.data(), c_Block);

		std::string Expected = std::string(size_t(Row.m_Start), '\0') + Bytes;
		Expected += std::string(size_t(DirectAt) - Expected.size(), '\0') + Whole;
		File.f_SetPosition(0);
		EXPECT_EQ(f_Read(File, DirectAt + c_Block), Expected);
		File.f_Close();
		EXPECT_EQ(fg_ReadFile(f_Path("f")), Expected);
	}
}

TEST_F(CFileTest, ClosedFileAndAccess)
{
	CFile File;
	char Byte;
	EXPECT_EQ(fg_MessageOf([&] { File.f_Read(&Byte, 1); }), "File not open");
	File.f_Open(f_MPath("f"), mc_Write);
	EXPECT_EQ(fg_MessageOf([&] { File.f_Read(&Byte, 1); }), "Cannot perform read, file not opened for read");
	File.f_Close();
	EXPECT_EQ(fg_MessageOf([&] { (void)File.f_GetLength(); }), "File not open");
	File.f_Open(f_MPath("f"), mc_Read);
	EXPECT_EQ(fg_MessageOf([&] { File.f_Write(&Byte, 1); }), "Cannot perform write, file not opened for write");
}

TEST_F(CFileTest, WholeFileUtilities)
{
	NStr::CMStr Text = fs_MStr("h\xC3\xA9llo \xE2\x82\xAC");
	NFile::fg_WriteStringToFile(f_MPath("text"), Text);
	EXPECT_EQ(fg_ReadFile(f_Path("text")), "h\xC3\xA9llo \xE2\x82\xAC") << "UTF-8 without a mark";
	NStr::CMStr Back = NFile::fg_ReadFileToString(f_MPath("text"));
	EXPECT_EQ(Back.f_GetWidth(), NStr::CMStr::EWidth_16);
	EXPECT_EQ(Back.f_GetStr(true).f_GetStr(), std::string("h\xC3\xA9llo \xE2\x82\xAC"));

	NFile::fg_WriteUTF8FileWithBOM(NStr::CStrNonTracked(f_Path("bom").c_str()), NStr::CStrNonTracked());
	EXPECT_EQ(fg_ReadFile(f_Path("bom")), "\xEF\xBB\xBF");
	NFile::fg_WriteUTF8FileWithBOM(NStr::CStrNonTracked(f_Path("bom").c_str()), NStr::CStrNonTracked("caf\xC3\xA9", NStr::EStrEncoding_Utf));
	EXPECT_EQ(fg_ReadFile(f_Path("bom")), "\xEF\xBB\xBF"
										  "caf\xC3\xA9");
	NStr::CStrNonTracked Read = NFile::fg_ReadTextFileNonTracked(NStr::CStrNonTracked(f_Path("bom").c_str()));
	EXPECT_EQ(std::string(Read.f_GetStr()), "caf\xE9") << "Latin-1 text comes back as 8-bit code points";

	// The stream over a file reads every byte-order mark.
	fg_WriteFile(f_Path("utf16"), std::string("\xFF\xFE"
											  "A\0B\0",
									  6));
	NStream::CBinaryStreamFile Stream;
	Stream.f_GetFile().f_Open(f_MPath("utf16"), mc_Read);
	EXPECT_EQ(std::string(NStr::fg_ReadTextStream<NStr::CStr>(Stream).f_GetStr()), "AB");
}

TEST_F(CFileTest, FullDiskIsReported)
{
	// A child process with a file size limit stands in for a full disk; SIGXFSZ ignored turns it into EFBIG.
	std::string Path = f_Path("big");
	NVyrTest::CChildResult Result = NVyrTest::fg_RunInChild(60, [&] {
		signal(SIGXFSZ, SIG_IGN);
		struct rlimit Limit = {10000, 10000};
		setrlimit(RLIMIT_FSIZE, &Limit);
		std::string Message = fg_MessageOf([&] { NFile::fg_WriteStringToFile(fs_MStr(Path), fs_MStr(std::string(12000, 'x'))); });
		return Message.find("Linux returned an error from pwrite(" + Path + "): File too large") == 0 ? 0 : 1;
	});
	EXPECT_TRUE(Result.f_Passed()) << Result.f_Text() << ": the failed write-back of the last block reaches the caller";
}

/*
 * Drives a binary stream over its file object: f_GetFile opens and closes the file, while feeding,
 * consuming, positioning and resizing go through the stream. The fixture supplies one path in a
 * temporary folder. The cache test opens that path through two streams in turn, closing the first
 * before the second opens it.
 */
#include "vyr/file/binary_stream_file.h"

#include "tests/common/exception_message.h"
#include "tests/common/temp_folder.h"
#include "vyr/str/mstr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace NVyr;

namespace
{
	class CBinaryStreamFileTest : public ::testing::Test
	{
	protected:
		void SetUp() override { m_Path.f_AssignUtf8(m_File.c_str()); }

		// Must stay above m_File, whose initialiser asks it for the folder path.
		NVyrTest::CTempFolder m_Folder;
		std::filesystem::path const m_File = m_Folder.f_Path() / "s";
		NStr::CMStr m_Path;
	};

	using NVyrTest::fg_MessageOf;
}

TEST_F(CBinaryStreamFileTest, ForwardsToTheFile)
{
	NStream::CBinaryStreamFile Stream;
	EXPECT_FALSE(Stream.f_IsValid());
	EXPECT_EQ(fg_MessageOf([&] { (void)Stream.f_GetPosition(); }), "File not open");
	Stream.f_GetFile().f_Open(m_Path, NFile::EFileOpen(0x118C));
	EXPECT_TRUE(Stream.f_IsValid());
	Stream.f_FeedBytes("0123456789", 10);
	EXPECT_TRUE(Stream.f_IsAtEndOfStream());
	// The offset is added to the length: 10 - 4 = 6, so the four bytes read next are 6789 and end
	// exactly at the end of the file.
	Stream.f_SetPositionFromEnd(-4);
	char Bytes[4];
	Stream.f_ConsumeBytes(Bytes, 4);
	EXPECT_EQ(std::string(Bytes, 4), "6789");
	EXPECT_EQ(fg_MessageOf([&] { Stream.f_ConsumeBytes(Bytes, 1); }), "Read call would have read past end of file");
	Stream.f_SetLength(3);
	EXPECT_EQ(Stream.f_GetLength(), 3);
}

TEST_F(CBinaryStreamFileTest, CacheSize)
{
	NStream::CBinaryStreamFile Stream;
	Stream.f_GetFile().f_Open(m_Path, NFile::EFileOpen(0x1188));
	EXPECT_EQ(Stream.f_GetFile().f_GetCacheSize(), 16384);
	Stream.f_FeedBytes("abc", 3);
	Stream.f_SetCacheSize(100000);
	EXPECT_EQ(Stream.f_GetFile().f_GetCacheSize(), 65536) << "the largest power of two not above the request";
	EXPECT_EQ(std::filesystem::file_size(m_File), 3u) << "the dirty block was written back first";
	// Larger than the 65536-byte cache, so one cache block cannot hold it.
	std::string Big(70000, 'x');
	Stream.f_FeedBytes(Big.data(), mint(Big.size()));
	Stream.f_GetFile().f_Close();
	EXPECT_EQ(std::filesystem::file_size(m_File), 70003u);

	NStream::CBinaryStreamFile Uncached;
	Uncached.f_GetFile().f_Open(m_Path, NFile::EFileOpen(0x1984));
	Uncached.f_SetCacheSize(100000);
	EXPECT_EQ(Uncached.f_GetFile().f_GetCacheSize(), 0) << "an uncached file keeps no cache";
}

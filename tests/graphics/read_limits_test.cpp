// Files that claim more than they hold: the readers bound the memory of every read, the codec libraries'
// own blocks included, and the work and bytes they spend on a file.

#include "image_fixture.h"
#include "tests/common/proc_status.h"
#include "tests/common/sanitizer.h"

#include "vyr/graphics/image_io_jpeg.h"
#include "vyr/graphics/image_io_png.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <utility>

using namespace NImageTest;
using namespace NVyr::NGraphics::NPixelFormat;
using NZOCC::CImageIO_Jpeg;
using NZOCC::CImageIO_Png;

namespace
{
	// How far the process's resident memory rose above where it stood while _fRun ran.
	uint64_t fg_PeakGrowth(std::function<void()> const &_fRun)
	{
		std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from now
		uint64_t Before = NVyrTest::fg_ProcStatus(getpid(), "VmRSS:") * 1024;
		_fRun();
		uint64_t Peak = NVyrTest::fg_ProcStatus(getpid(), "VmHWM:") * 1024;
		return Peak > Before ? Peak - Before : 0;
	}

	constexpr uint64_t mc_MiB = 1 << 20;

	// The growth held below _Bound. Not under TSan: its shadow memory grows by several times every byte the
	// process touches, so there the resident figure says nothing of the reader's own blocks.
	::testing::AssertionResult fg_GrowthBelow(uint64_t _Growth, uint64_t _Bound)
	{
		if (NVyrTest::fg_IsThreadSanitizer())
		{
			static bool s_bSaid = false;
			if (!std::exchange(s_bSaid, true))
				std::cout << "Resident growth is not held to its bound under TSan (its shadow memory counts as resident)\n";
			return ::testing::AssertionSuccess();
		}
		if (_Growth < _Bound)
			return ::testing::AssertionSuccess();
		return ::testing::AssertionFailure() << "resident growth of " << _Growth << " bytes, not below " << _Bound;
	}

	// Keeps the read limits of the test and puts back the defaults after it.
	class CReadLimits : public ::testing::Test
	{
	protected:
		void TearDown() override
		{
			CImageIO::fs_SetByteLimit(CImageIO::mc_DefaultByteLimit);
			CImageIO::fs_SetReadLimit(CImageIO::mc_DefaultReadLimit);
		}

		// Reads the file; the result, with the peak growth and the time it took.
		struct CRead
		{
			bool m_bRead;
			uint64_t m_PeakGrowth;
			std::chrono::steady_clock::duration m_Time;
			std::string m_Error;
		};
		static CRead fs_Read(CImageIO &_Codec, std::vector<uint8_t> const &_File)
		{
			NStream::CBinaryStreamMemory Stream;
			fg_SetBytes(Stream, _File);
			CRead Read{};
			auto Start = std::chrono::steady_clock::now();
			Read.m_PeakGrowth = fg_PeakGrowth([&] {
				CImageMemory Image;
				Read.m_bRead = _Codec.f_Read(Image, Stream);
			});
			Read.m_Time = std::chrono::steady_clock::now() - Start;
			Read.m_Error = CImageIO::fs_GetLastError();
			std::printf("  %s\n", Read.m_Error.c_str());
			return Read;
		}
	};

	void fg_PutU32(std::vector<uint8_t> &_Bytes, uint32_t _Value)
	{
		for (int i = 0; i < 4; ++i)
			_Bytes.push_back(uint8_t(_Value >> (24 - 8 * i)));
	}

	void fg_PutChunk(std::vector<uint8_t> &_File, char const *_pType, std::vector<uint8_t> const &_Data)
	{
		fg_PutU32(_File, uint32_t(_Data.size()));
		size_t Start = _File.size();
		_File.insert(_File.end(), _pType, _pType + 4);
		_File.insert(_File.end(), _Data.begin(), _Data.end());
		fg_PutU32(_File, uint32_t(crc32(0, _File.data() + Start, uInt(_File.size() - Start))));
	}

	std::vector<uint8_t> fg_Deflate(std::vector<uint8_t> const &_Raw)
	{
		uLongf Size = compressBound(uLong(_Raw.size()));
		std::vector<uint8_t> Packed(Size);
		EXPECT_EQ(compress2(Packed.data(), &Size, _Raw.data(), uLong(_Raw.size()), 9), Z_OK);
		Packed.resize(Size);
		return Packed;
	}

	// Signature and header of a PNG; the caller adds the chunks.
	std::vector<uint8_t> fg_PngStart(uint32_t _Width, uint32_t _Height, uint8_t _BitDepth, uint8_t _ColorType)
	{
		std::vector<uint8_t> File = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
		std::vector<uint8_t> Header;
		fg_PutU32(Header, _Width);
		fg_PutU32(Header, _Height);
		Header.insert(Header.end(), {_BitDepth, _ColorType, 0, 0, 0});
		fg_PutChunk(File, "IHDR", Header);
		return File;
	}

	// A whole 1 x 1 gray PNG with _Extra chunks between its header and its data.
	std::vector<uint8_t> fg_TinyPng(std::function<void(std::vector<uint8_t> &)> const &_fExtra = {}, bool _bEnd = true)
	{
		std::vector<uint8_t> File = fg_PngStart(1, 1, 8, 0);
		if (_fExtra)
			_fExtra(File);
		fg_PutChunk(File, "IDAT", fg_Deflate({0, 0x7F}));
		if (_bEnd)
			fg_PutChunk(File, "IEND", {});
		return File;
	}
}

TEST_F(CReadLimits, PngChunksAndLibraryBlocksAreBounded)
{
	// 56 bytes whose text chunk claims 0x7FFFFFFF bytes: the library warned that the chunk was too large and
	// then sized and cleared a block for all of it before it found the file had ended. Claims within the
	// byte limit did the same.
	auto fClaim = [](uint32_t _Length) {
		std::vector<uint8_t> File = fg_PngStart(1, 1, 8, 0);
		fg_PutU32(File, _Length);
		for (char Byte : std::string("tEXtComment\0Hello, ", 19))
			File.push_back(uint8_t(Byte));
		return File;
	};
	ASSERT_EQ(fClaim(0x7FFFFFFF).size(), 56u);
	CImageIO_Png Png;
	for (uint32_t Length : {0x7FFFFFFFu, 900u << 20, 9u << 20})
	{
		SCOPED_TRACE(Length);
		CRead Read = fs_Read(Png, fClaim(Length));
		EXPECT_FALSE(Read.m_bRead);
		EXPECT_TRUE(fg_GrowthBelow(Read.m_PeakGrowth, 32 * mc_MiB));
		EXPECT_LT(Read.m_Time, std::chrono::seconds(5));
	}

	// Every block of the library counts against the byte limit: forty compressed texts that unpack to 7 MiB
	// each (the library keeps them all) under a 64 MiB limit. The texts that no longer fit are dropped with a
	// warning and the image still reads; a limit below the library's own structures fails the read.
	std::vector<uint8_t> Texts = fg_TinyPng([](std::vector<uint8_t> &_File) {
		std::vector<uint8_t> Data = {'N', 'o', 't', 'e', 0, 0};
		std::vector<uint8_t> Packed = fg_Deflate(std::vector<uint8_t>(7 * mc_MiB, 'a'));
		Data.insert(Data.end(), Packed.begin(), Packed.end());
		for (int i = 0; i < 40; ++i)
			fg_PutChunk(_File, "zTXt", Data);
	});
	CImageIO::fs_SetByteLimit(64 * mc_MiB);
	CRead Read = fs_Read(Png, Texts);
	EXPECT_TRUE(Read.m_bRead);
	EXPECT_TRUE(fg_GrowthBelow(Read.m_PeakGrowth, 80 * mc_MiB));
	CImageIO::fs_SetByteLimit(1024);
	EXPECT_FALSE(fs_Read(Png, fg_TinyPng()).m_bRead);
}

TEST_F(CReadLimits, ByteLimitCountsTheFormatNotOnlyPixels)
{
	// The pixel limit let a 16384 x 16384 16-bit RGBA file (2 GiB) through; now it is refused after its
	// header, before any of its data is read.
	std::vector<uint8_t> Huge = fg_PngStart(16384, 16384, 16, 6);
	fg_PutChunk(Huge, "IDAT", fg_Deflate(std::vector<uint8_t>(4 * mc_MiB)));
	fg_PutChunk(Huge, "IEND", {});
	CImageIO_Png Png;
	NStream::CBinaryStreamMemory Stream;
	fg_SetBytes(Stream, Huge);
	CImageMemory Image;
	EXPECT_FALSE(Png.f_Read(Image, Stream));
	EXPECT_STREQ(CImageIO::fs_GetLastError(), "Image of 16384 x 16384 pixels with 64 bits per pixel exceeds the read limit of 1073741824 bytes");
	EXPECT_LE(Stream.f_GetPosition(), 8 + 25 + 8) << "the data chunk was read";

	// At one pixel count the limit takes 8-bit images it refuses in 16 bits; the library's rows count too.
	struct CCase
	{
		uint64_t m_Format;
		uint64_t m_ByteLimit;
		bool m_bReads;
	} const Cases[] = {
		{mc_RGBA8, 400'000, true}, // 262,144 bytes of pixels
		{mc_RGBA16, 400'000, false}, // 524,288
		{mc_RGBA16, 700'000, true},
		{mc_RGBA16, 530'000, false}, // the pixels fit, the library's inflater and rows do not
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_ByteLimit);
		CImageMemory Source;
		ASSERT_TRUE(Source.f_Create(Case.m_Format, {256, 256, 1, 1}));
		fg_FillPhoto(Source);
		NStream::CBinaryStreamMemory File;
		ASSERT_TRUE(Png.f_Write(Source, File));
		File.f_SetPosition(0);
		CImageIO::fs_SetByteLimit(Case.m_ByteLimit);
		CImageMemory Read;
		EXPECT_EQ(Png.f_Read(Read, File), Case.m_bReads) << CImageIO::fs_GetLastError();
	}
}

namespace
{
	// A PNG followed by endless valid data chunks, made as they are read; only a bounded part can be read.
	class CEndlessPngStream : public NStream::CBinaryStreamDefault
	{
	public:
		static constexpr mint mc_ChunkData = 1 << 20;
		static constexpr mint mc_Chunk = 12 + mc_ChunkData;
		static constexpr mint mc_Tail = 4096 * mc_Chunk; // 4 GiB of data chunks after the image
		static constexpr mint mc_MaxServed = 64 << 20; // a reader that goes on this far fails the test quickly

		explicit CEndlessPngStream(std::vector<uint8_t> _Head)
			: m_Head(static_cast<std::vector<uint8_t> &&>(_Head))
		{
			std::vector<uint8_t> Zeros(static_cast<size_t>(mc_ChunkData));
			uint32_t Crc = uint32_t(crc32(0, reinterpret_cast<Bytef const *>("IDAT"), 4));
			Crc = uint32_t(crc32(Crc, Zeros.data(), uInt(Zeros.size())));
			fg_PutU32(m_ChunkHeader, uint32_t(mc_ChunkData));
			m_ChunkHeader.insert(m_ChunkHeader.end(), {'I', 'D', 'A', 'T'});
			fg_PutU32(m_ChunkCrc, Crc);
		}
		void f_ConsumeBytes(void *_pDestination, mint _Count) override
		{
			if (_Count > f_GetLength() - m_Position)
				throw NException::CException(__FILE__, __LINE__, "", "End of stream");
			m_Served += _Count;
			if (m_Served > mc_MaxServed)
				throw NException::CException(__FILE__, __LINE__, "", "The reader went on past the image");
			auto *pOut = static_cast<uint8_t *>(_pDestination);
			for (mint i = 0; i < _Count; ++i, ++m_Position)
				pOut[i] = fp_ByteAt(m_Position);
		}
		void f_FeedBytes(void const *, mint) override { throw NException::CException(__FILE__, __LINE__, "", "Read only"); }
		bool f_IsValid() const override { return true; }
		bool f_IsAtEndOfStream() const override { return m_Position == f_GetLength(); }
		mint f_GetPosition() const override { return m_Position; }
		void f_SetPosition(mint _Position) override { m_Position = _Position; }
		void f_SetPositionFromEnd(mint _Offset) override { m_Position = f_GetLength() - _Offset; }
		void f_AddPosition(mint _Offset) override { m_Position += _Offset; }
		bool f_IsValidPosition(mint _Position) const override { return _Position >= 0 && _Position <= f_GetLength(); }
		mint f_GetLength() const override { return mint(m_Head.size()) + mc_Tail; }
		void f_SetLength(mint) override { throw NException::CException(__FILE__, __LINE__, "", "Read only"); }

		mint m_Served = 0;

	private:
		uint8_t fp_ByteAt(mint _Position) const
		{
			if (_Position < mint(m_Head.size()))
				return m_Head[size_t(_Position)];
			mint Offset = (_Position - mint(m_Head.size())) % mc_Chunk;
			if (Offset < 8)
				return m_ChunkHeader[size_t(Offset)];
			if (Offset >= 8 + mc_ChunkData)
				return m_ChunkCrc[size_t(Offset - 8 - mc_ChunkData)];
			return 0;
		}

		std::vector<uint8_t> m_Head;
		std::vector<uint8_t> m_ChunkHeader;
		std::vector<uint8_t> m_ChunkCrc;
		mint m_Position = 0;
	};
}

TEST_F(CReadLimits, PngReadStopsAfterTheImage)
{
	// A 1 x 1 image and then 4 GiB of further data chunks: every byte was read and checked. Now the read
	// stops a bounded way past the image and keeps the image.
	std::vector<uint8_t> Head = fg_TinyPng({}, false);
	CEndlessPngStream Stream(Head);
	CImageIO_Png Png;
	CImageMemory Image;
	EXPECT_TRUE(Png.f_Read(Image, Stream)) << CImageIO::fs_GetLastError();
	EXPECT_LE(Stream.m_Served, mint(Head.size()) + 2 * CEndlessPngStream::mc_Chunk);
	ASSERT_EQ(fg_Rows(Image), std::vector<uint8_t>{0x7F});

	// Damage right after the image is still seen.
	std::vector<uint8_t> BadCrc = fg_TinyPng();
	BadCrc[BadCrc.size() - 13] ^= 1;
	NStream::CBinaryStreamMemory Memory;
	fg_SetBytes(Memory, BadCrc);
	EXPECT_FALSE(Png.f_Read(Image, Memory));
}

namespace
{
	void fg_PutSegment(std::vector<uint8_t> &_File, uint8_t _Marker, std::vector<uint8_t> const &_Data)
	{
		_File.insert(_File.end(), {0xFF, _Marker, uint8_t((_Data.size() + 2) >> 8), uint8_t(_Data.size() + 2)});
		_File.insert(_File.end(), _Data.begin(), _Data.end());
	}

	// A progressive gray JPEG of flat 8 x 8 blocks: a DC scan and then _nAcScans scans of the whole AC band.
	// Both tables hold one code, a 0 bit: a DC difference of 0, and a run of 16384 empty blocks (with 14
	// more 0 bits), so every scan's data is zero bytes.
	std::vector<uint8_t> fg_ProgressiveGray(uint16_t _Width, uint16_t _Height, int _nAcScans)
	{
		std::vector<uint8_t> File = {0xFF, 0xD8};
		std::vector<uint8_t> Table = {0};
		Table.resize(65, 1);
		fg_PutSegment(File, 0xDB, Table);
		fg_PutSegment(File, 0xC2, {8, uint8_t(_Height >> 8), uint8_t(_Height), uint8_t(_Width >> 8), uint8_t(_Width), 1, 1, 0x11, 0});
		for (uint8_t Class : {0x00, 0x10})
		{
			std::vector<uint8_t> Huffman = {Class, 1};
			Huffman.resize(17, 0);
			Huffman.push_back(Class ? 0xE0 : 0x00);
			fg_PutSegment(File, 0xC4, Huffman);
		}
		uint64_t nBlocks = uint64_t((_Width + 7) / 8) * ((_Height + 7) / 8);
		fg_PutSegment(File, 0xDA, {1, 1, 0x00, 0, 0, 0});
		File.resize(File.size() + size_t((nBlocks + 7) / 8), 0);
		for (int iScan = 0; iScan < _nAcScans; ++iScan)
		{
			fg_PutSegment(File, 0xDA, {1, 1, 0x00, 1, 63, 0});
			File.resize(File.size() + size_t(((nBlocks + 16383) / 16384 * 15 + 7) / 8), 0);
		}
		File.insert(File.end(), {0xFF, 0xD9});
		return File;
	}
}

TEST_F(CReadLimits, JpegWholeImageBuffersAndScansAreBoundedEarly)
{
	CImageIO_Jpeg Jpeg;
	{
		// A flat small one decodes.
		NStream::CBinaryStreamMemory Stream;
		fg_SetBytes(Stream, fg_ProgressiveGray(64, 32, 3));
		CImageMemory Image;
		ASSERT_TRUE(Jpeg.f_Read(Image, Stream)) << CImageIO::fs_GetLastError();
		EXPECT_EQ(Image.f_GetWidth(), 64u);
	}
	struct CCase
	{
		char const *m_pName;
		std::vector<uint8_t> m_File;
		char const *m_pError;
	} const Cases[] = {
		// 768 MiB of pixels and 512 MiB of coefficients: the whole-image buffer exceeds what is left.
		{"progressive 16384 x 16384", fg_ProgressiveGray(16384, 16384, 1), "JPEG decoder needs more memory than the read limit of 1073741824 bytes leaves"},
		// Within the byte limit, but 500 scans were decoded before the 501st was refused.
		{"501 scans of 8192 x 8192", fg_ProgressiveGray(8192, 8192, 500), "JPEG file has more than 500 scans"},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		CRead Read = fs_Read(Jpeg, Case.m_File);
		EXPECT_FALSE(Read.m_bRead);
		EXPECT_EQ(Read.m_Error, Case.m_pError);
		EXPECT_TRUE(fg_GrowthBelow(Read.m_PeakGrowth, 32 * mc_MiB));
		EXPECT_LT(Read.m_Time, std::chrono::seconds(5));
	}

	// The coefficients count against the byte limit beside the pixels: at 512 x 512 a progressive file needs
	// 256 KiB more than a baseline one.
	CImageMemory Photo;
	ASSERT_TRUE(Photo.f_Create(mc_BGR8, {512, 512, 1, 1}));
	fg_FillPhoto(Photo);
	NStream::CBinaryStreamMemory Baseline;
	ASSERT_TRUE(Jpeg.f_Write(Photo, Baseline));
	CImageIO::fs_SetByteLimit(1 * mc_MiB);
	Baseline.f_SetPosition(0);
	CImageMemory Image;
	EXPECT_TRUE(Jpeg.f_Read(Image, Baseline)) << CImageIO::fs_GetLastError();
	EXPECT_FALSE(fs_Read(Jpeg, fg_ProgressiveGray(512, 512, 1)).m_bRead);
	CImageIO::fs_SetByteLimit(2 * mc_MiB);
	EXPECT_TRUE(fs_Read(Jpeg, fg_ProgressiveGray(512, 512, 1)).m_bRead);
}

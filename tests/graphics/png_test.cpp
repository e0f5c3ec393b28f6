// PNG reader and writer: round trips of every format, refused formats and pitches, hostile files.

#include "image_fixture.h"

#include "vyr/graphics/image_io_png.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace NImageTest;
using namespace NVyr::NGraphics::NPixelFormat;
using NZOCC::CImageIO_Png;

namespace
{
	struct CPngFormat
	{
		uint64_t m_Written;
		// Differs from m_Written for the RGB orders, which the reader returns as BGR with the same
		// depth and alpha.
		uint64_t m_Read;
		uint32_t m_SwapBytes; // bytes per sample when the read image holds the channels swapped, else 0
	};
	CPngFormat const mc_Formats[] = {
		{mc_Gray1, mc_Gray1, 0},
		{mc_Gray2, mc_Gray2, 0},
		{mc_Gray4, mc_Gray4, 0},
		{mc_Gray8, mc_Gray8, 0},
		{mc_Gray16, mc_Gray16, 0},
		{mc_GrayAlpha8, mc_GrayAlpha8, 0},
		{mc_GrayAlpha16, mc_GrayAlpha16, 0},
		{mc_BGR8, mc_BGR8, 0},
		{mc_BGR16, mc_BGR16, 0},
		{mc_BGRA8, mc_BGRA8, 0},
		{mc_BGRA16, mc_BGRA16, 0},
		{mc_RGB8, mc_BGR8, 1},
		{mc_RGB16, mc_BGR16, 2},
		{mc_RGBA8, mc_BGRA8, 1},
		{mc_RGBA16, mc_BGRA16, 2},
	};

	// Zeroes the unused low bits of each row's last byte, which a PNG does not keep.
	void fg_MaskRowTails(CImage &_Image)
	{
		uint64_t Bits = uint64_t(_Image.f_GetWidth()) * fg_BitsPerPixel(_Image.f_GetFormat());
		// Whole-byte rows have no unused bits, and Bits / 8 would then point one byte past the
		// row's pixels.
		if (Bits % 8 == 0)
			return;
		CImageLock Lock;
		ASSERT_TRUE(_Image.f_LockForWrite(Lock));
		// Three Gray1 pixels give Bits = 3: byte 0 is masked with the low byte of 0xFF00 >> 3,
		// which is 0xE0 and keeps the top three bits. Three Gray4 pixels give 12 bits, so byte 1
		// is masked with 0xF0.
		for (uint32_t y = 0; y < _Image.f_GetHeight(); ++y)
			Lock.m_pPixels[y * Lock.m_RowPitch + Bits / 8] &= uint8_t(0xFF00 >> (Bits % 8));
	}

	std::vector<uint8_t> fg_SwapChannels(std::vector<uint8_t> _Bytes, uint32_t _SampleBytes, uint32_t _PixelBytes)
	{
		// Exchanges the first and third sample of each pixel and keeps the byte order inside a
		// sample. For 16-bit RGBA, bytes 0 and 1 trade places with 4 and 5, while green and alpha
		// stay.
		for (size_t i = 0; i + _PixelBytes <= _Bytes.size(); i += _PixelBytes)
			for (uint32_t b = 0; b < _SampleBytes; ++b)
				std::swap(_Bytes[i + b], _Bytes[i + 2 * _SampleBytes + b]);
		return _Bytes;
	}

	std::vector<uint8_t> fg_WritePng(CImage &_Image)
	{
		CImageIO_Png Png;
		NStream::CBinaryStreamMemory Stream;
		EXPECT_TRUE(Png.f_Write(_Image, Stream)) << CImageIO::fs_GetLastError();
		return fg_GetBytes(Stream);
	}

	std::vector<uint8_t> fg_PhotoPng(uint64_t _Format, uint32_t _Width, uint32_t _Height)
	{
		CImageMemory Image;
		EXPECT_TRUE(Image.f_Create(_Format, {_Width, _Height, 1, 1}));
		fg_FillPhoto(Image);
		return fg_WritePng(Image);
	}

	// Rewrites a chunk's CRC after an edit of its data.
	void fg_FixCrc(std::vector<uint8_t> &_File, size_t _ChunkStart)
	{
		// A chunk is a big-endian length, a four-byte type, the data and the CRC. The length
		// counts the data alone, so it must already be right when this is called.
		uint32_t Length = uint32_t(_File[_ChunkStart]) << 24 | _File[_ChunkStart + 1] << 16 | _File[_ChunkStart + 2] << 8 | _File[_ChunkStart + 3];
		// The CRC covers type and data but not the length field. For IHDR with its 13 data bytes
		// that is 17 bytes from offset 12, and the result goes to offset 29.
		uint32_t Crc = uint32_t(crc32(0, _File.data() + _ChunkStart + 4, Length + 4));
		for (int i = 0; i < 4; ++i)
			_File[_ChunkStart + 8 + Length + i] = uint8_t(Crc >> (24 - 8 * i));
	}

	constexpr size_t mc_Ihdr = 8; // the IHDR chunk follows the signature

	std::vector<uint8_t> fg_WithSize(std::vector<uint8_t> _File, uint32_t _Width, uint32_t _Height)
	{
		for (int i = 0; i < 4; ++i)
		{
			// Width and height are the first two big-endian fields of the IHDR data, at file
			// offsets 16 and 20. 1,000,001 becomes 00 0F 42 41.
			_File[mc_Ihdr + 8 + i] = uint8_t(_Width >> (24 - 8 * i));
			_File[mc_Ihdr + 12 + i] = uint8_t(_Height >> (24 - 8 * i));
		}
		// With the old CRC the file would be refused for its checksum and the size would never be
		// tested.
		fg_FixCrc(_File, mc_Ihdr);
		return _File;
	}

	size_t fg_FindChunk(std::vector<uint8_t> const &_File, char const *_pType)
	{
		// Steps from chunk to chunk by 12 bytes of length, type and CRC plus the data, so type
		// letters inside compressed data cannot match. From IHDR at 8 the next chunk is at 8 + 12
		// + 13 = 33. The result 0 means "not found", since the signature lies there.
		for (size_t i = 8; i + 8 <= _File.size(); i += 12 + (uint32_t(_File[i]) << 24 | _File[i + 1] << 16 | _File[i + 2] << 8 | _File[i + 3]))
			if (std::memcmp(_File.data() + i + 4, _pType, 4) == 0)
				return i;
		return 0;
	}

	// A palette PNG made by the library itself.
	std::vector<uint8_t> fg_PalettePng()
	{
		std::vector<uint8_t> File;
		png_structp pPng = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
		png_infop pInfo = png_create_info_struct(pPng);
		// The callback appends each block to File, which it gets back through the library's I/O
		// pointer.
		png_set_write_fn(
			pPng, &File, [](png_structp _p, png_bytep _d, size_t _n) { static_cast<std::vector<uint8_t> *>(png_get_io_ptr(_p))->insert(static_cast<std::vector<uint8_t> *>(png_get_io_ptr(_p))->end(), _d, _d + _n); },
			nullptr);
		png_set_IHDR(pPng, pInfo, 2, 2, 8, PNG_COLOR_TYPE_PALETTE, 0, 0, 0);
		png_color Palette[2] = {{0, 0, 0}, {255, 0, 0}};
		// Must be set before png_write_info, which writes the palette chunk that this colour type
		// requires.
		png_set_PLTE(pPng, pInfo, Palette, 2);
		png_write_info(pPng, pInfo);
		// The row holds palette indices, not colours: one black and one red pixel.
		png_byte Row[2] = {0, 1};
		png_write_row(pPng, Row);
		png_write_row(pPng, Row);
		png_write_end(pPng, pInfo);
		png_destroy_write_struct(&pPng, &pInfo);
		return File;
	}
}

TEST(Png, EveryFormatRoundTripsBitExact)
{
	for (auto const &Format : mc_Formats)
		for (uint32_t Width : {1u, 3u, 129u})
		{
			SCOPED_TRACE(testing::Message() << std::hex << Format.m_Written << std::dec << " width " << Width);
			CImageMemory Written;
			ASSERT_TRUE(Written.f_Create(Format.m_Written, {Width, 5, 1, 1}));
			fg_FillPhoto(Written, Width);
			// Must run before the write, because Written also supplies the expected bytes. Unused
			// bits left set there would not come back from the file.
			fg_MaskRowTails(Written);
			std::vector<uint8_t> File = fg_WritePng(Written);

			CImageIO_Png Png;
			NStream::CBinaryStreamMemory Stream;
			fg_SetBytes(Stream, File);
			CImageMemory Read;
			ASSERT_TRUE(Png.f_Read(Read, Stream)) << CImageIO::fs_GetLastError();
			EXPECT_EQ(Read.f_GetFormat(), Format.m_Read);
			ASSERT_EQ(Read.f_GetWidth(), Width);
			ASSERT_EQ(Read.f_GetHeight(), 5u);
			std::vector<uint8_t> Expected = fg_Rows(Written);
			if (Format.m_SwapBytes)
				Expected = fg_SwapChannels(Expected, Format.m_SwapBytes, fg_BitsPerPixel(Format.m_Written) / 8);
			std::vector<uint8_t> Got = fg_Rows(Read);
			// The loop below indexes both vectors by Got's size, so a difference in size has to
			// end the test first.
			ASSERT_EQ(Got.size(), Expected.size());
			for (size_t i = 0; i < Got.size(); ++i)
				ASSERT_EQ(Got[i], Expected[i]) << "byte " << i;
		}
}

TEST(Png, ChannelOrderAndSampleOrder)
{
	std::vector<uint8_t> Red = {255, 0, 0, 0};
	// The pitch of 4 leaves one padding byte behind the three pixel bytes.
	CImageView RedRgb(mc_RGB8, 1, 1, 4, Red);
	std::vector<uint8_t> RedBgrBytes = {0, 0, 255, 0};
	CImageView RedBgr(mc_BGR8, 1, 1, 4, RedBgrBytes);
	std::vector<uint8_t> File = fg_WritePng(RedRgb);
	EXPECT_EQ(fg_WritePng(RedBgr), File); // the BGR transform writes the same file

	CImageIO_Png Png;
	NStream::CBinaryStreamMemory Stream;
	fg_SetBytes(Stream, File);
	CImageMemory Read;
	ASSERT_TRUE(Png.f_Read(Read, Stream));
	EXPECT_EQ(fg_Rows(Read), (std::vector<uint8_t>{0, 0, 255}));

	// Two different bytes, so a byte swap on only one of the two sides, writing or reading, would
	// show.
	std::vector<uint8_t> Gray16 = {0x12, 0x34};
	CImageView Gray(mc_Gray16, 1, 1, 2, Gray16);
	fg_SetBytes(Stream, fg_WritePng(Gray));
	// Read still holds the BGR8 image from above; the new read has to replace its format as well
	// as its pixels.
	ASSERT_TRUE(Png.f_Read(Read, Stream));
	EXPECT_EQ(fg_Rows(Read), Gray16);
}

TEST(Png, WriteRefusesFormatsAndShortPitches)
{
	CImageIO_Png Png;
	NStream::CBinaryStreamMemory Stream;
	for (uint64_t Format : {mc_RGBA32, mc_RGBA32Intermediate})
	{
		CImageMemory Image;
		ASSERT_TRUE(Image.f_Create(Format, {2, 2, 1, 1}));
		EXPECT_FALSE(Png.f_Write(Image, Stream));
		EXPECT_STRNE(CImageIO::fs_GetLastError(), "");
	}
	std::vector<uint8_t> Bytes(40);
	CImageView Short(mc_RGB8, 5, 2, 14, Bytes); // a row needs 15 bytes
	EXPECT_FALSE(Png.f_Write(Short, Stream));
	// A refused write must not leave the image locked.
	EXPECT_EQ(Short.m_nLocks, 0);
	// All three refused writes share the stream, so none of them may have put out even a
	// signature.
	EXPECT_EQ(Stream.f_GetLength(), 0);
}

TEST(Png, HostileFilesFailWithATextAndNoImage)
{
	std::vector<uint8_t> Good = fg_PhotoPng(mc_RGBA8, 64, 64);
	size_t Idat = fg_FindChunk(Good, "IDAT");
	ASSERT_NE(Idat, 0u);
	std::vector<uint8_t> BadIhdrCrc = Good;
	// The IHDR data starts at 16 and is 13 bytes long, so this flips a bit in the first CRC byte,
	// at offset 29.
	BadIhdrCrc[mc_Ihdr + 8 + 13] ^= 1;
	std::vector<uint8_t> BadIdatCrc = Good;
	// The byte before the IEND chunk is the last CRC byte of the data chunk in front of it.
	BadIdatCrc[fg_FindChunk(Good, "IEND") - 1] ^= 1;

	// The edited sizes carry a correct CRC, so the size itself must cause the refusal. 32768 x
	// 32769 is 32,768 pixels over 2^30; at 4 bytes each that is 4,295,098,368 bytes, which would
	// wrap to 131,072 in 32 bits. The 20-byte cut ends right after the width. The palette file is
	// well formed but has a colour type the reader does not take.
	std::vector<CHostileCase> const Cases = {
		{"1,000,001 wide", fg_WithSize(Good, 1'000'001, 1), -1},
		{"32768 x 32769", fg_WithSize(Good, 32768, 32769), -1},
		{"65500 x 65500", fg_WithSize(Good, 65500, 65500), -1},
		{"zero width", fg_WithSize(Good, 0, 64), -1},
		{"zero height", fg_WithSize(Good, 64, 0), -1},
		{"cut in header", std::vector<uint8_t>(Good.begin(), Good.begin() + 20), -1},
		{"cut in data", std::vector<uint8_t>(Good.begin(), Good.begin() + Idat + 100), -1},
		{"bad IHDR CRC", BadIhdrCrc, -1},
		{"bad IDAT CRC", BadIdatCrc, -1},
		{"palette", fg_PalettePng(), -1},
		{"stream fails half way", Good, mint(Good.size() / 2)},
	};
	CImageIO_Png Png;
	fg_ExpectRefused(Png, Cases);
}

TEST(Png, WriteToAFailingStreamIsFalse)
{
	CImageMemory Image;
	ASSERT_TRUE(Image.f_Create(mc_BGR8, {64, 64, 1, 1}));
	fg_FillPhoto(Image);
	CImageIO_Png Png;
	CFailingStream Stream(100);
	EXPECT_FALSE(Png.f_Write(Image, Stream));
	// The stream's own error text has to come through the PNG library's write path unchanged.
	EXPECT_STREQ(CImageIO::fs_GetLastError(), "Simulated device failure");
}

TEST(Png, SignatureCheckKeepsThePosition)
{
	CImageIO_Png Png;
	std::vector<uint8_t> File = fg_PhotoPng(mc_Gray8, 3, 3);
	NStream::CBinaryStreamMemory Stream;
	fg_SetBytes(Stream, File);
	EXPECT_TRUE(Png.f_CanReadStream(Stream));
	EXPECT_EQ(Stream.f_GetPosition(), 0);
	CImageMemory Image;
	// Starts from the position the signature check restored; the stream is not set again in
	// between.
	EXPECT_TRUE(Png.f_Read(Image, Stream)) << CImageIO::fs_GetLastError();

	fg_SetBytes(Stream, std::vector<uint8_t>(File.begin(), File.begin() + 4));
	EXPECT_FALSE(Png.f_CanReadStream(Stream)); // short: false, no exception
	// Damages one signature letter while the length stays whole, so the content and not the size
	// must decide.
	File[1] = 'Q';
	fg_SetBytes(Stream, File);
	EXPECT_FALSE(Png.f_CanReadStream(Stream));
	EXPECT_EQ(Stream.f_GetPosition(), 0);
}

TEST(Png, FileNamesByExtension)
{
	struct CCase
	{
		char const *m_pName;
		bool m_bPng;
	};
	CImageIO_Png Png;
	// Only the end of the last path component counts, regardless of case, and a bare "png" without
	// a dot is no extension.
	for (auto const &Case : {CCase{"IMAGE.PNG", true}, CCase{"dir/x.png", true}, CCase{"x.pn", false}, CCase{"x.png.old", false},
			 CCase{"x.png/photo.jpg", false}, CCase{"png", false}, CCase{"", false}})
		EXPECT_EQ(Png.f_HandlesFileName(NStr::CMStr(Case.m_pName, nullptr)), Case.m_bPng) << Case.m_pName;
	EXPECT_FALSE(Png.f_HandlesFileName(NStr::CMStr()));
}

TEST(Png, OneCodecServesThreadsWithTheirOwnErrors)
{
	std::vector<uint8_t> Good = fg_PhotoPng(mc_BGR8, 48, 32);
	// 40 bytes hold the signature (8), the whole IHDR chunk (25) and 7 of the 8 bytes that open
	// the next chunk, so the read fails after a valid header.
	std::vector<uint8_t> Cut(Good.begin(), Good.begin() + 40);
	CImageIO_Png Png;
	std::vector<std::thread> Threads;
	// The threads only count mismatches; the one assertion runs on the main thread after they have
	// ended.
	std::atomic<int> nWrong{0};
	for (int iThread = 0; iThread < 4; ++iThread)
		Threads.emplace_back([&, iThread] {
			for (int i = 0; i < 20; ++i)
			{
				// Good and cut files alternate, and the thread number shifts the pattern, so at
				// the same step neighbouring threads have opposite cases. An error text shared
				// between threads could then be seen by the wrong one.
				bool bGood = (i + iThread) % 2 == 0;
				NStream::CBinaryStreamMemory Stream;
				fg_SetBytes(Stream, bGood ? Good : Cut);
				CImageMemory Image;
				bool bRead = Png.f_Read(Image, Stream);
				if (bRead != bGood || (bRead ? Image.f_GetWidth() != 48 : std::strcmp(CImageIO::fs_GetLastError(), "End of stream Overrun") != 0))
					++nWrong;
			}
		});
	// The threads hold references to the files, the codec and the counter, so they must end before
	// the result is checked and those locals go away.
	for (auto &Thread : Threads)
		Thread.join();
	EXPECT_EQ(nWrong, 0);
}

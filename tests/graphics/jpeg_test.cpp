// JPEG reader and writer against the plain library: equal files, equal pixels, hostile files.

#include "image_fixture.h"

#include "vyr/graphics/image_io_jpeg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <jpeglib.h>

#include <chrono>

using namespace NImageTest;
using namespace NVyr::NGraphics::NPixelFormat;
using NZOCC::CImageIO_Jpeg;

namespace
{
	// The plain library with the codec's settings, from packed rows.
	std::vector<uint8_t> fg_PlainEncode(uint8_t const *_pRows, uint32_t _Width, uint32_t _Height, J_COLOR_SPACE _Space, int _nComponents,
		bool _bRgbFile = true, std::vector<jpeg_scan_info> const *_pScans = nullptr)
	{
		jpeg_compress_struct Info;
		jpeg_error_mgr Error;
		// The error manager must be in place before jpeg_create_compress, because creation can
		// already report an error through it.
		Info.err = jpeg_std_error(&Error);
		jpeg_create_compress(&Info);
		unsigned char *pOut = nullptr;
		unsigned long nOut = 0;
		// With a null buffer and size 0 the library allocates the output with malloc and enlarges
		// it as needed. pOut and nOut hold the final values only after jpeg_finish_compress.
		jpeg_mem_dest(&Info, &pOut, &nOut);
		Info.image_width = _Width;
		Info.image_height = _Height;
		Info.input_components = _nComponents;
		Info.in_color_space = _Space;
		// Picks the file's colour space from in_color_space, so it has to follow that assignment.
		// It also resets the settings below, so they have to follow it.
		jpeg_set_defaults(&Info);
		// The default for RGB-like input is YCbCr. JCS_RGB stores the channels unconverted and
		// makes the library write an Adobe marker, which the hostile-file test later looks for.
		// Gray and CMYK callers pass false, since their input cannot become an RGB file.
		if (_bRgbFile)
			jpeg_set_colorspace(&Info, JCS_RGB);
		jpeg_set_quality(&Info, 85, TRUE);
		if (_pScans)
		{
			// The library keeps this pointer instead of copying the scans, so the caller's vector
			// must live until compression has finished.
			Info.scan_info = _pScans->data();
			Info.num_scans = int(_pScans->size());
		}
		jpeg_start_compress(&Info, TRUE);
		while (Info.next_scanline < _Height)
		{
			// Rows are packed without padding: at width 3 with 3 components, scanline 2 starts at
			// byte 18. The size_t cast comes first so that the product is not computed in 32 bits.
			JSAMPROW Row = const_cast<uint8_t *>(_pRows) + size_t(Info.next_scanline) * _Width * _nComponents;
			jpeg_write_scanlines(&Info, &Row, 1);
		}
		jpeg_finish_compress(&Info);
		jpeg_destroy_compress(&Info);
		// jpeg_destroy_compress does not release the memory destination's buffer, so the bytes are
		// copied out here and the malloc block is freed by hand.
		std::vector<uint8_t> File(pOut, pOut + nOut);
		free(pOut);
		return File;
	}

	std::vector<uint8_t> fg_PlainDecodeBgr(std::vector<uint8_t> const &_File)
	{
		jpeg_decompress_struct Info;
		jpeg_error_mgr Error;
		Info.err = jpeg_std_error(&Error);
		jpeg_create_decompress(&Info);
		jpeg_mem_src(&Info, _File.data(), _File.size());
		jpeg_read_header(&Info, TRUE);
		// Must stand between jpeg_read_header, which sets a default output space, and
		// jpeg_start_decompress, which fixes it. BGR matches the format the codec's reader
		// returns.
		Info.out_color_space = JCS_EXT_BGR;
		jpeg_start_decompress(&Info);
		// output_width and output_height are used only after jpeg_start_decompress, which computes
		// them.
		std::vector<uint8_t> Pixels(size_t(Info.output_width) * Info.output_height * 3);
		while (Info.output_scanline < Info.output_height)
		{
			JSAMPROW Row = Pixels.data() + size_t(Info.output_scanline) * Info.output_width * 3;
			jpeg_read_scanlines(&Info, &Row, 1);
		}
		jpeg_finish_decompress(&Info);
		jpeg_destroy_decompress(&Info);
		return Pixels;
	}

	std::vector<uint8_t> fg_Write(CImage &_Image)
	{
		CImageIO_Jpeg Jpeg;
		NStream::CBinaryStreamMemory Stream;
		// EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
		// a function that returns one.
		EXPECT_TRUE(Jpeg.f_Write(_Image, Stream)) << CImageIO::fs_GetLastError();
		return fg_GetBytes(Stream);
	}

	struct CInput
	{
		uint64_t m_Format;
		J_COLOR_SPACE m_Space; // what the plain library is given: the same bytes, or the R,G,B conversion
		// 0 marks a format the plain library is not given directly; the test converts such an
		// image to RGB8 first.
		int m_nComponents;
	};
	CInput const mc_Inputs[] = {
		{mc_BGR8, JCS_EXT_BGR, 3},
		{mc_BGRA8, JCS_EXT_BGRA, 4},
		{mc_RGB8, JCS_RGB, 3},
		{mc_RGBA8, JCS_EXT_RGBA, 4},
		{mc_Gray8, JCS_UNKNOWN, 0},
		{mc_GrayAlpha16, JCS_UNKNOWN, 0},
		{mc_BGR16, JCS_UNKNOWN, 0},
	};

	size_t fg_FindMarker(std::vector<uint8_t> const &_File, uint8_t _Marker)
	{
		// Starts behind the two-byte start marker, so a real match is at least 2 and the result 0
		// can mean "not found". The first match wins.
		for (size_t i = 2; i + 1 < _File.size(); ++i)
			if (_File[i] == 0xFF && _File[i + 1] == _Marker)
				return i;
		return 0;
	}

	std::vector<uint8_t> fg_WithSize(std::vector<uint8_t> _File, uint32_t _Width, uint32_t _Height)
	{
		// The file must be baseline (SOF0). Behind the marker come two length bytes and one
		// precision byte, so the height is at +5 and the width at +7, high byte first: 32769 is
		// stored as 0x80 0x01. JPEG headers carry no checksum that would need an update.
		size_t Sof = fg_FindMarker(_File, 0xC0);
		_File[Sof + 5] = uint8_t(_Height >> 8);
		_File[Sof + 6] = uint8_t(_Height);
		_File[Sof + 7] = uint8_t(_Width >> 8);
		_File[Sof + 8] = uint8_t(_Width);
		return _File;
	}
}

TEST(Jpeg, FilesEqualThePlainLibrarysAndDecodeEqually)
{
	for (auto const &Input : mc_Inputs)
		for (uint32_t Width : {1u, 3u, 129u})
		{
			SCOPED_TRACE(testing::Message() << std::hex << Input.m_Format << std::dec << " width " << Width);
			CImageMemory Image;
			// Height 19 and the widths 1, 3 and 129 are not multiples of 8, so each image has
			// partly filled blocks at its right and bottom edges.
			ASSERT_TRUE(Image.f_Create(Input.m_Format, {Width, 19, 1, 1}));
			fg_FillPhoto(Image, Width);
			std::vector<uint8_t> File = fg_Write(Image);

			std::vector<uint8_t> Plain;
			if (Input.m_nComponents)
				Plain = fg_PlainEncode(fg_Rows(Image).data(), Width, 19, Input.m_Space, Input.m_nComponents);
			else
			{
				// The expected file comes from the image class's own conversion, so the codec must
				// reach the same RGB bytes for these formats.
				CImageMemory Rgb;
				ASSERT_TRUE(Rgb.f_Create(mc_RGB8, {Width, 19, 1, 1}));
				ASSERT_TRUE(Image.f_ConvertTo(Rgb));
				Plain = fg_PlainEncode(fg_Rows(Rgb).data(), Width, 19, JCS_RGB, 3);
			}
			EXPECT_EQ(File, Plain);

			CImageIO_Jpeg Jpeg;
			NStream::CBinaryStreamMemory Stream;
			fg_SetBytes(Stream, File);
			CImageMemory Read;
			ASSERT_TRUE(Jpeg.f_Read(Read, Stream)) << CImageIO::fs_GetLastError();
			EXPECT_EQ(Read.f_GetFormat(), mc_BGR8);
			// Both sides decode the same file, so compression loss cannot make them differ.
			EXPECT_EQ(fg_Rows(Read), fg_PlainDecodeBgr(File));
		}
}

TEST(Jpeg, GrayFileReadsAsEqualChannels)
{
	std::vector<uint8_t> Gray(8 * 8);
	// The values run from 0 to 63 * 3 = 189, so they do not wrap and 64 different grays are
	// encoded.
	for (size_t i = 0; i < Gray.size(); ++i)
		Gray[i] = uint8_t(i * 3);
	std::vector<uint8_t> File = fg_PlainEncode(Gray.data(), 8, 8, JCS_GRAYSCALE, 1, false);
	CImageIO_Jpeg Jpeg;
	NStream::CBinaryStreamMemory Stream;
	fg_SetBytes(Stream, File);
	CImageMemory Read;
	ASSERT_TRUE(Jpeg.f_Read(Read, Stream)) << CImageIO::fs_GetLastError();
	std::vector<uint8_t> Pixels = fg_Rows(Read);
	ASSERT_EQ(Pixels.size(), 8u * 8 * 3);
	for (size_t i = 0; i < Pixels.size(); i += 3)
	{
		EXPECT_EQ(Pixels[i], Pixels[i + 1]);
		EXPECT_EQ(Pixels[i], Pixels[i + 2]);
	}
}

TEST(Jpeg, HostileFilesFailWithATextAndNoImage)
{
	CImageMemory Photo;
	ASSERT_TRUE(Photo.f_Create(mc_BGR8, {64, 64, 1, 1}));
	fg_FillPhoto(Photo);
	std::vector<uint8_t> Good = fg_Write(Photo);
	size_t Scan = fg_FindMarker(Good, 0xDA);
	std::vector<uint8_t> Cmyk(16 * 16 * 4, 77);
	std::vector<uint8_t> CmykFile = fg_PlainEncode(Cmyk.data(), 16, 16, JCS_CMYK, 4, false);

	std::vector<uint8_t> SkipPastEnd(Good.begin(), Good.begin() + 200); // the Adobe marker claims 64 KiB
	size_t Adobe = fg_FindMarker(Good, 0xEE);
	ASSERT_NE(Adobe, 0u);
	// The two bytes behind the marker are its length. 0xFFFF claims 65535 bytes while the file
	// ends at 200. The assertion above keeps a missing marker from turning this into an edit of
	// bytes 2 and 3.
	SkipPastEnd[Adobe + 2] = SkipPastEnd[Adobe + 3] = 0xFF;
	// 43690 x 32769 stays below the library's side limit of 65500, but at 3 bytes per pixel it
	// needs 4,295,032,830 bytes, which would wrap to 65,534 in 32 bits. 65500 x 65500 sits exactly
	// on that side limit. The "tables only" file stops right before its frame header.
	std::vector<CHostileCase> const Cases = {
		{"65535 wide, past the library's maximum", fg_WithSize(Good, 65535, 64), -1},
		{"43690 x 32769", fg_WithSize(Good, 43690, 32769), -1},
		{"65500 x 65500", fg_WithSize(Good, 65500, 65500), -1},
		{"zero width", fg_WithSize(Good, 0, 64), -1},
		{"zero height", fg_WithSize(Good, 64, 0), -1},
		{"cut in header", std::vector<uint8_t>(Good.begin(), Good.begin() + 100), -1},
		{"cut in data", std::vector<uint8_t>(Good.begin(), Good.begin() + Scan + 300), -1},
		{"cut before the end marker", std::vector<uint8_t>(Good.begin(), Good.end() - 2), -1},
		{"CMYK", CmykFile, -1},
		{"marker skips past the end", SkipPastEnd, -1},
		{"stream fails half way", Good, mint(Good.size() / 2)},
		{"tables only", std::vector<uint8_t>(Good.begin(), Good.begin() + fg_FindMarker(Good, 0xC0)), -1},
	};
	CImageIO_Jpeg Jpeg;
	fg_ExpectRefused(Jpeg, Cases);
}

TEST(Jpeg, WriteFailuresAreFalse)
{
	CImageIO_Jpeg Jpeg;
	CImageMemory Small;
	ASSERT_TRUE(Small.f_Create(mc_RGB8, {8, 8, 1, 1}));
	fg_FillPhoto(Small);
	CImageMemory Large;
	ASSERT_TRUE(Large.f_Create(mc_RGB8, {256, 256, 1, 1}));
	fg_FillPhoto(Large);
	{
		CFailingStream Stream(100); // the whole file goes out at the end: term_destination's write fails
		EXPECT_FALSE(Jpeg.f_Write(Small, Stream));
		EXPECT_STREQ(CImageIO::fs_GetLastError(), "Simulated device failure");
	}
	{
		CFailingStream Stream(10000); // a full buffer's write fails half way
		EXPECT_FALSE(Jpeg.f_Write(Large, Stream));
		EXPECT_STREQ(CImageIO::fs_GetLastError(), "Simulated device failure");
	}
	NStream::CBinaryStreamMemory Stream;
	CImageMemory NoConversion;
	ASSERT_TRUE(NoConversion.f_Create(mc_RGBA32, {8, 8, 1, 1}));
	EXPECT_FALSE(Jpeg.f_Write(NoConversion, Stream));
	std::vector<uint8_t> Bytes(64);
	// A row of 8 BGR pixels needs 24 bytes, but the pitch is 20.
	CImageView Short(mc_BGR8, 8, 2, 20, Bytes);
	EXPECT_FALSE(Jpeg.f_Write(Short, Stream));
	// Both refused writes used this stream, so neither may have put out a byte before failing.
	EXPECT_EQ(Stream.f_GetLength(), 0);
}

TEST(Jpeg, SignatureCheckKeepsThePositionAndNamesByExtension)
{
	CImageMemory Photo;
	ASSERT_TRUE(Photo.f_Create(mc_BGR8, {8, 8, 1, 1}));
	fg_FillPhoto(Photo);
	std::vector<uint8_t> File = fg_Write(Photo);
	CImageIO_Jpeg Jpeg;
	NStream::CBinaryStreamMemory Stream;
	fg_SetBytes(Stream, File);
	EXPECT_TRUE(Jpeg.f_CanReadStream(Stream));
	EXPECT_EQ(Stream.f_GetPosition(), 0);
	CImageMemory Read;
	// Reads on without resetting the stream, which works only because the signature check put the
	// position back.
	EXPECT_TRUE(Jpeg.f_Read(Read, Stream));
	fg_SetBytes(Stream, std::vector<uint8_t>(File.begin(), File.begin() + 2));
	EXPECT_FALSE(Jpeg.f_CanReadStream(Stream));
	fg_SetBytes(Stream, std::vector<uint8_t>(File.begin(), File.begin() + fg_FindMarker(File, 0xC0)));
	EXPECT_FALSE(Jpeg.f_CanReadStream(Stream)); // tables only
	EXPECT_EQ(Stream.f_GetPosition(), 0);

	struct CCase
	{
		char const *m_pName;
		bool m_bJpeg;
	};
	// Case is ignored, and only the extension of the last path component counts, not one in a
	// directory name.
	for (auto const &Case : {CCase{"photo.JPG", true}, CCase{"a.jpeg", true}, CCase{"a.jp", false}, CCase{"x.jpg/photo.png", false},
			 CCase{"x.png/photo.jpg", true}})
		EXPECT_EQ(Jpeg.f_HandlesFileName(NStr::CMStr(Case.m_pName, nullptr)), Case.m_bJpeg) << Case.m_pName;
}

namespace
{
	// A progressive 8 x 8 colour JPEG of one DC scan and, for each component and coefficient, a first AC
	// scan and _nRefinements successive-approximation refinements.
	std::vector<uint8_t> fg_ManyScans(int _nRefinements)
	{
		// The fields are component count, component indices, first and last coefficient, then the
		// previous and the new low bit position. The DC scan must come before any AC scan of its
		// components.
		std::vector<jpeg_scan_info> Scans{{3, {0, 1, 2, 0}, 0, 0, 0, 0}};
		for (int iComponent = 0; iComponent < 3; ++iComponent)
			for (int k = 1; k < 64; ++k)
				for (int Al = _nRefinements; Al >= 0; --Al)
					Scans.push_back({1, {iComponent, 0, 0, 0}, k, k, Al == _nRefinements ? 0 : Al + 1, Al});
		std::vector<uint8_t> Pixels(8 * 8 * 3, 100);
		return fg_PlainEncode(Pixels.data(), 8, 8, JCS_RGB, 3, false, &Scans);
	}
}

TEST(Jpeg, DecodeEndsPast500Scans)
{
	CImageIO_Jpeg Jpeg;
	NStream::CBinaryStreamMemory Stream;
	CImageMemory Image;
	fg_SetBytes(Stream, fg_ManyScans(1)); // 379 scans
	EXPECT_TRUE(Jpeg.f_Read(Image, Stream)) << CImageIO::fs_GetLastError();
	// The same codec and image are used again, so the refusal is also tried on an image that
	// already holds a result.
	fg_SetBytes(Stream, fg_ManyScans(2)); // 568 scans
	EXPECT_FALSE(Jpeg.f_Read(Image, Stream));
	EXPECT_STREQ(CImageIO::fs_GetLastError(), "JPEG file has more than 500 scans");
}

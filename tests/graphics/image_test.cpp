// Images in memory: pitches and their refusals, padding, and the conversion between pixel formats.

#include "image_fixture.h"

#include "vyr/graphics/image_io_jpeg.h"
#include "vyr/graphics/image_io_png.h"
#include "vyr/class_registry/runtime_class_named.h"

#include <gtest/gtest.h>

#include <array>

using namespace NImageTest;
using namespace NVyr::NGraphics::NPixelFormat;

namespace
{
	// These values set only bits 59 and up. The table below expects 3 and 4 to give blocks of 8
	// and 16 bytes per 4x4 pixels, 9 to keep pitches unchecked, and 2 to be refused.
	constexpr uint64_t mc_Block8 = uint64_t(3) << 59;
	constexpr uint64_t mc_Block16 = uint64_t(4) << 59;
	constexpr uint64_t mc_GivenPitches = uint64_t(9) << 59;
	constexpr uint64_t mc_NotCreatable = uint64_t(2) << 59;

	struct CPitchCase
	{
		char const *m_pName;
		uint64_t m_Format;
		// Width, height, depth, layers.
		CImageSize m_Size;
		// Zeros ask f_Create to compute the pitches, except for mc_GivenPitches, where a 0 is kept
		// as it is.
		CImagePitches m_Given;
		bool m_bCreated;
		// Not read when m_bCreated is false.
		CImagePitches m_Expected;
	};

	// Computed row pitches are rounded up to 16 bytes: 129 one-bit pixels need 17 bytes and get
	// 32. Slice is row pitch times rows and layer is slice times depth, so 2x3x3 RGB gives 16, 48,
	// 144. Given pitches may be larger but not shorter than needed: four BGRA pixels need 16, so
	// 15 fails. In the wrapping cases the row pitch is 131072, and 131072 * 32769 is 2^32 +
	// 131072, which 32 bits would cut to a plausible 131072.
	CPitchCase const mc_PitchCases[] = {
		{"gray 3x2", mc_Gray8, {3, 2, 1, 1}, {}, true, {16, 32, 32}},
		{"1-bit 129 wide", mc_Gray1, {129, 1, 1, 1}, {}, true, {32, 32, 32}},
		{"8-byte blocks 5x5", mc_Block8, {5, 5, 1, 1}, {}, true, {16, 32, 32}},
		{"16-byte blocks 8x8", mc_Block16, {8, 8, 1, 1}, {}, true, {32, 64, 64}},
		{"depth and layers", mc_RGB8, {2, 3, 3, 2}, {}, true, {16, 48, 144}},
		{"given pitches kept", mc_BGRA8, {4, 2, 1, 1}, {20, 44, 50}, true, {20, 44, 50}},
		{"given row pitch short", mc_BGRA8, {4, 2, 1, 1}, {15, 0, 0}, false, {}},
		{"given slice pitch short", mc_BGRA8, {4, 2, 1, 1}, {16, 31, 0}, false, {}},
		{"given layer pitch short", mc_BGRA8, {4, 2, 2, 1}, {16, 32, 63}, false, {}},
		{"row pitch past 32 bits", mc_RGBA16, {600'000'000, 1, 1, 1}, {}, false, {}},
		{"32768 x 32769 RGBA wraps", mc_RGBA8, {32768, 32769, 1, 1}, {}, false, {}},
		{"43690 x 32769 BGR wraps", mc_BGR8, {43690, 32769, 1, 1}, {}, false, {}},
		{"not creatable", mc_NotCreatable, {4, 4, 1, 1}, {}, false, {}},
		{"given-pitch class", mc_GivenPitches, {4, 4, 1, 1}, {7, 0, 9}, true, {7, 0, 9}},
	};
}

TEST(Image, CreateComputesOrRefusesPitches)
{
	for (auto const &Case : mc_PitchCases)
	{
		SCOPED_TRACE(Case.m_pName);
		CImageMemory Image;
		ASSERT_EQ(Image.f_Create(Case.m_Format, Case.m_Size, Case.m_Given), Case.m_bCreated);
		if (!Case.m_bCreated)
		{
			EXPECT_EQ(Image.f_GetFormat(), 0u); // left as it was
			EXPECT_EQ(Image.f_GetBufferSize(), 0u);
			continue;
		}
		EXPECT_EQ(Image.f_GetRowPitch(), Case.m_Expected.m_Row);
		EXPECT_EQ(Image.f_GetSlicePitch(), Case.m_Expected.m_Slice);
		EXPECT_EQ(Image.f_GetLayerPitch(), Case.m_Expected.m_Layer);
		// A layer pitch covers all depth slices, so only the layer count is left to multiply: 144
		// * 2 = 288 for "depth and layers".
		EXPECT_EQ(Image.f_GetBufferSize(), size_t(Case.m_Expected.m_Layer) * Case.m_Size.m_Layers);
	}
}

TEST(Image, CreateClearsAPartlyUsedLastByte)
{
	CImageMemory Image;
	// Nine one-bit pixels take two bytes per row at a pitch of 16, so pixel 8 lies in byte 1 of
	// the first row and byte 17 of the buffer.
	ASSERT_TRUE(Image.f_Create(mc_Gray1, {9, 2, 1, 1}));
	CImageLock Lock;
	ASSERT_TRUE(Image.f_LockForWrite(Lock));
	std::memset(Lock.m_pPixels, 0xFF, Image.f_GetBufferSize());
	ASSERT_TRUE(Image.f_Create(mc_Gray1, {9, 2, 1, 1}));
	// Lock still dates from before the second f_Create, so this read relies on a same-sized buffer
	// being kept in place.
	EXPECT_EQ(Lock.m_pPixels[1], 0); // pixel 8 and seven unused bits
	EXPECT_EQ(Lock.m_pPixels[17], 0);
}

TEST(Image, CreateClearsPaddingOfAReusedBuffer)
{
	CImageMemory Image;
	// These pitches leave padding at three levels: 3 bytes after each 9-byte row, 4 after the 36
	// bytes of a slice, and 16 after the two slices' 80.
	ASSERT_TRUE(Image.f_Create(mc_RGB8, {3, 3, 2, 1}, {12, 40, 96}));
	CImageLock Lock;
	ASSERT_TRUE(Image.f_LockForWrite(Lock));
	std::memset(Lock.m_pPixels, 0xAB, Image.f_GetBufferSize());
	ASSERT_TRUE(Image.f_Create(mc_RGB8, {3, 3, 2, 1}, {12, 40, 96})); // same bytes: the buffer is kept
	ASSERT_TRUE(Image.f_LockForRead(Lock));
	for (size_t i = 0; i < Image.f_GetBufferSize(); ++i)
	{
		size_t InSlice = i % 96 % 40;
		// Peels off the levels in turn. Byte 45 is byte 5 of the second slice, a pixel that keeps
		// 0xAB; byte 10 is past the row's 9 bytes and byte 37 past the slice's 36, so both must be
		// 0.
		bool bPixel = i % 96 < 80 && InSlice < 36 && InSlice % 12 < 9;
		ASSERT_EQ(Lock.m_pPixels[i], bPixel ? 0xAB : 0) << "byte " << i;
	}
}

namespace
{
	struct CLayout
	{
		uint64_t m_Format;
		char const *m_pName;
		std::vector<uint8_t> m_Pixel; // red 0x11, green 0x22, blue 0x33, alpha 0x44 (16-bit: high byte, low 0x99)
	};

	// The order matters: EveryPairConvertsOrIsRefused takes the first 12 entries as the
	// convertible sources. A new source format must go before gray4 and raise that 12; one that
	// only copies to itself goes at the end.
	std::vector<CLayout> const mc_Layouts = {
		{mc_Gray8, "gray8", {0x11}},
		{mc_GrayAlpha8, "grayalpha8", {0x11, 0x44}},
		{mc_Gray16, "gray16", {0x11, 0x99}},
		{mc_GrayAlpha16, "grayalpha16", {0x11, 0x99, 0x44, 0x99}},
		{mc_BGR8, "bgr8", {0x33, 0x22, 0x11}},
		{mc_BGRA8, "bgra8", {0x33, 0x22, 0x11, 0x44}},
		{mc_RGB8, "rgb8", {0x11, 0x22, 0x33}},
		{mc_RGBA8, "rgba8", {0x11, 0x22, 0x33, 0x44}},
		{mc_BGR16, "bgr16", {0x33, 0x99, 0x22, 0x99, 0x11, 0x99}},
		{mc_BGRA16, "bgra16", {0x33, 0x99, 0x22, 0x99, 0x11, 0x99, 0x44, 0x99}},
		{mc_RGB16, "rgb16", {0x11, 0x99, 0x22, 0x99, 0x33, 0x99}},
		{mc_RGBA16, "rgba16", {0x11, 0x99, 0x22, 0x99, 0x33, 0x99, 0x44, 0x99}},
		{mc_Gray4, "gray4", {0x12}},
		{mc_RGBA32, "rgba32", std::vector<uint8_t>(16, 0x11)},
		{mc_Block8, "block8", std::vector<uint8_t>(8, 0x11)},
	};

	bool fg_IsGray(uint64_t _Format)
	{
		return _Format == mc_Gray8 || _Format == mc_GrayAlpha8 || _Format == mc_Gray16 || _Format == mc_GrayAlpha16;
	}
	bool fg_HasAlpha(uint64_t _Format)
	{
		return _Format == mc_GrayAlpha8 || _Format == mc_GrayAlpha16 || _Format == mc_BGRA8 || _Format == mc_RGBA8
			|| _Format == mc_BGRA16 || _Format == mc_RGBA16;
	}

	// What a pixel of _From becomes in the 8-bit colour format _To.
	std::vector<uint8_t> fg_Expected(uint64_t _From, CLayout const &_To)
	{
		// Starting from the target's own pixel gives the right channel order. It also fixes how
		// 16-bit sources shrink: 0x1199 must become 0x11, its high byte, where rounding to the
		// nearest 8-bit value would give 0x12.
		std::vector<uint8_t> Pixel = _To.m_Pixel;
		// A gray source spreads its one value over the colour bytes, and only the alpha byte,
		// known by its value 0x44, stays.
		if (fg_IsGray(_From))
			for (auto &Byte : Pixel)
				Byte = Byte == 0x44 ? 0x44 : 0x11;
		// A source without alpha becomes opaque, so gray16 to bgra8 gives 0x11, 0x11, 0x11, 0xFF.
		if (Pixel.size() == 4 && !fg_HasAlpha(_From))
			Pixel[3] = 255;
		return Pixel;
	}

	void fg_FillWith(CImageMemory &_Image, std::vector<uint8_t> const &_Pixel)
	{
		CImageLock Lock;
		ASSERT_TRUE(_Image.f_LockForWrite(Lock));
		// For block formats _Pixel is a whole block and the loops count blocks, rounded up: 3x2
		// pixels are one block.
		bool bBlocks = NPixelFormat::fg_BlockBytes(_Image.f_GetFormat()) != 0;
		for (uint32_t y = 0; y < (bBlocks ? (_Image.f_GetHeight() + 3) / 4 : _Image.f_GetHeight()); ++y)
			for (uint32_t x = 0; x < (bBlocks ? (_Image.f_GetWidth() + 3) / 4 : _Image.f_GetWidth()); ++x)
				std::memcpy(Lock.m_pPixels + y * Lock.m_RowPitch + x * _Pixel.size(), _Pixel.data(), _Pixel.size());
	}
}

TEST(ImageConversion, EveryPairConvertsOrIsRefused)
{
	constexpr uint32_t Width = 3, Height = 2;
	for (auto const &From : mc_Layouts)
		for (auto const &To : mc_Layouts)
		{
			SCOPED_TRACE(std::string(From.m_pName) + " -> " + To.m_pName);
			CImageMemory Source, Destination;
			ASSERT_TRUE(Source.f_Create(From.m_Format, {Width, Height, 1, 1}));
			ASSERT_TRUE(Destination.f_Create(To.m_Format, {Width, Height, 1, 1}));
			fg_FillWith(Source, From.m_Pixel);
			// The 0xEE fill makes a refused conversion checkable: the destination must still hold
			// it.
			fg_FillWith(Destination, std::vector<uint8_t>(To.m_Pixel.size(), 0xEE));
			bool bSame = From.m_Format == To.m_Format;
			// Equal formats are copied whatever they are; otherwise the source must be among the
			// first 12 layouts and the target one of the four 8-bit colour formats.
			bool bConverts = bSame
				|| (std::find_if(mc_Layouts.begin(), mc_Layouts.begin() + 12, [&](auto &L) { return L.m_Format == From.m_Format; }) != mc_Layouts.begin() + 12
					&& (To.m_Format == mc_BGR8 || To.m_Format == mc_BGRA8 || To.m_Format == mc_RGB8 || To.m_Format == mc_RGBA8));
			ASSERT_EQ(Source.f_ConvertTo(Destination), bConverts);
			std::vector<uint8_t> Row;
			std::vector<uint8_t> Pixel = !bConverts ? std::vector<uint8_t>(To.m_Pixel.size(), 0xEE) : bSame ? From.m_Pixel
																											: fg_Expected(From.m_Format, To);
			CImageLock Lock;
			ASSERT_TRUE(Destination.f_LockForRead(Lock));
			size_t nPixels = NPixelFormat::fg_BlockBytes(To.m_Format) ? 1 : Width;
			for (uint32_t y = 0; y < (NPixelFormat::fg_BlockBytes(To.m_Format) ? 1 : Height); ++y)
				for (size_t x = 0; x < nPixels; ++x)
					ASSERT_EQ(std::vector<uint8_t>(Lock.m_pPixels + y * Lock.m_RowPitch + x * Pixel.size(),
								  Lock.m_pPixels + y * Lock.m_RowPitch + (x + 1) * Pixel.size()),
						Pixel);
		}
}

TEST(ImageConversion, SizesMustMatchAndNothingIsLocked)
{
	std::vector<uint8_t> A(64), B(64);
	CImageView Source(mc_RGB8, 2, 2, 16, A), Destination(mc_RGB8, 2, 3, 16, B);
	EXPECT_FALSE(Source.f_ConvertTo(Destination));
	// The size check must come before either lock is taken.
	EXPECT_EQ(Source.m_nLocks + Destination.m_nLocks, 0);
}

TEST(ImageConversion, FailedDestinationLockUnlocksTheSource)
{
	std::vector<uint8_t> A(64), B(64, 7);
	CImageView Source(mc_RGB8, 2, 2, 16, A), Destination(mc_BGR8, 2, 2, 16, B);
	// The source is locked first, so a failing destination lock must release it again and leave
	// B's sevens alone.
	Destination.m_bFailLock = true;
	EXPECT_FALSE(Source.f_ConvertTo(Destination));
	EXPECT_EQ(Source.m_nLocks, 1);
	EXPECT_EQ(Source.m_nUnlocks, 1);
	EXPECT_EQ(B, std::vector<uint8_t>(64, 7));
}

TEST(ImageConversion, EqualFormatsCopyTheShorterPitch)
{
	std::vector<uint8_t> A(64), B(32, 0xEE);
	for (size_t i = 0; i < A.size(); ++i)
		A[i] = uint8_t(i);
	// Four gray pixels fill only 4 bytes, yet 16 per row are copied, the smaller of the pitches 32
	// and 16. The second row is read from offset 32 and written at 16; copying 32 bytes per row
	// would overrun B.
	CImageView Source(mc_Gray8, 4, 2, 32, A), Destination(mc_Gray8, 4, 2, 16, B);
	ASSERT_TRUE(Source.f_ConvertTo(Destination));
	for (size_t i = 0; i < 16; ++i)
	{
		EXPECT_EQ(B[i], i);
		EXPECT_EQ(B[16 + i], 32 + i);
	}
}

TEST(ImageConversion, EqualBlockFormatsCopyBlockRowsOnly)
{
	CImageMemory Source, Destination;
	// Copying five pixel rows instead of two block rows would touch 80 bytes of a 32-byte buffer.
	ASSERT_TRUE(Source.f_Create(mc_Block8, {8, 5, 1, 1}, {16, 32, 32})); // two block rows of 16 bytes
	ASSERT_TRUE(Destination.f_Create(mc_Block8, {8, 5, 1, 1}, {16, 32, 32}));
	fg_FillPhoto(Source);
	ASSERT_TRUE(Source.f_ConvertTo(Destination));
	EXPECT_EQ(fg_Rows(Destination), fg_Rows(Source));
}

TEST(ImageConversion, ConvertImageReportsFailedLocks)
{
	std::vector<uint8_t> A(64), B(64);
	CImageView Source(mc_RGB8, 2, 2, 16, A), Destination(mc_RGB8, 2, 2, 16, B);
	EXPECT_NO_THROW(CImage::fs_ConvertImage(Source, Destination));
	Destination.m_bFailLock = true;
	try
	{
		CImage::fs_ConvertImage(Source, Destination);
		ADD_FAILURE() << "no exception";
	}
	catch (NException::CException const &_Exception)
	{
		EXPECT_STREQ(_Exception.f_GetMessageText(), "Failed to lock destinatio image");
	}
	// Covers both calls: the one that succeeded and the one that threw after locking the source.
	EXPECT_EQ(Source.m_nLocks, Source.m_nUnlocks);
}

TEST(ImageIO, CodecsAreRegisteredOnceUnderTheirNames)
{
	// Referencing the codecs links their registrations in.
	NZOCC::CImageIO_Png Png;
	NZOCC::CImageIO_Jpeg Jpeg;
	for (char const *pName : {"NZOCC::CImageIO_Png", "NZOCC::CImageIO_Jpeg"})
	{
		SCOPED_TRACE(pName);
		CRunTimeObjectInfo *pInfo = fg_RunTimeObjectRegistry().f_Find(pName);
		ASSERT_NE(pInfo, nullptr);
		ASSERT_NE(pInfo->f_GetBase(), nullptr);
		// Comparing pointers shows that the base link leads to the registry's own entry, not to a
		// second one of the same name.
		EXPECT_EQ(pInfo->f_GetBase(), fg_RunTimeObjectRegistry().f_Find("NVyr::NGraphics::CImageIO"));
		// The caller owns the created object, hence the delete below.
		auto *pCodec = static_cast<CImageIO *>(pInfo->f_CreateObject());
		EXPECT_EQ(pCodec->f_HandlesFileName(NStr::CMStr(pInfo == fg_RunTimeObjectRegistry().f_Find("NZOCC::CImageIO_Png") ? "a.png" : "a.jpg", nullptr)), true);
		delete pCodec;
		try
		{
			// Registration happens in the constructor, so a name already taken makes the
			// declaration itself throw.
			TRuntimeClassNamed<NZOCC::CImageIO_Png> Again(pName, "NVyr::NGraphics::CImageIO");
			ADD_FAILURE() << "registered twice";
		}
		catch (NException::CException const &_Exception)
		{
			EXPECT_STREQ(_Exception.f_GetMessageText(), "This runtimeclass is already registered");
		}
	}
}

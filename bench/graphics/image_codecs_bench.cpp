// Decoding photo-like PNG and JPEG files from memory: the codecs over a memory stream beside the plain
// libraries decoding into one buffer. Bytes processed are decoded pixel bytes.

#include "vyr/graphics/image_io_jpeg.h"
#include "vyr/graphics/image_io_png.h"
#include "vyr/stream/binary_stream_memory.h"

#include "bench/ratio_reporter.h"

#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <jpeglib.h>

#include <vector>

namespace
{
	using namespace NVyr;
	using namespace NVyr::NGraphics;

	// The files are encoded at this size and the byte counts are computed from it: 1920 * 1080 * 3
	// = 6,220,800 bytes per iteration. The plain decoders take their dimensions from the file
	// headers, so the counts agree only while both come from these constants.
	constexpr uint32_t mc_Width = 1920;
	constexpr uint32_t mc_Height = 1080;

	// Smooth gradients with mild noise and edges: compresses like a photo.
	void fg_FillPhoto(CImageMemory &_Image)
	{
		CImageLock Lock;
		_Image.f_LockForWrite(Lock);
		uint32_t State = 12345;
		for (uint32_t y = 0; y < mc_Height; ++y)
			for (uint32_t x = 0; x < mc_Width; ++x)
			{
				// The fixed seed and the wrap modulo 2^32 give the same pixels, and so the same
				// input, on every run.
				State = State * 1664525u + 1013904223u;
				uint8_t *pPixel = Lock.m_pPixels + size_t(y) * Lock.m_RowPitch + x * 3;
				// The top three bits give 0 to 7, so the noise runs from -4 to 3.
				int Noise = int(State >> 29) - 4;
				// A checkerboard of 240 x 180 cells: (240, 0) gives 1 and adds 40, (240, 180)
				// gives 2 and adds nothing.
				int Band = ((x / 240 + y / 180) & 1) * 40;
				// At x = 0 without a band the sum can be -4, which would wrap to 252 without the
				// clamp. The highest sum is 199 + 40 + 3 = 242.
				pPixel[0] = uint8_t(std::clamp(int(x * 200 / mc_Width) + Band + Noise, 0, 255));
				pPixel[1] = uint8_t(std::clamp(int(y * 200 / mc_Height) + Noise, 0, 255));
				pPixel[2] = uint8_t(std::clamp(int((x + y) * 100 / (mc_Width + mc_Height)) + 80 - Band + Noise, 0, 255));
			}
		_Image.f_Unlock(Lock);
	}

	struct CFiles
	{
		NStream::CBinaryStreamMemory m_Png;
		NStream::CBinaryStreamMemory m_Jpeg;
		CFiles()
		{
			CImageMemory Image;
			Image.f_Create(NPixelFormat::mc_BGR8, {mc_Width, mc_Height, 1, 1});
			fg_FillPhoto(Image);
			NZOCC::CImageIO_Png().f_Write(Image, m_Png);
			NZOCC::CImageIO_Jpeg().f_Write(Image, m_Jpeg);
		}
	};

	CFiles &fg_Files()
	{
		// Built once, on the first call. main makes that call when it prints the sizes, which
		// keeps the encoding out of the timed loops.
		static CFiles s_Files;
		return s_Files;
	}

	void fg_Decode(benchmark::State &_State, CImageIO &&_Codec, NStream::CBinaryStreamMemory &_File)
	{
		for (auto _ : _State)
		{
			// All iterations share one stream, so each has to rewind it before reading.
			_File.f_SetPosition(0);
			// Created inside the loop so that the pixel buffer's allocation and release are timed,
			// as they are with the vectors of the plain decoders.
			CImageMemory Image;
			if (!_Codec.f_Read(Image, _File))
				_State.SkipWithError(CImageIO::fs_GetLastError());
			benchmark::DoNotOptimize(Image.f_GetBufferSize());
		}
		_State.SetBytesProcessed(int64_t(_State.iterations()) * mc_Width * mc_Height * 3);
	}

	void Vyr_Png(benchmark::State &_State) { fg_Decode(_State, NZOCC::CImageIO_Png(), fg_Files().m_Png); }
	void Vyr_Jpeg(benchmark::State &_State) { fg_Decode(_State, NZOCC::CImageIO_Jpeg(), fg_Files().m_Jpeg); }

	struct CMemoryReader
	{
		unsigned char const *m_pData;
		size_t m_Left;
	};

	void Plain_Png(benchmark::State &_State)
	{
		auto &File = fg_Files().m_Png;
		for (auto _ : _State)
		{
			CMemoryReader Reader{File.f_GetData(), size_t(File.f_GetLength())};
			png_structp pPng = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
			png_infop pInfo = png_create_info_struct(pPng);
			// A lambda without captures converts to the C callback libpng expects, so the read
			// position travels through the io pointer. Reader has to outlive the decoding.
			png_set_read_fn(pPng, &Reader, [](png_structp _p, png_bytep _d, size_t _n) {
				auto &R = *static_cast<CMemoryReader *>(png_get_io_ptr(_p));
				// libpng expects exactly _n bytes, so a short read has to be an error. png_error
				// does not return, and the copy below is never reached.
				if (_n > R.m_Left)
					png_error(_p, "end of data");
				std::memcpy(_d, R.m_pData, _n);
				R.m_pData += _n;
				R.m_Left -= _n;
			});
			png_read_info(pPng, pInfo);
			// Has to come before png_read_update_info, which applies the requested transformations
			// to the row size read next.
			png_set_bgr(pPng);
			png_read_update_info(pPng, pInfo);
			size_t RowBytes = png_get_rowbytes(pPng, pInfo);
			uint32_t Height = png_get_image_height(pPng, pInfo);
			std::vector<unsigned char> Pixels(RowBytes * Height);
			std::vector<png_bytep> Rows(Height);
			for (uint32_t y = 0; y < Height; ++y)
				Rows[y] = Pixels.data() + y * RowBytes;
			png_read_image(pPng, Rows.data());
			png_read_end(pPng, nullptr);
			png_destroy_read_struct(&pPng, &pInfo, nullptr);
			benchmark::DoNotOptimize(Pixels.data());
		}
		_State.SetBytesProcessed(int64_t(_State.iterations()) * mc_Width * mc_Height * 3);
	}

	void Plain_Jpeg(benchmark::State &_State)
	{
		auto &File = fg_Files().m_Jpeg;
		for (auto _ : _State)
		{
			jpeg_decompress_struct Info;
			jpeg_error_mgr Error;
			Info.err = jpeg_std_error(&Error);
			jpeg_create_decompress(&Info);
			jpeg_mem_src(&Info, File.f_GetData(), (unsigned long)File.f_GetLength());
			jpeg_read_header(&Info, TRUE);
			// jpeg_read_header sets a default output colour space, so this must follow it, and
			// must precede jpeg_start_decompress, which fixes the output format. It yields the
			// three bytes per pixel used for RowBytes.
			Info.out_color_space = JCS_EXT_BGR;
			jpeg_start_decompress(&Info);
			size_t RowBytes = size_t(Info.output_width) * 3;
			std::vector<unsigned char> Pixels(RowBytes * Info.output_height);
			while (Info.output_scanline < Info.output_height)
			{
				JSAMPROW Row = Pixels.data() + Info.output_scanline * RowBytes;
				// Advances output_scanline, which both ends the loop and selects the next row's
				// address.
				jpeg_read_scanlines(&Info, &Row, 1);
			}
			jpeg_finish_decompress(&Info);
			jpeg_destroy_decompress(&Info);
			benchmark::DoNotOptimize(Pixels.data());
		}
		_State.SetBytesProcessed(int64_t(_State.iterations()) * mc_Width * mc_Height * 3);
	}
}

BENCHMARK(Plain_Png)->Unit(benchmark::kMillisecond);
BENCHMARK(Vyr_Png)->Unit(benchmark::kMillisecond);
BENCHMARK(Plain_Jpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(Vyr_Jpeg)->Unit(benchmark::kMillisecond);

int main(int _Argc, char **_ppArgv)
{
	if (!NVyrBench::fg_InitializeBenchmarks(_Argc, _ppArgv))
		return 0;
	if (benchmark::ReportUnrecognizedArguments(_Argc, _ppArgv))
		return 1;
	std::printf("files: PNG %lld bytes, JPEG %lld bytes, %u x %u B,G,R\n", (long long)fg_Files().m_Png.f_GetLength(),
		(long long)fg_Files().m_Jpeg.f_GetLength(), mc_Width, mc_Height);
	NVyrBench::CRatioReporter Reporter({{"Plain_", "plain"}});
	benchmark::RunSpecifiedBenchmarks(&Reporter);
	Reporter.f_PrintRatios();
	benchmark::Shutdown();
	return 0;
}

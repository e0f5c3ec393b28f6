#include "vyr/graphics/image_io_png.h"

#include "vyr/exception/exception.h"
#include "vyr/mem/allocator.h"
#include "vyr/class_registry/runtime_class_named.h"

#include <png.h>

#include <cstring>

namespace NZOCC
{
	using namespace NVyr;
	using namespace NVyr::NGraphics;

	namespace
	{
		TRuntimeClassNamed<CImageIO_Png> g_RegisterPng("NZOCC::CImageIO_Png", "NVyr::NGraphics::CImageIO");

		// The largest ancillary chunk (and its decompressed text or profile) the library takes, and how many
		// such chunks it keeps.
		constexpr png_alloc_size_t mc_MaxChunkBytes = 8u << 20;
		constexpr png_uint_32 mc_MaxChunks = 1000;
		// What a read goes on to check once every row is in the image (the rest of the last data chunk, the
		// chunks up to the end); more is not read.
		constexpr uint64_t mc_MaxBytesAfterImage = 1u << 20;
		// In front of each library block: its size, so that freeing it gives the bytes back.
		constexpr size_t mc_BlockHeader = 16;
		// Room beside a chunk or the rows for the library's own bookkeeping in one block.
		constexpr uint64_t mc_BlockSlack = 64u << 10;

		// Everything the library's callbacks reach, and the structures the caller destroys on every path.
		struct CPngContext
		{
			NStream::CBinaryStream *m_pStream = nullptr;
			png_structp m_pPng = nullptr;
			png_infop m_pInfo = nullptr;
			uint64_t m_BytesLeft = UINT64_MAX; // of a read's byte limit: the library's blocks and the image
			uint64_t m_BytesAfterImage = 0;
			bool m_bImageRead = false;
			bool m_bStoppedAfterImage = false;
		};

		// Library errors end in a long jump: the text, with the warning that explains it if any, becomes the
		// thread's last error.
		[[noreturn]] void fg_PngError(png_structp _pPng, png_const_charp _pMessage)
		{
			char *pError = CImageIO::fs_ErrorBuffer();
			if (_pMessage != pError)
			{
				char Warning[CImageIO::mc_ErrorSize];
				std::memcpy(Warning, pError, sizeof(Warning));
				if (Warning[0])
					CImageIO::fs_Fail("%s (%s)", _pMessage, Warning);
				else
					CImageIO::fs_Fail("%s", _pMessage);
			}
			png_longjmp(_pPng, 1);
		}

		void fg_PngWarning(png_structp, png_const_charp _pMessage) { CImageIO::fs_Fail("%s", _pMessage); }

		png_voidp fg_PngAlloc(png_structp _pPng, png_alloc_size_t _Size)
		{
			// No block is larger than an ancillary chunk or two of the image's widest rows: a chunk that claims
			// more is not given a block for it (the library drops it and reads on), and all blocks together stay
			// within the read's byte limit.
			auto &Context = *static_cast<CPngContext *>(png_get_mem_ptr(_pPng));
			uint64_t WidestRow = CImage::fs_RowBytes(NPixelFormat::mc_RGBA16, png_get_image_width(_pPng, Context.m_pInfo));
			uint64_t MaxBlock = mc_MaxChunkBytes + mc_BlockSlack + 2 * WidestRow;
			if (_Size > MaxBlock || _Size > Context.m_BytesLeft || Context.m_BytesLeft - _Size < mc_BlockHeader)
				return nullptr; // the library reports it
			try
			{
				size_t Size = _Size + mc_BlockHeader;
				auto *pBlock = static_cast<uint8_t *>(NMem::CAllocator_Heap::fs_Alloc(Size));
				uint64_t Taken = _Size + mc_BlockHeader;
				std::memcpy(pBlock, &Taken, sizeof(Taken));
				Context.m_BytesLeft -= Taken;
				return pBlock + mc_BlockHeader;
			}
			catch (NException::CExceptionBase const &)
			{
				return nullptr;
			}
		}

		void fg_PngFree(png_structp _pPng, png_voidp _pBlock)
		{
			if (!_pBlock)
				return;
			auto *pBlock = static_cast<uint8_t *>(_pBlock) - mc_BlockHeader;
			uint64_t Taken;
			std::memcpy(&Taken, pBlock, sizeof(Taken));
			static_cast<CPngContext *>(png_get_mem_ptr(_pPng))->m_BytesLeft += Taken;
			NMem::CAllocator_Heap::fs_Free(pBlock);
		}

		void fg_PngReadData(png_structp _pPng, png_bytep _pData, size_t _Count)
		{
			auto &Context = *static_cast<CPngContext *>(png_get_io_ptr(_pPng));
			if (Context.m_bImageRead)
			{
				// The image is whole: what follows it is not worth reading without end.
				if (_Count > mc_MaxBytesAfterImage - Context.m_BytesAfterImage)
				{
					Context.m_bStoppedAfterImage = true;
					png_longjmp(_pPng, 1);
				}
				Context.m_BytesAfterImage += _Count;
			}
			if (!CImageIO::fs_TryStream([&] { Context.m_pStream->f_ConsumeBytes(_pData, mint(_Count)); }))
				png_error(_pPng, CImageIO::fs_ErrorBuffer());
		}

		void fg_PngWriteData(png_structp _pPng, png_bytep _pData, size_t _Count)
		{
			auto &Context = *static_cast<CPngContext *>(png_get_io_ptr(_pPng));
			if (!CImageIO::fs_TryStream([&] { Context.m_pStream->f_FeedBytes(_pData, mint(_Count)); }))
				png_error(_pPng, CImageIO::fs_ErrorBuffer());
		}

		void fg_PngFlush(png_structp) {}

		// PNG colour type and bit depth against pixel format codes; the B,G,R formats use the library's BGR
		// transform.
		struct CPngMapping
		{
			uint64_t m_Format;
			int m_ColorType;
			int m_BitDepth;
			bool m_bBgr;
		};
		constexpr CPngMapping mc_Mappings[] = {
			{NPixelFormat::mc_Gray1, PNG_COLOR_TYPE_GRAY, 1, false},
			{NPixelFormat::mc_Gray2, PNG_COLOR_TYPE_GRAY, 2, false},
			{NPixelFormat::mc_Gray4, PNG_COLOR_TYPE_GRAY, 4, false},
			{NPixelFormat::mc_Gray8, PNG_COLOR_TYPE_GRAY, 8, false},
			{NPixelFormat::mc_Gray16, PNG_COLOR_TYPE_GRAY, 16, false},
			{NPixelFormat::mc_GrayAlpha8, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
			{NPixelFormat::mc_GrayAlpha16, PNG_COLOR_TYPE_GRAY_ALPHA, 16, false},
			{NPixelFormat::mc_BGR8, PNG_COLOR_TYPE_RGB, 8, true},
			{NPixelFormat::mc_BGR16, PNG_COLOR_TYPE_RGB, 16, true},
			{NPixelFormat::mc_BGRA8, PNG_COLOR_TYPE_RGB_ALPHA, 8, true},
			{NPixelFormat::mc_BGRA16, PNG_COLOR_TYPE_RGB_ALPHA, 16, true},
			{NPixelFormat::mc_RGB8, PNG_COLOR_TYPE_RGB, 8, false},
			{NPixelFormat::mc_RGB16, PNG_COLOR_TYPE_RGB, 16, false},
			{NPixelFormat::mc_RGBA8, PNG_COLOR_TYPE_RGB_ALPHA, 8, false},
			{NPixelFormat::mc_RGBA16, PNG_COLOR_TYPE_RGB_ALPHA, 16, false},
		};

		// Reading maps to the first row of a colour type and depth: the blue-first formats lead the list.
		CPngMapping const *fg_FindRead(int _ColorType, int _BitDepth) noexcept
		{
			for (auto const &Mapping : mc_Mappings)
				if (Mapping.m_ColorType == _ColorType && Mapping.m_BitDepth == _BitDepth)
					return &Mapping;
			return nullptr;
		}

		CPngMapping const *fg_FindWrite(uint64_t _Format) noexcept
		{
			for (auto const &Mapping : mc_Mappings)
				if (Mapping.m_Format == _Format)
					return &Mapping;
			return nullptr;
		}

		// Between setjmp and the library live plain values only: a long jump skips no destructor.
		bool fg_ReadPng(CPngContext &_Context, CImageMemory &_Image)
		{
			png_structp pPng = _Context.m_pPng;
			png_infop pInfo = _Context.m_pInfo;
			if (setjmp(png_jmpbuf(pPng)))
				return _Context.m_bStoppedAfterImage;

			png_set_chunk_malloc_max(pPng, mc_MaxChunkBytes);
			png_set_chunk_cache_max(pPng, mc_MaxChunks);
			png_set_read_fn(pPng, &_Context, fg_PngReadData);
			png_read_info(pPng, pInfo);
			png_uint_32 Width = png_get_image_width(pPng, pInfo);
			png_uint_32 Height = png_get_image_height(pPng, pInfo);
			int ColorType = png_get_color_type(pPng, pInfo);
			int BitDepth = png_get_bit_depth(pPng, pInfo);
			if (ColorType == PNG_COLOR_TYPE_PALETTE)
				return CImageIO::fs_Fail("Palette PNG images are not supported");
			CPngMapping const *pMapping = fg_FindRead(ColorType, BitDepth);
			if (!pMapping)
				return CImageIO::fs_Fail("PNG colour type %d with bit depth %d is not supported", ColorType, BitDepth);
			if (!CImageIO::fs_CheckReadLimit(Width, Height) || !CImageIO::fs_TakeImageBytes(pMapping->m_Format, Width, Height, _Context.m_BytesLeft))
				return false;

			if (pMapping->m_bBgr)
				png_set_bgr(pPng);
			int nPasses = png_set_interlace_handling(pPng);
			png_read_update_info(pPng, pInfo);

			if (!_Image.f_Create(pMapping->m_Format, {Width, Height, 1, 1}))
				return CImageIO::fs_Fail("Image of %u x %u pixels cannot be created", unsigned(Width), unsigned(Height));
			CImageLock Lock;
			_Image.f_LockForWrite(Lock); // a memory image's lock cannot fail, and its unlock does nothing
			if (png_get_rowbytes(pPng, pInfo) > Lock.m_RowPitch)
				return CImageIO::fs_Fail("PNG row of %zu bytes exceeds the image's row pitch", size_t(png_get_rowbytes(pPng, pInfo)));

			for (int iPass = 0; iPass < nPasses; ++iPass)
			{
				unsigned char *pRow = Lock.m_pPixels;
				for (png_uint_32 iRow = 0; iRow < Height; ++iRow, pRow += Lock.m_RowPitch)
					png_read_row(pPng, pRow, nullptr);
			}
			_Context.m_bImageRead = true;
			png_read_end(pPng, nullptr);
			_Image.f_Unlock(Lock);
			return true;
		}

		bool fg_WritePng(CPngContext &_Context, CImage const &_Image, CPngMapping const &_Mapping, CImageLock const &_Lock)
		{
			png_structp pPng = _Context.m_pPng;
			png_infop pInfo = _Context.m_pInfo;
			if (setjmp(png_jmpbuf(pPng)))
				return false;

			png_set_write_fn(pPng, &_Context, fg_PngWriteData, fg_PngFlush);
			png_set_IHDR(pPng, pInfo, _Image.f_GetWidth(), _Image.f_GetHeight(), _Mapping.m_BitDepth, _Mapping.m_ColorType,
				PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
			png_set_compression_level(pPng, 1);
			if (_Mapping.m_bBgr)
				png_set_bgr(pPng);
			png_write_info(pPng, pInfo);
			unsigned char const *pRow = _Lock.m_pPixels;
			for (uint32_t iRow = 0; iRow < _Image.f_GetHeight(); ++iRow, pRow += _Lock.m_RowPitch)
				png_write_row(pPng, pRow);
			png_write_end(pPng, pInfo);
			return true;
		}

		bool fg_CreatePng(CPngContext &_Context, bool _bWrite)
		{
			_Context.m_pPng = _bWrite
				? png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &_Context, fg_PngError, fg_PngWarning, &_Context, fg_PngAlloc, fg_PngFree)
				: png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &_Context, fg_PngError, fg_PngWarning, &_Context, fg_PngAlloc, fg_PngFree);
			if (!_Context.m_pPng)
				return CImageIO::fs_Fail("The PNG library could not create its structure");
			_Context.m_pInfo = png_create_info_struct(_Context.m_pPng);
			if (!_Context.m_pInfo)
				return CImageIO::fs_Fail("The PNG library could not create its information structure");
			return true;
		}
	}

	bool CImageIO_Png::f_HandlesFileName(NStr::CMStr const &_FileName) { return fs_HasExtension(_FileName, "png"); }

	bool CImageIO_Png::f_CanReadStream(NStream::CBinaryStream &_Stream)
	{
		png_byte Signature[8];
		return fs_PeekBytes(_Stream, Signature, sizeof(Signature)) && png_sig_cmp(Signature, 0, sizeof(Signature)) == 0;
	}

	bool CImageIO_Png::f_Read(CImageMemory &_Image, NStream::CBinaryStream &_Stream)
	{
		fs_ClearError();
		CPngContext Context;
		Context.m_pStream = &_Stream;
		Context.m_BytesLeft = fs_GetByteLimit();
		bool bResult = false;
		if (fg_CreatePng(Context, false))
		{
			// the image's buffer may raise
			(void)fs_TryStream([&] { bResult = fg_ReadPng(Context, _Image); });
		}
		if (Context.m_pPng)
			png_destroy_read_struct(&Context.m_pPng, Context.m_pInfo ? &Context.m_pInfo : nullptr, nullptr);
		if (!bResult)
			_Image.f_Clear();
		return bResult;
	}

	bool CImageIO_Png::f_Write(CImage &_Image, NStream::CBinaryStream &_Stream)
	{
		fs_ClearError();
		CPngMapping const *pMapping = fg_FindWrite(_Image.f_GetFormat());
		if (!pMapping)
			return fs_Fail("Pixel format 0x%016llx cannot be written as PNG", (unsigned long long)_Image.f_GetFormat());
		uint64_t RowBytes = CImage::fs_RowBytes(_Image.f_GetFormat(), _Image.f_GetWidth());
		if (RowBytes > _Image.f_GetRowPitch())
			return fs_Fail("Row pitch %u is shorter than a row of %llu bytes", unsigned(_Image.f_GetRowPitch()), (unsigned long long)RowBytes);

		CImageLock Lock;
		if (!_Image.f_LockForRead(Lock))
			return fs_Fail("The image could not be locked for reading");
		bool bResult = false;
		CPngContext Context;
		Context.m_pStream = &_Stream;
		if (!Lock.m_pPixels && _Image.f_GetWidth() && _Image.f_GetHeight())
			fs_Fail("The image has no pixels");
		else if (fg_CreatePng(Context, true))
			bResult = fg_WritePng(Context, _Image, *pMapping, Lock);
		if (Context.m_pPng)
			png_destroy_write_struct(&Context.m_pPng, Context.m_pInfo ? &Context.m_pInfo : nullptr);
		_Image.f_Unlock(Lock);
		return bResult;
	}
}

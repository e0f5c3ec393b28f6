#pragma once
// Shared pieces of the image tests: pixel patterns, a view image over outside memory, failing streams.

#include "vyr/exception/exception.h"
#include "vyr/graphics/image_io.h"
#include "vyr/stream/binary_stream_memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace NImageTest
{
	using namespace NVyr;
	using namespace NVyr::NGraphics;

	// Deterministic noise over a gradient: compresses like a photo, not like a flat fill.
	inline void fg_FillPhoto(CImage &_Image, uint32_t _Seed = 1)
	{
		CImageLock Lock;
		ASSERT_TRUE(_Image.f_LockForWrite(Lock));
		uint64_t RowBytes = CImage::fs_RowBytes(_Image.f_GetFormat(), _Image.f_GetWidth());
		// Block formats hold one row of blocks per four pixel rows.
		uint64_t Rows = CImage::fs_RowsPerSlice(_Image.f_GetFormat(), _Image.f_GetHeight());
		uint32_t State = _Seed * 2654435761u + 1;
		for (uint64_t y = 0; y < Rows; ++y)
			for (uint64_t x = 0; x < RowBytes; ++x)
			{
				State = State * 1664525u + 1013904223u;
				Lock.m_pPixels[y * Lock.m_RowPitch + x] = uint8_t((x * 3 + y * 2) / 4 + (State >> 28));
			}
		_Image.f_Unlock(Lock);
	}

	// The pixel bytes of the first slice, row padding left out.
	inline std::vector<uint8_t> fg_Rows(CImage &_Image)
	{
		std::vector<uint8_t> Bytes;
		CImageLock Lock;
		if (!_Image.f_LockForRead(Lock))
			return Bytes;
		uint64_t RowBytes = CImage::fs_RowBytes(_Image.f_GetFormat(), _Image.f_GetWidth());
		uint64_t Rows = CImage::fs_RowsPerSlice(_Image.f_GetFormat(), _Image.f_GetHeight());
		for (uint64_t y = 0; y < Rows; ++y)
			Bytes.insert(Bytes.end(), Lock.m_pPixels + size_t(y) * Lock.m_RowPitch, Lock.m_pPixels + size_t(y) * Lock.m_RowPitch + RowBytes);
		_Image.f_Unlock(Lock);
		return Bytes;
	}

	// An image over outside memory with any pitches, and locks that can be made to fail.
	class CImageView final : public CImage
	{
	public:
		CImageView(uint64_t _Format, uint32_t _Width, uint32_t _Height, uint32_t _RowPitch, std::vector<uint8_t> &_Bytes)
			: m_pBytes(_Bytes.data())
		{
			m_Format = _Format;
			m_Width = _Width;
			m_Height = _Height;
			m_Depth = 1;
			m_Layers = 1;
			m_RowPitch = _RowPitch;
			m_SlicePitch = uint32_t(_Bytes.size());
			m_LayerPitch = uint32_t(_Bytes.size());
		}
		void f_Unlock(CImageLock &) override { ++m_nUnlocks; }

		bool m_bFailLock = false;
		int m_nLocks = 0;
		int m_nUnlocks = 0;

	protected:
		bool fp_Lock(CImageLock &_Lock) override
		{
			if (m_bFailLock)
				return false;
			++m_nLocks;
			_Lock = {m_pBytes, m_RowPitch, m_SlicePitch, m_LayerPitch, 0};
			return true;
		}

	private:
		uint8_t *m_pBytes;
	};

	// A memory stream whose reads and writes raise the file exception once _Budget bytes have moved.
	class CFailingStream : public NStream::CBinaryStreamMemory
	{
	public:
		explicit CFailingStream(mint _Budget)
			: m_Budget(_Budget)
		{
		}
		void f_ConsumeBytes(void *_pDestination, mint _Count) override
		{
			fp_Spend(_Count);
			NStream::CBinaryStreamMemory::f_ConsumeBytes(_pDestination, _Count);
		}
		void f_FeedBytes(void const *_pSource, mint _Count) override
		{
			fp_Spend(_Count);
			NStream::CBinaryStreamMemory::f_FeedBytes(_pSource, _Count);
		}
		mint m_Budget;

	private:
		void fp_Spend(mint _Count)
		{
			if (_Count > m_Budget)
				throw NFile::CExceptionFile(__FILE__, __LINE__, "", "Simulated device failure");
			m_Budget -= _Count;
		}
	};

	// Fills the stream without its own feed, so that a failing stream's budget is not spent.
	inline void fg_SetBytes(NStream::CBinaryStreamMemory &_Stream, std::vector<uint8_t> const &_Bytes)
	{
		_Stream.f_SetLength(0);
		_Stream.f_SetPosition(0);
		if (!_Bytes.empty())
			_Stream.NStream::CBinaryStreamMemory::f_FeedBytes(_Bytes.data(), mint(_Bytes.size()));
		_Stream.f_SetPosition(0);
	}

	inline std::vector<uint8_t> fg_GetBytes(NStream::CBinaryStreamMemory const &_Stream)
	{
		return std::vector<uint8_t>(_Stream.f_GetData(), _Stream.f_GetData() + _Stream.f_GetLength());
	}

	struct CHostileCase
	{
		char const *m_pName;
		std::vector<uint8_t> m_File;
		mint m_FailAfter = -1; // bytes the stream moves before it fails; -1 never
	};

	// Each file is refused within a second with a text, and the image ends empty.
	inline void fg_ExpectRefused(CImageIO &_Codec, std::vector<CHostileCase> const &_Cases)
	{
		for (auto const &Case : _Cases)
		{
			SCOPED_TRACE(Case.m_pName);
			CFailingStream Stream(Case.m_FailAfter >= 0 ? Case.m_FailAfter : INT64_MAX);
			fg_SetBytes(Stream, Case.m_File);
			CImageMemory Image;
			ASSERT_TRUE(Image.f_Create(NPixelFormat::mc_Gray8, {4, 4, 1, 1}));
			auto Start = std::chrono::steady_clock::now();
			EXPECT_FALSE(_Codec.f_Read(Image, Stream));
			EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(1));
			EXPECT_STRNE(CImageIO::fs_GetLastError(), "");
			std::printf("  %s: %s\n", Case.m_pName, CImageIO::fs_GetLastError());
			EXPECT_EQ(Image.f_GetBufferSize(), 0u);
			EXPECT_EQ(Image.f_GetWidth(), 0u);
		}
	}
}

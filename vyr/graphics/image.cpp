/*
 * Works out how an image lies in memory and copies or converts pixels between images. Row, slice
 * and layer pitches are derived in that order in 64 bits, each from the one before, and must fit
 * 32 bits before an image stores them. f_Create then sizes the buffer and clears the bytes between
 * the pixels. f_ConvertTo settles size, formats and pitches before it takes the locks, walks
 * layers, slices and rows by the locks' pitches, and releases both locks before it returns.
 */
#include "vyr/graphics/image.h"

#include "vyr/exception/exception.h"
#include "vyr/exception/signature_text.h"

#include <algorithm>
#include <cstring>

namespace NVyr::NGraphics
{
	namespace
	{
		constexpr uint64_t fg_Align16(uint64_t _Value) noexcept { return (_Value + 15) & ~uint64_t(15); }

		// Where a row of a layer, slice and row index starts, in size_t so that no offset wraps.
		size_t fg_RowOffset(CImageLock const &_Lock, size_t _Layer, size_t _Slice, size_t _Row) noexcept
		{
			return _Layer * _Lock.m_LayerPitch + _Slice * _Lock.m_SlicePitch + _Row * _Lock.m_RowPitch;
		}

		// Byte offsets in a pixel of the high byte of each channel; -1 for an absent channel.
		struct CChannelLayout
		{
			uint64_t m_Format;
			int32_t m_BytesPerPixel;
			// Gray entries give all three colours offset 0, so one sample fills red, green and
			// blue. Of a 16-bit sample only the high byte is read, so 0xABCD becomes 0xAB.
			int32_t m_Red, m_Green, m_Blue, m_Alpha;
		};

		using namespace NPixelFormat;

		// Sources the 8-bit colour formats are converted from (16-bit samples are most significant byte first).
		constexpr CChannelLayout mc_Sources[] = {
			{mc_Gray8, 1, 0, 0, 0, -1},
			{mc_GrayAlpha8, 2, 0, 0, 0, 1},
			{mc_Gray16, 2, 0, 0, 0, -1},
			{mc_GrayAlpha16, 4, 0, 0, 0, 2},
			{mc_BGR8, 3, 2, 1, 0, -1},
			{mc_BGRA8, 4, 2, 1, 0, 3},
			{mc_RGB8, 3, 0, 1, 2, -1},
			{mc_RGBA8, 4, 0, 1, 2, 3},
			{mc_BGR16, 6, 4, 2, 0, -1},
			{mc_BGRA16, 8, 4, 2, 0, 6},
			{mc_RGB16, 6, 0, 2, 4, -1},
			{mc_RGBA16, 8, 0, 2, 4, 6},
		};
		constexpr size_t mc_nDestinations = 4; // the 8-bit colour formats lead the list from index 4
		constexpr size_t mc_FirstDestination = 4;

		CChannelLayout const *fg_FindLayout(uint64_t _Format, size_t _First, size_t _End) noexcept
		{
			for (size_t i = _First; i < _End; ++i)
				if (mc_Sources[i].m_Format == _Format)
					return &mc_Sources[i];
			return nullptr;
		}

		void fg_ConvertRow(unsigned char const *_pSource, unsigned char *_pDestination, uint32_t _Width, CChannelLayout const &_From,
			CChannelLayout const &_To) noexcept
		{
			for (uint32_t x = 0; x < _Width; ++x, _pSource += _From.m_BytesPerPixel, _pDestination += _To.m_BytesPerPixel)
			{
				// From mc_BGR16 to mc_RGBA8, byte 4 goes to 0, byte 2 to 1 and byte 0 to 2, and
				// alpha, absent in the source, becomes 255. Alpha that the destination lacks is
				// dropped without blending.
				_pDestination[_To.m_Red] = _pSource[_From.m_Red];
				_pDestination[_To.m_Green] = _pSource[_From.m_Green];
				_pDestination[_To.m_Blue] = _pSource[_From.m_Blue];
				if (_To.m_Alpha >= 0)
					_pDestination[_To.m_Alpha] = _From.m_Alpha >= 0 ? _pSource[_From.m_Alpha] : 255;
			}
		}

		// The pitches hold every row of a slice and every slice of a layer, so that no visit leaves the pixels.
		bool fg_PitchesHold(CImage const &_Image, uint64_t _RowBytes) noexcept
		{
			uint64_t Rows = CImage::fs_RowsPerSlice(_Image.f_GetFormat(), _Image.f_GetHeight());
			return _RowBytes <= _Image.f_GetRowPitch() && Rows * _Image.f_GetRowPitch() <= _Image.f_GetSlicePitch()
				&& uint64_t(_Image.f_GetDepth()) * _Image.f_GetSlicePitch() <= _Image.f_GetLayerPitch();
		}
	}

	uint64_t CImage::fs_RowBytes(uint64_t _Format, uint32_t _Width) noexcept
	{
		// Partial blocks and bytes round up: width 5 is 2 blocks, 32 bytes at 16 a block, and 10
		// pixels of 1 bit take 2 bytes.
		if (uint32_t BlockBytes = NPixelFormat::fg_BlockBytes(_Format))
			return (uint64_t(_Width) + 3) / 4 * BlockBytes;
		return (uint64_t(_Width) * NPixelFormat::fg_BitsPerPixel(_Format) + 7) / 8;
	}

	uint64_t CImage::fs_RowsPerSlice(uint64_t _Format, uint32_t _Height) noexcept
	{
		return NPixelFormat::fg_BlockBytes(_Format) ? (uint64_t(_Height) + 3) / 4 : _Height;
	}

	namespace
	{
		// The pitches of an image, computed where given as 0; false when a given one is too short or any
		// is past 32 bits.
		bool fg_Pitches(uint64_t _Format, CImageSize const &_Size, uint64_t &_ioRow, uint64_t &_ioSlice, uint64_t &_ioLayer) noexcept
		{
			uint32_t Class = NPixelFormat::fg_Class(_Format);
			if (Class == 2)
				return false;
			// Classes above 8 skip this: given pitches are taken unchecked apart from the 32-bit
			// limit, and a pitch of 0 stays 0.
			if (Class <= 8)
			{
				uint64_t RowBytes = CImage::fs_RowBytes(_Format, _Size.m_Width);
				uint64_t Rows = CImage::fs_RowsPerSlice(_Format, _Size.m_Height);
				// A row of 16-byte blocks is a multiple of 16 already. For mc_BGR8 at 5 x 3 and
				// depth 1 the row is 15 bytes, its pitch 16, and the slice and layer pitches 48.
				if (!_ioRow)
					_ioRow = NPixelFormat::fg_BlockBytes(_Format) == 16 ? RowBytes : fg_Align16(RowBytes);
				else if (_ioRow < RowBytes)
					return false;
				if (!_ioSlice)
					_ioSlice = fg_Align16(_ioRow * Rows);
				else if (_ioSlice < _ioRow * Rows)
					return false;
				if (!_ioLayer)
					_ioLayer = fg_Align16(_ioSlice * _Size.m_Depth);
				else if (_ioLayer < _ioSlice * _Size.m_Depth)
					return false;
			}
			// A product above can wrap only if the pitch in it is already past 32 bits, and that
			// pitch fails here. So row and slice must be tested too, not just the layer.
			return _ioRow <= UINT32_MAX && _ioSlice <= UINT32_MAX && _ioLayer <= UINT32_MAX;
		}
	}

	uint64_t CImageMemory::fs_BufferBytes(uint64_t _Format, CImageSize const &_Size) noexcept
	{
		uint64_t Row = 0, Slice = 0, Layer = 0;
		return fg_Pitches(_Format, _Size, Row, Slice, Layer) ? Layer * _Size.m_Layers : 0;
	}

	bool CImageMemory::f_Create(uint64_t _Format, CImageSize const &_Size, CImagePitches const &_Pitches)
	{
		// fg_Pitches writes through its references even when it then refuses, so it works on
		// copies and the image's fields change only afterwards.
		uint64_t Row = _Pitches.m_Row;
		uint64_t Slice = _Pitches.m_Slice;
		uint64_t Layer = _Pitches.m_Layer;
		if (!fg_Pitches(_Format, _Size, Row, Slice, Layer))
			return false;

		uint64_t Bytes = Layer * _Size.m_Layers;
		if (Bytes != m_Buffer.f_GetLen())
		{
			m_Buffer.f_Clear(); // nothing of the old pixels is kept, so nothing is copied
			m_Buffer.f_SetLen(Bytes, true);
		}

		m_Format = _Format;
		m_Width = _Size.m_Width;
		m_Height = _Size.m_Height;
		m_Depth = _Size.m_Depth;
		m_Layers = _Size.m_Layers;
		m_RowPitch = uint32_t(Row);
		m_SlicePitch = uint32_t(Slice);
		m_LayerPitch = uint32_t(Layer);
		fp_ClearPadding();
		return true;
	}

	void CImageMemory::fp_ClearPadding() noexcept
	{
		unsigned char *pPixels = m_Buffer.f_GetArray();
		if (!pPixels)
			return;
		if (NPixelFormat::fg_Class(m_Format) > 8)
		{
			std::memset(pPixels, 0, m_Buffer.f_GetLen());
			return;
		}
		// A row's last byte that holds fewer pixels than it could is cleared whole: writers of part of a byte
		// (the PNG library) keep its other bits.
		size_t RowBytes = NPixelFormat::fg_BlockBytes(m_Format) ? fs_RowBytes(m_Format, m_Width)
																: size_t(m_Width) * NPixelFormat::fg_BitsPerPixel(m_Format) / 8;
		size_t Rows = fs_RowsPerSlice(m_Format, m_Height);
		for (size_t iLayer = 0; iLayer < m_Layers; ++iLayer)
		{
			unsigned char *pLayer = pPixels + iLayer * m_LayerPitch;
			for (size_t iSlice = 0; iSlice < m_Depth; ++iSlice)
			{
				unsigned char *pSlice = pLayer + iSlice * m_SlicePitch;
				// RowBytes is rounded down for a partial byte: 10 pixels of 1 bit give 1, not 2,
				// so clearing starts at the byte with the last two pixels. fg_Pitches has made
				// sure that no subtraction below goes under zero.
				if (RowBytes < m_RowPitch)
				{
					for (size_t iRow = 0; iRow < Rows; ++iRow)
						std::memset(pSlice + iRow * m_RowPitch + RowBytes, 0, m_RowPitch - RowBytes);
				}
				std::memset(pSlice + Rows * m_RowPitch, 0, m_SlicePitch - Rows * m_RowPitch);
			}
			// With a given slice pitch of 50 and a depth of 3, the computed layer pitch is 160 and
			// these are its last 10 bytes.
			size_t Used = size_t(m_Depth) * m_SlicePitch;
			std::memset(pLayer + Used, 0, m_LayerPitch - Used);
		}
	}

	void CImageMemory::f_Clear() noexcept
	{
		m_Buffer.f_Clear();
		m_Format = 0;
		m_Width = m_Height = m_Depth = m_Layers = 0;
		m_RowPitch = m_SlicePitch = m_LayerPitch = 0;
	}

	bool CImageMemory::fp_Lock(CImageLock &_Lock)
	{
		// The lock is a bare view into m_Buffer with nothing counted, so it must not be used after
		// f_Create or f_Clear.
		_Lock.m_pPixels = m_Buffer.f_GetArray();
		_Lock.m_RowPitch = m_RowPitch;
		_Lock.m_SlicePitch = m_SlicePitch;
		_Lock.m_LayerPitch = m_LayerPitch;
		_Lock.m_Reserved = 0;
		return true;
	}

	bool CImage::f_ConvertTo(CImage &_Destination)
	{
		if (m_Width != _Destination.m_Width || m_Height != _Destination.m_Height || m_Depth != _Destination.m_Depth
			|| m_Layers != _Destination.m_Layers)
			return false;

		uint64_t DestinationFormat = _Destination.m_Format;
		bool bCopy = m_Format == DestinationFormat;
		CChannelLayout const *pFrom = nullptr;
		CChannelLayout const *pTo = nullptr;
		uint64_t SourceRowBytes = 0;
		uint64_t DestinationRowBytes = 0;
		if (bCopy)
		{
			if (NPixelFormat::fg_Class(m_Format) == 2)
				return false;
		}
		else
		{
			// Any listed format can be a source, but only four can be a destination: mc_Gray8 to
			// mc_RGBA8 works, mc_RGBA8 to mc_Gray8 returns false.
			pFrom = fg_FindLayout(m_Format, 0, std::size(mc_Sources));
			pTo = fg_FindLayout(DestinationFormat, mc_FirstDestination, mc_FirstDestination + mc_nDestinations);
			if (!pFrom || !pTo)
				return false;
			SourceRowBytes = uint64_t(m_Width) * pFrom->m_BytesPerPixel;
			DestinationRowBytes = uint64_t(m_Width) * pTo->m_BytesPerPixel;
		}
		// For a plain copy both row sizes are 0 and the row test passes, because the copy length
		// comes from the pitches themselves. Testing before locking leaves nothing to undo on a
		// refusal.
		if (!fg_PitchesHold(*this, SourceRowBytes) || !fg_PitchesHold(_Destination, DestinationRowBytes))
			return false;

		CImageLock Source;
		if (!f_LockForRead(Source))
			return false;
		CImageLock Destination;
		if (!_Destination.f_LockForWrite(Destination))
		{
			f_Unlock(Source);
			return false;
		}

		// One count serves both images: a copy has one format on both sides, and the convertible
		// formats are not block classes, so their rows equal the height.
		size_t Rows = fs_RowsPerSlice(m_Format, m_Height);
		// Row padding is copied along; the shorter pitch keeps memcpy inside both rows, 16 bytes
		// for pitches of 16 and 32.
		size_t CopyBytes = std::min(Source.m_RowPitch, Destination.m_RowPitch);
		// A null pixel pointer is not a failure: the walk is skipped, both locks are still
		// released and the result is true.
		if (Source.m_pPixels && Destination.m_pPixels)
		{
			for (size_t iLayer = 0; iLayer < m_Layers; ++iLayer)
				for (size_t iSlice = 0; iSlice < m_Depth; ++iSlice)
					for (size_t iRow = 0; iRow < Rows; ++iRow)
					{
						unsigned char const *pSourceRow = Source.m_pPixels + fg_RowOffset(Source, iLayer, iSlice, iRow);
						unsigned char *pDestinationRow = Destination.m_pPixels + fg_RowOffset(Destination, iLayer, iSlice, iRow);
						if (bCopy)
							std::memcpy(pDestinationRow, pSourceRow, CopyBytes);
						else
							fg_ConvertRow(pSourceRow, pDestinationRow, m_Width, *pFrom, *pTo);
					}
		}

		_Destination.f_Unlock(Destination);
		f_Unlock(Source);
		return true;
	}

	void CImage::fs_ConvertImage(CImage &_Source, CImage &_Destination)
	{
		CImageLock Source;
		if (!_Source.f_LockForRead(Source))
			throw NException::CException("vyr_graphics_image", 1146, DVyrFunctionName, "Failed to lock source image");
		CImageLock Destination;
		if (!_Destination.f_LockForWrite(Destination))
		{
			// No guard holds the source lock, so it is released by hand before the throw.
			_Source.f_Unlock(Source);
			throw NException::CException("vyr_graphics_image", 1150, DVyrFunctionName, "Failed to lock destinatio image");
		}
		_Destination.f_Unlock(Destination);
		_Source.f_Unlock(Source);
	}
}

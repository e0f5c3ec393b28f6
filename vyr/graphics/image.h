#pragma once
// Images described by a 64-bit pixel format code and up to four dimensions, their pixels reached through a
// lock that gives a pointer and pitches. CImageMemory owns its pixels in the default heap.

#include "vyr/container/vector.h"

#include <cstddef>
#include <cstdint>

namespace NVyr::NGraphics
{
	// Pixel format codes: four 14-bit channel fields (alpha at bit 0, blue 14, green 28, red or gray 42) and
	// the class in bits 59 to 63. A field holds a descriptor (memory position in bits 5 to 7, 5 = absent) and
	// the channel's width in bits 8 to 13.
	namespace NPixelFormat
	{
		inline constexpr uint64_t mc_Gray1 = 0x0004100A002800A0;
		inline constexpr uint64_t mc_Gray2 = 0x0008100A002800A0;
		inline constexpr uint64_t mc_Gray4 = 0x0010100A002800A0;
		inline constexpr uint64_t mc_Gray8 = 0x0020100A002800A0;
		inline constexpr uint64_t mc_Gray16 = 0x0040100A002800A0;
		inline constexpr uint64_t mc_GrayAlpha8 = 0x0020100A40280820;
		inline constexpr uint64_t mc_GrayAlpha16 = 0x0040100A40281020;
		inline constexpr uint64_t mc_BGR8 = 0x00211082420100A4;
		inline constexpr uint64_t mc_BGRA8 = 0x0021108242010864;
		inline constexpr uint64_t mc_RGB8 = 0x00201082421100A4;
		inline constexpr uint64_t mc_RGBA8 = 0x0020108242110864;
		inline constexpr uint64_t mc_BGR16 = 0x00411102440100A4;
		inline constexpr uint64_t mc_BGRA16 = 0x0041110244011064;
		inline constexpr uint64_t mc_RGB16 = 0x00401102441100A4;
		inline constexpr uint64_t mc_RGBA16 = 0x0040110244111064;
		inline constexpr uint64_t mc_RGBA32 = 0x00801A026811A066;
		inline constexpr uint64_t mc_RGBA32Intermediate = 0x0880160258116065;

		[[nodiscard]] constexpr uint32_t fg_Class(uint64_t _Format) noexcept { return uint32_t(_Format >> 59); }
		[[nodiscard]] constexpr uint32_t fg_ChannelBits(uint64_t _Format, uint32_t _Shift) noexcept
		{
			return uint32_t(_Format >> (_Shift + 8)) & 0x3F;
		}
		[[nodiscard]] constexpr uint32_t fg_BitsPerPixel(uint64_t _Format) noexcept
		{
			return fg_ChannelBits(_Format, 0) + fg_ChannelBits(_Format, 14) + fg_ChannelBits(_Format, 28) + fg_ChannelBits(_Format, 42);
		}
		// Bytes of one block of 4 x 4 pixels; 0 for classes that are not blocks.
		[[nodiscard]] constexpr uint32_t fg_BlockBytes(uint64_t _Format) noexcept
		{
			uint32_t Class = fg_Class(_Format);
			if (Class == 3 || Class == 7 || Class == 8)
				return 8;
			if (Class >= 4 && Class <= 6)
				return 16;
			return 0;
		}

		static_assert(fg_BitsPerPixel(mc_Gray1) == 1 && fg_BitsPerPixel(mc_Gray16) == 16);
		static_assert(fg_BitsPerPixel(mc_GrayAlpha8) == 16 && fg_BitsPerPixel(mc_GrayAlpha16) == 32);
		static_assert(fg_BitsPerPixel(mc_BGR8) == 24 && fg_BitsPerPixel(mc_RGBA8) == 32);
		static_assert(fg_BitsPerPixel(mc_RGB16) == 48 && fg_BitsPerPixel(mc_BGRA16) == 64);
		static_assert(fg_BitsPerPixel(mc_RGBA32) == 128 && fg_BitsPerPixel(mc_RGBA32Intermediate) == 128);
		static_assert(fg_Class(mc_RGBA32) == 0 && fg_Class(mc_RGBA32Intermediate) == 1);
	}

	struct CImageSize
	{
		uint32_t m_Width = 0;
		uint32_t m_Height = 0;
		uint32_t m_Depth = 1;
		uint32_t m_Layers = 1;
	};

	// 0 asks f_Create for the computed pitch.
	struct CImagePitches
	{
		uint32_t m_Row = 0;
		uint32_t m_Slice = 0;
		uint32_t m_Layer = 0;
	};

	struct CImageLock
	{
		unsigned char *m_pPixels = nullptr;
		uint32_t m_RowPitch = 0;
		uint32_t m_SlicePitch = 0;
		uint32_t m_LayerPitch = 0;
		uint64_t m_Reserved = 0;
	};
	static_assert(sizeof(CImageLock) == 32 && offsetof(CImageLock, m_RowPitch) == 8 && offsetof(CImageLock, m_Reserved) == 24);

	class CImage
	{
	public:
		CImage() noexcept = default;
		CImage(CImage const &) = delete;
		CImage &operator=(CImage const &) = delete;
		virtual ~CImage() = default;

		virtual bool f_LockForRead(CImageLock &_Lock) { return fs_LockForAccess(*this, _Lock); }
		virtual bool f_LockForWrite(CImageLock &_Lock) { return fs_LockForAccess(*this, _Lock); }
		virtual void f_Unlock(CImageLock &_Lock) = 0;

		// Copies this image into _Destination of the same size, converting the pixels where a conversion
		// exists; false (destination untouched) otherwise.
		bool f_ConvertTo(CImage &_Destination);
		// Locks and unlocks both images; raises CException for a failed lock.
		static void fs_ConvertImage(CImage &_Source, CImage &_Destination);

		[[nodiscard]] uint64_t f_GetFormat() const noexcept { return m_Format; }
		[[nodiscard]] uint32_t f_GetWidth() const noexcept { return m_Width; }
		[[nodiscard]] uint32_t f_GetHeight() const noexcept { return m_Height; }
		[[nodiscard]] uint32_t f_GetDepth() const noexcept { return m_Depth; }
		[[nodiscard]] uint32_t f_GetLayers() const noexcept { return m_Layers; }
		[[nodiscard]] uint32_t f_GetRowPitch() const noexcept { return m_RowPitch; }
		[[nodiscard]] uint32_t f_GetSlicePitch() const noexcept { return m_SlicePitch; }
		[[nodiscard]] uint32_t f_GetLayerPitch() const noexcept { return m_LayerPitch; }

		// Bytes of pixels in one row (of blocks, for block classes); rows in one slice. 64-bit, never wrapping.
		[[nodiscard]] static uint64_t fs_RowBytes(uint64_t _Format, uint32_t _Width) noexcept;
		[[nodiscard]] static uint64_t fs_RowsPerSlice(uint64_t _Format, uint32_t _Height) noexcept;

	protected:
		virtual bool fp_Lock(CImageLock &_Lock) = 0;
		static bool fs_LockForAccess(CImage &_Image, CImageLock &_Lock) { return _Image.fp_Lock(_Lock); }

		uint64_t m_Format = 0;
		uint32_t m_Width = 0;
		uint32_t m_Height = 0;
		uint32_t m_Depth = 0;
		uint32_t m_Layers = 0;
		uint32_t m_RowPitch = 0;
		uint32_t m_SlicePitch = 0;
		uint32_t m_LayerPitch = 0;
	};

	class CImageMemory final : public CImage
	{
	public:
		CImageMemory() noexcept = default;

		// Sets format, size and pitches and sizes the buffer. False, the image left as it was, for class 2,
		// for a given pitch too short to hold its row, slice or layer, and for a pitch past 32 bits. The
		// bytes outside the pixels (row, slice and layer padding) are cleared; the pixels are not.
		// A buffer the heap cannot supply raises CExceptionMemory.
		bool f_Create(uint64_t _Format, CImageSize const &_Size, CImagePitches const &_Pitches = {});
		// Back to an empty image: no format, no size, no buffer.
		void f_Clear() noexcept;

		void f_Unlock(CImageLock &) override {}
		[[nodiscard]] size_t f_GetBufferSize() const noexcept { return m_Buffer.f_GetLen(); }
		// The buffer f_Create would size for computed pitches; 0 when it would refuse the format or size.
		[[nodiscard]] static uint64_t fs_BufferBytes(uint64_t _Format, CImageSize const &_Size) noexcept;

	protected:
		bool fp_Lock(CImageLock &_Lock) override;

	private:
		void fp_ClearPadding() noexcept;

		NContainer::TCVector<unsigned char> m_Buffer;
	};
}

#pragma once
// JPEG files: read into 8-bit B,G,R images; written as RGB JPEG of quality 85 (Adobe marker, no JFIF),
// the four 8-bit colour formats directly, other formats through a conversion to R,G,B.

#include "vyr/graphics/image_io.h"

namespace NZOCC
{
	class CImageIO_Jpeg final : public NVyr::NGraphics::CImageIO
	{
	public:
		static constexpr int mc_Quality = 85;
		static constexpr int mc_MaxScans = 500;

		[[nodiscard]] bool f_HandlesFileName(NVyr::NStr::CMStr const &_FileName) override;
		[[nodiscard]] bool f_CanReadStream(NVyr::NStream::CBinaryStream &_Stream) override;
		bool f_Read(NVyr::NGraphics::CImageMemory &_Image, NVyr::NStream::CBinaryStream &_Stream) override;
		bool f_Write(NVyr::NGraphics::CImage &_Image, NVyr::NStream::CBinaryStream &_Stream) override;
	};
}

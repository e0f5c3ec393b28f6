#pragma once
// PNG files: every non-palette PNG reads into blue-first images; gray, gray with alpha and colour images of
// 1 to 16 bits per channel write.

#include "vyr/graphics/image_io.h"

namespace NZOCC
{
	class CImageIO_Png final : public NVyr::NGraphics::CImageIO
	{
	public:
		[[nodiscard]] bool f_HandlesFileName(NVyr::NStr::CMStr const &_FileName) override;
		[[nodiscard]] bool f_CanReadStream(NVyr::NStream::CBinaryStream &_Stream) override;
		bool f_Read(NVyr::NGraphics::CImageMemory &_Image, NVyr::NStream::CBinaryStream &_Stream) override;
		bool f_Write(NVyr::NGraphics::CImage &_Image, NVyr::NStream::CBinaryStream &_Stream) override;
	};
}

// Arbitrary bytes read as a JPEG from a memory stream, under a low pixel limit: a false with a text or an
// image, never a crash, an overrun or a leak. Seeds: fuzz/corpus/jpeg_read.

#include "vyr/graphics/image_io_jpeg.h"
#include "vyr/stream/binary_stream_memory.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *_pData, size_t _Size)
{
	NVyr::NGraphics::CImageIO::fs_SetReadLimit(1 << 20);
	NVyr::NStream::CBinaryStreamMemory Stream;
	if (_Size)
		Stream.f_FeedBytes(_pData, NVyr::mint(_Size));
	Stream.f_SetPosition(0);
	NZOCC::CImageIO_Jpeg Jpeg;
	(void)Jpeg.f_CanReadStream(Stream);
	NVyr::NGraphics::CImageMemory Image;
	if (!Jpeg.f_Read(Image, Stream) && (Image.f_GetBufferSize() || !*NVyr::NGraphics::CImageIO::fs_GetLastError()))
		__builtin_trap(); // a failure leaves an empty image and a text
	return 0;
}

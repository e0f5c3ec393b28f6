// JPEG files from arbitrary bytes. Seeds: fuzz/corpus/jpeg_read, small files of the writer.

#include "image_read.h"

#include "vyr/graphics/image_io_jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *_pData, size_t _Size)
{
	return fg_FuzzImageRead<NZOCC::CImageIO_Jpeg>(_pData, _Size);
}

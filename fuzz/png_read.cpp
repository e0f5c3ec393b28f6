// PNG files from arbitrary bytes. Seeds: fuzz/corpus/png_read, small files of the writer.

#include "image_read.h"

#include "vyr/graphics/image_io_png.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *_pData, size_t _Size)
{
	return fg_FuzzImageRead<NZOCC::CImageIO_Png>(_pData, _Size);
}

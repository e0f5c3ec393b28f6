#pragma once
// Arbitrary bytes read as an image from a memory stream, under low pixel and byte limits: a false with a
// text and an empty image, or an image; never a crash, an overrun or a leak.

#include "vyr/graphics/image_io.h"
#include "vyr/stream/binary_stream_memory.h"

#include <cstddef>
#include <cstdint>

template <typename t_CCodec>
int fg_FuzzImageRead(uint8_t const *_pData, size_t _Size)
{
	NVyr::NGraphics::CImageIO::fs_SetReadLimit(1 << 20);
	NVyr::NGraphics::CImageIO::fs_SetByteLimit(64 << 20);
	NVyr::NStream::CBinaryStreamMemory Stream;
	if (_Size)
		Stream.f_FeedBytes(_pData, NVyr::mint(_Size));
	Stream.f_SetPosition(0);
	t_CCodec Codec;
	(void)Codec.f_CanReadStream(Stream);
	NVyr::NGraphics::CImageMemory Image;
	if (!Codec.f_Read(Image, Stream) && (Image.f_GetBufferSize() || !*NVyr::NGraphics::CImageIO::fs_GetLastError()))
		__builtin_trap();
	return 0;
}

#pragma once
// Reader and writer of one image file format over the library's byte streams. The codecs hold no state:
// one object serves any number of threads. Every false leaves a text for the calling thread in
// fs_GetLastError: the codec library's message or ours.

#include "vyr/exception/exception.h"
#include "vyr/graphics/image.h"
#include "vyr/str/mstr.h"
#include "vyr/stream/binary_stream.h"

#include <cstdint>

namespace NVyr::NGraphics
{
	class CImageIO
	{
	public:
		virtual ~CImageIO() = default;

		// True when the name's extension (after its last dot) is the codec's, compared without case.
		[[nodiscard]] virtual bool f_HandlesFileName(NStr::CMStr const &_FileName) = 0;
		// True when the stream holds the format's signature at its position; the position is kept.
		[[nodiscard]] virtual bool f_CanReadStream(NStream::CBinaryStream &_Stream) = 0;
		// On false the image is empty.
		virtual bool f_Read(CImageMemory &_Image, NStream::CBinaryStream &_Stream) = 0;
		virtual bool f_Write(CImage &_Image, NStream::CBinaryStream &_Stream) = 0;

		static constexpr uint64_t mc_DefaultReadLimit = uint64_t(1) << 28; // pixels: 16384 x 16384
		// Bytes: a 100-megapixel photo decoded progressively, or an 8K screenshot of 16-bit RGBA, fits.
		static constexpr uint64_t mc_DefaultByteLimit = uint64_t(1) << 30;

		// The most pixels a read accepts, checked before any pixel memory exists.
		static void fs_SetReadLimit(uint64_t _Pixels) noexcept;
		[[nodiscard]] static uint64_t fs_GetReadLimit() noexcept;
		// The most bytes one read holds at once: the image's buffer and the codec library's own. A file that
		// needs more is refused, whatever its pixel count.
		static void fs_SetByteLimit(uint64_t _Bytes) noexcept;
		[[nodiscard]] static uint64_t fs_GetByteLimit() noexcept;

		// The text of the calling thread's last failed operation (after a success: empty, or the library's
		// last warning).
		[[nodiscard]] static char const *fs_GetLastError() noexcept;

		// Helpers of the codecs and their library callbacks.
		static constexpr size_t mc_ErrorSize = 256;
		// Stores a printf-style text as the thread's last error; returns false.
		static bool fs_Fail(char const *_pFormat, ...) noexcept __attribute__((format(printf, 1, 2)));
		static void fs_ClearError() noexcept;
		// The thread's error buffer, mc_ErrorSize bytes, for codec callbacks that write the library's message.
		[[nodiscard]] static char *fs_ErrorBuffer() noexcept;
		// Whether the name ends in "." followed by _pExtension (lower case ASCII), without case.
		[[nodiscard]] static bool fs_HasExtension(NStr::CMStr const &_FileName, char const *_pExtension) noexcept;
		// Whether the pixel count lies within the read limit; sets the error otherwise.
		[[nodiscard]] static bool fs_CheckReadLimit(uint64_t _Width, uint64_t _Height) noexcept;
		// Takes the buffer of the image a read creates from the bytes left of the byte limit; false, with the
		// error set, when they do not hold it.
		[[nodiscard]] static bool fs_TakeImageBytes(uint64_t _Format, uint32_t _Width, uint32_t _Height, uint64_t &_ioBytesLeft) noexcept;
		// Runs a stream call. An exception's text becomes the thread's error and the result false, so that the
		// caller raises its codec library's error once the handler has ended: no exception crosses C frames.
		template <typename t_FCall>
		[[nodiscard]] static bool fs_TryStream(t_FCall &&_fCall) noexcept
		{
			try
			{
				_fCall();
				return true;
			}
			catch (NException::CExceptionBase const &_Exception)
			{
				return fs_Fail("%s", _Exception.f_GetMessageText());
			}
		}
		// Reads _nBytes at the stream's position into _pBytes and puts the position back; false for a stream
		// that holds fewer or fails.
		[[nodiscard]] static bool fs_PeekBytes(NStream::CBinaryStream &_Stream, void *_pBytes, mint _nBytes) noexcept;
	};
}

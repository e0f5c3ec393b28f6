/*
 * Holds the process-wide read limits and each thread's error text, and does the checks a codec
 * makes before it allocates or decodes. A failed limit check stores its text through fs_Fail and
 * hands back the false that the codec returns in turn. fs_PeekBytes instead reports failure by its
 * result alone and leaves the error text as it was.
 */
#include "vyr/graphics/image_io.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace NVyr::NGraphics
{
	namespace
	{
		// Each limit is a lone number that publishes no other data, so relaxed order is enough. A
		// change made during a read can be seen by that read's later checks.
		std::atomic<uint64_t> g_ReadLimit{CImageIO::mc_DefaultReadLimit};
		std::atomic<uint64_t> g_ByteLimit{CImageIO::mc_DefaultByteLimit};
		thread_local char t_LastError[256];
	}

	void CImageIO::fs_SetReadLimit(uint64_t _Pixels) noexcept { g_ReadLimit.store(_Pixels, std::memory_order_relaxed); }
	uint64_t CImageIO::fs_GetReadLimit() noexcept { return g_ReadLimit.load(std::memory_order_relaxed); }
	void CImageIO::fs_SetByteLimit(uint64_t _Bytes) noexcept { g_ByteLimit.store(_Bytes, std::memory_order_relaxed); }
	uint64_t CImageIO::fs_GetByteLimit() noexcept { return g_ByteLimit.load(std::memory_order_relaxed); }
	char const *CImageIO::fs_GetLastError() noexcept { return t_LastError; }
	char *CImageIO::fs_ErrorBuffer() noexcept
	{
		static_assert(sizeof(t_LastError) == mc_ErrorSize);
		return t_LastError;
	}
	void CImageIO::fs_ClearError() noexcept { t_LastError[0] = 0; }

	bool CImageIO::fs_Fail(char const *_pFormat, ...) noexcept
	{
		va_list Arguments;
		va_start(Arguments, _pFormat);
		// Longer texts are cut to 255 characters and a terminator. No argument may point into
		// t_LastError, which would then be source and target at once.
		std::vsnprintf(t_LastError, sizeof(t_LastError), _pFormat, Arguments);
		va_end(Arguments);
		return false;
	}

	bool CImageIO::fs_HasExtension(NStr::CMStr const &_FileName, char const *_pExtension) noexcept
	{
		mint Extension = mint(__builtin_strlen(_pExtension));
		mint Length = _FileName.f_GetWidth() == NStr::CMStr::EWidth_None ? 0 : _FileName.f_GetLength();
		// The length test comes first so that the dot's index cannot wrap: "a.png" has length 5
		// and extension 3, so the dot is unit 1.
		if (Length <= Extension || _FileName.f_GetUnit(Length - Extension - 1) != '.')
			return false;
		for (mint i = 0; i < Extension; ++i)
		{
			uint32_t Unit = _FileName.f_GetUnit(Length - Extension + i);
			if (Unit >= 'A' && Unit <= 'Z')
				Unit += 'a' - 'A';
			if (Unit != uint32_t(_pExtension[i]))
				return false;
		}
		return true;
	}

	bool CImageIO::fs_CheckReadLimit(uint64_t _Width, uint64_t _Height) noexcept
	{
		uint64_t Limit = fs_GetReadLimit();
		// Sides that fit in 32 bits cannot overflow this product. 65536 x 4096 is exactly the
		// default limit and passes.
		if (_Width && _Height && _Width * _Height <= Limit)
			return true;
		if (!_Width || !_Height)
			return fs_Fail("Image has no pixels (%llu x %llu)", (unsigned long long)_Width, (unsigned long long)_Height);
		return fs_Fail("Image of %llu x %llu pixels exceeds the read limit of %llu pixels", (unsigned long long)_Width,
			(unsigned long long)_Height, (unsigned long long)Limit);
	}

	bool CImageIO::fs_TakeImageBytes(uint64_t _Format, uint32_t _Width, uint32_t _Height, uint64_t &_ioBytesLeft) noexcept
	{
		uint64_t Bytes = CImageMemory::fs_BufferBytes(_Format, {_Width, _Height, 1, 1});
		// A size of 0 is refused like one that is too large; the budget shrinks only on success.
		if (Bytes && Bytes <= _ioBytesLeft)
		{
			_ioBytesLeft -= Bytes;
			return true;
		}
		return fs_Fail("Image of %u x %u pixels with %llu bits per pixel exceeds the read limit of %llu bytes", unsigned(_Width), unsigned(_Height),
			(unsigned long long)NPixelFormat::fg_BitsPerPixel(_Format), (unsigned long long)fs_GetByteLimit());
	}

	bool CImageIO::fs_PeekBytes(NStream::CBinaryStream &_Stream, void *_pBytes, mint _nBytes) noexcept
	{
		try
		{
			mint Position = _Stream.f_GetPosition();
			if (_Stream.f_GetLength() - Position < _nBytes)
				return false;
			_Stream.f_ConsumeBytes(_pBytes, _nBytes);
			_Stream.f_SetPosition(Position);
			return true;
		}
		catch (NException::CExceptionBase const &)
		{
			return false;
		}
	}
}

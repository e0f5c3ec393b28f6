#pragma once
// Runs of ASCII text and unit-width changes, 16 units at a time: the fast paths of the UTF conversions
// (text of bytes 1 to 0x7F reads and writes the same in UTF-8, UTF-16 and as code points).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace NVyr::NStr
{
	// Number of leading units in [1, 0x7F]; a zero unit ends the run as it ends every conversion.
	[[nodiscard]] inline size_t fg_AsciiPrefix(char const *_pText, size_t _nUnits) noexcept;
	[[nodiscard]] inline size_t fg_AsciiPrefix(char16_t const *_pText, size_t _nUnits) noexcept;
	// Whether every unit is in [1, 0x7F]: fg_AsciiPrefix(...) == _nUnits, with a few overlapping loads in place of a
	// loop for the short texts of log lines (none at all where the length is a constant).
	[[nodiscard, gnu::always_inline]] inline bool fg_IsAscii(char const *_pText, size_t _nUnits) noexcept;
	// Zero-extends bytes to 16-bit units.
	inline void fg_WidenUnits(char16_t *_pOut, char const *_pText, size_t _nUnits) noexcept;
	// Keeps the low 8 bits of each unit.
	inline void fg_NarrowUnits(char *_pOut, char16_t const *_pText, size_t _nUnits) noexcept;
	// Units before the first zero unit, by the C library's vectorised routines where one fits the width.
	[[nodiscard]] inline size_t fg_ZeroTerminatedLength(char const *_pText) noexcept { return std::strlen(_pText); }
	[[nodiscard]] inline size_t fg_ZeroTerminatedLength(char16_t const *_pText) noexcept;
	[[nodiscard]] inline size_t fg_ZeroTerminatedLength(char32_t const *_pText) noexcept
	{
		static_assert(sizeof(wchar_t) == sizeof(char32_t));
		return std::wcslen(reinterpret_cast<wchar_t const *>(_pText));
	}

	// Inline bodies

	inline size_t fg_AsciiPrefix(char const *_pText, size_t _nUnits) noexcept
	{
		size_t i = 0;
#if defined(__SSE2__)
		// The run ends at the first clear bit of the mask: found without a branch per unit, short runs included.
		__m128i const Zero = _mm_setzero_si128();
		for (; i + 16 <= _nUnits; i += 16)
		{
			// Signed compare: bytes from 0x80 up are negative.
			__m128i Bytes = _mm_loadu_si128(reinterpret_cast<__m128i const *>(_pText + i));
			uint32_t Good = uint32_t(_mm_movemask_epi8(_mm_cmpgt_epi8(Bytes, Zero)));
			if (Good != 0xFFFF)
				return i + size_t(__builtin_ctz(~Good));
		}
#endif
		while (i < _nUnits && uint8_t(_pText[i] - 1) < 0x7F)
			++i;
		return i;
	}

	inline bool fg_IsAscii(char const *_pText, size_t _nUnits) noexcept
	{
		// A word holds only bytes in [1, 0x7F] when neither it nor it less one in every byte has a top bit set: a
		// byte from 0x80 up sets its own, a zero byte (and no byte below it, all at least 1) borrows into it.
		auto fGood = [](uint64_t _Word) { return ((_Word | (_Word - 0x0101010101010101ull)) & 0x8080808080808080ull) == 0; };
		auto fLoad = [](char const *_p, auto _Word) {
			std::memcpy(&_Word, _p, sizeof(_Word));
			return uint64_t(_Word);
		};
		if (_nUnits >= 16)
		{
#if defined(__SSE2__)
			__m128i const Zero = _mm_setzero_si128();
			auto fChunk = [&](char const *_p) {
				__m128i Bytes = _mm_loadu_si128(reinterpret_cast<__m128i const *>(_p));
				return uint32_t(_mm_movemask_epi8(_mm_cmpgt_epi8(Bytes, Zero))) == 0xFFFF;
			};
			// The last chunk ends at the end of the text, overlapping the one before it.
			for (size_t i = 0; i + 16 < _nUnits; i += 16)
			{
				if (!fChunk(_pText + i))
					return false;
			}
			return fChunk(_pText + _nUnits - 16);
#else
			return fg_AsciiPrefix(_pText, _nUnits) == _nUnits;
#endif
		}
		if (_nUnits >= 8)
			return fGood(fLoad(_pText, uint64_t())) && fGood(fLoad(_pText + _nUnits - 8, uint64_t()));
		if (_nUnits >= 4)
		{
			// Both 4-byte halves in one word; the overlap is read twice.
			return fGood(fLoad(_pText, uint32_t()) | (fLoad(_pText + _nUnits - 4, uint32_t()) << 32));
		}
		if (_nUnits == 0)
			return true;
		// 1 to 3 units: the first, the middle and the last cover them.
		uint64_t Word = uint64_t(uint8_t(_pText[0])) | uint64_t(uint8_t(_pText[_nUnits / 2])) << 8 | uint64_t(uint8_t(_pText[_nUnits - 1])) << 16 | 0x0101010101000000ull;
		return fGood(Word);
	}

	inline size_t fg_AsciiPrefix(char16_t const *_pText, size_t _nUnits) noexcept
	{
		size_t i = 0;
#if defined(__SSE2__)
		__m128i const Zero = _mm_setzero_si128();
		__m128i const Above = _mm_set1_epi16(0x80);
		for (; i + 8 <= _nUnits; i += 8)
		{
			__m128i Units = _mm_loadu_si128(reinterpret_cast<__m128i const *>(_pText + i));
			__m128i GoodUnits = _mm_and_si128(_mm_cmpgt_epi16(Units, Zero), _mm_cmplt_epi16(Units, Above));
			uint32_t Good = uint32_t(_mm_movemask_epi8(GoodUnits)); // two bits per unit
			if (Good != 0xFFFF)
				return i + size_t(__builtin_ctz(~Good)) / 2;
		}
#endif
		while (i < _nUnits && uint16_t(_pText[i] - 1) < 0x7F)
			++i;
		return i;
	}

	inline void fg_WidenUnits(char16_t *_pOut, char const *_pText, size_t _nUnits) noexcept
	{
		size_t i = 0;
#if defined(__SSE2__)
		__m128i const Zero = _mm_setzero_si128();
		for (; i + 16 <= _nUnits; i += 16)
		{
			__m128i Bytes = _mm_loadu_si128(reinterpret_cast<__m128i const *>(_pText + i));
			_mm_storeu_si128(reinterpret_cast<__m128i *>(_pOut + i), _mm_unpacklo_epi8(Bytes, Zero));
			_mm_storeu_si128(reinterpret_cast<__m128i *>(_pOut + i + 8), _mm_unpackhi_epi8(Bytes, Zero));
		}
#endif
		for (; i < _nUnits; ++i)
			_pOut[i] = char16_t(uint8_t(_pText[i]));
	}

	inline void fg_NarrowUnits(char *_pOut, char16_t const *_pText, size_t _nUnits) noexcept
	{
		size_t i = 0;
#if defined(__SSE2__)
		__m128i const Low = _mm_set1_epi16(0xFF);
		for (; i + 16 <= _nUnits; i += 16)
		{
			__m128i First = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<__m128i const *>(_pText + i)), Low);
			__m128i Second = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<__m128i const *>(_pText + i + 8)), Low);
			_mm_storeu_si128(reinterpret_cast<__m128i *>(_pOut + i), _mm_packus_epi16(First, Second));
		}
#endif
		for (; i < _nUnits; ++i)
			_pOut[i] = char(_pText[i]);
	}

	// Aligned 16-byte reads never cross a page, so reading past the terminator inside one is sound, as in the C
	// library's own strlen; the sanitizers would see those bytes as read, so they skip this function.
#if defined(__SSE2__)
	[[gnu::no_sanitize_address, gnu::no_sanitize_thread]]
#endif
	inline size_t
	fg_ZeroTerminatedLength(char16_t const *_pText) noexcept
	{
#if defined(__SSE2__)
		uintptr_t const Address = reinterpret_cast<uintptr_t>(_pText);
		if ((Address & 1) == 0) [[likely]]
		{
			__m128i const Zero = _mm_setzero_si128();
			auto const *pChunk = reinterpret_cast<__m128i const *>(Address & ~uintptr_t(15));
			uint32_t const Skip = uint32_t(Address & 15);
			// Two mask bits per unit; the bytes before the text are shifted out.
			uint32_t Found = (uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(pChunk), Zero))) >> Skip) << Skip;
			while (!Found)
				Found = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(++pChunk), Zero)));
			uintptr_t const End = reinterpret_cast<uintptr_t>(pChunk) + uintptr_t(__builtin_ctz(Found));
			return size_t(End - Address) / 2;
		}
#endif
		char16_t const *pEnd = _pText;
		while (*pEnd)
			++pEnd;
		return size_t(pEnd - _pText);
	}
}

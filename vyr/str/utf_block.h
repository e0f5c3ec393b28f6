#pragma once
// Blocks of text in the two simplest UTF forms, converted without a branch per character: 16 bytes of UTF-8
// that hold only bytes 1 to 0x7F and complete two-byte sequences (leads C2 to DF), and 8 UTF-16 units from
// 1 to 0x7FF. Mixed Western text alternates between one and two bytes too often for branches to be predicted.
// Such a block decodes the same with CUtf8Iterator and CUtf16Iterator; anything else is left to them.

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace NVyr::NStr
{
	// The number of code points in a simple 16-byte block, or 0 when the block is not simple.
	[[nodiscard]] inline uint32_t fg_Utf8SimpleBlock(char const *_pBlock) noexcept;
	// Writes the code points of a simple block as 16-bit units; returns their number.
	inline uint32_t fg_Utf8SimpleBlockToUtf16(char const *_pBlock, char16_t *_pOut) noexcept;
	// The number of UTF-8 bytes of a simple 8-unit block, or 0 when the block is not simple.
	[[nodiscard]] inline uint32_t fg_Utf16SimpleBlock(char16_t const *_pBlock) noexcept;
	// Writes a simple block as UTF-8; returns the number of bytes.
	inline uint32_t fg_Utf16SimpleBlockToUtf8(char16_t const *_pBlock, char *_pOut) noexcept;

	// Inline bodies

	inline uint32_t fg_Utf8SimpleBlock(char const *_pBlock) noexcept
	{
#if defined(__SSE2__)
		// Signed bytes: 01..7F positive, continuation 80..BF below -64, two-byte leads C2..DF from -62 to -33.
		__m128i Bytes = _mm_loadu_si128(reinterpret_cast<__m128i const *>(_pBlock));
		uint32_t Ascii = uint32_t(_mm_movemask_epi8(_mm_cmpgt_epi8(Bytes, _mm_setzero_si128())));
		uint32_t Continuation = uint32_t(_mm_movemask_epi8(_mm_cmplt_epi8(Bytes, _mm_set1_epi8(-64))));
		uint32_t Lead = uint32_t(_mm_movemask_epi8(
			_mm_and_si128(_mm_cmpgt_epi8(Bytes, _mm_set1_epi8(-63)), _mm_cmplt_epi8(Bytes, _mm_set1_epi8(-32)))));
		// Every byte is one of the three kinds, and each continuation byte follows a lead inside the block.
		if ((Ascii | Continuation | Lead) != 0xFFFF || Continuation != ((Lead << 1) & 0x1FFFF))
			return 0;
		return 16 - uint32_t(__builtin_popcount(Continuation));
#else
		(void)_pBlock;
		return 0;
#endif
	}

	inline uint32_t fg_Utf8SimpleBlockToUtf16(char const *_pBlock, char16_t *_pOut) noexcept
	{
		auto const *pBytes = reinterpret_cast<uint8_t const *>(_pBlock);
		uint32_t nOut = 0;
		for (uint32_t i = 0; i < 16; ++i)
		{
			uint32_t Byte = pBytes[i];
			uint32_t Next = i < 15 ? pBytes[i + 1] : 0;
			uint32_t bLead = Byte >> 7 & Byte >> 6 & 1;
			uint32_t bContinuation = Byte >> 7 & ~Byte >> 6 & 1;
			uint32_t Unit = bLead ? ((Byte & 0x1F) << 6) | (Next & 0x3F) : Byte;
			_pOut[nOut] = char16_t(Unit); // a continuation byte's slot is overwritten by the next code point
			nOut += 1 - bContinuation;
		}
		return nOut;
	}

	inline uint32_t fg_Utf16SimpleBlock(char16_t const *_pBlock) noexcept
	{
#if defined(__SSE2__)
		__m128i Units = _mm_loadu_si128(reinterpret_cast<__m128i const *>(_pBlock));
		__m128i Zero = _mm_setzero_si128();
		__m128i Good = _mm_and_si128(_mm_cmpgt_epi16(Units, Zero), _mm_cmplt_epi16(Units, _mm_set1_epi16(0x800)));
		if (_mm_movemask_epi8(Good) != 0xFFFF)
			return 0;
		uint32_t TwoBytes = uint32_t(_mm_movemask_epi8(_mm_cmpgt_epi16(Units, _mm_set1_epi16(0x7F)))); // two bits per unit
		return 8 + uint32_t(__builtin_popcount(TwoBytes)) / 2;
#else
		(void)_pBlock;
		return 0;
#endif
	}

	inline uint32_t fg_Utf16SimpleBlockToUtf8(char16_t const *_pBlock, char *_pOut) noexcept
	{
		auto *pOut = reinterpret_cast<uint8_t *>(_pOut);
		uint32_t nOut = 0;
		for (uint32_t i = 0; i < 8; ++i)
		{
			uint32_t Unit = _pBlock[i];
			uint32_t bTwo = Unit > 0x7F;
			pOut[nOut] = uint8_t(bTwo ? 0xC0 | (Unit >> 6) : Unit);
			pOut[nOut + 1] = uint8_t(0x80 | (Unit & 0x3F)); // overwritten by the next unit when not needed
			nOut += 1 + bTwo;
		}
		return nOut;
	}
}

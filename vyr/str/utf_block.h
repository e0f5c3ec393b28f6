#pragma once
// UTF-8 to UTF-16 in blocks of 16 bytes, and UTF-16 to UTF-8 in blocks of 8 units from 1 to 0x7FF, without
// a branch per character: mixed text switches widths too often for branches to be predicted. A block decodes
// exactly as CUtf8Iterator and CUtf16Iterator do; whatever they treat specially (a zero, a cut, overlong or
// malformed sequence, the end of the range) ends the blocks and is left to them.

#include "vyr/str/ascii_run.h"

#include <cstddef>
#include <cstdint>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace NVyr::NStr
{
	// Converts from _pText while at least 32 bytes remain and, when writing, room for 24 units more is left;
	// advances _pText and returns the number of units written (only counts them with a null output).
	inline size_t fg_Utf8ToUtf16Bulk(char const *&_pText, char const *_pEnd, char16_t *_pOut, size_t _nRoom) noexcept;
	// The number of UTF-8 bytes of a simple 8-unit block, or 0 when the block is not simple.
	[[nodiscard]] inline uint32_t fg_Utf16SimpleBlock(char16_t const *_pBlock) noexcept;
	// Writes a simple block as UTF-8; returns the number of bytes.
	inline uint32_t fg_Utf16SimpleBlockToUtf8(char16_t const *_pBlock, char *_pOut) noexcept;

	// Inline bodies

	namespace NUtfBlockDetail
	{
		inline uint32_t fg_Load32(void const *_p) noexcept
		{
			uint32_t Value;
			std::memcpy(&Value, _p, 4);
			return Value;
		}
	}

	inline size_t fg_Utf8ToUtf16Bulk(char const *&_pText, char const *_pEnd, char16_t *_pOut, size_t _nRoom) noexcept
	{
		using namespace NUtfBlockDetail;
		auto const *p = reinterpret_cast<uint8_t const *>(_pText);
		auto const *pEnd = reinterpret_cast<uint8_t const *>(_pEnd);
		size_t nOut = 0;
#if defined(__SSE2__)
		// A block starts at a sequence boundary; the sequences that start in its 16 bytes are decoded from the
		// bit masks of their leads, so that no step waits for the length of the one before it.
		while (pEnd - p >= 32 && (!_pOut || _nRoom - nOut >= 24))
		{
			__m128i Bytes = _mm_loadu_si128(reinterpret_cast<__m128i const *>(p));
			__m128i After = _mm_loadu_si128(reinterpret_cast<__m128i const *>(p + 16));
			__m128i Next = _mm_loadu_si128(reinterpret_cast<__m128i const *>(p + 1));
			__m128i Zero = _mm_setzero_si128();
			if (_mm_movemask_epi8(_mm_cmpgt_epi8(Bytes, Zero)) == 0xFFFF)
			{
				if (_pOut)
					fg_WidenUnits(_pOut + nOut, reinterpret_cast<char const *>(p), 16);
				p += 16;
				nOut += 16;
				continue;
			}
			auto fMask = [](__m128i _Bytes) { return uint32_t(_mm_movemask_epi8(_Bytes)); };
			auto fRange = [](__m128i _Bytes, int _First, int _Last) // signed bytes
			{ return _mm_and_si128(_mm_cmpgt_epi8(_Bytes, _mm_set1_epi8(char(_First - 1))), _mm_cmplt_epi8(_Bytes, _mm_set1_epi8(char(_Last + 1)))); };
			uint32_t Continuation = fMask(_mm_cmplt_epi8(Bytes, _mm_set1_epi8(-64))) | fMask(_mm_cmplt_epi8(After, _mm_set1_epi8(-64))) << 16;
			uint32_t Lead2 = fMask(fRange(Bytes, -62, -33)); // C2..DF
			uint32_t Lead3 = fMask(fRange(Bytes, -32, -17)); // E0..EF
			uint32_t Lead4 = fMask(fRange(Bytes, -16, -9)); // F0..F7
			// Zeros, C0, C1, F8..FF, and the overlong E0 80..9F and F0 80..8F: left to the iterator.
			uint32_t Odd = fMask(_mm_cmpeq_epi8(Bytes, Zero)) | fMask(fRange(Bytes, -64, -63)) | fMask(fRange(Bytes, -8, -1))
				| fMask(_mm_and_si128(_mm_cmpeq_epi8(Bytes, _mm_set1_epi8(char(0xE0))), _mm_cmplt_epi8(Next, _mm_set1_epi8(char(0xA0)))))
				| fMask(_mm_and_si128(_mm_cmpeq_epi8(Bytes, _mm_set1_epi8(char(0xF0))), _mm_cmplt_epi8(Next, _mm_set1_epi8(char(0x90)))));
			uint32_t Expected = (Lead2 | Lead3 | Lead4) << 1 | (Lead3 | Lead4) << 2 | Lead4 << 3;
			if (Odd || ((Expected ^ Continuation) & 0xFFFF) || (Expected & ~Continuation))
				break;
			uint32_t Starts = ~Continuation & 0xFFFF;
			if (!_pOut)
				nOut += uint32_t(__builtin_popcount(Starts)) + uint32_t(__builtin_popcount(Lead4));
			else
			{
				// The value of a sequence of up to three bytes at every position, from 16-bit lanes of the byte there
				// and the two after it; the values at the starts are then gathered in order, four-byte ones decoded alone.
				__m128i Next2 = _mm_loadu_si128(reinterpret_cast<__m128i const *>(p + 2));
				alignas(16) uint16_t Values[16];
				for (int iHalf = 0; iHalf < 2; ++iHalf)
				{
					__m128i B0 = iHalf ? _mm_unpackhi_epi8(Bytes, Zero) : _mm_unpacklo_epi8(Bytes, Zero);
					__m128i B1 = iHalf ? _mm_unpackhi_epi8(Next, Zero) : _mm_unpacklo_epi8(Next, Zero);
					__m128i B2 = iHalf ? _mm_unpackhi_epi8(Next2, Zero) : _mm_unpacklo_epi8(Next2, Zero);
					__m128i Low6 = _mm_set1_epi16(0x3F);
					__m128i T1 = _mm_and_si128(B1, Low6);
					__m128i T2 = _mm_and_si128(B2, Low6);
					__m128i Two = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(B0, _mm_set1_epi16(0x1F)), 6), T1);
					__m128i Three = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(B0, 12), _mm_slli_epi16(T1, 6)), T2);
					__m128i bTwo = _mm_cmpgt_epi16(B0, _mm_set1_epi16(0xBF));
					__m128i bThree = _mm_cmpgt_epi16(B0, _mm_set1_epi16(0xDF));
					__m128i Value = _mm_or_si128(_mm_andnot_si128(bTwo, B0), _mm_and_si128(bTwo, _mm_or_si128(_mm_andnot_si128(bThree, Two), _mm_and_si128(bThree, Three))));
					_mm_store_si128(reinterpret_cast<__m128i *>(Values + 8 * iHalf), Value);
				}
				while (Starts)
				{
					uint32_t iStart = uint32_t(__builtin_ctz(Starts));
					Starts &= Starts - 1;
					if (Lead4 >> iStart & 1)
					{
						// Above 0xFFFF: the overlong F0 80..8F never come here.
						uint32_t Word = fg_Load32(p + iStart);
						uint32_t Value = (Word & 0x07) << 18 | (Word >> 8 & 0x3F) << 12 | (Word >> 16 & 0x3F) << 6 | (Word >> 24 & 0x3F);
						_pOut[nOut] = char16_t((Value >> 10) + 0xD7C0);
						_pOut[nOut + 1] = char16_t(0xDC00 | (Value & 0x3FF));
						nOut += 2;
					}
					else
						_pOut[nOut++] = char16_t(Values[iStart]);
				}
			}
			// The last sequence may end in the next block's first three bytes.
			p += 16 + uint32_t(__builtin_popcount(Expected >> 16));
		}
#endif
		_pText = reinterpret_cast<char const *>(p);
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

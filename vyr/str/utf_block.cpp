#include "vyr/str/utf_block.h"

#include "vyr/str/ascii_run.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

namespace NVyr::NStr::NUtfBlockDetail
{
#if defined(__SSE2__)
	namespace
	{
		struct CTables
		{
			// pshufb controls that move the kept 16-bit lanes of eight to the front, by the mask of kept lanes.
			alignas(16) uint8_t m_Keep16[256][16];
			// Controls that pack the first 1 to 3 bytes of four 32-bit lanes in order. Index: bit i, lane i
			// takes two bytes or more; bit 4 + i, three.
			alignas(16) uint8_t m_Lanes8[256][16];
			uint8_t m_Lanes8Length[256];
			// Controls that pack the first one or two bytes of eight 16-bit lanes; bit i: lane i takes two.
			alignas(16) uint8_t m_Pairs8[256][16];
		};

		constexpr CTables fg_MakeTables()
		{
			CTables Tables{};
			for (uint32_t Index = 0; Index < 256; ++Index)
			{
				uint32_t nOut = 0;
				for (uint32_t iLane = 0; iLane < 8; ++iLane)
				{
					if (Index >> iLane & 1)
					{
						Tables.m_Keep16[Index][nOut++] = uint8_t(2 * iLane);
						Tables.m_Keep16[Index][nOut++] = uint8_t(2 * iLane + 1);
					}
				}
				for (; nOut < 16; ++nOut)
					Tables.m_Keep16[Index][nOut] = 0x80;
				nOut = 0;
				for (uint32_t iLane = 0; iLane < 4; ++iLane)
				{
					uint32_t nBytes = 1 + (Index >> iLane & 1) + (Index >> (4 + iLane) & 1);
					for (uint32_t iByte = 0; iByte < nBytes; ++iByte)
						Tables.m_Lanes8[Index][nOut++] = uint8_t(4 * iLane + iByte);
				}
				Tables.m_Lanes8Length[Index] = uint8_t(nOut);
				for (; nOut < 16; ++nOut)
					Tables.m_Lanes8[Index][nOut] = 0x80;
				nOut = 0;
				for (uint32_t iLane = 0; iLane < 8; ++iLane)
				{
					Tables.m_Pairs8[Index][nOut++] = uint8_t(2 * iLane);
					if (Index >> iLane & 1)
						Tables.m_Pairs8[Index][nOut++] = uint8_t(2 * iLane + 1);
				}
				for (; nOut < 16; ++nOut)
					Tables.m_Pairs8[Index][nOut] = 0x80;
			}
			return Tables;
		}

		constexpr CTables gc_Tables = fg_MakeTables();

		// Not always_inline: it is inlined only into the forms compiled for SSSE3.
		[[gnu::target("ssse3")]] inline __m128i fg_Shuffle(__m128i _Bytes, uint8_t const *_pControl) noexcept
		{
			return _mm_shuffle_epi8(_Bytes, _mm_load_si128(reinterpret_cast<__m128i const *>(_pControl)));
		}

		[[gnu::always_inline]] inline __m128i fg_Select(__m128i _Mask, __m128i _True, __m128i _False) noexcept
		{
			return _mm_or_si128(_mm_and_si128(_Mask, _True), _mm_andnot_si128(_Mask, _False));
		}

		[[gnu::always_inline]] inline __m128i fg_Load(void const *_p) noexcept
		{
			return _mm_loadu_si128(static_cast<__m128i const *>(_p));
		}

		[[gnu::always_inline]] inline void fg_Store(void *_p, __m128i _Value) noexcept
		{
			_mm_storeu_si128(static_cast<__m128i *>(_p), _Value);
		}

		template <bool t_bShuffle>
		[[gnu::always_inline]] inline size_t fg_Utf8ToUtf16Blocks(char const *&_pText, char const *_pEnd, char16_t *_pOut, size_t _nRoom) noexcept
		{
			auto const *p = reinterpret_cast<uint8_t const *>(_pText);
			auto const *pEnd = reinterpret_cast<uint8_t const *>(_pEnd);
			size_t nOut = 0;
			__m128i const Zero = _mm_setzero_si128();
			// Blocks follow at fixed steps, so that no block waits for the length of the one before it: a sequence
			// that ends in the next block's first bytes is decoded whole in its own block (the bytes it takes there
			// are Carry), and one of four bytes that starts in the last byte gives its low surrogate in the next.
			uint32_t Carry = 0;
			bool bLowDue = false;
			__m128i Bytes = Zero;
			while (pEnd - p >= 32 && (!_pOut || _nRoom - nOut >= 24))
			{
				__m128i Last = Bytes;
				Bytes = fg_Load(p);
				auto fMask = [](__m128i _Bytes) { return uint32_t(_mm_movemask_epi8(_Bytes)); };
				uint32_t Positive = fMask(_mm_cmpgt_epi8(Bytes, Zero));
				if (Positive == 0xFFFF)
				{
					if (_pOut)
						fg_WidenUnits(_pOut + nOut, reinterpret_cast<char const *>(p), 16);
					p += 16;
					nOut += 16;
					Carry = 0;
					bLowDue = false;
					continue;
				}
				__m128i After = fg_Load(p + 16);
				__m128i Next = fg_Load(p + 1);
				uint32_t NonAscii = fMask(Bytes);
				// Classes from thresholds on the signed bytes: 80..BF below -64, C0.. from -64, E0.. from -32, F0.. from -16.
				uint32_t Continuation = fMask(_mm_cmplt_epi8(Bytes, _mm_set1_epi8(-64))) | fMask(_mm_cmplt_epi8(After, _mm_set1_epi8(-64))) << 16;
				uint32_t FromE0 = fMask(_mm_cmpgt_epi8(Bytes, _mm_set1_epi8(-33))) & NonAscii;
				uint32_t FromF0 = fMask(_mm_cmpgt_epi8(Bytes, _mm_set1_epi8(-17))) & NonAscii;
				uint32_t FromF8 = fMask(_mm_cmpgt_epi8(Bytes, _mm_set1_epi8(-9))) & NonAscii;
				uint32_t Lead2 = NonAscii & ~Continuation & ~FromE0;
				uint32_t Lead3 = FromE0 & ~FromF0;
				uint32_t Lead4 = FromF0 & ~FromF8;
				// Zeros, C0, C1, F8..FF, and the overlong E0 80..9F and F0 80..8F: left to the iterator.
				uint32_t Odd = (~(Positive | NonAscii) & 0xFFFF) | FromF8
					| fMask(_mm_cmpeq_epi8(_mm_and_si128(Bytes, _mm_set1_epi8(char(0xFE))), _mm_set1_epi8(char(0xC0))));
				__m128i bE0 = _mm_cmpeq_epi8(Bytes, _mm_set1_epi8(char(0xE0)));
				__m128i bF0 = _mm_cmpeq_epi8(Bytes, _mm_set1_epi8(char(0xF0)));
				if (fMask(_mm_or_si128(bE0, bF0)))
				{
					Odd |= fMask(_mm_or_si128(_mm_and_si128(bE0, _mm_cmplt_epi8(Next, _mm_set1_epi8(char(0xA0)))),
						_mm_and_si128(bF0, _mm_cmplt_epi8(Next, _mm_set1_epi8(char(0x90))))));
				}
				uint32_t Expected = (Lead2 | Lead3 | Lead4) << 1 | (Lead3 | Lead4) << 2 | Lead4 << 3;
				if (Odd || (((Expected | Carry) ^ Continuation) & 0xFFFF) || (Expected & ~Continuation))
					break;
				uint32_t Keep = (~Continuation & 0xFFFF) | (Lead4 << 1 & 0xFFFF) | uint32_t(bLowDue);
				bool bSurrogates = Lead4 || bLowDue;
				Carry = Expected >> 16;
				bLowDue = Lead4 >> 15;
				p += 16;
				if (!_pOut)
				{
					nOut += uint32_t(__builtin_popcount(Keep));
					continue;
				}
				// The unit that would start at every position, from 16-bit lanes of the byte there and the two after it
				// (p has moved on: the byte two after the block's first is at p - 14).
				__m128i Values[2];
				// Only what the block holds is computed: blocks of one- and two-byte sequences (Western text), of
				// three-byte ones (CJK), of any up to three bytes, and with four-byte sequences (surrogates).
				enum EBlock
				{
					EBlock_UpToTwo,
					EBlock_Three,
					EBlock_UpToThree,
					EBlock_Surrogates
				};
				auto fValues = [&](auto c_Block)
				{
					constexpr EBlock c_Kind = decltype(c_Block)::value;
					for (int iHalf = 0; iHalf < 2; ++iHalf)
					{
						auto fWiden = [&](__m128i _Bytes) { return iHalf ? _mm_unpackhi_epi8(_Bytes, Zero) : _mm_unpacklo_epi8(_Bytes, Zero); };
						__m128i B0 = fWiden(Bytes);
						__m128i B1 = fWiden(Next);
						__m128i Low6 = _mm_set1_epi16(0x3F);
						__m128i T1 = _mm_and_si128(B1, Low6);
						__m128i bTwo = _mm_cmpgt_epi16(B0, _mm_set1_epi16(0xBF));
						__m128i Two = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(B0, _mm_set1_epi16(0x1F)), 6), T1);
						if constexpr (c_Kind == EBlock_UpToTwo)
						{
							Values[iHalf] = fg_Select(bTwo, Two, B0);
							continue;
						}
						__m128i B2 = fWiden(fg_Load(p - 14));
						__m128i T2 = _mm_and_si128(B2, Low6);
						__m128i Three = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(B0, 12), _mm_slli_epi16(T1, 6)), T2);
						if constexpr (c_Kind == EBlock_Three)
						{
							Values[iHalf] = Three; // what lies between the starts is not kept
							continue;
						}
						__m128i bThree = _mm_cmpgt_epi16(B0, _mm_set1_epi16(0xDF));
						if constexpr (c_Kind == EBlock_Surrogates)
						{
							// (c >> 10) + 0xD7C0 and 0xDC00 | (c & 0x3FF) of the code point c
							__m128i High = _mm_add_epi16(
								_mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_and_si128(B0, _mm_set1_epi16(7)), 8), _mm_slli_epi16(T1, 2)), _mm_srli_epi16(T2, 4)),
								_mm_set1_epi16(short(0xD7C0)));
							__m128i Low = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_and_si128(B1, _mm_set1_epi16(0x0F)), 6), T2), _mm_set1_epi16(short(0xDC00)));
							__m128i bFour = _mm_cmpgt_epi16(B0, _mm_set1_epi16(0xEF));
							__m128i Before = _mm_or_si128(_mm_slli_si128(Bytes, 1), _mm_srli_si128(Last, 15));
							__m128i bLow = _mm_cmpgt_epi16(fWiden(Before), _mm_set1_epi16(0xEF));
							Values[iHalf] = fg_Select(bLow, Low, fg_Select(bTwo, fg_Select(bThree, fg_Select(bFour, High, Three), Two), B0));
						}
						else
							Values[iHalf] = fg_Select(bTwo, fg_Select(bThree, Three, Two), B0);
					}
				};
				if (bSurrogates)
					fValues(std::integral_constant<EBlock, EBlock_Surrogates>());
				else if (!Lead3)
					fValues(std::integral_constant<EBlock, EBlock_UpToTwo>());
				else if (Keep == Lead3)
					fValues(std::integral_constant<EBlock, EBlock_Three>());
				else
					fValues(std::integral_constant<EBlock, EBlock_UpToThree>());
				if constexpr (t_bShuffle)
				{
					uint32_t KeepFirst = Keep & 0xFF;
					uint32_t KeepSecond = Keep >> 8;
					fg_Store(_pOut + nOut, fg_Shuffle(Values[0], gc_Tables.m_Keep16[KeepFirst]));
					nOut += uint32_t(__builtin_popcount(KeepFirst));
					fg_Store(_pOut + nOut, fg_Shuffle(Values[1], gc_Tables.m_Keep16[KeepSecond]));
					nOut += uint32_t(__builtin_popcount(KeepSecond));
				}
				else
				{
					alignas(16) uint16_t Units[16];
					_mm_store_si128(reinterpret_cast<__m128i *>(Units), Values[0]);
					_mm_store_si128(reinterpret_cast<__m128i *>(Units + 8), Values[1]);
					for (; Keep; Keep &= Keep - 1)
						_pOut[nOut++] = char16_t(Units[__builtin_ctz(Keep)]);
				}
			}
			// Past the bytes the last block took from this one; a four-byte sequence cut by the block is undone.
			if (bLowDue)
			{
				--nOut;
				--p;
			}
			else
				p += __builtin_popcount(Carry);
			_pText = reinterpret_cast<char const *>(p);
			return nOut;
		}

		template <bool t_bShuffle>
		[[gnu::always_inline]] inline size_t fg_Utf16ToUtf8Blocks(char16_t const *&_pText, char16_t const *_pEnd, char *_pOut, size_t _nRoom) noexcept
		{
			char16_t const *p = _pText;
			size_t nOut = 0;
			__m128i const Zero = _mm_setzero_si128();
			__m128i const Low6 = _mm_set1_epi16(0x3F);
			__m128i const Continuation = _mm_set1_epi16(0x80);
			auto fBits = [&](__m128i _Mask) { return uint32_t(_mm_movemask_epi8(_mm_packs_epi16(_Mask, Zero))); }; // one bit per unit
			// Each unit becomes one to three bytes in a 32-bit lane; a surrogate pair, two bytes in each of its lanes.
			// Blocks follow at fixed steps: a high surrogate in the last unit finds its low one in the next block.
			__m128i Units = Zero;
			uint32_t HighDue = 0;
			while (_pEnd - p >= 8 && (!_pOut || _nRoom - nOut >= 32))
			{
				__m128i Last = Units;
				Units = fg_Load(p);
				__m128i Top = _mm_and_si128(Units, _mm_set1_epi16(short(0xFC00)));
				__m128i bHigh = _mm_cmpeq_epi16(Top, _mm_set1_epi16(short(0xD800)));
				__m128i bLow = _mm_cmpeq_epi16(Top, _mm_set1_epi16(short(0xDC00)));
				uint32_t Highs = fBits(bHigh);
				// Zeros and high surrogates without their low one are left to the iterator.
				if (fBits(_mm_cmpeq_epi16(Units, Zero)) || ((Highs << 1 | HighDue) & 0xFF & ~fBits(bLow)))
					break;
				bool bSurrogates = Highs || HighDue;
				HighDue = Highs >> 7;
				p += 8;
				__m128i Before = _mm_or_si128(_mm_slli_si128(Units, 2), _mm_srli_si128(Last, 14));
				__m128i bPairLow = _mm_and_si128(bLow, _mm_cmpeq_epi16(_mm_and_si128(Before, _mm_set1_epi16(short(0xFC00))), _mm_set1_epi16(short(0xD800))));
				__m128i bTwo = _mm_andnot_si128(_mm_cmpeq_epi16(_mm_subs_epu16(Units, _mm_set1_epi16(0x7F)), Zero), _mm_set1_epi16(-1));
				__m128i bThree = _mm_andnot_si128(_mm_or_si128(_mm_or_si128(bHigh, bPairLow), _mm_cmpeq_epi16(_mm_subs_epu16(Units, _mm_set1_epi16(0x7FF)), Zero)),
					_mm_set1_epi16(-1));
				uint32_t Twos = fBits(bTwo);
				uint32_t Threes = fBits(bThree);
				uint32_t nBytes = 8 + uint32_t(__builtin_popcount(Twos)) + uint32_t(__builtin_popcount(Threes));
				if (!_pOut)
				{
					nOut += nBytes;
					continue;
				}
				__m128i Last6 = _mm_or_si128(_mm_and_si128(Units, Low6), Continuation);
				__m128i Lead2 = _mm_or_si128(_mm_srli_epi16(Units, 6), _mm_set1_epi16(0xC0));
				if constexpr (t_bShuffle)
				{
					// Units below 0x800 alone: one or two bytes in each 16-bit lane.
					if (!Threes && !bSurrogates)
					{
						__m128i Pairs = fg_Select(bTwo, _mm_or_si128(Lead2, _mm_slli_epi16(Last6, 8)), Units);
						fg_Store(_pOut + nOut, fg_Shuffle(Pairs, gc_Tables.m_Pairs8[Twos]));
						nOut += nBytes;
						continue;
					}
				}
				// u = (c >> 10) of the code point c of a pair, from its high surrogate
				__m128i Plane = _mm_add_epi16(_mm_and_si128(Units, _mm_set1_epi16(0x3FF)), _mm_set1_epi16(0x40));
				__m128i Middle6 = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(Units, 6), Low6), Continuation);
				__m128i B1 = fg_Select(bHigh, _mm_or_si128(_mm_and_si128(_mm_srli_epi16(Plane, 2), Low6), Continuation), fg_Select(bThree, Middle6, Last6));
				__m128i Lead3 = _mm_or_si128(_mm_srli_epi16(Units, 12), _mm_set1_epi16(0xE0));
				__m128i B0 = fg_Select(bTwo, fg_Select(bThree, Lead3, Lead2), Units);
				B0 = fg_Select(bHigh, _mm_or_si128(_mm_srli_epi16(Plane, 8), _mm_set1_epi16(0xF0)), B0);
				__m128i PairThird = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(Before, _mm_set1_epi16(3)), 4),
					_mm_and_si128(_mm_srli_epi16(Units, 6), _mm_set1_epi16(0x0F)));
				B0 = fg_Select(bPairLow, _mm_or_si128(PairThird, Continuation), B0);
				__m128i Word = _mm_or_si128(B0, _mm_slli_epi16(B1, 8));
				__m128i Lanes[2] = {_mm_unpacklo_epi16(Word, Last6), _mm_unpackhi_epi16(Word, Last6)};
				if constexpr (t_bShuffle)
				{
					uint32_t iFirst = (Twos & 0x0F) | (Threes & 0x0F) << 4;
					uint32_t iSecond = Twos >> 4 | (Threes & 0xF0);
					fg_Store(_pOut + nOut, fg_Shuffle(Lanes[0], gc_Tables.m_Lanes8[iFirst]));
					fg_Store(_pOut + nOut + gc_Tables.m_Lanes8Length[iFirst], fg_Shuffle(Lanes[1], gc_Tables.m_Lanes8[iSecond]));
				}
				else
				{
					alignas(16) uint32_t Words[8];
					_mm_store_si128(reinterpret_cast<__m128i *>(Words), Lanes[0]);
					_mm_store_si128(reinterpret_cast<__m128i *>(Words + 4), Lanes[1]);
					char *pOut = _pOut + nOut;
					for (uint32_t i = 0; i < 8; ++i)
					{
						std::memcpy(pOut, &Words[i], 4); // the bytes past the sequence are overwritten by the next
						pOut += 1 + (Twos >> i & 1) + (Threes >> i & 1);
					}
				}
				nOut += nBytes;
			}
			// A pair cut by the last block is undone and left to the iterator.
			if (HighDue)
			{
				nOut -= 2;
				--p;
			}
			_pText = p;
			return nOut;
		}

		[[gnu::target("ssse3,popcnt")]] size_t fg_Utf8ToUtf16Shuffle(char const *&_pText, char const *_pEnd, char16_t *_pOut, size_t _nRoom) noexcept
		{
			return _pOut ? fg_Utf8ToUtf16Blocks<true>(_pText, _pEnd, _pOut, _nRoom) : fg_Utf8ToUtf16Blocks<true>(_pText, _pEnd, nullptr, 0); // counting, a loop of its own
		}

		[[gnu::target("ssse3,popcnt")]] size_t fg_Utf16ToUtf8Shuffle(char16_t const *&_pText, char16_t const *_pEnd, char *_pOut, size_t _nRoom) noexcept
		{
			return _pOut ? fg_Utf16ToUtf8Blocks<true>(_pText, _pEnd, _pOut, _nRoom) : fg_Utf16ToUtf8Blocks<true>(_pText, _pEnd, nullptr, 0); // counting, a loop of its own
		}
	}

	bool fg_CanShuffle() noexcept
	{
		__builtin_cpu_init();
		return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
	}

	size_t fg_Utf8ToUtf16Bulk(bool _bShuffle, char const *&_pText, char const *_pEnd, char16_t *_pOut, size_t _nRoom) noexcept
	{
		if (_bShuffle)
			return fg_Utf8ToUtf16Shuffle(_pText, _pEnd, _pOut, _nRoom);
		return _pOut ? fg_Utf8ToUtf16Blocks<false>(_pText, _pEnd, _pOut, _nRoom) : fg_Utf8ToUtf16Blocks<false>(_pText, _pEnd, nullptr, 0); // counting, a loop of its own
	}

	size_t fg_Utf16ToUtf8Bulk(bool _bShuffle, char16_t const *&_pText, char16_t const *_pEnd, char *_pOut, size_t _nRoom) noexcept
	{
		if (_bShuffle)
			return fg_Utf16ToUtf8Shuffle(_pText, _pEnd, _pOut, _nRoom);
		return _pOut ? fg_Utf16ToUtf8Blocks<false>(_pText, _pEnd, _pOut, _nRoom) : fg_Utf16ToUtf8Blocks<false>(_pText, _pEnd, nullptr, 0); // counting, a loop of its own
	}
#else
	bool fg_CanShuffle() noexcept
	{
		return false;
	}

	size_t fg_Utf8ToUtf16Bulk(bool, char const *&, char const *, char16_t *, size_t) noexcept
	{
		return 0;
	}

	size_t fg_Utf16ToUtf8Bulk(bool, char16_t const *&, char16_t const *, char *, size_t) noexcept
	{
		return 0;
	}
#endif
}

namespace NVyr::NStr
{
	namespace
	{
		bool const gc_bShuffle = NUtfBlockDetail::fg_CanShuffle();
	}

	size_t fg_Utf8ToUtf16Bulk(char const *&_pText, char const *_pEnd, char16_t *_pOut, size_t _nRoom) noexcept
	{
		return NUtfBlockDetail::fg_Utf8ToUtf16Bulk(gc_bShuffle, _pText, _pEnd, _pOut, _nRoom);
	}

	size_t fg_Utf16ToUtf8Bulk(char16_t const *&_pText, char16_t const *_pEnd, char *_pOut, size_t _nRoom) noexcept
	{
		return NUtfBlockDetail::fg_Utf16ToUtf8Bulk(gc_bShuffle, _pText, _pEnd, _pOut, _nRoom);
	}
}

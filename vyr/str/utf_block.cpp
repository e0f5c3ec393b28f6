#include "vyr/str/utf_block.h"

#include "vyr/str/ascii_run.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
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

		constexpr CTables mc_Tables = fg_MakeTables();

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

		// Only what a UTF-8 block holds is computed: blocks of one- and two-byte sequences (Western text), of
		// three-byte ones (CJK), of any up to three bytes, and with four-byte sequences (surrogates).
		enum EBlock
		{
			EBlock_UpToTwo,
			EBlock_Three,
			EBlock_UpToThree,
			EBlock_Surrogates
		};

		// Past the bytes the last UTF-8 block took from the next; a four-byte sequence cut by the block is undone.
		[[gnu::always_inline]] inline char const *fg_Utf8BlocksEnd(uint8_t const *_p, uint64_t _Carry, bool _bLowDue, size_t &_nOut) noexcept
		{
			if (_bLowDue)
			{
				--_nOut;
				return reinterpret_cast<char const *>(_p - 1);
			}
			return reinterpret_cast<char const *>(_p + __builtin_popcountll(_Carry));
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
				auto fValues = [&](auto c_Block) {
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
					fg_Store(_pOut + nOut, fg_Shuffle(Values[0], mc_Tables.m_Keep16[KeepFirst]));
					nOut += uint32_t(__builtin_popcount(KeepFirst));
					fg_Store(_pOut + nOut, fg_Shuffle(Values[1], mc_Tables.m_Keep16[KeepSecond]));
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
			_pText = fg_Utf8BlocksEnd(p, Carry, bLowDue, nOut);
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
						fg_Store(_pOut + nOut, fg_Shuffle(Pairs, mc_Tables.m_Pairs8[Twos]));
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
					fg_Store(_pOut + nOut, fg_Shuffle(Lanes[0], mc_Tables.m_Lanes8[iFirst]));
					fg_Store(_pOut + nOut + mc_Tables.m_Lanes8Length[iFirst], fg_Shuffle(Lanes[1], mc_Tables.m_Lanes8[iSecond]));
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

		// AVX2: UTF-8 blocks of 32 bytes, the units of 16 positions at a time in 16-bit lanes. Compiled for AVX2
		// alone (no global -mavx2) and chosen at run time; GCC does not pass the target on to lambdas, so there
		// are none here.
#define DVyrUtfAvx2 gnu::target("avx2,popcnt")

		[[DVyrUtfAvx2, gnu::always_inline]] inline uint32_t fg_Mask(__m256i _Bytes) noexcept
		{
			return uint32_t(_mm256_movemask_epi8(_Bytes));
		}

		[[DVyrUtfAvx2, gnu::always_inline]] inline __m256i fg_Widen(uint8_t const *_p) noexcept
		{
			return _mm256_cvtepu8_epi16(fg_Load(_p));
		}

		[[DVyrUtfAvx2, gnu::always_inline]] inline __m256i fg_Set16(int _Value) noexcept
		{
			return _mm256_set1_epi16(short(_Value));
		}

		// The unit that would start at each of the 16 positions from _p, as in the 16-byte form; _Before holds the
		// byte before each position.
		template <EBlock t_Kind>
		[[DVyrUtfAvx2, gnu::always_inline]] inline __m256i fg_Units16(uint8_t const *_p, __m128i _Before) noexcept
		{
			__m256i B0 = fg_Widen(_p);
			__m256i B1 = fg_Widen(_p + 1);
			__m256i T1 = _mm256_and_si256(B1, fg_Set16(0x3F));
			__m256i bTwo = _mm256_cmpgt_epi16(B0, fg_Set16(0xBF));
			__m256i Units = _mm256_blendv_epi8(B0, _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(B0, fg_Set16(0x1F)), 6), T1), bTwo);
			if constexpr (t_Kind == EBlock_UpToTwo)
				return Units;
			__m256i T2 = _mm256_and_si256(fg_Widen(_p + 2), fg_Set16(0x3F));
			__m256i Three = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(B0, 12), _mm256_slli_epi16(T1, 6)), T2);
			if constexpr (t_Kind == EBlock_Three)
				return Three; // what lies between the starts is not kept
			Units = _mm256_blendv_epi8(Units, Three, _mm256_cmpgt_epi16(B0, fg_Set16(0xDF)));
			if constexpr (t_Kind == EBlock_Surrogates)
			{
				// (c >> 10) + 0xD7C0 at the lead and 0xDC00 | (c & 0x3FF) after it, of the code point c
				__m256i High = _mm256_add_epi16(
					_mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(B0, fg_Set16(7)), 8), _mm256_slli_epi16(T1, 2)), _mm256_srli_epi16(T2, 4)),
					fg_Set16(0xD7C0));
				__m256i Low = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(B1, fg_Set16(0x0F)), 6), T2), fg_Set16(0xDC00));
				Units = _mm256_blendv_epi8(Units, High, _mm256_cmpgt_epi16(B0, fg_Set16(0xEF)));
				Units = _mm256_blendv_epi8(Units, Low, _mm256_cmpgt_epi16(_mm256_cvtepu8_epi16(_Before), fg_Set16(0xEF)));
			}
			return Units;
		}

		// Moves the kept units of 16 lanes to _pOut, eight lanes at a time; returns how many.
		[[DVyrUtfAvx2, gnu::always_inline]] inline uint32_t fg_StoreKept16(char16_t *_pOut, __m256i _Units, uint32_t _Keep) noexcept
		{
			uint32_t KeepFirst = _Keep & 0xFF;
			uint32_t KeepSecond = _Keep >> 8 & 0xFF;
			__m256i Control = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<__m128i const *>(mc_Tables.m_Keep16[KeepFirst]))),
				_mm_load_si128(reinterpret_cast<__m128i const *>(mc_Tables.m_Keep16[KeepSecond])), 1);
			__m256i Kept = _mm256_shuffle_epi8(_Units, Control);
			uint32_t nFirst = uint32_t(__builtin_popcount(KeepFirst));
			fg_Store(_pOut, _mm256_castsi256_si128(Kept));
			fg_Store(_pOut + nFirst, _mm256_extracti128_si256(Kept, 1));
			return nFirst + uint32_t(__builtin_popcount(KeepSecond));
		}

		template <EBlock t_Kind>
		[[DVyrUtfAvx2, gnu::always_inline]] inline uint32_t fg_StoreBlock32(char16_t *_pOut, uint8_t const *_p, __m128i _Last, __m256i _Bytes, uint32_t _Keep) noexcept
		{
			__m128i First = _mm256_castsi256_si128(_Bytes);
			uint32_t nOut = fg_StoreKept16(_pOut, fg_Units16<t_Kind>(_p, _mm_alignr_epi8(First, _Last, 15)), _Keep);
			return nOut + fg_StoreKept16(_pOut + nOut, fg_Units16<t_Kind>(_p + 16, _mm_alignr_epi8(_mm256_extracti128_si256(_Bytes, 1), First, 15)), _Keep >> 16);
		}

		// As fg_Utf8ToUtf16Blocks with the same fixed steps, 32 bytes a block; what remains goes to the 16-byte form.
		[[DVyrUtfAvx2, gnu::always_inline]] inline size_t fg_Utf8ToUtf16Blocks32(char const *&_pText, char const *_pEnd, char16_t *_pOut, size_t _nRoom) noexcept
		{
			auto const *p = reinterpret_cast<uint8_t const *>(_pText);
			auto const *pEnd = reinterpret_cast<uint8_t const *>(_pEnd);
			size_t nOut = 0;
			__m256i const Zero = _mm256_setzero_si256();
			uint64_t Carry = 0;
			bool bLowDue = false;
			__m128i Last = _mm_setzero_si128(); // the previous block's last 16 bytes
			// A block reads 48 bytes: its own, the three after it for sequences it starts, and 16-byte loads at +1, +2.
			while (pEnd - p >= 48 && (!_pOut || _nRoom - nOut >= 32))
			{
				__m256i Bytes = _mm256_loadu_si256(reinterpret_cast<__m256i const *>(p));
				uint32_t Positive = fg_Mask(_mm256_cmpgt_epi8(Bytes, Zero));
				if (Positive == 0xFFFFFFFF)
				{
					if (_pOut)
					{
						_mm256_storeu_si256(reinterpret_cast<__m256i *>(_pOut + nOut), fg_Widen(p));
						_mm256_storeu_si256(reinterpret_cast<__m256i *>(_pOut + nOut + 16), fg_Widen(p + 16));
					}
					p += 32;
					nOut += 32;
					Carry = 0;
					bLowDue = false;
					Last = _mm256_extracti128_si256(Bytes, 1);
					continue;
				}
				__m256i Next = _mm256_loadu_si256(reinterpret_cast<__m256i const *>(p + 1));
				uint32_t NonAscii = fg_Mask(Bytes);
				uint64_t Continuation = fg_Mask(_mm256_cmpgt_epi8(_mm256_set1_epi8(-64), Bytes))
					| uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmplt_epi8(fg_Load(p + 32), _mm_set1_epi8(-64))))) << 32;
				uint32_t FromE0 = fg_Mask(_mm256_cmpgt_epi8(Bytes, _mm256_set1_epi8(-33))) & NonAscii;
				uint32_t FromF0 = fg_Mask(_mm256_cmpgt_epi8(Bytes, _mm256_set1_epi8(-17))) & NonAscii;
				uint32_t FromF8 = fg_Mask(_mm256_cmpgt_epi8(Bytes, _mm256_set1_epi8(-9))) & NonAscii;
				uint32_t Lead2 = NonAscii & ~uint32_t(Continuation) & ~FromE0;
				uint32_t Lead3 = FromE0 & ~FromF0;
				uint32_t Lead4 = FromF0 & ~FromF8;
				// Left to the iterator as in the 16-byte form; the overlong checks cost less than a branch here.
				__m256i bOverlong = _mm256_or_si256(
					_mm256_and_si256(_mm256_cmpeq_epi8(Bytes, _mm256_set1_epi8(char(0xE0))), _mm256_cmpgt_epi8(_mm256_set1_epi8(char(0xA0)), Next)),
					_mm256_and_si256(_mm256_cmpeq_epi8(Bytes, _mm256_set1_epi8(char(0xF0))), _mm256_cmpgt_epi8(_mm256_set1_epi8(char(0x90)), Next)));
				uint32_t Odd = ~(Positive | NonAscii) | FromF8 | fg_Mask(bOverlong)
					| fg_Mask(_mm256_cmpeq_epi8(_mm256_and_si256(Bytes, _mm256_set1_epi8(char(0xFE))), _mm256_set1_epi8(char(0xC0))));
				uint64_t Expected = uint64_t(Lead2 | Lead3 | Lead4) << 1 | uint64_t(Lead3 | Lead4) << 2 | uint64_t(Lead4) << 3;
				if (Odd || uint32_t((Expected | Carry) ^ Continuation) || (Expected & ~Continuation))
					break;
				uint32_t Keep = ~uint32_t(Continuation) | Lead4 << 1 | uint32_t(bLowDue);
				bool bSurrogates = Lead4 || bLowDue;
				Carry = Expected >> 32;
				bLowDue = Lead4 >> 31;
				__m128i Before = Last;
				Last = _mm256_extracti128_si256(Bytes, 1);
				if (!_pOut)
					nOut += uint32_t(__builtin_popcount(Keep));
				else if (bSurrogates)
					nOut += fg_StoreBlock32<EBlock_Surrogates>(_pOut + nOut, p, Before, Bytes, Keep);
				else if (!Lead3)
					nOut += fg_StoreBlock32<EBlock_UpToTwo>(_pOut + nOut, p, Before, Bytes, Keep);
				else if (Keep == Lead3)
					nOut += fg_StoreBlock32<EBlock_Three>(_pOut + nOut, p, Before, Bytes, Keep);
				else
					nOut += fg_StoreBlock32<EBlock_UpToThree>(_pOut + nOut, p, Before, Bytes, Keep);
				p += 32;
			}
			_pText = fg_Utf8BlocksEnd(p, Carry, bLowDue, nOut);
			if (_pOut)
				return nOut + fg_Utf8ToUtf16Blocks<true>(_pText, _pEnd, _pOut + nOut, _nRoom - nOut);
			return nOut + fg_Utf8ToUtf16Blocks<true>(_pText, _pEnd, nullptr, 0);
		}

		[[DVyrUtfAvx2]] size_t fg_Utf8ToUtf16Avx2(char const *&_pText, char const *_pEnd, char16_t *_pOut, size_t _nRoom) noexcept
		{
			return _pOut ? fg_Utf8ToUtf16Blocks32(_pText, _pEnd, _pOut, _nRoom) : fg_Utf8ToUtf16Blocks32(_pText, _pEnd, nullptr, 0); // counting, a loop of its own
		}

		// One bit per 16-bit lane of a mask.
		[[DVyrUtfAvx2, gnu::always_inline]] inline uint32_t fg_Bits16(__m256i _Mask) noexcept
		{
			uint32_t Bits = fg_Mask(_mm256_packs_epi16(_Mask, _mm256_setzero_si256())); // lanes 0-7 in bits 0-7, 8-15 in 16-23
			return (Bits & 0xFF) | (Bits >> 8 & 0xFF00);
		}

		// pshufb controls from a table for the low and the high 16 bytes.
		[[DVyrUtfAvx2, gnu::always_inline]] inline __m256i fg_Controls(uint8_t const (*_pTable)[16], uint32_t _iLow, uint32_t _iHigh) noexcept
		{
			return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<__m128i const *>(_pTable[_iLow]))),
				_mm_load_si128(reinterpret_cast<__m128i const *>(_pTable[_iHigh])), 1);
		}

		// As fg_Utf16ToUtf8Blocks with the same fixed steps, 16 units a block; what remains goes to the 8-unit form.
		[[DVyrUtfAvx2, gnu::always_inline]] inline size_t fg_Utf16ToUtf8Blocks16(char16_t const *&_pText, char16_t const *_pEnd, char *_pOut, size_t _nRoom) noexcept
		{
			char16_t const *p = _pText;
			size_t nOut = 0;
			__m256i const Zero = _mm256_setzero_si256();
			__m256i const Low6 = fg_Set16(0x3F);
			__m256i const Continuation = fg_Set16(0x80);
			__m256i Units = Zero;
			uint32_t HighDue = 0;
			while (_pEnd - p >= 16 && (!_pOut || _nRoom - nOut >= 64))
			{
				__m256i Last = Units;
				Units = _mm256_loadu_si256(reinterpret_cast<__m256i const *>(p));
				__m256i Top = _mm256_and_si256(Units, fg_Set16(0xFC00));
				__m256i bHigh = _mm256_cmpeq_epi16(Top, fg_Set16(0xD800));
				__m256i bLow = _mm256_cmpeq_epi16(Top, fg_Set16(0xDC00));
				uint32_t Highs = fg_Bits16(bHigh);
				if (fg_Bits16(_mm256_cmpeq_epi16(Units, Zero)) || ((Highs << 1 | HighDue) & 0xFFFF & ~fg_Bits16(bLow)))
					break;
				bool bSurrogates = Highs || HighDue;
				HighDue = Highs >> 15;
				p += 16;
				// The unit before each: the last of the previous block, then this block's.
				__m256i Before = _mm256_alignr_epi8(Units, _mm256_permute2x128_si256(Last, Units, 0x21), 14);
				__m256i bPairLow = _mm256_and_si256(bLow, _mm256_cmpeq_epi16(_mm256_and_si256(Before, fg_Set16(0xFC00)), fg_Set16(0xD800)));
				__m256i bOne = _mm256_cmpeq_epi16(_mm256_subs_epu16(Units, fg_Set16(0x7F)), Zero);
				__m256i bUpToTwo = _mm256_or_si256(_mm256_or_si256(bHigh, bPairLow), _mm256_cmpeq_epi16(_mm256_subs_epu16(Units, fg_Set16(0x7FF)), Zero));
				uint32_t Twos = ~fg_Bits16(bOne) & 0xFFFF;
				uint32_t Threes = ~fg_Bits16(bUpToTwo) & 0xFFFF;
				uint32_t nBytes = 16 + uint32_t(__builtin_popcount(Twos)) + uint32_t(__builtin_popcount(Threes));
				if (!_pOut)
				{
					nOut += nBytes;
					continue;
				}
				__m256i Last6 = _mm256_or_si256(_mm256_and_si256(Units, Low6), Continuation);
				__m256i Lead2 = _mm256_or_si256(_mm256_srli_epi16(Units, 6), fg_Set16(0xC0));
				if (!Twos)
				{
					fg_Store(_pOut + nOut, _mm_packus_epi16(_mm256_castsi256_si128(Units), _mm256_extracti128_si256(Units, 1)));
					nOut += 16;
					continue;
				}
				if (!Threes && !bSurrogates)
				{
					__m256i Pairs = _mm256_blendv_epi8(_mm256_or_si256(Lead2, _mm256_slli_epi16(Last6, 8)), Units, bOne);
					__m256i Kept = _mm256_shuffle_epi8(Pairs, fg_Controls(mc_Tables.m_Pairs8, Twos & 0xFF, Twos >> 8));
					fg_Store(_pOut + nOut, _mm256_castsi256_si128(Kept));
					fg_Store(_pOut + nOut + 8 + uint32_t(__builtin_popcount(Twos & 0xFF)), _mm256_extracti128_si256(Kept, 1));
					nOut += nBytes;
					continue;
				}
				__m256i Plane = _mm256_add_epi16(_mm256_and_si256(Units, fg_Set16(0x3FF)), fg_Set16(0x40));
				__m256i Middle6 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(Units, 6), Low6), Continuation);
				__m256i B1 = _mm256_blendv_epi8(_mm256_blendv_epi8(Middle6, Last6, bUpToTwo), _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(Plane, 2), Low6), Continuation), bHigh);
				__m256i B0 = _mm256_blendv_epi8(_mm256_blendv_epi8(_mm256_or_si256(_mm256_srli_epi16(Units, 12), fg_Set16(0xE0)), Lead2, bUpToTwo), Units, bOne);
				B0 = _mm256_blendv_epi8(B0, _mm256_or_si256(_mm256_srli_epi16(Plane, 8), fg_Set16(0xF0)), bHigh);
				__m256i PairThird = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(Before, fg_Set16(3)), 4), _mm256_and_si256(_mm256_srli_epi16(Units, 6), fg_Set16(0x0F)));
				B0 = _mm256_blendv_epi8(B0, _mm256_or_si256(PairThird, Continuation), bPairLow);
				__m256i Word = _mm256_or_si256(B0, _mm256_slli_epi16(B1, 8));
				// Units 0-3 and 8-11, then 4-7 and 12-15, each in a 32-bit lane.
				__m256i Lanes0 = _mm256_unpacklo_epi16(Word, Last6);
				__m256i Lanes1 = _mm256_unpackhi_epi16(Word, Last6);
				uint32_t i0 = (Twos & 0x0F) | (Threes & 0x0F) << 4;
				uint32_t i1 = (Twos >> 4 & 0x0F) | (Threes & 0xF0);
				uint32_t i2 = (Twos >> 8 & 0x0F) | (Threes >> 4 & 0xF0);
				uint32_t i3 = Twos >> 12 | (Threes >> 8 & 0xF0);
				__m256i Kept0 = _mm256_shuffle_epi8(Lanes0, fg_Controls(mc_Tables.m_Lanes8, i0, i2));
				__m256i Kept1 = _mm256_shuffle_epi8(Lanes1, fg_Controls(mc_Tables.m_Lanes8, i1, i3));
				char *pOut = _pOut + nOut;
				fg_Store(pOut, _mm256_castsi256_si128(Kept0));
				pOut += mc_Tables.m_Lanes8Length[i0];
				fg_Store(pOut, _mm256_castsi256_si128(Kept1));
				pOut += mc_Tables.m_Lanes8Length[i1];
				fg_Store(pOut, _mm256_extracti128_si256(Kept0, 1));
				fg_Store(pOut + mc_Tables.m_Lanes8Length[i2], _mm256_extracti128_si256(Kept1, 1));
				nOut += nBytes;
			}
			// A pair cut by the last block is undone and left to the next form.
			if (HighDue)
			{
				nOut -= 2;
				--p;
			}
			_pText = p;
			if (_pOut)
				return nOut + fg_Utf16ToUtf8Blocks<true>(_pText, _pEnd, _pOut + nOut, _nRoom - nOut);
			return nOut + fg_Utf16ToUtf8Blocks<true>(_pText, _pEnd, nullptr, 0);
		}

		[[DVyrUtfAvx2]] size_t fg_Utf16ToUtf8Avx2(char16_t const *&_pText, char16_t const *_pEnd, char *_pOut, size_t _nRoom) noexcept
		{
			return _pOut ? fg_Utf16ToUtf8Blocks16(_pText, _pEnd, _pOut, _nRoom) : fg_Utf16ToUtf8Blocks16(_pText, _pEnd, nullptr, 0); // counting, a loop of its own
		}
#undef DVyrUtfAvx2
	}

	EForm fg_BestForm() noexcept
	{
		__builtin_cpu_init();
		if (!__builtin_cpu_supports("ssse3") || !__builtin_cpu_supports("popcnt"))
			return EForm_Plain;
		return __builtin_cpu_supports("avx2") ? EForm_Avx2 : EForm_Shuffle;
	}

	size_t fg_Utf8ToUtf16Bulk(EForm _Form, char const *&_pText, char const *_pEnd, char16_t *_pOut, size_t _nRoom) noexcept
	{
		switch (_Form)
		{
		case EForm_Avx2:
			return fg_Utf8ToUtf16Avx2(_pText, _pEnd, _pOut, _nRoom);
		case EForm_Shuffle:
			return fg_Utf8ToUtf16Shuffle(_pText, _pEnd, _pOut, _nRoom);
		case EForm_Plain:
			break;
		}
		return _pOut ? fg_Utf8ToUtf16Blocks<false>(_pText, _pEnd, _pOut, _nRoom) : fg_Utf8ToUtf16Blocks<false>(_pText, _pEnd, nullptr, 0); // counting, a loop of its own
	}

	size_t fg_Utf16ToUtf8Bulk(EForm _Form, char16_t const *&_pText, char16_t const *_pEnd, char *_pOut, size_t _nRoom) noexcept
	{
		switch (_Form)
		{
		case EForm_Avx2:
			return fg_Utf16ToUtf8Avx2(_pText, _pEnd, _pOut, _nRoom);
		case EForm_Shuffle:
			return fg_Utf16ToUtf8Shuffle(_pText, _pEnd, _pOut, _nRoom);
		case EForm_Plain:
			break;
		}
		return _pOut ? fg_Utf16ToUtf8Blocks<false>(_pText, _pEnd, _pOut, _nRoom) : fg_Utf16ToUtf8Blocks<false>(_pText, _pEnd, nullptr, 0); // counting, a loop of its own
	}
#else
	EForm fg_BestForm() noexcept
	{
		return EForm_Plain;
	}

	size_t fg_Utf8ToUtf16Bulk(EForm, char const *&, char const *, char16_t *, size_t) noexcept
	{
		return 0;
	}

	size_t fg_Utf16ToUtf8Bulk(EForm, char16_t const *&, char16_t const *, char *, size_t) noexcept
	{
		return 0;
	}
#endif
}

namespace NVyr::NStr
{
	namespace
	{
		NUtfBlockDetail::EForm const mc_Form = NUtfBlockDetail::fg_BestForm();
	}

	size_t fg_Utf8ToUtf16Bulk(char const *&_pText, char const *_pEnd, char16_t *_pOut, size_t _nRoom) noexcept
	{
		return NUtfBlockDetail::fg_Utf8ToUtf16Bulk(mc_Form, _pText, _pEnd, _pOut, _nRoom);
	}

	size_t fg_Utf16ToUtf8Bulk(char16_t const *&_pText, char16_t const *_pEnd, char *_pOut, size_t _nRoom) noexcept
	{
		return NUtfBlockDetail::fg_Utf16ToUtf8Bulk(mc_Form, _pText, _pEnd, _pOut, _nRoom);
	}
}

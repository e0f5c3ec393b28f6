/*
 * Turns bytes of a named character set into UTF-16 units and finds the name of the set that system
 * texts are in. A decode cuts the text at its first zero byte, picks one of three decoders by the
 * set's name and lets it push units into one COutput, so the same pass serves for measuring and
 * for writing. Sets other than UTF-8 and ASCII go through an iconv converter cached per thread,
 * and that path alone can report an error.
 */
#include "platform/code_page.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <initializer_list>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>

namespace NVyr::NPlatform
{
	namespace
	{
		constexpr char16_t mc_Replacement = 0xFFFD;

		// Counts, or writes while there is room.
		struct COutput
		{
			char16_t *m_pOut;
			size_t m_Capacity;
			size_t m_nUnits = 0;

			void f_Put(char16_t _Unit) noexcept
			{
				if (m_pOut && m_nUnits < m_Capacity)
					m_pOut[m_nUnits] = _Unit;
				// Counted even when not stored, so after a pass this is the size the whole text
				// needs and may exceed m_Capacity.
				++m_nUnits;
			}
			void f_PutCodePoint(uint32_t _CodePoint) noexcept
			{
				if (_CodePoint < 0x10000)
					return f_Put(char16_t(_CodePoint));
				// 0xD7C0 is 0xD800 less 0x10000 >> 10, which folds the subtraction of 0x10000 into
				// the high surrogate. U+1F600 gives 0xD7C0 + 0x7D = 0xD83D, then 0xDC00 | 0x200 =
				// 0xDE00.
				f_Put(char16_t(0xD7C0 + (_CodePoint >> 10)));
				f_Put(char16_t(0xDC00 | (_CodePoint & 0x3FF)));
			}
		};

		bool fg_IsAnyOf(char const *_pName, std::initializer_list<char const *> _Names) noexcept
		{
			for (char const *pName : _Names)
			{
				if (strcasecmp(_pName, pName) == 0)
					return true;
			}
			return false;
		}

		// Well-formed UTF-8 only (no overlong forms, surrogates or values above U+10FFFF).
		void fg_DecodeUtf8(uint8_t const *_pText, size_t _nBytes, COutput &_Output) noexcept
		{
			uint8_t const *p = _pText;
			uint8_t const *pEnd = _pText + _nBytes;
			while (p < pEnd)
			{
				uint32_t Lead = *p;
				if (Lead < 0x80)
				{
					_Output.f_Put(char16_t(Lead));
					++p;
					continue;
				}
				uint32_t nTrail;
				// Four lead bytes narrow the range of the second byte, which keeps out overlong
				// forms, surrogates and values above U+10FFFF. ED A0 80 (a surrogate) breaks at
				// A0, above 0x9F, and gives three U+FFFD, since A0 and 80 are then read as leads
				// of their own.
				uint8_t SecondLow = 0x80, SecondHigh = 0xBF;
				if (Lead >= 0xC2 && Lead <= 0xDF)
					nTrail = 1;
				else if (Lead >= 0xE0 && Lead <= 0xEF)
				{
					nTrail = 2;
					if (Lead == 0xE0)
						SecondLow = 0xA0;
					else if (Lead == 0xED)
						SecondHigh = 0x9F;
				}
				else if (Lead >= 0xF0 && Lead <= 0xF4)
				{
					nTrail = 3;
					if (Lead == 0xF0)
						SecondLow = 0x90;
					else if (Lead == 0xF4)
						SecondHigh = 0x8F;
				}
				else
				{
					_Output.f_Put(mc_Replacement);
					++p;
					continue;
				}
				// Keeps the payload bits of the lead: 5, 4 or 3 for 1, 2 or 3 trail bytes. E2 82
				// AC starts with 2, becomes 0x82 and ends as 0x20AC.
				uint32_t CodePoint = Lead & (0x3F >> nTrail);
				++p;
				uint32_t iTrail = 0;
				for (; iTrail < nTrail && p < pEnd; ++iTrail, ++p)
				{
					uint8_t Byte = *p;
					if (iTrail == 0 ? (Byte < SecondLow || Byte > SecondHigh) : (Byte & 0xC0) != 0x80)
						break;
					CodePoint = (CodePoint << 6) | (Byte & 0x3F);
				}
				// A sequence cut off by the end of the text also stops short here and gives one
				// U+FFFD.
				if (iTrail == nTrail)
					_Output.f_PutCodePoint(CodePoint);
				else
					_Output.f_Put(mc_Replacement); // the maximal ill-formed subsequence; the byte that broke it is read again
			}
		}

		void fg_DecodeAscii(uint8_t const *_pText, size_t _nBytes, COutput &_Output) noexcept
		{
			for (size_t i = 0; i < _nBytes; ++i)
				_Output.f_Put(_pText[i] < 0x80 ? char16_t(_pText[i]) : mc_Replacement);
		}

		// One converter per thread, kept for the last character set it was opened for.
		struct CConverterCache
		{
			static constexpr size_t mc_NameSize = 64;
			char m_CodeSet[mc_NameSize] = {};
			iconv_t m_Converter = iconv_t(-1);

			~CConverterCache()
			{
				if (m_Converter != iconv_t(-1))
					iconv_close(m_Converter);
			}

			iconv_t f_Get(char const *_pCodeSet) noexcept
			{
				if (m_Converter != iconv_t(-1) && std::strcmp(m_CodeSet, _pCodeSet) == 0)
				{
					// Back to the initial shift state, since the previous text may have left the
					// converter in another one.
					iconv(m_Converter, nullptr, nullptr, nullptr, nullptr);
					return m_Converter;
				}
				if (std::strlen(_pCodeSet) >= mc_NameSize)
				{
					// The caller reads errno after a failed f_Get, so this refusal has to set it
					// as iconv_open would.
					errno = EINVAL;
					return iconv_t(-1);
				}
				// Naming the byte order keeps iconv from writing a byte order mark in front of the
				// text.
				iconv_t Converter = iconv_open("UTF-16LE", _pCodeSet);
				if (Converter == iconv_t(-1))
					return Converter;
				// The old converter goes only once the new one is open, so m_CodeSet and
				// m_Converter still match after a failure.
				if (m_Converter != iconv_t(-1))
					iconv_close(m_Converter);
				m_Converter = Converter;
				std::strcpy(m_CodeSet, _pCodeSet);
				return Converter;
			}
		};

		thread_local CConverterCache t_ConverterCache;

		CCodePageDecodeResult fg_DecodeIconv(char const *_pCodeSet, char const *_pText, size_t _nBytes, COutput &_Output) noexcept
		{
			CCodePageDecodeResult Result;
			iconv_t Converter = t_ConverterCache.f_Get(_pCodeSet);
			if (Converter == iconv_t(-1))
			{
				Result.m_Error = errno;
				Result.m_pFailedCall = "iconv_open";
				return Result;
			}
			char *pIn = const_cast<char *>(_pText);
			size_t InLeft = _nBytes;
			char16_t Buffer[256];
			bool bFlushed = false;
			while (!bFlushed)
			{
				char *pOut = reinterpret_cast<char *>(Buffer);
				size_t OutLeft = sizeof(Buffer);
				size_t Status;
				if (InLeft)
					Status = iconv(Converter, &pIn, &InLeft, &pOut, &OutLeft);
				else
				{
					Status = iconv(Converter, nullptr, nullptr, &pOut, &OutLeft); // shift sequences of stateful sets
					// Stays false when the buffer was too small, so the flush is repeated with an
					// emptied buffer.
					bFlushed = Status != size_t(-1);
				}
				int Error = Status == size_t(-1) ? errno : 0;
				size_t nProduced = (sizeof(Buffer) - OutLeft) / sizeof(char16_t);
				for (size_t i = 0; i < nProduced; ++i)
					_Output.f_Put(Buffer[i]);
				if (!Error || Error == E2BIG)
					continue;
				// An invalid sequence (EILSEQ) or one cut off at the end (EINVAL) leaves pIn at
				// its first byte. Skipping that byte guarantees progress, and the units before it
				// are already put, which keeps the order.
				if ((Error == EILSEQ || Error == EINVAL) && InLeft)
				{
					_Output.f_Put(mc_Replacement);
					++pIn;
					--InLeft;
					continue;
				}
				Result.m_Error = Error;
				Result.m_pFailedCall = "iconv";
				break;
			}
			return Result;
		}
	}

	char const *fg_SystemCodeSet() noexcept
	{
		// A locale the thread chose with uselocale holds; otherwise the user's, as the environment names
		// it, since the process-wide C locale stays "C" (ASCII) unless the program called setlocale.
		locale_t Current = uselocale(locale_t(0));
		if (Current != LC_GLOBAL_LOCALE)
			return nl_langinfo_l(CODESET, Current);
		// Kept for the life of the process: the text nl_langinfo_l returns belongs to the locale object.
		static locale_t const s_Locale = newlocale(LC_CTYPE_MASK, "", locale_t(0));
		// Settled at the first call that gets here; later changes of the environment are not seen.
		// If the user's locale cannot be loaded, the current C locale answers.
		static char const *const s_pCodeSet = s_Locale ? nl_langinfo_l(CODESET, s_Locale) : nl_langinfo(CODESET);
		return s_pCodeSet;
	}

	CCodePageDecodeResult fg_DecodeToUtf16(
		char const *_pCodeSet, char const *_pText, size_t _nBytes, char16_t *_pOut, size_t _OutCapacity) noexcept
	{
		if (void const *pZero = std::memchr(_pText, 0, _nBytes))
			_nBytes = size_t(static_cast<char const *>(pZero) - _pText);
		COutput Output{_pOut, _pOut ? _OutCapacity : 0};
		CCodePageDecodeResult Result;
		auto const *pBytes = reinterpret_cast<uint8_t const *>(_pText);
		// "ANSI_X3.4-1968" is glibc's name for the character set of the plain C locale.
		if (fg_IsAnyOf(_pCodeSet, {"UTF-8", "UTF8"}))
			fg_DecodeUtf8(pBytes, _nBytes, Output);
		else if (fg_IsAnyOf(_pCodeSet, {"ANSI_X3.4-1968", "ASCII", "US-ASCII"}))
			fg_DecodeAscii(pBytes, _nBytes, Output);
		else
			Result = fg_DecodeIconv(_pCodeSet, _pText, _nBytes, Output);
		// Ten units needed with room for four reports 4 here, but 10 when _pOut is null.
		Result.m_nUnits = _pOut ? std::min(Output.m_nUnits, _OutCapacity) : Output.m_nUnits;
		return Result;
	}
}

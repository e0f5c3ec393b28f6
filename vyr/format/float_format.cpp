#include "vyr/format/float_format.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace NVyr::NStr
{
	namespace
	{
		constexpr long double gc_ExactPowers[] = {1e0L, 1e1L, 1e2L, 1e3L, 1e4L, 1e5L, 1e6L, 1e7L, 1e8L, 1e9L, 1e10L, 1e11L, 1e12L,
			1e13L, 1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L, 1e20L, 1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};

		// v × 10^k. Note: in x86's extended precision, whose range holds every power a double needs (up to
		// 10^342 for the smallest subnormal), so no power overflows and very small values keep their
		// digits, and whose 64-bit mantissa keeps all 19 digits of the largest digit count exact.
		long double fg_Scale(double _Value, mint _Exponent) noexcept
		{
			static_assert(std::numeric_limits<long double>::digits >= 64 && std::numeric_limits<long double>::max_exponent10 > 342);
			if (_Exponent >= 0 && _Exponent <= 27)
				return _Value * gc_ExactPowers[_Exponent];
			if (_Exponent < 0 && _Exponent >= -27)
				return _Value / gc_ExactPowers[-_Exponent];
			return _Value * std::pow(10.0L, static_cast<long double>(_Exponent));
		}

		char *fg_Fill(char *_pOut, char _Unit, mint _Count) noexcept
		{
			if (_Count <= 0)
				return _pOut;
			std::memset(_pOut, _Unit, size_t(_Count));
			return _pOut + _Count;
		}

		char *fg_Copy(char *_pOut, char const *_pText, mint _Count) noexcept
		{
			if (_Count <= 0)
				return _pOut;
			std::memcpy(_pOut, _pText, size_t(_Count));
			return _pOut + _Count;
		}
	}

	mint fg_FloatTextCapacity(CStrFormatFloatOptions const &_Options) noexcept
	{
		// Sign, "0.", up to 341 zeros before the first digit of a subnormal, 20 digits, "." and "#denorm"
		// stay below 400; padding adds at most the largest count (one more in the scientific layouts).
		mint Pad = std::max({mint(0), _Options.m_Digits, _Options.m_Decimals, _Options.m_MaxDigits, _Options.m_MaxDecimals});
		return 400 + Pad + 1;
	}

	mint fg_FormatFloatText(char *_pBuffer, double _Value, CStrFormatFloatOptions const &_Options, bool &_bNegative) noexcept
	{
		using COptions = CStrFormatFloatOptions;
		uint64_t Bits = std::bit_cast<uint64_t>(_Value);
		bool bNegative = (Bits >> 63) != 0;
		uint32_t ExponentField = uint32_t(Bits >> 52) & 0x7FF;
		uint64_t MantissaField = Bits & ((uint64_t(1) << 52) - 1);
		bool bDenormal = ExponentField == 0 && MantissaField != 0;
		_bNegative = bNegative;
		double Magnitude = std::bit_cast<double>(Bits & ~(uint64_t(1) << 63));

		uint32_t Flags = _Options.m_FloatFlags;
		COptions::ELayout Layout = _Options.f_GetLayout();
		bool bShortest = Layout == COptions::ELayout_Shortest || Layout == COptions::ELayout_ShortestLower;
		bool bScientific = Layout == COptions::ELayout_Scientific || Layout == COptions::ELayout_ScientificLower;
		bool bLowerE = Layout == COptions::ELayout_ScientificLower || Layout == COptions::ELayout_ShortestLower;
		mint Digits = _Options.m_Digits;
		mint MaxDigits = _Options.m_MaxDigits;
		mint Decimals = _Options.m_Decimals;
		mint MaxDecimals = _Options.m_MaxDecimals;
		if (bShortest)
		{
			// Only the "at most" limits apply.
			if (Digits > 0)
				Digits = -1;
			if (Decimals > 0)
				Decimals = -1;
		}
		else if (bScientific)
		{
			// Decimals of the mantissa are significant digits after its first one.
			if (Decimals > 0)
			{
				Digits = Decimals + 1;
				Decimals = -1;
			}
			if (MaxDecimals > 0)
			{
				MaxDigits = MaxDecimals + 1;
				MaxDecimals = -1;
			}
		}
		mint Precision = MaxDigits >= 0 ? MaxDigits : Digits;
		mint DecimalLimit = MaxDecimals >= 0 ? MaxDecimals : Decimals;

		char *pOut = _pBuffer;
		if (bNegative)
			*pOut++ = '-';
		else if (Flags & COptions::mc_ShowPlus)
			*pOut++ = '+';
		bool bSignShown = pOut != _pBuffer;

		if (ExponentField == 0x7FF)
		{
			char const *pText = "0.0";
			if (MantissaField != 0)
			{
				if (Flags & COptions::mc_ShowNaN)
					pText = (MantissaField >> 51) & 1 ? "QNaN" : "SNaN";
			}
			else if (Flags & COptions::mc_ShowInfinity)
				pText = "Inf";
			pOut = fg_Copy(pOut, pText, mint(std::strlen(pText)));
			return pOut - _pBuffer;
		}

		// The digits d1...dK of one integer; t digits follow the first, o is minus the first one's exponent.
		char DigitText[24];
		mint K;
		mint t;
		mint o;
		if (Magnitude == 0.0)
		{
			DigitText[0] = '0';
			K = 1;
			t = 0;
			o = 0;
		}
		else
		{
			t = Precision >= 1 && Precision <= 14 ? Precision - 1 : Precision == COptions::mc_Digits19 ? 18 : 14;
			o = -mint(std::floor(std::log10(Magnitude)));
			if (DecimalLimit >= 0 && t + o > DecimalLimit)
				t = DecimalLimit - o;
			long double Scaled = fg_Scale(Magnitude, t + o);
			// Guard the conversion: a logarithm one too small could leave 20 digits, beyond 64 bits.
			constexpr long double c_Two64 = 18446744073709551616.0L;
			for (int i = 0; i < 4 && !(Scaled + 0.5 < c_Two64); ++i)
			{
				Scaled /= 10;
				--t;
			}
			uint64_t Z = Scaled + 0.5 < c_Two64 ? uint64_t(Scaled + 0.5) : 0;
			char Reversed[24];
			K = 0;
			do
			{
				Reversed[K++] = char('0' + Z % 10);
				Z /= 10;
			} while (Z);
			for (mint i = 0; i < K; ++i)
				DigitText[i] = Reversed[K - 1 - i];
			if (Flags & COptions::mc_DropZeros)
			{
				while (K > 0 && DigitText[K - 1] == '0')
				{
					--K;
					--t;
				}
			}
		}
		// Digits before the decimal point; a rounding carry (9.96 to 10.0) is absorbed here.
		mint Pt = K - t - o;
		if (bShortest)
			bScientific = Pt < 0 || Pt > K + 3;

		if (bScientific)
		{
			*pOut++ = K > 0 ? DigitText[0] : '0';
			if (K > 1)
			{
				*pOut++ = '.';
				pOut = fg_Copy(pOut, DigitText + 1, K - 1);
			}
			*pOut++ = bLowerE ? 'e' : 'E';
			mint Exponent = Pt - 1;
			if (Exponent == 0)
				*pOut++ = '0';
			else
			{
				if (Exponent < 0)
					*pOut++ = '-';
				else if (bSignShown)
					*pOut++ = '+';
				uint64_t Magnitude10 = Exponent < 0 ? uint64_t(-Exponent) : uint64_t(Exponent);
				char Reversed[24];
				int n = 0;
				do
				{
					Reversed[n++] = char('0' + Magnitude10 % 10);
					Magnitude10 /= 10;
				} while (Magnitude10);
				while (n)
					*pOut++ = Reversed[--n];
			}
		}
		else
		{
			if (Pt > K)
			{
				pOut = fg_Copy(pOut, DigitText, K);
				pOut = fg_Fill(pOut, '0', Pt - K);
				if (Decimals > 0)
				{
					*pOut++ = '.';
					pOut = fg_Fill(pOut, '0', Decimals);
				}
				else if (Digits > 0)
				{
					if (Digits > Pt)
					{
						*pOut++ = '.';
						pOut = fg_Fill(pOut, '0', Digits - Pt);
					}
				}
				else if (Decimals < 0 && Digits < 0)
					pOut = fg_Copy(pOut, ".0", 2);
			}
			else if (Pt < 0)
			{
				*pOut++ = '0';
				if (K == 0)
				{
					if (Decimals > 0)
					{
						*pOut++ = '.';
						pOut = fg_Fill(pOut, '0', Decimals);
					}
				}
				else
				{
					*pOut++ = '.';
					pOut = fg_Fill(pOut, '0', -Pt);
					pOut = fg_Copy(pOut, DigitText, K);
					if (Decimals >= 0)
						pOut = fg_Fill(pOut, '0', Decimals - (K - Pt));
					else if (Digits >= 0)
						pOut = fg_Fill(pOut, '0', Digits - K);
				}
			}
			else
			{
				if (Pt == 0)
					*pOut++ = '0';
				else
					pOut = fg_Copy(pOut, DigitText, Pt);
				mint nRest = K - Pt;
				if (Decimals > 0)
				{
					*pOut++ = '.';
					pOut = fg_Copy(pOut, DigitText + Pt, nRest);
					pOut = fg_Fill(pOut, '0', Decimals - nRest);
				}
				else if (Digits > 0)
				{
					if (K > Pt || Digits > K)
					{
						*pOut++ = '.';
						pOut = fg_Copy(pOut, DigitText + Pt, nRest);
						pOut = fg_Fill(pOut, '0', Digits - K);
					}
				}
				else if (Pt != K)
				{
					*pOut++ = '.';
					pOut = fg_Copy(pOut, DigitText + Pt, nRest);
				}
				else if (Decimals < 0 && Digits < 0)
					pOut = fg_Copy(pOut, ".0", 2);
			}
			if (Flags & COptions::mc_FractionOnly)
			{
				// Only what follows the first "."; the sign and the integer part go.
				char *pPoint = static_cast<char *>(std::memchr(_pBuffer, '.', size_t(pOut - _pBuffer)));
				mint nKeep = pPoint ? pOut - (pPoint + 1) : 0;
				if (nKeep)
					std::memmove(_pBuffer, pPoint + 1, size_t(nKeep));
				pOut = _pBuffer + nKeep;
			}
		}
		if ((Flags & COptions::mc_MarkDenormal) && bDenormal)
			pOut = fg_Copy(pOut, "#denorm", 7);
		return pOut - _pBuffer;
	}
}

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
		// 10^0 ... 10^350 in x86's extended precision, whose range holds every power a double needs (up to
		// 10^342 for the smallest subnormal, so no power overflows and very small values keep their digits)
		// and whose 64-bit mantissa keeps 19 digits: up to 10^27 the powers are exact.
		constexpr mint mc_nPowers = 351;
		struct CPowersOf10
		{
			long double m_Powers[mc_nPowers];
			CPowersOf10() noexcept
			{
				static_assert(std::numeric_limits<long double>::digits >= 64 && std::numeric_limits<long double>::max_exponent10 > 350);
				long double Exact = 1;
				for (mint i = 0; i < mc_nPowers; ++i)
				{
					m_Powers[i] = i <= 27 ? Exact : std::pow(10.0L, static_cast<long double>(i));
					Exact *= 10;
				}
			}
		};

		long double const *fg_PowersOf10() noexcept
		{
			static CPowersOf10 const s_Powers;
			return s_Powers.m_Powers;
		}

		// v × 10^k for k in [-350, 350]; negative powers divide, so that up to 10^-27 the power is exact.
		long double fg_Scale(long double const *_pPowers, double _Value, mint _Exponent) noexcept
		{
			return _Exponent >= 0 ? _Value * _pPowers[_Exponent] : _Value / _pPowers[-_Exponent];
		}

		// floor(log10(v)) of a finite v > 0, from its binary exponent and one comparison.
		mint fg_DecimalExponent(long double const *_pPowers, double _Value, uint32_t _ExponentField, uint64_t _MantissaField) noexcept
		{
			// v lies in [2^e, 2^(e+1)), so floor(log10(v)) is floor(e × log10(2)) or one more.
			mint Binary = _ExponentField ? mint(_ExponentField) - 1023 : -1074 + 63 - std::countl_zero(_MantissaField);
			mint Estimate = mint(std::floor(double(Binary) * 0.30102999566398119521));
			mint Next = Estimate + 1;
			bool bAbove = Next >= 0 ? _Value >= _pPowers[Next] : _Value * _pPowers[-Next] >= 1.0L;
			return bAbove ? Next : Estimate;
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

	namespace
	{
		using COptions = CStrFormatFloatOptions;

		// The layout and the digit counts that apply to it.
		struct CFloatLimits
		{
			bool m_bShortest;
			bool m_bScientific;
			bool m_bLowerE;
			mint m_Digits;
			mint m_Decimals;
			mint m_Precision;
			mint m_DecimalLimit;
		};

		CFloatLimits fg_FloatLimits(CStrFormatFloatOptions const &_Options) noexcept
		{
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
			return {bShortest, bScientific, bLowerE, Digits, Decimals, Precision, DecimalLimit};
		}

		// The digits d1...dK of one integer; t digits follow the first, o is minus the first one's exponent.
		struct CFloatDigits
		{
			char m_Text[24];
			mint m_K;
			mint m_t;
			mint m_o;
		};

		void fg_FloatDigits(double _Magnitude, uint32_t _ExponentField, uint64_t _MantissaField, CFloatLimits const &_Limits, uint32_t _Flags,
			CFloatDigits &_oDigits) noexcept
		{
			char *DigitText = _oDigits.m_Text;
			mint &K = _oDigits.m_K;
			mint &t = _oDigits.m_t;
			mint &o = _oDigits.m_o;
			if (_Magnitude == 0.0)
			{
				DigitText[0] = '0';
				K = 1;
				t = 0;
				o = 0;
				return;
			}
			mint const Precision = _Limits.m_Precision;
			t = Precision >= 1 && Precision <= 14 ? Precision - 1 : Precision == COptions::mc_Digits19 ? 18
																									   : 14;
			long double const *pPowers = fg_PowersOf10();
			o = -fg_DecimalExponent(pPowers, _Magnitude, _ExponentField, _MantissaField);
			if (_Limits.m_DecimalLimit >= 0 && t + o > _Limits.m_DecimalLimit)
				t = _Limits.m_DecimalLimit - o;
			long double Scaled = fg_Scale(pPowers, _Magnitude, t + o);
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
			if (_Flags & COptions::mc_DropZeros)
			{
				while (K > 0 && DigitText[K - 1] == '0')
				{
					--K;
					--t;
				}
			}
		}

		// d.ddd, then the exponent of _Pt - 1 digits before the point.
		char *fg_WriteScientific(char *pOut, CFloatDigits const &_Digits, mint _Pt, bool _bLowerE, bool _bSignShown) noexcept
		{
			char const *DigitText = _Digits.m_Text;
			mint const K = _Digits.m_K;
			*pOut++ = K > 0 ? DigitText[0] : '0';
			if (K > 1)
			{
				*pOut++ = '.';
				pOut = fg_Copy(pOut, DigitText + 1, K - 1);
			}
			*pOut++ = _bLowerE ? 'e' : 'E';
			mint Exponent = _Pt - 1;
			if (Exponent == 0)
			{
				*pOut++ = '0';
				return pOut;
			}
			if (Exponent < 0)
				*pOut++ = '-';
			else if (_bSignShown)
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
			return pOut;
		}

		// The digits around the point, _Pt of them before it, padded to the digit or decimal count.
		char *fg_WritePositional(char *pOut, CFloatDigits const &_Digits, mint Pt, mint Digits, mint Decimals) noexcept
		{
			char const *DigitText = _Digits.m_Text;
			mint const K = _Digits.m_K;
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
			return pOut;
		}

		// Only what follows the first "."; the sign and the integer part go.
		char *fg_KeepFraction(char *_pBuffer, char *pOut) noexcept
		{
			char *pPoint = static_cast<char *>(std::memchr(_pBuffer, '.', size_t(pOut - _pBuffer)));
			mint nKeep = pPoint ? pOut - (pPoint + 1) : 0;
			if (nKeep)
				std::memmove(_pBuffer, pPoint + 1, size_t(nKeep));
			return _pBuffer + nKeep;
		}
	}

	mint fg_FormatFloatText(char *_pBuffer, double _Value, CStrFormatFloatOptions const &_Options, bool &_bNegative) noexcept
	{
		uint64_t Bits = std::bit_cast<uint64_t>(_Value);
		bool bNegative = (Bits >> 63) != 0;
		uint32_t ExponentField = uint32_t(Bits >> 52) & 0x7FF;
		uint64_t MantissaField = Bits & ((uint64_t(1) << 52) - 1);
		bool bDenormal = ExponentField == 0 && MantissaField != 0;
		_bNegative = bNegative;
		double Magnitude = std::bit_cast<double>(Bits & ~(uint64_t(1) << 63));

		uint32_t Flags = _Options.m_FloatFlags;
		CFloatLimits const Limits = fg_FloatLimits(_Options);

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

		CFloatDigits Digits;
		fg_FloatDigits(Magnitude, ExponentField, MantissaField, Limits, Flags, Digits);
		// Digits before the decimal point; a rounding carry (9.96 to 10.0) is absorbed here.
		mint Pt = Digits.m_K - Digits.m_t - Digits.m_o;
		bool const bScientific = Limits.m_bShortest ? Pt < 0 || Pt > Digits.m_K + 3 : Limits.m_bScientific;

		if (bScientific)
			pOut = fg_WriteScientific(pOut, Digits, Pt, Limits.m_bLowerE, bSignShown);
		else
		{
			pOut = fg_WritePositional(pOut, Digits, Pt, Limits.m_Digits, Limits.m_Decimals);
			if (Flags & COptions::mc_FractionOnly)
				pOut = fg_KeepFraction(_pBuffer, pOut);
		}
		if ((Flags & COptions::mc_MarkDenormal) && bDenormal)
			pOut = fg_Copy(pOut, "#denorm", 7);
		return pOut - _pBuffer;
	}
}

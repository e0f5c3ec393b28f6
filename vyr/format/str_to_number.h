#pragma once
// Text-to-floating-point readers at a cursor: fg_StrToDouble / fg_StrToFloat (decimal with fraction and
// exponent). They read 8- or 16-bit text, stop at any unit of an optional stop set and fall back to a default
// when no number stands there. The expression evaluator reads its literals with them and with the library's
// integer reader (fg_ParseInt, parse_int.h); string arguments read their value as a number.

#include "vyr/str/parse_int.h"
#include "vyr/str/str_block.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace NVyr::NStr
{
	// The units that end a literal inside an expression: its operators and parentheses.
	inline constexpr char mc_ExprStopSet[] = "()+-*/%$<>=^~&|";

	// Reads a decimal floating-point number at _pCursor: sign, digits, "." fraction, "e" exponent, correctly
	// rounded. The cursor moves to the unit that ended the number; a rejected text ("5x") gives the default
	// and leaves the cursor where it was. Leading blanks are not skipped. A sign right after the exponent
	// letter of digits is part of the number even where the stop set lists it. Stores through and returns
	// _pResult.
	template <typename t_CUnit>
	double *fg_StrToDouble(double *_pResult, t_CUnit const *&_pCursor, double _Default, char const *_pStopSet = nullptr) noexcept;
	template <typename t_CUnit>
	float *fg_StrToFloat(float *_pResult, t_CUnit const *&_pCursor, float _Default) noexcept;

	// A double as a float: values beyond a float's range become infinities instead of undefined behaviour.
	[[nodiscard]] float fg_DoubleToFloat(double _Value) noexcept;
	// A double truncated toward zero; NaNs and values outside the 64-bit range give the most negative value.
	[[nodiscard]] mint fg_DoubleToMint(double _Value) noexcept;

	namespace NPrivate
	{
		// Significant digits kept: a double's exact halfway cases need at most 767, so 800 digits and one
		// sticky digit for any nonzero digit beyond them round as the whole text would.
		inline constexpr int32_t mc_MaxDecimalDigits = 800;
		inline constexpr int32_t mc_DecimalBufferSize = mc_MaxDecimalDigits + 1 + 24;

		// The correctly rounded value of the decimal digits _pDigits[0, _nDigits) (the first nonzero) times
		// 10^_Exponent: an infinity above the range, zero below it. The buffer has room for the exponent text.
		[[nodiscard]] double fg_DecimalToDouble(char (&_Digits)[mc_DecimalBufferSize], int32_t _nDigits, int64_t _Exponent) noexcept;
	}

	template <typename t_CUnit>
	double *fg_StrToDouble(double *_pResult, t_CUnit const *&_pCursor, double _Default, char const *_pStopSet) noexcept
	{
		enum EState
		{
			EState_Start,
			EState_Integer,
			EState_Fraction,
			EState_Exponent
		};
		// The syntax below decides which digits make the number; their value is rounded once, at the end.
		constexpr int32_t c_MaxExponent = 100000;
		t_CUnit const *pCursor = _pCursor;
		EState State = EState_Start;
		bool bNegative = false;
		bool bDigit = false;
		bool bNegativeExponent = false;
		// The unit after an exponent letter that follows digits: a sign there belongs to the number even
		// where the stop set lists it ("1e-5" inside an expression).
		bool bExponentSign = false;
		char Digits[NPrivate::mc_DecimalBufferSize];
		int32_t nDigits = 0;
		bool bDropped = false;
		int64_t Scale = 0;
		int32_t Exponent = 0;
		auto fIsDigit = [](t_CUnit _Unit) { return _Unit >= t_CUnit('0') && _Unit <= t_CUnit('9'); };
		auto fAddDigit = [&](uint32_t _Digit, bool _bFraction) {
			if (nDigits == 0 && _Digit == 0)
				Scale -= _bFraction ? 1 : 0; // a leading zero
			else if (nDigits < NPrivate::mc_MaxDecimalDigits)
			{
				Digits[nDigits++] = char('0' + _Digit);
				Scale -= _bFraction ? 1 : 0;
			}
			else
			{
				bDropped = bDropped || _Digit != 0;
				Scale += _bFraction ? 0 : 1;
			}
		};
		for (;; ++pCursor)
		{
			t_CUnit Unit = *pCursor;
			bool const bSignInExponent = bExponentSign && (Unit == t_CUnit('+') || Unit == t_CUnit('-'));
			bExponentSign = false;
			if (Unit == 0 || (fg_IsStopUnit(Unit, _pStopSet) && !bSignInExponent))
				break;
			bool bE = Unit == t_CUnit('e') || Unit == t_CUnit('E');
			if (State == EState_Start)
			{
				if (Unit == t_CUnit('+') || Unit == t_CUnit('-'))
					bNegative = Unit == t_CUnit('-');
				else if (bE)
				{
					Digits[0] = '1';
					nDigits = 1;
					State = EState_Exponent;
				}
				else if (fIsDigit(Unit))
				{
					fAddDigit(uint32_t(Unit - t_CUnit('0')), false);
					bDigit = true;
					State = EState_Integer;
				}
				else if (Unit == t_CUnit('.'))
					State = EState_Fraction;
				else
					break;
				continue;
			}
			if (fg_IsFormatBlank(Unit))
				break;
			bool bAccepted = true;
			switch (State)
			{
			case EState_Integer:
				if (fIsDigit(Unit))
					fAddDigit(uint32_t(Unit - t_CUnit('0')), false);
				else if (Unit == t_CUnit('.'))
					State = EState_Fraction;
				else if (bE)
				{
					// An exponent right after the integer digits needs digits of its own: "5e" is no number.
					bDigit = false;
					bExponentSign = true;
					State = EState_Exponent;
				}
				else
					bAccepted = false;
				break;
			case EState_Fraction:
				if (fIsDigit(Unit))
				{
					fAddDigit(uint32_t(Unit - t_CUnit('0')), true);
					bDigit = true;
				}
				else if (bE)
				{
					bExponentSign = bDigit;
					State = EState_Exponent;
				}
				else
					bAccepted = false;
				break;
			case EState_Exponent:
				if (fIsDigit(Unit))
				{
					// Read a unit at a time in this state machine, where signs may follow digits: not the
					// integer reader's digit loop, which stops at the first non-digit.
					if (Exponent < c_MaxExponent)
						Exponent = Exponent * 10 + int32_t(Unit - t_CUnit('0'));
					bDigit = true;
				}
				else if (Unit == t_CUnit('-') || Unit == t_CUnit('+'))
					bNegativeExponent = Unit == t_CUnit('-');
				else
					bAccepted = false;
				break;
			default:
				break;
			}
			if (!bAccepted)
			{
				// Rejected: the default, and the cursor stays.
				*_pResult = _Default;
				return _pResult;
			}
		}
		_pCursor = pCursor;
		if (!bDigit)
		{
			*_pResult = _Default;
			return _pResult;
		}
		double Value = 0.0;
		if (nDigits)
		{
			if (bDropped)
			{
				Digits[nDigits++] = '1';
				--Scale;
			}
			Value = NPrivate::fg_DecimalToDouble(Digits, nDigits, Scale + (bNegativeExponent ? -Exponent : Exponent));
		}
		*_pResult = bNegative ? -Value : Value;
		return _pResult;
	}

	template <typename t_CUnit>
	float *fg_StrToFloat(float *_pResult, t_CUnit const *&_pCursor, float _Default) noexcept
	{
		double Value;
		fg_StrToDouble(&Value, _pCursor, double(_Default));
		*_pResult = fg_DoubleToFloat(Value);
		return _pResult;
	}
}

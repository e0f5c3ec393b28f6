#pragma once
// The library's one integer reader, at a cursor in text of any unit width. Signs, then "0x", "0b" or "0o"
// prefixes or decimal digits; no blanks skipped. fg_ParseInt wraps at its result's width and never fails:
// the integer value of a string (fg_StrToInt, str_ops.h), the expression evaluator's literals and the string
// holders' values read with it. fg_ParseIntChecked reads the same text without wrapping and says whether it
// is a number within a range: what refuses a value, rather than taking it modulo, reads with that.

#include <cstdint>
#include <type_traits>

namespace NVyr::NStr
{
	// Reads an integer at _pCursor and advances it to the unit that ended the number. A leading "+" or "-"
	// (the last one counts), then "0x", "0b" or "0o" or decimal digits, accumulated in t_CValue with
	// wrap-around. The number ends at the end of the text, at a unit of _pStopSet (may be null; it holds no
	// digits or letters) or at a blank after the digits; any other unit there gives the default unless
	// _bLenient. Without digits: the default.
	template <typename t_CUnit, typename t_CValue>
	[[nodiscard]] t_CValue fg_ParseInt(t_CUnit const *&_pCursor, t_CValue _Default, char const *_pStopSet, bool _bLenient) noexcept;

	enum class EParseInt
	{
		mc_Value,
		mc_NoNumber, // where fg_ParseInt gives its default
		mc_OutOfRange
	};
	// The reading of fg_ParseInt without wrap-around: mc_Value and the value in _oValue when it lies from _Min
	// to _Max, mc_OutOfRange for any other number however many digits it has. _oValue is written only for
	// mc_Value; the cursor moves as fg_ParseInt moves it.
	template <typename t_CUnit>
	[[nodiscard]] EParseInt fg_ParseIntChecked(
		t_CUnit const *&_pCursor, int64_t _Min, int64_t _Max, int64_t &_oValue, char const *_pStopSet, bool _bLenient) noexcept;
	// A whole zero-terminated text as one number from _Min to _Max, with nothing before or after it.
	template <typename t_CUnit>
	[[nodiscard]] EParseInt fg_ParseIntWhole(t_CUnit const *_pText, int64_t _Min, int64_t _Max, int64_t &_oValue) noexcept;

	// Digits alone (no sign, prefix or blank), up to the first unit that is not one, where the cursor is left;
	// no digits read as 0. fg_ParseDigits reads digits of t_Base (decimal unless said: fg_ParseDigits<uint64_t,
	// 16> reads "1f" as 31) and wraps at t_CValue's width; fg_ParseDigitsAtMost reads decimal digits and says
	// false when the value would pass _Max, then keeps the value read before that digit. The format engine's
	// indexes and widths read with these.
	template <typename t_CValue, uint32_t t_Base = 10, typename t_CUnit>
	[[nodiscard, gnu::always_inline]] inline t_CValue fg_ParseDigits(t_CUnit const *&_pCursor) noexcept;
	template <typename t_CUnit>
	[[nodiscard]] bool fg_ParseDigitsAtMost(t_CUnit const *&_pCursor, uint64_t _Max, uint64_t &_oValue) noexcept;

	template <typename t_CUnit>
	[[nodiscard]] constexpr bool fg_IsStopUnit(t_CUnit _Unit, char const *_pStopSet) noexcept
	{
		if (!_pStopSet)
			return false;
		auto Unit = std::make_unsigned_t<t_CUnit>(_Unit);
		for (char const *pStop = _pStopSet; *pStop; ++pStop)
		{
			if (Unit == static_cast<unsigned char>(*pStop))
				return true;
		}
		return false;
	}

	// The blanks that end a number, and of the format language: backspace, tab, line feed, carriage return
	// and space.
	template <typename t_CUnit>
	[[nodiscard]] constexpr bool fg_IsFormatBlank(t_CUnit _Unit) noexcept
	{
		return _Unit == t_CUnit(0x20) || _Unit == t_CUnit(0x09) || _Unit == t_CUnit(0x0A) || _Unit == t_CUnit(0x0D) || _Unit == t_CUnit(0x08);
	}

	namespace NPrivate
	{
		// What the digit loop does past the value's bounds.
		enum class EDigits
		{
			mc_Wrap, // wraps at t_CValue's width
			mc_AtMost, // a digit that would take the value past _Max is read but not added; _obPast is set
			mc_Overflow // wraps, and _obPast says whether it did
		};

		// The value of a digit of any base up to 36; 36 and above for a unit that is no digit.
		template <typename t_CUnit>
		[[gnu::always_inline]] inline uint32_t fg_DigitValue(t_CUnit _Unit) noexcept
		{
			if (_Unit >= t_CUnit('0') && _Unit <= t_CUnit('9'))
				return uint32_t(_Unit - t_CUnit('0'));
			if (_Unit >= t_CUnit('a') && _Unit <= t_CUnit('z'))
				return uint32_t(_Unit - t_CUnit('a')) + 10;
			if (_Unit >= t_CUnit('A') && _Unit <= t_CUnit('Z'))
				return uint32_t(_Unit - t_CUnit('A')) + 10;
			return 36;
		}

		// The one digit loop of the integer readers: digits of _Base up to the first unit that is not one,
		// where the cursor is left.
		template <typename t_CValue, EDigits t_Mode, typename t_CUnit>
		[[gnu::always_inline]] inline t_CValue fg_AccumulateDigits(t_CUnit const *&_pCursor, uint32_t _Base, t_CValue _Max, bool &_obPast) noexcept
		{
			static_assert(std::is_unsigned_v<t_CValue> && sizeof(t_CValue) >= 4, "narrower values would promote to int");
			t_CValue Value = 0;
			for (;;)
			{
				uint32_t const Digit = fg_DigitValue(*_pCursor);
				if (Digit >= _Base)
					return Value;
				++_pCursor;
				if constexpr (t_Mode == EDigits::mc_AtMost)
				{
					if (Value > (_Max - Digit) / _Base)
					{
						_obPast = true;
						continue;
					}
				}
				if constexpr (t_Mode == EDigits::mc_Overflow)
				{
					bool const bMulOverflow = __builtin_mul_overflow(Value, t_CValue(_Base), &Value);
					bool const bAddOverflow = __builtin_add_overflow(Value, t_CValue(Digit), &Value);
					_obPast = _obPast || bMulOverflow || bAddOverflow;
				}
				else
					Value = t_CValue(Value * _Base + Digit);
			}
		}

		// The reading both forms share. True when a number stands there: its magnitude, modulo the width of
		// t_CWide, in _oMagnitude. With t_bChecked _obOverflow tells whether the magnitude went past t_CWide.
		template <typename t_CWide, bool t_bChecked, typename t_CUnit>
		bool fg_ScanInt(t_CUnit const *&_pCursor, char const *_pStopSet, bool _bLenient, t_CWide &_oMagnitude, bool &_obNegative,
			bool &_obOverflow) noexcept
		{
			t_CUnit const *pCursor = _pCursor;
			bool bNegative = false;
			auto fFinish = [&](bool _bValue, t_CWide _Value, bool _bOverflow) {
				_pCursor = pCursor;
				if (!_bValue)
					return false;
				_oMagnitude = _Value;
				_obNegative = bNegative;
				_obOverflow = _bOverflow;
				return true;
			};

			// Start: signs, then a base prefix or the first digit.
			uint32_t Base = 10;
			for (;;)
			{
				t_CUnit Unit = *pCursor;
				if (Unit == 0 || fg_IsStopUnit(Unit, _pStopSet))
					return fFinish(false, 0, false);
				if (Unit == t_CUnit('+') || Unit == t_CUnit('-'))
				{
					bNegative = Unit == t_CUnit('-');
					++pCursor;
					continue;
				}
				if (Unit < t_CUnit('0') || Unit > t_CUnit('9'))
					return fFinish(false, 0, false);
				if (Unit == t_CUnit('0'))
				{
					t_CUnit Prefix = pCursor[1];
					Base = (Prefix == t_CUnit('x') || Prefix == t_CUnit('X')) ? 16
						: (Prefix == t_CUnit('b') || Prefix == t_CUnit('B'))  ? 2
						: (Prefix == t_CUnit('o') || Prefix == t_CUnit('O'))  ? 8
																			  : 10;
					if (Base != 10)
						pCursor += 2;
				}
				break;
			}

			// Digits of the base; past the width the value wraps as in the other form, and only the flag tells.
			t_CUnit const *pDigits = pCursor;
			bool bOverflow = false;
			t_CWide const Value =
							  fg_AccumulateDigits < t_CWide,
						  t_bChecked ? EDigits::mc_Overflow : EDigits::mc_Wrap > (pCursor, Base, t_CWide(0), bOverflow);
			if (pCursor == pDigits)
				return fFinish(false, 0, false);
			// After the digits: the end of the text or a stop unit ends the number, so does a blank; anything else
			// only in the lenient mode.
			t_CUnit const After = *pCursor;
			return fFinish(After == 0 || fg_IsStopUnit(After, _pStopSet) || fg_IsFormatBlank(After) || _bLenient, Value, bOverflow);
		}
	}

	template <typename t_CValue, uint32_t t_Base, typename t_CUnit>
	t_CValue fg_ParseDigits(t_CUnit const *&_pCursor) noexcept
	{
		static_assert(t_Base >= 2 && t_Base <= 36);
		bool bPast = false;
		return NPrivate::fg_AccumulateDigits<t_CValue, NPrivate::EDigits::mc_Wrap>(_pCursor, t_Base, t_CValue(0), bPast);
	}

	template <typename t_CUnit>
	bool fg_ParseDigitsAtMost(t_CUnit const *&_pCursor, uint64_t _Max, uint64_t &_oValue) noexcept
	{
		bool bPast = false;
		_oValue = NPrivate::fg_AccumulateDigits<uint64_t, NPrivate::EDigits::mc_AtMost>(_pCursor, 10, _Max, bPast);
		return !bPast;
	}

	template <typename t_CUnit, typename t_CValue>
	t_CValue fg_ParseInt(t_CUnit const *&_pCursor, t_CValue _Default, char const *_pStopSet, bool _bLenient) noexcept
	{
		static_assert(std::is_integral_v<t_CValue>);
		// 8- and 16-bit types would be promoted to int and could overflow it; accumulate at 32 bits at least.
		using CWide = std::conditional_t<(sizeof(t_CValue) < 4), uint32_t, std::make_unsigned_t<t_CValue>>;
		CWide Magnitude = 0;
		bool bNegative = false;
		bool bOverflow = false;
		if (!NPrivate::fg_ScanInt<CWide, false>(_pCursor, _pStopSet, _bLenient, Magnitude, bNegative, bOverflow))
			return _Default;
		return t_CValue(bNegative ? CWide(CWide(0) - Magnitude) : Magnitude);
	}

	template <typename t_CUnit>
	EParseInt fg_ParseIntChecked(t_CUnit const *&_pCursor, int64_t _Min, int64_t _Max, int64_t &_oValue, char const *_pStopSet, bool _bLenient) noexcept
	{
		uint64_t Magnitude = 0;
		bool bNegative = false;
		bool bOverflow = false;
		if (!NPrivate::fg_ScanInt<uint64_t, true>(_pCursor, _pStopSet, _bLenient, Magnitude, bNegative, bOverflow))
			return EParseInt::mc_NoNumber;
		// The most negative value's magnitude is one past the largest positive one.
		if (bOverflow || Magnitude > uint64_t(INT64_MAX) + (bNegative ? 1 : 0))
			return EParseInt::mc_OutOfRange;
		int64_t const Value = bNegative ? int64_t(uint64_t(0) - Magnitude) : int64_t(Magnitude);
		if (Value < _Min || Value > _Max)
			return EParseInt::mc_OutOfRange;
		_oValue = Value;
		return EParseInt::mc_Value;
	}

	template <typename t_CUnit>
	EParseInt fg_ParseIntWhole(t_CUnit const *_pText, int64_t _Min, int64_t _Max, int64_t &_oValue) noexcept
	{
		t_CUnit const *pCursor = _pText;
		int64_t Value = 0;
		EParseInt Reading = fg_ParseIntChecked(pCursor, _Min, _Max, Value, nullptr, false);
		// A blank may end a number inside a text; here it is text after it.
		if (*pCursor != 0)
			return EParseInt::mc_NoNumber;
		if (Reading == EParseInt::mc_Value)
			_oValue = Value;
		return Reading;
	}
}

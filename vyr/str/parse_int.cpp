/*
 * Turns text at a caller's cursor into a 32-bit or 64-bit signed integer. Both parsers run one
 * shared scan, which takes signs, a base prefix and digits, then checks what ended the number.
 * They differ only in overflow: the 32-bit result wraps, the 64-bit one clamps. The cursor moves
 * even when the default is returned.
 */
#include "vyr/str/parse_int.h"

namespace NVyr::NStr
{
	namespace
	{
		bool fg_IsTerminator(char _Char, char const *_pTerminators) noexcept
		{
			if (!_pTerminators)
				return false;
			for (; *_pTerminators; ++_pTerminators)
			{
				if (*_pTerminators == _Char)
					return true;
			}
			return false;
		}

		int32_t fg_DigitValue(char _Char, uint32_t _Base) noexcept
		{
			int32_t Value;
			if (_Char >= '0' && _Char <= '9')
				Value = _Char - '0';
			else if (_Base == 16 && _Char >= 'a' && _Char <= 'f')
				Value = _Char - 'a' + 10;
			else if (_Base == 16 && _Char >= 'A' && _Char <= 'F')
				Value = _Char - 'A' + 10;
			else
				return -1;
			// A digit too large for the base ends the number: "0b12" stops at the 2.
			return uint32_t(Value) < _Base ? Value : -1;
		}

		bool fg_IsBlank(char _Char) noexcept
		{
			return _Char == 0x08 || _Char == 0x09 || _Char == 0x0A || _Char == 0x0D || _Char == 0x20;
		}
	}

	namespace
	{
		// The reading both parsers share: the value wrapped at 32 bits, and whether the magnitude went past
		// what 64 bits hold (_Wide then saturates).
		bool fg_ParseCore(char const *&_pCursor, char const *_pTerminators, bool _bLenient, uint32_t &_oValue, uint64_t &_oWide,
			bool &_obNegative) noexcept
		{
			char const *p = _pCursor;
			bool bNegative = false;
			for (;;)
			{
				char Char = *p;
				// Checked before signs, so a terminator that is itself a sign stops the scan here.
				if (!Char || fg_IsTerminator(Char, _pTerminators))
				{
					_pCursor = p;
					return false;
				}
				if (Char == '+' || Char == '-')
				{
					// The last sign wins: "--5" reads as -5.
					bNegative = Char == '-';
					++p;
					continue;
				}
				if (Char >= '0' && Char <= '9')
					break;
				_pCursor = p;
				return false;
			}

			uint32_t Base = 10;
			if (p[0] == '0')
			{
				char Prefix = p[1];
				if (Prefix == 'x' || Prefix == 'X')
					Base = 16;
				else if (Prefix == 'b' || Prefix == 'B')
					Base = 2;
				else if (Prefix == 'o' || Prefix == 'O')
					Base = 8;
				// A plain leading zero is not skipped, since it must count as a digit for "0" to
				// be a number.
				if (Base != 10)
					p += 2;
			}

			uint32_t Value = 0;
			uint64_t Wide = 0;
			bool bDigitSeen = false;
			for (int32_t Digit; (Digit = fg_DigitValue(*p, Base)) >= 0; ++p)
			{
				Value = Value * Base + uint32_t(Digit);
				// The test divides so that it cannot overflow itself; once saturated, the value
				// stays so for further digits.
				Wide = Wide > (UINT64_MAX - uint32_t(Digit)) / Base ? UINT64_MAX : Wide * Base + uint32_t(Digit);
				bDigitSeen = true;
			}
			// Stored before the checks: strict "12z" gives the default with the cursor at "z".
			_pCursor = p;
			char End = *p;
			bool bExpectedEnd = !End || fg_IsTerminator(End, _pTerminators) || fg_IsBlank(End);
			if (!bDigitSeen || (!bExpectedEnd && !_bLenient))
				return false;
			// Unsigned negation wraps, so "4294967295" later becomes -1 as int32_t.
			_oValue = bNegative ? 0u - Value : Value;
			_oWide = Wide;
			_obNegative = bNegative;
			return true;
		}
	}

	int32_t fg_ParseInt(char const *&_pCursor, int32_t _Default, char const *_pTerminators, bool _bLenient) noexcept
	{
		uint32_t Value = 0;
		uint64_t Wide = 0;
		bool bNegative = false;
		if (!fg_ParseCore(_pCursor, _pTerminators, _bLenient, Value, Wide, bNegative))
			return _Default;
		return int32_t(Value);
	}

	int64_t fg_ParseIntWide(char const *&_pCursor, int64_t _Default, char const *_pTerminators, bool _bLenient) noexcept
	{
		uint32_t Value = 0;
		uint64_t Wide = 0;
		bool bNegative = false;
		if (!fg_ParseCore(_pCursor, _pTerminators, _bLenient, Value, Wide, bNegative))
			return _Default;
		// A magnitude of 2^63 takes the INT64_MIN branch, as int64_t cannot hold it for negation.
		if (bNegative)
			return Wide > uint64_t(INT64_MAX) ? INT64_MIN : -int64_t(Wide);
		return Wide > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(Wide);
	}
}

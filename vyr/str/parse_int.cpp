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
			return uint32_t(Value) < _Base ? Value : -1;
		}

		bool fg_IsBlank(char _Char) noexcept
		{
			return _Char == 0x08 || _Char == 0x09 || _Char == 0x0A || _Char == 0x0D || _Char == 0x20;
		}
	}

	int32_t fg_ParseInt(char const *&_pCursor, int32_t _Default, char const *_pTerminators, bool _bLenient) noexcept
	{
		char const *p = _pCursor;
		bool bNegative = false;
		for (;;)
		{
			char Char = *p;
			if (!Char || fg_IsTerminator(Char, _pTerminators))
			{
				_pCursor = p;
				return _Default;
			}
			if (Char == '+' || Char == '-')
			{
				bNegative = Char == '-';
				++p;
				continue;
			}
			if (Char >= '0' && Char <= '9')
				break;
			_pCursor = p;
			return _Default;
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
			if (Base != 10)
				p += 2;
		}

		uint32_t Value = 0;
		bool bDigitSeen = false;
		for (int32_t Digit; (Digit = fg_DigitValue(*p, Base)) >= 0; ++p)
		{
			Value = Value * Base + uint32_t(Digit);
			bDigitSeen = true;
		}
		_pCursor = p;
		char End = *p;
		bool bExpectedEnd = !End || fg_IsTerminator(End, _pTerminators) || fg_IsBlank(End);
		if (!bDigitSeen || (!bExpectedEnd && !_bLenient))
			return _Default;
		return int32_t(bNegative ? 0u - Value : Value);
	}
}

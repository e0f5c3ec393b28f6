#pragma once
// Text built inside a crash handler: appended into memory reserved before the fault, never allocated, never
// locked. It only knows the few number forms a crash report writes; it stops quietly when the room is full.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace NVyr::NRuntime
{
	class CCrashText
	{
	public:
		void f_Init(char *_pBuffer, size_t _Capacity) noexcept
		{
			m_pBuffer = _pBuffer;
			m_Capacity = _Capacity;
			m_Size = 0;
		}

		CCrashText &operator<<(char const *_pText) noexcept { return f_Append(_pText, strlen(_pText)); }
		CCrashText &f_Append(char const *_pText, size_t _Size) noexcept
		{
			if (_Size > m_Capacity - m_Size)
				_Size = m_Capacity - m_Size;
			memcpy(m_pBuffer + m_Size, _pText, _Size);
			m_Size += _Size;
			return *this;
		}
		// Lower-case digits, at least _Width of them with leading zeros.
		CCrashText &f_Hex(uint64_t _Value, int _Width = 16) noexcept
		{
			char Digits[16];
			int n = 0;
			do
			{
				Digits[n++] = "0123456789abcdef"[_Value & 15];
				_Value >>= 4;
			} while (_Value);
			while (n < _Width && n < 16)
				Digits[n++] = '0';
			while (n)
				f_Append(&Digits[--n], 1);
			return *this;
		}
		CCrashText &f_Decimal(int64_t _Value, int _Width = 0) noexcept
		{
			char Digits[24];
			int n = 0;
			uint64_t Magnitude = _Value < 0 ? 0 - uint64_t(_Value) : uint64_t(_Value);
			do
			{
				Digits[n++] = char('0' + Magnitude % 10);
				Magnitude /= 10;
			} while (Magnitude);
			while (n < _Width)
				Digits[n++] = '0';
			if (_Value < 0)
				Digits[n++] = '-';
			while (n)
				f_Append(&Digits[--n], 1);
			return *this;
		}
		// _pText left-aligned in a column of _Width characters (cut when longer).
		CCrashText &f_Column(char const *_pText, size_t _Width) noexcept
		{
			size_t Length = strnlen(_pText, _Width);
			f_Append(_pText, Length);
			for (; Length < _Width; ++Length)
				f_Append(" ", 1);
			return *this;
		}

		[[nodiscard]] char *f_GetData() const noexcept { return m_pBuffer; }
		[[nodiscard]] size_t f_GetSize() const noexcept { return m_Size; }
		[[nodiscard]] size_t f_GetRoom() const noexcept { return m_Capacity - m_Size; }
		// A zero-terminated copy of the text from _Start on, for a system call that wants one.
		[[nodiscard]] char const *f_Terminate() noexcept
		{
			if (m_Size == m_Capacity)
				--m_Size;
			m_pBuffer[m_Size] = 0;
			return m_pBuffer;
		}
		void f_SetSize(size_t _Size) noexcept { m_Size = _Size < m_Size ? _Size : m_Size; }

	private:
		char *m_pBuffer = nullptr;
		size_t m_Capacity = 0;
		size_t m_Size = 0;
	};

	// The number in the digits of base _Base (10 or 16, hexadecimal digits in either case) from _p on, up to
	// _pEnd or the first other character, into _oValue (0 when there are none); returns where the digits end.
	// The crash code's one reader of the system's numbers (the mappings, thread ids, signal masks, limits).
	inline char const *fg_ParseCrashNumber(char const *_p, char const *_pEnd, unsigned _Base, uint64_t &_oValue) noexcept
	{
		_oValue = 0;
		for (; _p < _pEnd; ++_p)
		{
			unsigned const Lower = unsigned(*_p | 0x20);
			unsigned Digit;
			if (*_p >= '0' && *_p <= '9')
				Digit = unsigned(*_p - '0');
			else if (_Base == 16 && Lower >= 'a' && Lower <= 'f')
				Digit = Lower - 'a' + 10;
			else
				break;
			_oValue = _oValue * _Base + Digit;
		}
		return _p;
	}

	// "\n", "\r" and "\r\n" each become "\r\n".
	inline void fg_ToCrLfText(CCrashText &_oText, char const *_pText, size_t _Size) noexcept
	{
		for (size_t i = 0; i < _Size; ++i)
		{
			if (_pText[i] == '\r')
			{
				_oText << "\r\n";
				if (i + 1 < _Size && _pText[i + 1] == '\n')
					++i;
			}
			else if (_pText[i] == '\n')
				_oText << "\r\n";
			else
				_oText.f_Append(&_pText[i], 1);
		}
	}
}

#pragma once
// The text-to-integer parser behind numeric settings, the integer value of a string and the number
// literals of the expression evaluator. Signs, then "0x", "0b" or "0o" prefixes or decimal digits;
// no blanks skipped, no overflow check (the value wraps at 32 bits, or saturates at 64 in the wide form),
// never fails.

#include <cstdint>

namespace NVyr::NStr
{
	// Reads a number at _pCursor and leaves the cursor on the first character not read. Stops at a zero, at a
	// character of _pTerminators (may be null) or at a blank. Text without digits gives _Default; so does, when
	// _bLenient is false, a number followed by any other character.
	int32_t fg_ParseInt(char const *&_pCursor, int32_t _Default, char const *_pTerminators, bool _bLenient) noexcept;
	// The same reading without the wrap, for checking a value's range: beyond 64 bits it saturates.
	int64_t fg_ParseIntWide(char const *&_pCursor, int64_t _Default, char const *_pTerminators, bool _bLenient) noexcept;
}

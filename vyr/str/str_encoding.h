#pragma once
// The 2-bit encoding tag that every string carries beside its code units: it says how the units are read,
// and appends reconcile the tag of the string with the tag of the text they add.

#include <cstdint>

namespace NVyr::NStr
{
	enum EStrEncoding : uint32_t
	{
		// 8-bit: text in the system code page; wider units: no meaning of their own.
		EStrEncoding_System = 0,
		// Each unit is one code point (8-bit: U+0000 to U+00FF).
		EStrEncoding_CodePoint = 1,
		// UTF-8 in 8-bit strings, UTF-16 in 16-bit strings; 32-bit units are code points as with 1.
		EStrEncoding_Utf = 2,
		// Units of no stated meaning, appended without any conversion.
		EStrEncoding_Unspecified = 3,
	};
}

#pragma once
// The system's text for an errno value, written into a caller's buffer without allocating.

#include <cstddef>

namespace NVyr::NPlatform
{
	// Writes the text (or "0x" and eight hexadecimal digits when the system has none) and returns _pBuffer.
	char const *fg_ErrorText(int _Error, char *_pBuffer, size_t _BufferSize) noexcept;
}

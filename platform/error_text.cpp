#include "platform/error_text.h"

#include <cstdio>
#include <cstring>

namespace NVyr::NPlatform
{
	char const *fg_ErrorText(int _Error, char *_pBuffer, size_t _BufferSize) noexcept
	{
		if (_BufferSize == 0)
			return _pBuffer;
		// GNU strerror_r: returns a static text or one written into the buffer.
		char const *pText = strerror_r(_Error, _pBuffer, _BufferSize);
		if (!pText || std::strncmp(pText, "Unknown error", 13) == 0)
			std::snprintf(_pBuffer, _BufferSize, "0x%08x", unsigned(_Error));
		else if (pText != _pBuffer)
			std::snprintf(_pBuffer, _BufferSize, "%s", pText);
		return _pBuffer;
	}
}

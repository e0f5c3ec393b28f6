#include "platform/console.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace NVyr::NPlatform
{
	bool fg_IsFileOpen(int _File) noexcept
	{
		return fcntl(_File, F_GETFD) != -1;
	}

	bool fg_IsTerminal(int _File) noexcept
	{
		return isatty(_File) == 1;
	}

	bool fg_WriteAll(int _File, void const *_pData, size_t _Size) noexcept
	{
		auto const *pData = static_cast<char const *>(_pData);
		while (_Size != 0)
		{
			ssize_t Written = write(_File, pData, _Size);
			if (Written < 0)
			{
				if (errno == EINTR)
					continue;
				return false;
			}
			pData += Written;
			_Size -= size_t(Written);
		}
		return true;
	}
}

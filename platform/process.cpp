#include "platform/process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace NVyr::NPlatform
{
	namespace
	{
		thread_local uint32_t tg_LoaderLockDepth = 0;
	}

	bool fg_GetKernelVersion(uint32_t &_oMajor, uint32_t &_oMinor) noexcept
	{
		utsname Name;
		if (uname(&Name) != 0)
			return false;
		char *pEnd = nullptr;
		_oMajor = (uint32_t)std::strtoul(Name.release, &pEnd, 10);
		_oMinor = (pEnd && *pEnd == '.') ? (uint32_t)std::strtoul(pEnd + 1, nullptr, 10) : 0;
		return true;
	}

	int64_t fg_ReadCommandLine(char *_pBuffer, size_t _Capacity) noexcept
	{
		int File = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
		if (File < 0)
			return -1;
		int64_t Total = 0;
		char Scratch[4096];
		for (;;)
		{
			char *pTarget = Scratch;
			size_t Room = sizeof(Scratch);
			if ((size_t)Total < _Capacity)
			{
				pTarget = _pBuffer + Total;
				Room = _Capacity - (size_t)Total;
			}
			ssize_t Read = read(File, pTarget, Room);
			if (Read < 0)
			{
				if (errno == EINTR)
					continue;
				int Error = errno;
				close(File);
				errno = Error;
				return -1;
			}
			if (Read == 0)
				break;
			Total += Read;
		}
		close(File);
		return Total;
	}

	char const *fg_GetEnvironmentVariable(char const *_pName) noexcept
	{
		return std::getenv(_pName);
	}

	CLoaderLockScope::CLoaderLockScope() noexcept
	{
		++tg_LoaderLockDepth;
	}

	CLoaderLockScope::~CLoaderLockScope()
	{
		--tg_LoaderLockDepth;
	}

	bool fg_IsInLoaderLockScope() noexcept
	{
		return tg_LoaderLockDepth != 0;
	}
}

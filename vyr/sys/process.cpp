#include "vyr/sys/process.h"

#include "platform/process.h"

#include <atomic>
#include <cerrno>

namespace NVyr::NSys
{
	namespace
	{
		std::atomic<bool> g_bEntryPointsInitialised{false};
		std::atomic<uint32_t> g_MajorVersion{0};
		std::atomic<uint32_t> g_MinorVersion{0};
	}

	bool fg_InitSystemEntryPoints() noexcept
	{
		if (g_bEntryPointsInitialised.load(std::memory_order_acquire))
			return true;
		uint32_t Major;
		uint32_t Minor;
		if (!NPlatform::fg_GetKernelVersion(Major, Minor))
			return false;
		g_MajorVersion.store(Major, std::memory_order_relaxed);
		g_MinorVersion.store(Minor, std::memory_order_relaxed);
		g_bEntryPointsInitialised.exchange(true, std::memory_order_acq_rel);
		return true;
	}

	uint32_t fg_GetSystemMajorVersion() noexcept
	{
		return g_MajorVersion.load(std::memory_order_relaxed);
	}

	bool fg_IsLoaderLockHeld(bool &_oHeld) noexcept
	{
		if (!g_bEntryPointsInitialised.load(std::memory_order_acquire))
		{
			errno = ENOSYS;
			return false;
		}
		_oHeld = NPlatform::fg_IsInLoaderLockScope();
		return true;
	}

	::NVyr::NStr::CStrNonTracked fg_GetEnvironmentVariable(char const *_pName)
	{
		char const *pValue = _pName ? NPlatform::fg_GetEnvironmentVariable(_pName) : nullptr;
		return ::NVyr::NStr::CStrNonTracked(pValue ? pValue : "", ::NVyr::NStr::EStrEncoding_Utf);
	}

	void fg_GetCommandLineArguments(std::vector<std::string> &_oArguments)
	{
		_oArguments.clear();
		std::string Buffer(4096, '\0');
		for (;;)
		{
			int64_t Size = NPlatform::fg_ReadCommandLine(Buffer.data(), Buffer.size());
			if (Size < 0)
				return;
			if ((size_t)Size <= Buffer.size())
			{
				Buffer.resize((size_t)Size);
				break;
			}
			Buffer.assign((size_t)Size, '\0');
		}
		size_t Start = 0;
		while (Start < Buffer.size())
		{
			size_t End = Buffer.find('\0', Start);
			if (End == std::string::npos)
				End = Buffer.size();
			_oArguments.emplace_back(Buffer, Start, End - Start);
			Start = End + 1;
		}
	}
}

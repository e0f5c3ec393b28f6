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

	void fg_GetCommandLineArguments(NContainer::TCVector<::NVyr::NStr::CMStr> &_oArguments)
	{
		_oArguments.f_Clear();
		NContainer::TCVector<char> Buffer;
		Buffer.f_SetLen(4096);
		size_t Size;
		for (;;)
		{
			int64_t Read = NPlatform::fg_ReadCommandLine(Buffer.f_GetArray(), Buffer.f_GetLen());
			if (Read < 0)
				return;
			Size = size_t(Read);
			if (Size <= Buffer.f_GetLen())
				break;
			Buffer.f_SetLen(Size); // the command line grew between the calls: read again
		}
		char const *pText = Buffer.f_GetArray();
		size_t nArguments = 0;
		for (size_t i = 0; i < Size; ++i)
			nArguments += pText[i] == 0;
		if (Size && pText[Size - 1] != 0)
			++nArguments; // a last argument without its terminator
		_oArguments.f_SetLen(nArguments);
		size_t Start = 0;
		for (size_t iArgument = 0; iArgument < nArguments; ++iArgument)
		{
			size_t End = Start;
			while (End < Size && pText[End] != 0)
				++End;
			::NVyr::NStr::CStr Argument;
			mint Position = 0;
			Argument.f_Append(Position, ::NVyr::NStr::EStrEncoding_Utf, pText + Start, mint(End - Start));
			Argument.f_CommitLength(Position);
			_oArguments[iArgument] = Argument;
			Start = End + 1;
		}
	}
}

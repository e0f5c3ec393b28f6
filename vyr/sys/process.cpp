/*
 * Answers questions about the running process: kernel version, loader lock, environment and
 * command line. fg_InitSystemEntryPoints stores the version and then sets a flag; until then
 * fg_IsLoaderLockHeld refuses to answer and the major version reads 0. One helper reads the raw
 * command line, a row of arguments that each end in a zero byte. It is then either joined into one
 * quoted line without the program name or split into a list that keeps it.
 */
#include "vyr/sys/process.h"

#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <cstring>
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
		// A failure leaves the flag clear, so a later call tries again.
		if (!NPlatform::fg_GetKernelVersion(Major, Minor))
			return false;
		g_MajorVersion.store(Major, std::memory_order_relaxed);
		g_MinorVersion.store(Minor, std::memory_order_relaxed);
		// Set last: a thread whose acquire load sees the flag also sees both version numbers
		// stored before it.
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
			// errno carries the reason, and _oHeld stays as the caller left it.
			errno = ENOSYS;
			return false;
		}
		_oHeld = NPlatform::fg_IsInLoaderLockScope();
		return true;
	}

	::NVyr::NStr::CStrNonTracked fg_GetEnvironmentVariable(char const *_pName)
	{
		// A null name or a null result gives an empty text.
		char const *pValue = _pName ? NPlatform::fg_GetEnvironmentVariable(_pName) : nullptr;
		return ::NVyr::NStr::CStrNonTracked(pValue ? pValue : "", ::NVyr::NStr::EStrEncoding_Utf);
	}

	namespace
	{
		// /proc/self/cmdline into the buffer; returns its size (0 when unreadable).
		size_t fg_ReadCommandLineInto(NContainer::TCVector<char> &_oBuffer)
		{
			_oBuffer.f_SetLen(4096);
			for (;;)
			{
				int64_t Read = NPlatform::fg_ReadCommandLine(_oBuffer.f_GetArray(), _oBuffer.f_GetLen());
				if (Read < 0)
					return 0;
				if (size_t(Read) <= _oBuffer.f_GetLen())
					return size_t(Read);
				_oBuffer.f_SetLen(size_t(Read)); // the command line grew between the calls: read again
			}
		}
	}

	::NVyr::NStr::CStr fg_JoinCommandLine(char const *_pRaw, size_t _Size)
	{
		using namespace ::NVyr::NStr;
		char const *pEnd = _pRaw + _Size;
		// The first zero ends the program name, which is skipped. Without a zero, as with size 0
		// after a failed read, the line stays empty.
		char const *p = static_cast<char const *>(std::memchr(_pRaw, 0, _Size));
		CStr Line;
		if (!p)
			return Line;
		mint Position = 0;
		auto fAdd = [&](char const *_pText, mint _Count) { Line.f_Append(Position, EStrEncoding_Utf, _pText, _Count); };
		for (++p; p < pEnd;)
		{
			char const *pArgEnd = static_cast<char const *>(std::memchr(p, 0, size_t(pEnd - p)));
			if (!pArgEnd)
				pArgEnd = pEnd;
			// An empty first argument has already added its two quotes, so Position is nonzero and
			// the blank before the second argument is not lost.
			if (Position != 0)
				fAdd(" ", 1);
			bool const bEmpty = p == pArgEnd;
			bool const bQuote = bEmpty || std::any_of(p, pArgEnd, &fg_IsCommandLineSeparator);
			if (bQuote)
				fAdd("\"", 1);
			char const *pRun = p;
			// Plain characters are appended as whole runs with the escapes between them: a"b adds
			// the run a, then the escaped quote, then the run b after the loop.
			for (; p < pArgEnd; ++p)
			{
				char const *pEscape = *p == '\\' ? "\\\\" : *p == '"' ? "\\\""
					: *p == '\n'                                      ? "\\n"
																	  : nullptr;
				if (!pEscape)
					continue;
				fAdd(pRun, p - pRun);
				fAdd(pEscape, 2);
				pRun = p + 1;
			}
			fAdd(pRun, p - pRun);
			if (bQuote)
				fAdd("\"", 1);
			p = pArgEnd + 1;
			// The tokenizer stores an empty argument at the separator after it, not at the end of the text.
			if (bEmpty && p >= pEnd)
				fAdd(" ", 1);
		}
		Line.f_CommitLength(Position);
		return Line;
	}

	::NVyr::NStr::CStr fg_GetCommandLineWithoutProgram()
	{
		NContainer::TCVector<char> Buffer;
		size_t Size = fg_ReadCommandLineInto(Buffer);
		return fg_JoinCommandLine(Buffer.f_GetArray(), Size);
	}

	void fg_GetCommandLineArguments(NContainer::TCVector<::NVyr::NStr::CMStr> &_oArguments)
	{
		_oArguments.f_Clear();
		NContainer::TCVector<char> Buffer;
		size_t Size = fg_ReadCommandLineInto(Buffer);
		char const *pText = Buffer.f_GetArray();
		size_t nArguments = 0;
		for (size_t i = 0; i < Size; ++i)
			nArguments += pText[i] == 0;
		// Each zero byte counts as one argument, so an empty argument counts too; three bytes
		// holding a, zero, b give one from the loop and one here.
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
			// Steps over the terminator. Of two zeros in a row, the second is found at once with
			// End equal to Start, which gives an empty argument.
			Start = End + 1;
		}
	}
}

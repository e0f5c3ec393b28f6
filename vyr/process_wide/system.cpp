/*
 * Builds the one process-wide system object in static storage, then fills and empties it in
 * separate stages. Whichever thread asks first constructs it, and the others wait on an atomic
 * state until it is ready. Initialisation then reads and splits the command line and brings up the
 * logger; teardown releases the logger and the strings while the object itself stays. Two static
 * text helpers do the splitting and derive a default log name.
 */
#include "vyr/process_wide/system.h"

#include "vyr/file/file_system.h"
#include "vyr/lock/fork_locks.h"
#include "vyr/runtime/runtime.h"
#include "vyr/sys/process.h"

#include <cstring>
#include <new>
#include <utility>
#include <sched.h>
#include <strings.h>

namespace NVyr
{
	// The storage holds the runtime object, whose base part this is.
	alignas(64) unsigned char CSystem::ms_Storage[sizeof(NRuntime::CRuntime)];
	// Goes 0 (not built), 1 (being built), then mc_Ready, and never back.
	constinit std::atomic<uint32_t> CSystem::ms_State{0};

	CSystem &CSystem::fsp_Build() noexcept
	{
		static_assert(alignof(NRuntime::CRuntime) <= 64);
		uint32_t Expected = 0;
		// Only the thread that moves the state from 0 to 1 constructs the object.
		if (ms_State.compare_exchange_strong(Expected, 1, std::memory_order_acq_rel))
		{
			CSystem *pSystem = new (ms_Storage) NRuntime::CRuntime;
			// The base part must sit at the start, where fs_Get finds it.
			if (static_cast<void *>(pSystem) != static_cast<void *>(ms_Storage))
				__builtin_trap();
			// Must come before the registration below: an allocation there asks for the system
			// object again, and with the state still 1 this thread would wait for itself.
			ms_State.store(mc_Ready, std::memory_order_release);
			// Once the heaps serve: registering may allocate.
			fg_RegisterHeapForkHandlers();
		}
		else
		{
			// Another thread builds it; building allocates nothing and takes no lock, so this is short.
			while (ms_State.load(std::memory_order_acquire) != mc_Ready)
				sched_yield();
		}
		return *std::launder(reinterpret_cast<CSystem *>(ms_Storage));
	}

	void CSystem::f_Initialize()
	{
		m_StartCount.fetch_add(1, std::memory_order_acq_rel);
		f_SetCommandLine(NSys::fg_GetCommandLineWithoutProgram());
		NSys::fg_DetectVirtualMachine(m_VirtualMachine);
		// The program directory was set with the executable's paths (NRuntime::CRuntime::f_InitExecutablePaths).
		f_InitLogger();
	}

	void CSystem::f_TearDownSystem()
	{
		f_DestroyLogger();
		// Assigning empty values releases the strings here, since the object's destructor never
		// runs.
		m_ApplicationName = {};
		m_SupportAddress = {};
		m_ApplicationNameNonTracked = {};
		m_SupportAddressNonTracked = {};
		m_ProgramDirectory = {};
		m_ProgramDirectoryNonTracked = {};
		m_CommandLine = {};
		f_ClearArguments();
	}

	void CSystem::f_SetCommandLine(::NVyr::NStr::CStr const &_CommandLine)
	{
		m_CommandLine = _CommandLine;
		// The first pass only counts, so the array has its full size before the second pass writes
		// into it.
		mint nArguments = fs_TokenizeCommandLine(m_CommandLine, nullptr);
		NContainer::TCVector<::NVyr::NStr::CStr> Arguments;
		Arguments.f_SetLen(size_t(nArguments));
		fs_TokenizeCommandLine(m_CommandLine, Arguments.f_GetArray());
		m_Arguments = std::move(Arguments);
	}

	void CSystem::f_ClearArguments()
	{
		m_Arguments.f_Clear();
	}

	mint CSystem::fs_TokenizeCommandLine(::NVyr::NStr::CStr const &_Text, ::NVyr::NStr::CStr *_pOutput)
	{
		char const *p = _Text.f_GetStr();
		char const *pEnd = p + _Text.f_GetLength();
		auto const Tag = _Text.f_GetEncoding();
		// An argument is never longer than the text.
		NContainer::TCVector<char> Current;
		if (_pOutput)
			Current.f_SetLen(size_t(pEnd - p));
		mint nCurrent = 0;
		mint nArguments = 0;
		auto fStore = [&] {
			if (_pOutput)
			{
				::NVyr::NStr::CStr &Argument = _pOutput[nArguments];
				mint Position = 0;
				Argument = {};
				Argument.f_Append(Position, Tag, Current.f_GetArray(), nCurrent);
				Argument.f_CommitLength(Position);
				Argument.f_SetEncoding(Tag);
			}
			++nArguments;
			nCurrent = 0;
		};
		auto fCopy = [&](char _Char) {
			if (_pOutput)
				Current[size_t(nCurrent)] = _Char;
			++nCurrent;
		};
		bool bQuoted = false;
		while (p < pEnd)
		{
			char c = *p++;
			// An escaped quote never gets here, as the branch below consumes it together with its
			// backslash. Text like a "b c" gives two arguments, a and b c.
			if (c == '"')
				bQuoted = !bQuoted;
			else if (c == '\\' && p < pEnd && (*p == '\\' || *p == '"' || *p == 'n'))
			{
				fCopy(*p == 'n' ? '\n' : *p);
				++p;
			}
			else if (!bQuoted && NSys::fg_IsCommandLineSeparator(c))
			{
				fStore();
				// A run of separators ends one argument, not several.
				while (p < pEnd && NSys::fg_IsCommandLineSeparator(*p))
					++p;
			}
			else
				fCopy(c);
		}
		// The last argument has no separator after it; after trailing separators nothing is left
		// to store.
		if (nCurrent != 0)
			fStore();
		return nArguments;
	}

	::NVyr::NStr::CStr CSystem::fs_GetDefaultLogName(::NVyr::NStr::CStr const &_ApplicationName, ::NVyr::NStr::CStr const &_ExecutableName)
	{
		::NVyr::NStr::CStr Name = _ApplicationName;
		if (Name.f_IsEmpty())
		{
			Name = _ExecutableName;
			char const *pText = Name.f_GetStr();
			// Server_x64.exe becomes Server_x64, then Server.
			if (char const *pDot = std::strrchr(pText, '.'))
				Name = Name.f_Left(pDot - pText);
			pText = Name.f_GetStr();
			if (char const *pUnderscore = std::strrchr(pText, '_'))
				Name = Name.f_Left(pUnderscore - pText);
			// A debug build's closing "DI" or "D" goes; only the first occurrence counts: "Debug" keeps its D.
			pText = Name.f_GetStr();
			mint Length = Name.f_GetLength();
			char const *pDI = strcasestr(pText, "DI");
			char const *pD = std::strpbrk(pText, "Dd");
			// For ServerDI the length is 8 and the match is at 6, so Server remains.
			if (pDI && pDI + 2 == pText + Length)
				Name = Name.f_Left(Length - 2);
			else if (pD && pD + 1 == pText + Length)
				Name = Name.f_Left(Length - 1);
		}
		if (Name.f_IsEmpty())
			Name = "Vyr";
		return Name;
	}
}

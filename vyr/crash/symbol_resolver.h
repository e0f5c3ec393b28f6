#pragma once
// The crash writer's symbols: code addresses become {module, function, source file, line}. Runs on the
// report thread while the faulting thread waits, so it allocates nothing from the heap (the debug data is
// mapped with mmap) and takes no lock; the writer's callers let one report in at a time.

#include "vyr/crash/crash_text.h"

#include <cstdint>

namespace NVyr::NRuntime
{
	struct CSymbol
	{
		char const *m_pModule = nullptr; // the loader's file name of the module
		uint64_t m_ModuleOffset = 0; // the address less the module's load address
		char m_Function[1024] = {}; // demangled; empty when no symbol covers the address
		char m_File[1024] = {}; // empty when the module has no line table for the address
		uint64_t m_Line = 0;
	};

	class CSymbolResolver
	{
	public:
		// Ready for lookups: a new debug state whenever the mapped files changed since the last call (a state
		// never learns of libraries loaded after it). Once failed, it stays failed and keeps the first reason.
		[[nodiscard]] static bool fs_EnsureInitialized(CCrashText &_oError) noexcept;
		// Fills _oSymbol for a code address; false when no module holds it. A return address should be given
		// less one, so that the line is the call's.
		static bool fs_Lookup(uint64_t _Address, CSymbol &_oSymbol) noexcept;
	};
}

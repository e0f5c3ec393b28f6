#include "vyr/crash/symbol_resolver.h"

#include "vyr/crash/crash_report_writer.h"
#include "vyr/crash/process_maps.h"

#include <backtrace.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
// The C library declares basename already; libiberty.h would declare it again, differently.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>
#include <link.h>
#include <unistd.h>

namespace NVyr::NRuntime
{
	namespace
	{
		constinit backtrace_state *g_pState = nullptr;
		constinit uint64_t g_MappedFiles = 0;
		constinit bool g_bFailed = false;
		constinit char g_FirstError[256] = {};
		// Modules whose symbols faulted (a file cut short under the reader): never read again.
		constexpr size_t mc_nMaxFaultedModules = 16;
		constinit uint64_t g_aFaultedModules[mc_nMaxFaultedModules] = {};
		constinit size_t g_nFaultedModules = 0;

		void fg_SetError(char const *_pMessage, int _Error) noexcept
		{
			if (g_FirstError[0])
				return;
			CCrashText Text;
			Text.f_Init(g_FirstError, sizeof(g_FirstError));
			Text << (_pMessage ? _pMessage : "libbacktrace failed");
			if (_Error > 0)
				Text << ": " << strerrordesc_np(_Error);
			(void)Text.f_Terminate();
		}

		uint64_t fg_Hash(uint64_t _Hash, void const *_pData, size_t _Size) noexcept
		{
			for (size_t i = 0; i < _Size; ++i)
				_Hash = (_Hash ^ static_cast<uint8_t const *>(_pData)[i]) * 1099511628211ull;
			return _Hash;
		}

		// A fingerprint of the mapped files (start, end and path of every file mapping), read from
		// /proc/self/maps through a buffer of the stack: the loader's own list needs its lock. The buffer holds
		// the longest line (a path is at most 4096 bytes).
		uint64_t fg_MappedFiles() noexcept
		{
			int File = open("/proc/thread-self/maps", O_RDONLY | O_CLOEXEC);
			if (File < 0)
				return 0;
			uint64_t Hash = 14695981039346656037ull;
			char Buffer[8192];
			size_t Size = 0;
			for (bool bEnd = false; !bEnd;)
			{
				ssize_t n = read(File, Buffer + Size, sizeof(Buffer) - Size);
				if (n < 0 && errno == EINTR)
					continue;
				bEnd = n <= 0;
				Size += bEnd ? 0 : size_t(n);
				// Whole lines only, unless the end came or a line fills the buffer.
				char const *pEnd = Buffer + Size;
				if (!bEnd && Size < sizeof(Buffer))
				{
					char const *pLast = static_cast<char const *>(memrchr(Buffer, '\n', Size));
					if (!pLast)
						continue;
					pEnd = pLast + 1;
				}
				char const *p = Buffer;
				while (p < pEnd)
				{
					CMapsLine Line;
					p = fg_ParseMapsLine(p, pEnd, Line);
					if (!Line.m_pPath)
						continue;
					uint64_t LineHash = fg_Hash(14695981039346656037ull, &Line.m_Start, sizeof(Line.m_Start));
					LineHash = fg_Hash(LineHash, &Line.m_End, sizeof(Line.m_End));
					LineHash = fg_Hash(LineHash, Line.m_pPath, Line.m_PathLength);
					Hash = (Hash ^ LineHash) * 1099511628211ull;
				}
				size_t const Used = size_t(pEnd - Buffer);
				memmove(Buffer, Buffer + Used, Size - Used);
				Size -= Used;
			}
			close(File);
			return Hash;
		}

		void fg_OnError(void *, char const *_pMessage, int _Error) noexcept
		{
			// -1: a module without debug information, which still has its symbol table.
			if (_Error != -1)
				fg_SetError(_pMessage, _Error);
		}

		void fg_OnLookupError(void *, char const *, int) noexcept
		{
		}

		void fg_Copy(char *_opDestination, size_t _Capacity, char const *_pSource) noexcept
		{
			size_t Length = strnlen(_pSource, _Capacity - 1);
			memcpy(_opDestination, _pSource, Length);
			_opDestination[Length] = 0;
		}

		void fg_Demangled(char const *_pPart, size_t _Size, void *_pText) noexcept
		{
			static_cast<CCrashText *>(_pText)->f_Append(_pPart, _Size);
		}

		// The demangler builds its tree on the stack and hands the text out in pieces: no heap.
		void fg_SetFunction(CSymbol &_oSymbol, char const *_pName) noexcept
		{
			CCrashText Text;
			Text.f_Init(_oSymbol.m_Function, sizeof(_oSymbol.m_Function));
			if (!cplus_demangle_v3_callback(_pName, DMGL_PARAMS | DMGL_ANSI, &fg_Demangled, &Text))
			{
				Text.f_SetSize(0);
				Text << _pName;
			}
			(void)Text.f_Terminate();
		}

		// The innermost frame at the address: an inlined function's own name and line.
		int fg_OnLine(void *_pSymbol, uintptr_t, char const *_pFile, int _Line, char const *_pFunction) noexcept
		{
			auto &Symbol = *static_cast<CSymbol *>(_pSymbol);
			if (_pFile)
			{
				fg_Copy(Symbol.m_File, sizeof(Symbol.m_File), _pFile);
				Symbol.m_Line = uint64_t(_Line > 0 ? _Line : 0);
			}
			if (_pFunction)
				fg_SetFunction(Symbol, _pFunction);
			return 1;
		}

		void fg_OnSymbol(void *_pSymbol, uintptr_t, char const *_pName, uintptr_t, uintptr_t) noexcept
		{
			if (_pName)
				fg_SetFunction(*static_cast<CSymbol *>(_pSymbol), _pName);
		}
	}

	bool CSymbolResolver::fs_EnsureInitialized(CCrashText &_oError) noexcept
	{
		if (!g_bFailed)
		{
			uint64_t MappedFiles = fg_MappedFiles();
			if (!g_pState || MappedFiles != g_MappedFiles)
			{
				// The old state's mappings stay: libbacktrace cannot release a state, and a report is rare.
				g_pState = backtrace_create_state(nullptr, 0, &fg_OnError, nullptr);
				g_MappedFiles = MappedFiles;
				// The debug data is read at the first lookup: one of our own functions shows whether it can be.
				CSymbol Probe;
				if (!g_pState)
					fg_SetError("backtrace_create_state failed", 0);
				else
				{
					auto fProbe = [](void *_pProbe) noexcept {
						backtrace_pcinfo(g_pState, uintptr_t(&fg_MappedFiles), &fg_OnLine, &fg_OnError, _pProbe);
					};
					if (int Signal = fg_RunFaultGuarded(fProbe, &Probe, true))
					{
						char Text[64];
						CCrashText SignalText;
						SignalText.f_Init(Text, sizeof(Text));
						(SignalText << "reading the symbols faulted (signal ").f_Decimal(Signal) << ")";
						fg_SetError(SignalText.f_Terminate(), 0);
						g_pState = nullptr;
					}
				}
				g_bFailed = !g_pState || (g_FirstError[0] && !Probe.m_File[0]);
			}
		}
		if (g_bFailed)
			_oError << g_FirstError;
		return !g_bFailed;
	}

	bool CSymbolResolver::fs_Lookup(uint64_t _Address, CSymbol &_oSymbol) noexcept
	{
		_oSymbol.m_Function[0] = 0;
		_oSymbol.m_File[0] = 0;
		_oSymbol.m_Line = 0;
		// The loader's lock-free lookup: a fault during the loader's own work must not stop the report.
		dl_find_object Object{};
		if (!_Address || _dl_find_object(reinterpret_cast<void *>(_Address), &Object) != 0 || !Object.dlfo_link_map)
			return false;
		_oSymbol.m_pModule = Object.dlfo_link_map->l_name;
		_oSymbol.m_ModuleOffset = _Address - uint64_t(Object.dlfo_link_map->l_addr);
		uint64_t const Module = uint64_t(Object.dlfo_map_start);
		for (size_t i = 0; i < g_nFaultedModules; ++i)
		{
			if (g_aFaultedModules[i] == Module)
				return true;
		}
		if (!g_pState)
			return true;
		struct CLookup
		{
			uint64_t m_Address;
			CSymbol &m_Symbol;
		} Lookup{_Address, _oSymbol};
		auto fLookup = [](void *_pLookup) noexcept {
			auto &Lookup = *static_cast<CLookup *>(_pLookup);
			backtrace_pcinfo(g_pState, uintptr_t(Lookup.m_Address), &fg_OnLine, &fg_OnLookupError, &Lookup.m_Symbol);
			if (!Lookup.m_Symbol.m_Function[0])
				backtrace_syminfo(g_pState, uintptr_t(Lookup.m_Address), &fg_OnSymbol, &fg_OnLookupError, &Lookup.m_Symbol);
		};
		if (fg_RunFaultGuarded(fLookup, &Lookup, true))
		{
			_oSymbol.m_Function[0] = 0;
			_oSymbol.m_File[0] = 0;
			_oSymbol.m_Line = 0;
			if (g_nFaultedModules < mc_nMaxFaultedModules)
				g_aFaultedModules[g_nFaultedModules++] = Module;
		}
		return true;
	}
}

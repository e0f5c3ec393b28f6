#pragma once
// Loading shared objects at run time, and the crash-signal actions that a loaded object's start-up may
// replace: its own copy of the library installs handlers of its own, and the loader puts ours back.

#include <signal.h>

namespace NVyr::NPlatform
{
	// dlopen with RTLD_NOW | RTLD_LOCAL; a null path gives the executable itself. Null on failure, with the
	// loader's text in fg_LibraryErrorText.
	[[nodiscard]] void *fg_LoadLibrary(char const *_pPath) noexcept;
	[[nodiscard]] void *fg_GetLibraryFunction(void *_pLibrary, char const *_pName) noexcept;
	// False on failure, with the loader's text in fg_LibraryErrorText.
	bool fg_FreeLibrary(void *_pLibrary) noexcept;
	// The loader's text for the calling thread's last failure; null when there was none.
	[[nodiscard]] char const *fg_LibraryErrorText() noexcept;

	// The actions of the signals a crash handler takes (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT).
	class CCrashSignalActions
	{
	public:
		void f_Save() noexcept;
		void f_Restore() const noexcept;

	private:
		static constexpr int mc_nSignals = 6;
		struct sigaction m_Actions[mc_nSignals];
	};
}

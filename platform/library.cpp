/*
 * Wraps the dynamic loader's calls and keeps a copy of six signal actions, which f_Save fills and
 * f_Restore installs again, so f_Save must run first.
 */
#include "platform/library.h"

#include <dlfcn.h>

namespace NVyr::NPlatform
{
	namespace
	{
		// Entry i belongs to m_Actions[i] in both f_Save and f_Restore; adding a signal means
		// raising mc_nSignals as well.
		constexpr int mc_CrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
	}

	void *fg_LoadLibrary(char const *_pPath) noexcept
	{
		return dlopen(_pPath, RTLD_NOW | RTLD_LOCAL);
	}

	void *fg_GetLibraryFunction(void *_pLibrary, char const *_pName) noexcept
	{
		return dlsym(_pLibrary, _pName);
	}

	bool fg_FreeLibrary(void *_pLibrary) noexcept
	{
		return dlclose(_pLibrary) == 0;
	}

	char const *fg_LibraryErrorText() noexcept
	{
		return dlerror();
	}

	void CCrashSignalActions::f_Save() noexcept
	{
		static_assert(sizeof(mc_CrashSignals) / sizeof(mc_CrashSignals[0]) == mc_nSignals);
		for (int i = 0; i < mc_nSignals; ++i)
			sigaction(mc_CrashSignals[i], nullptr, &m_Actions[i]);
	}

	void CCrashSignalActions::f_Restore() const noexcept
	{
		for (int i = 0; i < mc_nSignals; ++i)
			sigaction(mc_CrashSignals[i], &m_Actions[i], nullptr);
	}
}

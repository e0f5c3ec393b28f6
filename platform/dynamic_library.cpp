#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace NVyr::NPlatform
{
	CDynamicLibrary *fg_DynamicLibrary_Load(char const *_pPath) noexcept
	{
		// Local binding, so that a library's names never satisfy later loads by accident.
		return static_cast<CDynamicLibrary *>(dlopen(_pPath, RTLD_NOW | RTLD_LOCAL));
	}

	void *fg_DynamicLibrary_Find(CDynamicLibrary *_pLibrary, char const *_pName) noexcept
	{
		return dlsym(_pLibrary, _pName);
	}

	void fg_DynamicLibrary_Release(CDynamicLibrary *_pLibrary) noexcept
	{
		dlclose(_pLibrary);
	}

	char const *fg_DynamicLibrary_LastError() noexcept
	{
		return dlerror();
	}
}

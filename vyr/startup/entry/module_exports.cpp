// The load announcements that modules built on the library make to each other (NSys::fg_LoadLibrary calls
// the loaded module's VyrLoadLibraryExternal). Exported from every module, whatever it hides.

#include "vyr/startup/exit_hooks.h"

#include <cstdint>

extern "C" __attribute__((visibility("default"))) int64_t VyrLoadLibraryExternal()
{
	return NVyr::NRuntime::fg_LoadLibraryExternal();
}

extern "C" __attribute__((visibility("default"))) int64_t VyrFreeLibraryExternal()
{
	return NVyr::NRuntime::fg_FreeLibraryExternal();
}

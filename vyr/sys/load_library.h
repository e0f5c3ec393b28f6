#pragma once
// The library's loader of shared objects: it tells a loaded object built on the library that it was
// loaded (its VyrLoadLibraryExternal export), and keeps the process's crash handlers, which the object's
// own copy of the library may have replaced while it started.

#include "vyr/str/str.h"

namespace NVyr::NSys
{
	// An empty path gives the executable itself. Null when the load failed; nothing is raised.
	[[nodiscard]] void *fg_LoadLibrary(::NVyr::NStr::CStrNonTracked const &_Path);
}

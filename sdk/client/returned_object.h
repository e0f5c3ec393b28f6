#pragma once
// Records the SDK hands to its caller: one block each (the record, then its arrays and texts), taken from
// the process's malloc and given back with QVZSdk_ObjectFree. Like free, giving back anything else, or the
// same record twice, is the caller's fault and is not detected.

#include <cstddef>

namespace NVyr::NSdk
{
	// A zeroed block of _Size bytes; null when memory ran out.
	[[nodiscard]] void *fg_AllocReturned(size_t _Size) noexcept;
	// False for null.
	bool fg_FreeReturned(void *_pObject) noexcept;
}

#pragma once
// Records the SDK hands to its caller: one block each (the record, then its arrays and texts), taken from
// the process's malloc and given back with QVZSdk_ObjectFree. A marker in front of the record tells a
// returned record from any other pointer.

#include <cstddef>

namespace NVyr::NSdk
{
	// A zeroed block of _Size bytes behind the marker; null when memory ran out.
	[[nodiscard]] void *fg_AllocReturned(size_t _Size) noexcept;
	// False when _pObject is not a live returned record.
	bool fg_FreeReturned(void *_pObject) noexcept;
}

#pragma once
// Libraries loaded at run time and their exports, over dlopen. Every load takes one reference of its own on
// the library, so that one owner's release never unmaps what another owner still calls.

namespace NVyr::NPlatform
{
	class CDynamicLibrary;

	// Loads the library at an absolute path with all its symbols resolved now and kept local to it.
	// Null on failure; fg_DynamicLibrary_LastError then tells why.
	[[nodiscard]] CDynamicLibrary *fg_DynamicLibrary_Load(char const *_pPath) noexcept;
	// The address of an export, or null when the library has no such name.
	[[nodiscard]] void *fg_DynamicLibrary_Find(CDynamicLibrary *_pLibrary, char const *_pName) noexcept;
	// Drops the reference that one load took.
	void fg_DynamicLibrary_Release(CDynamicLibrary *_pLibrary) noexcept;
	// The loader's text for the calling thread's last failure, or null when there was none since.
	[[nodiscard]] char const *fg_DynamicLibrary_LastError() noexcept;
}

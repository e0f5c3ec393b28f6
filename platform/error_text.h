#pragma once
// The system's text for an errno value, written into a caller's buffer without allocating.

#include <cstddef>

namespace NVyr::NPlatform
{
	// Loads the user's locale (as the environment names it) for the texts; start-up calls it once, since
	// loading allocates and the failure paths of the heaps ask for texts. Until then texts are the C locale's.
	void fg_ErrorText_UseUserLocale() noexcept;
	// Gives the locale back (a shared object that is unloaded); texts are the C locale's again. No thread may
	// be asking for a text meanwhile.
	void fg_ErrorText_ReleaseUserLocale() noexcept;

	// Writes the system's text, in the user's locale and its character set (fg_SystemCodeSet), and returns
	// true; false, with an empty buffer, when the system has no text for the value.
	bool fg_SystemErrorText(int _Error, char *_pBuffer, size_t _BufferSize) noexcept;

	// Writes the text (or "0x" and eight hexadecimal digits when the system has none) and returns _pBuffer.
	char const *fg_ErrorText(int _Error, char *_pBuffer, size_t _BufferSize) noexcept;
}

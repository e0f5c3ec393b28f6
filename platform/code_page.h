#pragma once
// Decoding of text in the process's character set, the stand-in for the Windows system code page:
// the character set is the locale's CODESET; UTF-8 and ASCII are decoded here, any other set through iconv.
// Bytes that do not decode give U+FFFD (one per maximal ill-formed UTF-8 subsequence, one per byte otherwise).

#include <cstddef>

namespace NVyr::NPlatform
{
	struct CCodePageDecodeResult
	{
		size_t m_nUnits = 0; // UTF-16 units written, or needed when no output was given; no terminator
		int m_Error = 0; // 0, or the errno value of the call that failed
		char const *m_pFailedCall = nullptr; // the call that failed ("iconv_open", "iconv") when m_Error is set
	};

	// The character set that system texts are in: that of the locale the calling thread chose with
	// uselocale, else that of the user's locale as the environment gives it (LC_ALL, LC_CTYPE, LANG),
	// whether or not the program called setlocale.
	[[nodiscard]] char const *fg_SystemCodeSet() noexcept;

	// Decodes _nBytes bytes of _pText (up to a zero byte among them) from the character set _pCodeSet into
	// UTF-16, writing at most _OutCapacity units and no terminator. With a null _pOut it only counts, so that a
	// caller asks once for the size and then decodes into a buffer of that size.
	[[nodiscard]] CCodePageDecodeResult fg_DecodeToUtf16(
		char const *_pCodeSet, char const *_pText, size_t _nBytes, char16_t *_pOut, size_t _OutCapacity) noexcept;
}

#pragma once
// UTF-8 to UTF-16 in blocks of 16 bytes and UTF-16 to UTF-8 in blocks of 8 units, without a branch per
// character: mixed text switches widths too often for branches to be predicted. A block decodes exactly as
// CUtf8Iterator and CUtf16Iterator do; whatever they treat specially (a zero, a cut, overlong or malformed
// sequence, an unpaired high surrogate, the end of the range) ends the blocks and is left to them.
// The bodies pick at run time between a plain SSE2 form, one that compacts with pshufb (SSSE3) and one of
// 32-byte UTF-8 blocks (AVX2).

#include <cstddef>

namespace NVyr::NStr
{
	// Both convert from _pText while a whole block and its look-ahead remain and, when writing, while room for a
	// block's stores is left (24 units, 32 bytes; 32 units, 64 bytes in the AVX2 form); they advance _pText and
	// return the number of units written, or only count them with a null output.
	size_t fg_Utf8ToUtf16Bulk(char const *&_pText, char const *_pEnd, char16_t *_pOut, size_t _nRoom) noexcept;
	size_t fg_Utf16ToUtf8Bulk(char16_t const *&_pText, char16_t const *_pEnd, char *_pOut, size_t _nRoom) noexcept;

	namespace NUtfBlockDetail
	{
		// The forms, for the tests that compare them: SSE2, pshufb compaction (SSSE3 and POPCNT), and blocks of
		// 32 bytes (AVX2). Each form runs on a machine that runs the ones after it.
		enum EForm
		{
			EForm_Plain,
			EForm_Shuffle,
			EForm_Avx2
		};
		// The widest form this machine runs.
		EForm fg_BestForm() noexcept;
		size_t fg_Utf8ToUtf16Bulk(EForm _Form, char const *&_pText, char const *_pEnd, char16_t *_pOut, size_t _nRoom) noexcept;
		size_t fg_Utf16ToUtf8Bulk(EForm _Form, char16_t const *&_pText, char16_t const *_pEnd, char *_pOut, size_t _nRoom) noexcept;
	}
}

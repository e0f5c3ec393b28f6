#pragma once
// Decodes text in the system code page (on Linux: the locale's character set) into a 16-bit string tagged
// UTF-16, for the string conversions of text whose tag is EStrEncoding_System. t_CWStr is CWStr for callers
// on the default heap and CWStrNonTracked for callers on the non-tracked heap.
// An empty text gives a string that holds only the terminator; the length is measured on first use.
// Raises CExceptionSystemImplementation when the system cannot decode.

#include "vyr/str/str.h"

namespace NVyr::NSys::NStr
{
	template <typename t_CWStr>
	t_CWStr fg_SystemDecodeAnsiStr(char const *_pText);
	template <typename t_CWStr, typename t_CStrTraits>
	t_CWStr fg_SystemDecodeAnsiStr(NVyr::NStr::TCStr<t_CStrTraits> const &_Text);
	// The first _nBytes bytes, up to a zero byte among them.
	template <typename t_CWStr>
	t_CWStr fg_SystemDecodeAnsiStr(char const *_pText, mint _nBytes);

	// Raises the decoder's failure; out of line so that the template stays small.
	[[noreturn]] void fg_ThrowSystemDecodeError(char const *_pFailedCall, int _Error);
}

#include "platform/code_page.h"

namespace NVyr::NSys::NStr
{
	template <typename t_CWStr>
	t_CWStr fg_SystemDecodeAnsiStr(char const *_pText, mint _nBytes)
	{
		static_assert(sizeof(typename t_CWStr::CUnit) == 2);
		if (!_pText || _nBytes < 0)
			_nBytes = 0;
		char const *pCodeSet = NPlatform::fg_SystemCodeSet();
		auto Needed = NPlatform::fg_DecodeToUtf16(pCodeSet, _pText ? _pText : "", size_t(_nBytes), nullptr, 0);
		t_CWStr Out;
		// Room for the units, the terminator and one more, as the system's two-call protocol asks.
		mint Capacity = Out.f_Reserve(mint(Needed.m_nUnits) + 2, true);
		char16_t *pUnits = Out.f_GetWritable();
		auto Decoded = Needed;
		if (!Needed.m_Error)
			Decoded = NPlatform::fg_DecodeToUtf16(pCodeSet, _pText ? _pText : "", size_t(_nBytes), pUnits, size_t(Capacity - 1));
		pUnits[Decoded.m_Error ? 0 : Decoded.m_nUnits] = 0;
		Out.f_CommitLength(-2); // not measured: the next reader measures at the terminator
		Out.f_SetEncoding(NVyr::NStr::EStrEncoding_Utf);
		if (Decoded.m_Error)
			fg_ThrowSystemDecodeError(Decoded.m_pFailedCall, Decoded.m_Error);
		return Out;
	}

	template <typename t_CWStr>
	t_CWStr fg_SystemDecodeAnsiStr(char const *_pText)
	{
		return fg_SystemDecodeAnsiStr<t_CWStr>(_pText, _pText ? mint(std::strlen(_pText)) : 0);
	}

	template <typename t_CWStr, typename t_CStrTraits>
	t_CWStr fg_SystemDecodeAnsiStr(NVyr::NStr::TCStr<t_CStrTraits> const &_Text)
	{
		static_assert(sizeof(typename NVyr::NStr::TCStr<t_CStrTraits>::CUnit) == 1);
		return fg_SystemDecodeAnsiStr<t_CWStr>(_Text.f_GetStr(), _Text.f_GetLength());
	}
}

#pragma once
// CMStr: text in 8-, 16- or 32-bit code units behind one width tag, kept in the narrowest width that holds
// every code point of text decoded from UTF-8 or UTF-16. It carries paths, command-line arguments and whole
// text files, which f_ReadTextStream reads after detecting a byte-order mark (defined with the streams, in
// vyr/stream/mstr_read_text.cpp). Its blocks hold code points (tag 1) and are shared by reference counting
// like any string block.

#include "vyr/str/str.h"

#include <cstdint>
#include <type_traits>

namespace NVyr::NStream
{
	class CBinaryStream;
}

namespace NVyr::NStr
{
	class CMStr
	{
	public:
		// 0 = no text; 1, 2, 3 = 8-, 16-, 32-bit units.
		enum EWidth : int32_t
		{
			EWidth_None = 0,
			EWidth_8 = 1,
			EWidth_16 = 2,
			EWidth_32 = 3,
		};

		CMStr() noexcept {}
		CMStr(CMStr const &_Other) noexcept;
		CMStr(CMStr &&_Other) noexcept;
		// Text in the system code page (_pSource's when given, else the zero-terminated text), decoded.
		CMStr(char const *_pText, CStr const *_pSource);
		~CMStr() { fp_Destroy(); }

		CMStr &operator=(CMStr const &_Other) noexcept;
		CMStr &operator=(CMStr &&_Other) noexcept;
		// By the source's tag: code points are shared, UTF text is decoded into the narrowest width,
		// system code-page text is decoded first. A tag-1 source that begins with a byte-order mark counts as UTF.
		CMStr &operator=(CStr const &_Source);
		CMStr &operator=(CStrNonTracked const &_Source);
		CMStr &operator=(CWStr const &_Source);
		CMStr &f_Clear() noexcept;

		[[nodiscard]] EWidth f_GetWidth() const noexcept { return m_Width; }
		[[nodiscard]] mint f_GetLength() const noexcept;
		[[nodiscard]] bool f_IsEmpty() const noexcept { return !f_GetLength(); }
		// The handle of the current width; valid only while the width is that one.
		[[nodiscard]] CStr const &f_GetStr8() const noexcept { return m_Str8; }
		[[nodiscard]] CWStr const &f_GetStr16() const noexcept { return m_Str16; }
		[[nodiscard]] CUStr const &f_GetStr32() const noexcept { return m_Str32; }
		// Unit i, zero-extended, of any width; the caller keeps i below the length.
		[[nodiscard]] uint32_t f_GetUnit(mint _Index) const noexcept;

		// The 8-bit form: code points below 0x100 as bytes with tag 1, else UTF-8 with tag 2; _bForceUtf8
		// writes UTF-8 (tag 2) for every text.
		[[nodiscard]] CStr f_GetStr(bool _bForceUtf8 = false) const { return f_ConvertToStr(_bForceUtf8); }
		// Narrows a 16-bit or 32-bit text to the narrowest width that holds it.
		void f_Narrow();

		// Building blocks of the assignments, readers and conversions, open to their callers in the library.
		// Set from UTF-8 or UTF-16 text (zero-terminated, or at most _Count units) in the narrowest width.
		// When the text is _pSource's whole text and stays as it is, the result shares _pSource's block.
		void f_AssignUtf8(char const *_pText, mint _Count = -1, CStr const *_pSource = nullptr);
		void f_AssignUtf16(char16_t const *_pText, mint _Count = -1, CWStr const *_pSource = nullptr);
		// An empty text of the width; nothing when it already has that width.
		void f_SetWidth(EWidth _Width) noexcept;
		// Never narrows and never loses text.
		void f_Widen(EWidth _Width);
		[[nodiscard]] CStr f_ConvertToStr(bool _bForceUtf8) const;
		// The 16-bit form with tag 2 when _bUtf16Tag, else tag 1; code points above 0xFFFF always give UTF-16.
		[[nodiscard]] CWStr f_ConvertToWStr(bool _bUtf16Tag) const;

		[[nodiscard]] CMStr f_Left(mint _nUnits) const;
		[[nodiscard]] CMStr f_Mid(mint _Start, mint _Count) const;
		[[nodiscard]] CMStr f_Mid(mint _Start) const;
		[[nodiscard]] CMStr f_TrimRight() const;
		// Widens to the wider of the two; the result is not narrowed.
		CMStr &operator+=(CMStr const &_Other);
		// Index of the last "/" in units; -1 when there is none.
		[[nodiscard]] mint f_FindLastSlash() const noexcept;
		// Every unit equal to _From becomes _To.
		CMStr &f_ReplaceChar(char _From, char _To);
		// Unit by unit, unsigned: 0 when equal, else the sign of the first differing pair; the shorter orders first.
		[[nodiscard]] mint f_Compare(char const *_pText) const noexcept;

		// Reads the stream from its position to its end as text: a UTF-32, UTF-8 or UTF-16 byte-order mark
		// decides the form; text without a mark is bytes, or UTF-8 when _bUtf8WithoutMark. Malformed text is
		// never an error. The stream's exceptions pass and leave the string without text.
		CMStr &f_ReadTextStream(NStream::CBinaryStream &_Stream, bool _bUtf8WithoutMark);

	private:
		// Calls the functor with the handle of the current width (the null 8-bit one for width 0).
		template <typename t_CFunctor>
		decltype(auto) fp_Visit(t_CFunctor &&_fFunctor) const
		{
			return fsp_Visit(*this, _fFunctor);
		}
		template <typename t_CFunctor>
		decltype(auto) fp_Visit(t_CFunctor &&_fFunctor)
		{
			return fsp_Visit(*this, _fFunctor);
		}
		template <typename t_CSelf, typename t_CFunctor>
		static decltype(auto) fsp_Visit(t_CSelf &_Self, t_CFunctor &&_fFunctor);
		void fp_Destroy() noexcept;
		void fp_CopyFrom(CMStr const &_Other) noexcept;
		void fp_Set(CStr const &_Str) noexcept;
		void fp_Set(CWStr const &_Str) noexcept;
		void fp_Set(CUStr const &_Str) noexcept;

		EWidth m_Width = EWidth_None;
		// The active member follows the width; width 0 keeps a null m_Str8.
		union
		{
			CStr m_Str8{};
			CWStr m_Str16;
			CUStr m_Str32;
		};
	};

	static_assert(sizeof(CMStr) == 16);

	[[nodiscard]] CMStr operator+(CMStr const &_Left, CMStr const &_Right);
	// The C text joins as 8-bit code points.
	[[nodiscard]] CMStr operator+(CMStr const &_Left, char const *_pRight);
	[[nodiscard]] CMStr operator+(char const *_pLeft, CMStr const &_Right);
	[[nodiscard]] CMStr operator+(CMStr const &_Left, CStr const &_Right);
	[[nodiscard]] CStrNonTracked fg_ToStrNonTracked(CMStr const &_Source);

	// The whole remaining stream as 8-bit text (f_ReadTextStream without UTF-8 by default, then f_GetStr).
	template <typename t_CStr>
	[[nodiscard]] t_CStr fg_ReadTextStream(NStream::CBinaryStream &_Stream)
	{
		CMStr Text;
		Text.f_ReadTextStream(_Stream, false);
		if constexpr (std::is_same_v<t_CStr, CStr>)
			return Text.f_GetStr();
		else
			return t_CStr(Text.f_GetStr());
	}

	template <typename t_CSelf, typename t_CFunctor>
	decltype(auto) CMStr::fsp_Visit(t_CSelf &_Self, t_CFunctor &&_fFunctor)
	{
		switch (_Self.m_Width)
		{
		case EWidth_16:
			return _fFunctor(_Self.m_Str16);
		case EWidth_32:
			return _fFunctor(_Self.m_Str32);
		default:
			return _fFunctor(_Self.m_Str8);
		}
	}

	template <typename t_CStrTraits>
	auto TCStr<t_CStrTraits>::operator=(CMStr const &_Source) -> TCStr &
	{
		static_assert(sizeof(CUnit) <= 2, "a multi-width string gives 8-bit and 16-bit forms");
		if constexpr (sizeof(CUnit) == 1)
			return *this = _Source.f_GetStr();
		else
			return *this = _Source.f_ConvertToWStr(false);
	}
}

#pragma once
// The few string steps that the path operations and the native conversion share, over every string type
// that carries a library path (the dynamic strings of either heap and the multi-width string): read a unit,
// cut, take a piece, append a piece or a separator. Each path operation works on one copy of its input.

#include "vyr/str/mstr.h"
#include "vyr/str/str.h"

#include <cstdint>
#include <type_traits>

namespace NVyr::NSys::NFile
{
	// The library's strings; NSys has an NStr of its own.
	namespace NStr = ::NVyr::NStr;
}

namespace NVyr::NSys::NFile::NPrivate
{
	template <typename t_CStr>
	struct TCPathText;

	template <typename t_CStrTraits>
	struct TCPathText<NStr::TCStr<t_CStrTraits>>
	{
		using CStr = NStr::TCStr<t_CStrTraits>;
		using CUnit = typename CStr::CUnit;

		[[nodiscard]] static mint fs_Length(CStr const &_Str) noexcept { return _Str.f_GetLength(); }
		[[nodiscard]] static uint32_t fs_Unit(CStr const &_Str, mint _Index) noexcept
		{
			return uint32_t(std::make_unsigned_t<CUnit>(_Str.f_GetStr()[_Index]));
		}
		// A copy in which every _From unit is _To; shares the block when there is none.
		[[nodiscard]] static CStr fs_Replaced(CStr const &_Str, char _From, char _To)
		{
			CUnit const From[2] = {CUnit(_From), 0};
			CUnit const To[2] = {CUnit(_To), 0};
			CStr Result(_Str);
			Result.f_Replace(From, To);
			return Result;
		}
		[[nodiscard]] static CStr fs_Mid(CStr const &_Str, mint _Start, mint _Count) { return _Str.f_Mid(_Start, _Count); }
		static void fs_CutLeft(CStr &_Str, mint _nUnits) { _Str.f_CutLeft(_nUnits); }
		static void fs_AppendPiece(CStr &_Str, CStr const &_Source, mint _Start, mint _Count)
		{
			_Str.f_AppendBuffer(_Source.f_GetStr() + _Start, _Count, _Source.f_GetEncoding());
		}
		static void fs_AppendText(CStr &_Str, char const *_pText) { _Str += _pText; }
		[[nodiscard]] static CStr fs_Text(char const *_pText) { return CStr(_pText); }
	};

	template <>
	struct TCPathText<NStr::CMStr>
	{
		using CStr = NStr::CMStr;

		[[nodiscard]] static mint fs_Length(CStr const &_Str) noexcept { return _Str.f_GetLength(); }
		[[nodiscard]] static uint32_t fs_Unit(CStr const &_Str, mint _Index) noexcept { return _Str.f_GetUnit(_Index); }
		[[nodiscard]] static CStr fs_Replaced(CStr const &_Str, char _From, char _To)
		{
			mint Length = _Str.f_GetLength();
			for (mint i = 0; i < Length; ++i)
			{
				if (_Str.f_GetUnit(i) == uint32_t(uint8_t(_From)))
				{
					CStr Result(_Str);
					Result.f_ReplaceChar(_From, _To);
					return Result;
				}
			}
			return _Str;
		}
		[[nodiscard]] static CStr fs_Mid(CStr const &_Str, mint _Start, mint _Count) { return _Str.f_Mid(_Start, _Count); }
		static void fs_CutLeft(CStr &_Str, mint _nUnits) { _Str = _Str.f_Left(_nUnits); }
		static void fs_AppendPiece(CStr &_Str, CStr const &_Source, mint _Start, mint _Count)
		{
			if (_Count > 0)
				_Str += _Source.f_Mid(_Start, _Count);
		}
		static void fs_AppendText(CStr &_Str, char const *_pText) { _Str += fs_Text(_pText); }
		// Constant results are 8-bit.
		[[nodiscard]] static CStr fs_Text(char const *_pText)
		{
			CStr Result;
			Result = NStr::CStr(_pText);
			return Result;
		}
	};

	// Index of the last unit equal to _Unit, or -1.
	template <typename t_CStr>
	[[nodiscard]] mint fg_FindLast(t_CStr const &_Str, char _Unit) noexcept
	{
		using CText = TCPathText<t_CStr>;
		for (mint i = CText::fs_Length(_Str) - 1; i >= 0; --i)
		{
			if (CText::fs_Unit(_Str, i) == uint32_t(uint8_t(_Unit)))
				return i;
		}
		return -1;
	}

	// Whether the text begins with the 8-bit ASCII text; _bFoldCase folds A-Z and 0xC0-0xDF to lower case.
	template <typename t_CStr>
	[[nodiscard]] bool fg_StartsWith(t_CStr const &_Str, char const *_pPrefix, bool _bFoldCase = false) noexcept
	{
		using CText = TCPathText<t_CStr>;
		auto fFold = [&](uint32_t _Unit) -> uint32_t {
			if (_bFoldCase && ((_Unit >= 'A' && _Unit <= 'Z') || (_Unit >= 0xC0 && _Unit <= 0xDF)))
				return _Unit + 0x20;
			return _Unit;
		};
		mint Length = CText::fs_Length(_Str);
		mint i = 0;
		for (; _pPrefix[i]; ++i)
		{
			if (i >= Length || fFold(CText::fs_Unit(_Str, i)) != fFold(uint8_t(_pPrefix[i])))
				return false;
		}
		return true;
	}
}

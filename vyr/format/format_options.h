#pragma once
// The options of one placeholder while a holder formats it, and the reader of the placeholder's code list:
// comma-separated codes of one or two letters (folded to upper case) with their values. The renderer reads
// each list once (fg_ReadFormatSpec) and every holder takes its codes from it with fg_ParseFormatSpec; the codes all holders share are applied by fg_ApplyCommonSpecCode
// (vyr/format/format_place.h).

#include "vyr/str/str_block.h"

#include <array>
#include <cstdint>
#include <type_traits>

namespace NVyr::NStr
{
	template <typename t_CUnit>
	struct TCStrFormatOptions
	{
		static constexpr uint32_t mc_WidthMask = (uint32_t(1) << 30) - 1;
		static constexpr uint32_t mc_LeftAligned = uint32_t(1) << 30;
		static constexpr uint32_t mc_PlainMode = uint32_t(1) << 31;
		static constexpr uint32_t mc_BaseMask = (uint32_t(1) << 30) - 1;
		static constexpr uint32_t mc_UpperCase = uint32_t(1) << 30;
		static constexpr uint32_t mc_ForceSign = uint32_t(1) << 31;

		mint m_MaxLength = -1; // most units of the field; compared unsigned, so negative = no limit
		mint m_AlignOffset = 0; // distance of the text from the field's right (or left) edge
		uint32_t m_Width = mc_PlainMode; // bits 0-29 width, bit 30 left-aligned, bit 31 plain placement
		t_CUnit m_Fill = t_CUnit(' ');
		uint32_t m_Base = 10; // integers: bits 0-29 base, bit 30 upper-case letter digits, bit 31 force sign
		t_CUnit m_Separator = 0; // integers: digit-group separator, 0 = none

		[[nodiscard]] mint f_GetWidth() const noexcept { return mint(m_Width & mc_WidthMask); }
		[[nodiscard]] bool f_IsLeftAligned() const noexcept { return (m_Width & mc_LeftAligned) != 0; }
		[[nodiscard]] bool f_IsPlain() const noexcept { return (m_Width & mc_PlainMode) != 0; }
		[[nodiscard]] uint32_t f_GetBase() const noexcept { return m_Base & mc_BaseMask; }
	};

	using CStrFormatOptions = TCStrFormatOptions<char>;

	// Where the parser stands: the current code's value and its letters, folded (0 = none).
	template <typename t_CUnit>
	struct TCStrFormatSpecCode
	{
		t_CUnit const *m_pValue;
		int32_t m_Letter0;
		int32_t m_Letter1;
	};

	using CStrFormatSpecCode = TCStrFormatSpecCode<char>;

	// a-z and the Latin-1 letters 0xE0-0xFF are compared in upper case.
	[[nodiscard]] constexpr uint32_t fg_FoldSpecLetter(uint32_t _Unit) noexcept
	{
		return (_Unit >= 'a' && _Unit <= 'z') || (_Unit >= 0xE0 && _Unit <= 0xFF) ? _Unit - 32 : _Unit;
	}

	// One number for a pair of letters, for switches over the codes.
	[[nodiscard]] constexpr uint64_t fg_SpecKey(uint32_t _Letter0, uint32_t _Letter1 = 0) noexcept
	{
		return (uint64_t(_Letter0) << 32) | _Letter1;
	}

	template <typename t_CUnit>
	[[nodiscard]] constexpr uint64_t fg_SpecKey(TCStrFormatSpecCode<t_CUnit> const &_Code) noexcept
	{
		return fg_SpecKey(uint32_t(_Code.m_Letter0), uint32_t(_Code.m_Letter1));
	}

	// The code reader: calls _fOnCode for every code of the list that starts at _pSpec and ends at the first
	// "}" or the end of the text, and returns that end. A segment that starts with a blank, "*", "," or "}"
	// has no code; a letter followed by a digit, a blank or a terminator is a one-letter code. The next
	// segment starts after the first "," at or after the value: a value never extends over a comma, and text
	// between the value and the comma is ignored.
	// Classes of the units below 256 in a code list: a segment ends at 0, "*", "," or "}"; a value at 0, ","
	// or "}"; blanks and digits end a letter pair.
	inline constexpr uint8_t mc_FormatSpecEndsSegment = 1;
	inline constexpr uint8_t mc_FormatSpecEndsValue = 2;
	inline constexpr uint8_t mc_FormatSpecBlank = 4;
	inline constexpr uint8_t mc_FormatSpecDigit = 8;
	inline constexpr auto mc_FormatSpecUnitClass = [] {
		std::array<uint8_t, 256> Classes{};
		Classes[0] = mc_FormatSpecEndsSegment | mc_FormatSpecEndsValue;
		Classes['*'] = mc_FormatSpecEndsSegment;
		Classes[','] = mc_FormatSpecEndsSegment | mc_FormatSpecEndsValue;
		Classes['}'] = mc_FormatSpecEndsSegment | mc_FormatSpecEndsValue;
		Classes[' '] = mc_FormatSpecBlank;
		for (int Digit = '0'; Digit <= '9'; ++Digit)
			Classes[Digit] = mc_FormatSpecDigit;
		return Classes;
	}();

	// A placeholder's code list as the renderer reads it once, before the holder runs: the codes in order, so
	// that holders neither read the text again nor the renderer scan it for its "}" after them.
	template <typename t_CUnit>
	struct TCStrFormatSpec
	{
		static constexpr uint32_t mc_nCodes = 6;

		t_CUnit const *m_pText; // the list's text, up to its "}" or the end of the format text
		uint32_t m_nCodes; // codes in the list; above mc_nCodes only the first ones are kept and the text is read again
		TCStrFormatSpecCode<t_CUnit> m_Codes[mc_nCodes];
	};

	template <typename t_CUnit, typename t_FOnCode>
	t_CUnit const *fg_ParseFormatSpecCodes(t_CUnit const *_pSpec, t_FOnCode &&_fOnCode);

	// Reads the list at _pSpec into _Spec; returns where it ends (its "}" or the terminator). The usual
	// placeholder has no codes: that test is inlined, the reader is not.
	template <typename t_CUnit>
	[[gnu::always_inline]] inline t_CUnit const *fg_ReadFormatSpec(t_CUnit const *_pSpec, TCStrFormatSpec<t_CUnit> &_Spec)
	{
		_Spec.m_pText = _pSpec;
		_Spec.m_nCodes = 0;
		if (*_pSpec == t_CUnit('}') || *_pSpec == 0) [[likely]]
			return _pSpec;
		// One code of two letters ("nh"): what the reader would find, without the call.
		using CUnsigned = std::make_unsigned_t<t_CUnit>;
		uint32_t First = CUnsigned(_pSpec[0]);
		uint32_t Second = CUnsigned(_pSpec[1]);
		if (Second && _pSpec[2] == t_CUnit('}') && (First >= 256 || !mc_FormatSpecUnitClass[First]) && (Second >= 256 || !mc_FormatSpecUnitClass[Second]))
		{
			_Spec.m_Codes[0] = {_pSpec + 2, int32_t(fg_FoldSpecLetter(First)), int32_t(fg_FoldSpecLetter(Second))};
			_Spec.m_nCodes = 1;
			return _pSpec + 2;
		}
		return fg_ParseFormatSpecCodes(_pSpec, [&_Spec](TCStrFormatSpecCode<t_CUnit> const &_Code) {
			if (_Spec.m_nCodes < TCStrFormatSpec<t_CUnit>::mc_nCodes)
				_Spec.m_Codes[_Spec.m_nCodes] = _Code;
			++_Spec.m_nCodes;
		});
	}

	// Calls _fOnCode for every code of a list the renderer has read, in order.
	template <typename t_CUnit, typename t_FOnCode>
	[[gnu::always_inline]] inline void fg_ParseFormatSpec(TCStrFormatSpec<t_CUnit> const &_Spec, t_FOnCode &&_fOnCode)
	{
		uint32_t nCodes = _Spec.m_nCodes;
		if (nCodes == 0) [[likely]]
			return;
		if (nCodes > TCStrFormatSpec<t_CUnit>::mc_nCodes) [[unlikely]]
		{
			fg_ParseFormatSpecCodes(_Spec.m_pText, _fOnCode);
			return;
		}
		for (uint32_t i = 0; i < nCodes; ++i)
			_fOnCode(_Spec.m_Codes[i]);
	}

	template <typename t_CUnit, typename t_FOnCode>
	t_CUnit const *fg_ParseFormatSpecCodes(t_CUnit const *_pSpec, t_FOnCode &&_fOnCode)
	{
		using CUnsigned = std::make_unsigned_t<t_CUnit>;
		// One table lookup per unit instead of a chain of comparisons.
		auto fClass = [](uint32_t _Unit) -> uint32_t { return _Unit < 256 ? mc_FormatSpecUnitClass[_Unit] : 0; };
		t_CUnit const *pSegment = _pSpec;
		for (;;)
		{
			uint32_t First = CUnsigned(*pSegment);
			TCStrFormatSpecCode<t_CUnit> Code{pSegment, 0, 0};
			bool bCode = !(fClass(First) & (mc_FormatSpecEndsSegment | mc_FormatSpecBlank));
			if (bCode)
			{
				Code.m_Letter0 = int32_t(fg_FoldSpecLetter(First));
				uint32_t Second = CUnsigned(pSegment[1]);
				uint32_t SecondClass = fClass(Second);
				if (SecondClass & (mc_FormatSpecEndsSegment | mc_FormatSpecDigit))
					Code.m_pValue = pSegment + 1;
				else if (SecondClass & mc_FormatSpecBlank)
					Code.m_pValue = pSegment + 2;
				else
				{
					Code.m_Letter1 = int32_t(fg_FoldSpecLetter(Second));
					Code.m_pValue = pSegment + 2;
				}
			}
			t_CUnit const *pNext = Code.m_pValue;
			while (!(fClass(CUnsigned(*pNext)) & mc_FormatSpecEndsValue))
				++pNext;
			if (bCode)
				_fOnCode(static_cast<TCStrFormatSpecCode<t_CUnit> const &>(Code));
			if (*pNext != ',')
				return pNext;
			pSegment = pNext + 1;
		}
	}

	// Widths and alignment offsets are held to 30 bits, so that no placeholder can ask for more than about
	// a billion fill units; a negative width (from a "*" argument) means no width.
	[[nodiscard]] constexpr uint32_t fg_FormatWidthValue(mint _Value) noexcept
	{
		return _Value < 0 ? 0 : uint32_t(uint64_t(_Value) & ((uint64_t(1) << 30) - 1));
	}
	[[nodiscard]] constexpr mint fg_FormatOffsetValue(mint _Value) noexcept
	{
		constexpr mint c_Max = (mint(1) << 30) - 1;
		return _Value < 0 ? 0 : _Value > c_Max ? c_Max
											   : _Value;
	}
}

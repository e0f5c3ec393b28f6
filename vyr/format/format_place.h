#pragma once
// The writers every holder ends with: the codes all holders share, plain placement (fill before a text
// shorter than the width, otherwise cut to the maximum length) and alignment placement (text between two
// runs of fill, at an offset from the field's edge). Included by vyr/format/format.h.

#include "vyr/format/format_options.h"
#include "vyr/format/format_output.h"

#include <algorithm>
#include <type_traits>

namespace NVyr::NStr
{
	// Applies "a+", "a-", "l", "sl", "m", "sm", "sj", "sz" and "sf"; false for any other code. Dispatched on the
	// first letter, so that another holder's codes leave after one test.
	template <typename t_CFormat>
	[[gnu::always_inline]] inline bool fg_ApplyCommonSpecCode(typename t_CFormat::CSpecCode const &_Code, typename t_CFormat::COptions &_Options, t_CFormat &_Format)
	{
		using COptions = typename t_CFormat::COptions;
		auto fWidth = [&] {
			_Options.m_Width = (_Options.m_Width & ~COptions::mc_WidthMask) | fg_FormatWidthValue(t_CFormat::fs_GetSpecNumber(_Code.m_pValue, _Format, 0));
			return true;
		};
		auto fMaxLength = [&] {
			_Options.m_MaxLength = t_CFormat::fs_GetSpecNumber(_Code.m_pValue, _Format, INT64_MAX);
			return true;
		};
		switch (_Code.m_Letter0)
		{
		case 'A':
			if (_Code.m_Letter1 == '+')
			{
				mint Value = t_CFormat::fs_GetSpecNumber(_Code.m_pValue, _Format, 0);
				_Options.m_AlignOffset = fg_FormatOffsetValue(Value);
				if (Value != 0)
					_Options.m_Width &= ~COptions::mc_PlainMode;
				else
					_Options.m_Width |= COptions::mc_PlainMode;
				return true;
			}
			if (_Code.m_Letter1 == '-')
			{
				_Options.m_AlignOffset = fg_FormatOffsetValue(t_CFormat::fs_GetSpecNumber(_Code.m_pValue, _Format, 0));
				_Options.m_Width = (_Options.m_Width & ~COptions::mc_PlainMode) | COptions::mc_LeftAligned;
				return true;
			}
			return false;
		case 'L':
			return _Code.m_Letter1 == 0 && fWidth();
		case 'M':
			return _Code.m_Letter1 == 0 && fMaxLength();
		case 'S':
			switch (_Code.m_Letter1)
			{
			case 'L':
				return fWidth();
			case 'M':
				return fMaxLength();
			case 'J':
			case 'Z':
			{
				uint32_t Width = fg_FormatWidthValue(t_CFormat::fs_GetSpecNumber(_Code.m_pValue, _Format, 0));
				_Options.m_Width = (_Options.m_Width & ~COptions::mc_WidthMask) | Width;
				_Options.m_MaxLength = Width;
				return true;
			}
			case 'F':
				_Options.m_Fill = *_Code.m_pValue;
				return true;
			default:
				return false;
			}
		default:
			return false;
		}
	}

	// Appends text: in the output's own encoding (mc_FormatOwnTag) as it stands, otherwise with the tags reconciled.
	template <typename t_CPolicy, typename t_CSource>
	[[gnu::always_inline]] inline void fg_AppendFormatText(typename t_CPolicy::COutput &_Output, mint &_Length, t_CSource const *_pText, mint _Count, uint32_t _Tag)
	{
		if (_Count <= 0)
			return;
		if constexpr (std::is_same_v<t_CSource, typename t_CPolicy::CUnit>)
		{
			if (_Tag == mc_FormatOwnTag)
				return t_CPolicy::fs_AppendOwn(_Output, _Length, _pText, _Count);
		}
		t_CPolicy::fs_AppendText(_Output, _Length, _Tag == mc_FormatOwnTag ? EStrEncoding_Unspecified : _Tag, _pText, _Count);
	}

	// Places _Count units of text by the options. _bNegative: the text is a negative number, whose sign takes
	// one unit of a left-aligned offset so that its digits stand where a positive number's would.
	template <typename t_CPolicy, typename t_CSource>
	void fg_PlaceFormatText(typename t_CPolicy::COutput &_Output, mint &_Length, TCStrFormatOptions<typename t_CPolicy::CUnit> const &_Options,
		t_CSource const *_pText, mint _Count, uint32_t _Tag, bool _bNegative = false)
	{
		mint Width = _Options.f_GetWidth();
		uint64_t MaxLength = uint64_t(_Options.m_MaxLength);
		bool bLeft = _Options.f_IsLeftAligned();
		// Keeps the last units (the low-order digits), or the first ones when left-aligned.
		auto fCut = [&](mint _Keep) {
			if (!bLeft)
				_pText += _Count - _Keep;
			_Count = _Keep;
		};
		if (_Options.f_IsPlain())
		{
			if (_Count < Width)
				t_CPolicy::fs_Fill(_Output, _Length, _Options.m_Fill, Width - _Count);
			else if (uint64_t(_Count) > MaxLength)
				fCut(mint(MaxLength));
			return fg_AppendFormatText<t_CPolicy>(_Output, _Length, _pText, _Count, _Tag);
		}

		mint Offset = _Options.m_AlignOffset;
		mint Before;
		mint After;
		if (bLeft)
		{
			Before = _bNegative && Offset >= 1 ? Offset - 1 : Offset;
			After = Width - Before - _Count;
		}
		else
		{
			After = Offset;
			Before = Width - Offset - _Count;
		}
		Before = std::max<mint>(Before, 0);
		After = std::max<mint>(After, 0);
		if (Before > 0 || After > 0)
		{
			t_CPolicy::fs_Fill(_Output, _Length, _Options.m_Fill, Before);
			if (uint64_t(Before + After + _Count) > MaxLength)
				fCut(std::max<mint>(mint(MaxLength) - Before - After, 0));
		}
		else if (uint64_t(_Count) > MaxLength)
			fCut(mint(MaxLength));
		fg_AppendFormatText<t_CPolicy>(_Output, _Length, _pText, _Count, _Tag);
		t_CPolicy::fs_Fill(_Output, _Length, _Options.m_Fill, After);
	}
}

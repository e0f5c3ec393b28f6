#pragma once
// In-place edits of zero-terminated code units whose room the caller provides: moves between overlapping
// ranges, dropping leading units, replace-all, and the trim set of blank and control units. Nothing here
// allocates.

#include "vyr/str/str_block.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace NVyr::NStr
{
	// The units trims remove: blank, backspace, tab, line feed, carriage return.
	inline constexpr char mc_TrimSet[] = " \b\t\n\r";

	template <typename t_CUnit>
	[[nodiscard]] constexpr bool fg_IsTrimUnit(t_CUnit _Unit) noexcept
	{
		auto Unit = std::make_unsigned_t<t_CUnit>(_Unit);
		return Unit == 0x20 || Unit == 0x08 || Unit == 0x09 || Unit == 0x0A || Unit == 0x0D;
	}

	// Copies _nBytes bytes between ranges that may overlap.
	inline void fg_MoveUnits(void *_pDestination, void const *_pSource, mint _nBytes) noexcept
	{
		if (_nBytes > 0)
			std::memmove(_pDestination, _pSource, size_t(_nBytes));
	}

	// Removes the first _nUnits units; more than the text holds empties it, a negative count does nothing.
	template <typename t_CUnit>
	void fg_DropFirstUnits(t_CUnit *_pText, mint _nUnits) noexcept
	{
		if (_nUnits <= 0)
			return;
		for (mint i = 0; i < _nUnits; ++i)
		{
			if (!_pText[i])
			{
				_pText[0] = 0;
				return;
			}
		}
		mint nRest = mint(std::char_traits<t_CUnit>::length(_pText + _nUnits));
		fg_MoveUnits(_pText, _pText + _nUnits, (nRest + 1) * mint(sizeof(t_CUnit)));
	}

	// Number of non-overlapping exact occurrences, scanned left to right.
	template <typename t_CUnit>
	[[nodiscard]] mint fg_CountOccurrences(t_CUnit const *_pText, t_CUnit const *_pFind) noexcept
	{
		using CTraits = std::char_traits<t_CUnit>;
		size_t nFind = CTraits::length(_pFind);
		if (!nFind)
			return 0;
		mint nFound = 0;
		size_t nText = CTraits::length(_pText);
		for (size_t i = 0; i + nFind <= nText;)
		{
			if (CTraits::compare(_pText + i, _pFind, nFind) == 0)
			{
				++nFound;
				i += nFind;
			}
			else
				++i;
		}
		return nFound;
	}

	// Replaces every occurrence of _pFind by _pReplacement, left to right, never inside text it has just
	// written. The buffer must have room for the grown text; an empty _pFind changes nothing.
	template <typename t_CUnit>
	void fg_StrReplaceAll(t_CUnit *_pBuffer, t_CUnit const *_pFind, t_CUnit const *_pReplacement) noexcept
	{
		using CTraits = std::char_traits<t_CUnit>;
		size_t nFind = CTraits::length(_pFind);
		if (!nFind)
			return;
		size_t nReplacement = CTraits::length(_pReplacement);
		size_t nText = CTraits::length(_pBuffer);
		for (size_t i = 0; i + nFind <= nText;)
		{
			if (CTraits::compare(_pBuffer + i, _pFind, nFind) != 0)
			{
				++i;
				continue;
			}
			size_t nTail = nText - i - nFind + 1; // with the terminator
			fg_MoveUnits(_pBuffer + i + nReplacement, _pBuffer + i + nFind, mint(nTail * sizeof(t_CUnit)));
			fg_MoveUnits(_pBuffer + i, _pReplacement, mint(nReplacement * sizeof(t_CUnit)));
			nText = nText - nFind + nReplacement;
			i += nReplacement;
		}
	}
}

#pragma once
// Comparison and search over zero-terminated code units of any width, and string equality and order.
// The case fold is the library's own and ignores the locale: A-Z and 0xC0-0xDF gain 0x20, nothing else
// changes. Units of different widths are folded each in its own width and compared by value. A null pointer
// reads as the empty text. Three-way results carry only their sign; searches return -1 for no match.
// Nothing here allocates.

#include "vyr/str/str.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace NVyr::NStr
{
	template <typename t_CUnit>
	[[nodiscard]] constexpr uint32_t fg_FoldCase(t_CUnit _Unit) noexcept;

	// Exact three-way comparison by unsigned unit values; a proper prefix orders first.
	template <typename t_CLeft, typename t_CRight = t_CLeft>
	[[nodiscard]] mint fg_Compare(t_CLeft const *_pLeft, t_CRight const *_pRight) noexcept;
	template <typename t_CLeft, typename t_CRight = t_CLeft>
	[[nodiscard]] mint fg_CompareNoCase(t_CLeft const *_pLeft, t_CRight const *_pRight) noexcept;
	// Over at most _Count units; the first pair is always compared, so a count of 0 or less acts as 1.
	template <typename t_CLeft, typename t_CRight = t_CLeft>
	[[nodiscard]] mint fg_CompareNoCaseN(t_CLeft const *_pLeft, t_CRight const *_pRight, mint _Count) noexcept;
	template <typename t_CLeft, typename t_CRight = t_CLeft>
	[[nodiscard]] mint fg_CompareN(t_CLeft const *_pLeft, t_CRight const *_pRight, mint _Count) noexcept;

	// Index of the first occurrence of an 8-bit pattern under the case fold; an empty pattern never matches.
	template <typename t_CUnit>
	[[nodiscard]] mint fg_StrFindNoCase(t_CUnit const *_pText, char const *_pPattern) noexcept;
	// Index of the first exact occurrence; an empty pattern never matches.
	template <typename t_CUnit>
	[[nodiscard]] mint fg_StrFind(t_CUnit const *_pText, t_CUnit const *_pPattern) noexcept;
	// Index of the start of the last exact occurrence.
	template <typename t_CUnit>
	[[nodiscard]] mint fg_StrFindLast(t_CUnit const *_pText, t_CUnit const *_pPattern) noexcept;

	// Exact three-way comparison of counted units (embedded zero units included); a proper prefix orders first.
	template <typename t_CUnit>
	[[nodiscard, gnu::always_inline]] inline mint fg_CompareCounted(t_CUnit const *_pLeft, mint _nLeft, t_CUnit const *_pRight, mint _nRight) noexcept;
	// The same order over two strings, with their stored lengths.
	template <typename t_CTraits>
	[[nodiscard, gnu::always_inline]] inline mint fg_CompareStr(TCStr<t_CTraits> const &_Left, TCStr<t_CTraits> const &_Right) noexcept
	{
		return fg_CompareCounted(_Left.f_GetStr(), _Left.f_GetLength(), _Right.f_GetStr(), _Right.f_GetLength());
	}

	// Equality ignores the encoding tags; an 8-bit text compares with wider units by unsigned value.
	template <typename t_CTraits, typename t_COtherTraits>
	[[nodiscard]] bool operator==(TCStr<t_CTraits> const &_Left, TCStr<t_COtherTraits> const &_Right) noexcept
	{
		return fg_Compare(_Left.f_GetStr(), _Right.f_GetStr()) == 0;
	}
	template <typename t_CTraits>
	requires(sizeof(typename TCStr<t_CTraits>::CUnit) != 1)
		[[nodiscard]] bool
		operator==(TCStr<t_CTraits> const &_Left, char const *_pRight) noexcept
	{
		return fg_Compare(_Left.f_GetStr(), _pRight) == 0;
	}
	// True when the C text orders before the string.
	template <typename t_CTraits>
	[[nodiscard]] bool operator<(char const *_pLeft, TCStr<t_CTraits> const &_Right) noexcept
	{
		return fg_Compare(_Right.f_GetStr(), _pLeft) > 0;
	}
	// Unsigned byte order of two 8-bit strings, null as the empty text: the order of the string maps.
	template <typename t_CTraits>
	requires(sizeof(typename TCStr<t_CTraits>::CUnit) == 1)
		[[nodiscard]] bool fg_StrLess(TCStr<t_CTraits> const &_Left, TCStr<t_CTraits> const &_Right) noexcept
	{
		return fg_CompareStr(_Left, _Right) < 0;
	}

	// Template bodies

	template <typename t_CUnit>
	constexpr uint32_t fg_FoldCase(t_CUnit _Unit) noexcept
	{
		uint32_t Unit = uint32_t(std::make_unsigned_t<t_CUnit>(_Unit));
		if (Unit - 0x41 <= 0x5A - 0x41)
			Unit += 0x20;
		if (Unit - 0xC0 <= 0xDF - 0xC0)
			Unit += 0x20;
		return Unit;
	}

	namespace NPrivate
	{
		template <typename t_CUnit>
		[[nodiscard]] constexpr uint32_t fg_UnitValue(t_CUnit _Unit) noexcept
		{
			return uint32_t(std::make_unsigned_t<t_CUnit>(_Unit));
		}

		template <typename t_CUnit>
		[[nodiscard]] t_CUnit const *fg_NotNull(t_CUnit const *_pText) noexcept
		{
			static constexpr t_CUnit c_Empty = 0;
			return _pText ? _pText : &c_Empty;
		}

		// The walk that every comparison shares.
		template <bool t_bFold, bool t_bCounted, typename t_CLeft, typename t_CRight>
		[[nodiscard]] mint fg_CompareWalk(t_CLeft const *_pLeft, t_CRight const *_pRight, mint _Count) noexcept
		{
			_pLeft = fg_NotNull(_pLeft);
			_pRight = fg_NotNull(_pRight);
			for (;;)
			{
				if (!*_pLeft)
					return *_pRight ? -1 : 0;
				if (!*_pRight)
					return 1;
				uint32_t Left = t_bFold ? fg_FoldCase(*_pLeft) : fg_UnitValue(*_pLeft);
				uint32_t Right = t_bFold ? fg_FoldCase(*_pRight) : fg_UnitValue(*_pRight);
				if (Left != Right)
					return Left < Right ? -1 : 1;
				if (t_bCounted && --_Count <= 0)
					return 0;
				++_pLeft;
				++_pRight;
			}
		}
	}

	// Eight bytes a step, inline: the ordered trees compare once a level, and a call per comparison (memcmp)
	// would cost more than the few words of a typical key. Units of at least eight bytes' run end with one
	// word that overlaps the last one compared, so nothing is read past either text.
	template <typename t_CUnit>
	inline mint fg_CompareCounted(t_CUnit const *_pLeft, mint _nLeft, t_CUnit const *_pRight, mint _nRight) noexcept
	{
		static_assert(std::endian::native == std::endian::little);
		constexpr size_t c_UnitsPerWord = sizeof(uint64_t) / sizeof(t_CUnit);
		constexpr uint32_t c_UnitBits = 8 * sizeof(t_CUnit);
		// The order of the first differing units of two unequal words: the lowest differing bits.
		auto fWordOrder = [](uint64_t _Left, uint64_t _Right) -> mint {
			uint32_t Shift = uint32_t(std::countr_zero(_Left ^ _Right)) & ~(c_UnitBits - 1);
			uint64_t constexpr c_Mask = ~uint64_t(0) >> (64 - c_UnitBits);
			return ((_Left >> Shift) & c_Mask) < ((_Right >> Shift) & c_Mask) ? -1 : 1;
		};
		auto fLoad = [](t_CUnit const *_pUnits) -> uint64_t {
			uint64_t Word;
			std::memcpy(&Word, _pUnits, sizeof(Word));
			return Word;
		};

		size_t const nCommon = std::min(size_t(_nLeft), size_t(_nRight));
		if (nCommon >= c_UnitsPerWord)
		{
			size_t const iLast = nCommon - c_UnitsPerWord;
			for (size_t i = 0; i < iLast; i += c_UnitsPerWord)
			{
				uint64_t Left = fLoad(_pLeft + i), Right = fLoad(_pRight + i);
				if (Left != Right)
					return fWordOrder(Left, Right);
			}
			uint64_t Left = fLoad(_pLeft + iLast), Right = fLoad(_pRight + iLast);
			if (Left != Right)
				return fWordOrder(Left, Right);
		}
		else
		{
			for (size_t i = 0; i < nCommon; ++i)
			{
				if (_pLeft[i] != _pRight[i])
					return NPrivate::fg_UnitValue(_pLeft[i]) < NPrivate::fg_UnitValue(_pRight[i]) ? -1 : 1;
			}
		}
		return _nLeft < _nRight ? -1 : _nLeft > _nRight ? 1
														: 0;
	}

	template <typename t_CLeft, typename t_CRight>
	mint fg_Compare(t_CLeft const *_pLeft, t_CRight const *_pRight) noexcept
	{
		return NPrivate::fg_CompareWalk<false, false>(_pLeft, _pRight, 0);
	}

	template <typename t_CLeft, typename t_CRight>
	mint fg_CompareNoCase(t_CLeft const *_pLeft, t_CRight const *_pRight) noexcept
	{
		return NPrivate::fg_CompareWalk<true, false>(_pLeft, _pRight, 0);
	}

	template <typename t_CLeft, typename t_CRight>
	mint fg_CompareNoCaseN(t_CLeft const *_pLeft, t_CRight const *_pRight, mint _Count) noexcept
	{
		return NPrivate::fg_CompareWalk<true, true>(_pLeft, _pRight, _Count);
	}

	template <typename t_CLeft, typename t_CRight>
	mint fg_CompareN(t_CLeft const *_pLeft, t_CRight const *_pRight, mint _Count) noexcept
	{
		return NPrivate::fg_CompareWalk<false, true>(_pLeft, _pRight, _Count);
	}

	namespace NPrivate
	{
		// First occurrence of the pattern; a text that ends inside a partial match ends the search.
		template <bool t_bFold, typename t_CUnit, typename t_CPatternUnit>
		[[nodiscard]] mint fg_FindWalk(t_CUnit const *_pText, t_CPatternUnit const *_pPattern) noexcept
		{
			if (!_pText || !_pPattern || !*_pPattern)
				return -1;
			for (mint Start = 0; _pText[Start]; ++Start)
			{
				for (mint i = 0;; ++i)
				{
					if (!_pPattern[i])
						return Start;
					if (!_pText[Start + i])
						return -1; // no later start can hold the whole pattern
					uint32_t Unit = t_bFold ? fg_FoldCase(_pText[Start + i]) : fg_UnitValue(_pText[Start + i]);
					uint32_t PatternUnit = t_bFold ? fg_FoldCase(_pPattern[i]) : fg_UnitValue(_pPattern[i]);
					if (Unit != PatternUnit)
						break;
				}
			}
			return -1;
		}
	}

	template <typename t_CUnit>
	mint fg_StrFindNoCase(t_CUnit const *_pText, char const *_pPattern) noexcept
	{
		return NPrivate::fg_FindWalk<true>(_pText, _pPattern);
	}

	template <typename t_CUnit>
	mint fg_StrFind(t_CUnit const *_pText, t_CUnit const *_pPattern) noexcept
	{
		return NPrivate::fg_FindWalk<false>(_pText, _pPattern);
	}

	template <typename t_CUnit>
	mint fg_StrFindLast(t_CUnit const *_pText, t_CUnit const *_pPattern) noexcept
	{
		if (!_pText || !_pPattern || !*_pPattern)
			return -1;
		mint TextLength = std::char_traits<t_CUnit>::length(_pText);
		mint PatternLength = std::char_traits<t_CUnit>::length(_pPattern);
		for (mint Start = TextLength - PatternLength; Start >= 0; --Start)
		{
			if (std::char_traits<t_CUnit>::compare(_pText + Start, _pPattern, size_t(PatternLength)) == 0)
				return Start;
		}
		return -1;
	}
}

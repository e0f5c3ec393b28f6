#pragma once
// Text of a double for the format engine: fixed, scientific and shortest layouts, significant-digit and
// decimal counts (padded or at most), the texts "Inf", "QNaN", "SNaN" and the "#denorm" mark. The digits
// come from one 64-bit integer: the value scaled by a power of ten and rounded half up.

#include "vyr/str/str_block.h"

#include <cstdint>

namespace NVyr::NStr
{
	// The floating-point part of a placeholder's options (the codes FA, FD, FE, FF, FH, FM, FN, FR, FS, N+).
	struct CStrFormatFloatOptions
	{
		static constexpr uint32_t mc_ShowPlus = 1u << 0;
		static constexpr uint32_t mc_LayoutShift = 1;
		static constexpr uint32_t mc_LayoutMask = 7u << mc_LayoutShift;
		static constexpr uint32_t mc_ShowInfinity = 1u << 4;
		static constexpr uint32_t mc_ShowNaN = 1u << 5;
		static constexpr uint32_t mc_MarkDenormal = 1u << 6;
		static constexpr uint32_t mc_FractionOnly = 1u << 7;
		static constexpr uint32_t mc_DropZeros = 1u << 8;
		static constexpr uint32_t mc_DefaultFlags = mc_ShowInfinity | mc_ShowNaN | mc_DropZeros;

		enum ELayout : uint32_t
		{
			ELayout_Fixed = 0,
			ELayout_Scientific = 1, // "E"
			ELayout_ScientificLower = 2, // "e"
			ELayout_Shortest = 3, // fixed, or scientific with "E" for very small or large values
			ELayout_ShortestLower = 4
		};

		// m_Digits: the 19-digit preset of "FDB".
		static constexpr mint mc_Digits19 = -2;
		// Counts beyond this would only pad zeros: held here so that one placeholder cannot ask for gigabytes.
		static constexpr mint mc_MaxCount = 1000;

		uint32_t m_FloatFlags = mc_DefaultFlags;
		mint m_Digits = -1; // significant digits, rounded and padded; -1 none
		mint m_MaxDigits = -1; // at most this many significant digits; -1 none
		mint m_Decimals = -1; // digits after the point, rounded and padded; -1 none
		mint m_MaxDecimals = -1; // at most this many digits after the point; -1 none

		void f_SetLayout(ELayout _Layout) noexcept { m_FloatFlags = (m_FloatFlags & ~mc_LayoutMask) | (uint32_t(_Layout) << mc_LayoutShift); }
		[[nodiscard]] ELayout f_GetLayout() const noexcept { return ELayout((m_FloatFlags & mc_LayoutMask) >> mc_LayoutShift); }
		// A count as given to a code: negative counts mean none, large ones are held to mc_MaxCount.
		[[nodiscard]] static constexpr mint fs_Count(mint _Value) noexcept
		{
			return _Value < 0 ? -1 : _Value > mc_MaxCount ? mc_MaxCount
														  : _Value;
		}
	};

	// Units the text of a value can take with these options; a buffer of this size always holds it.
	[[nodiscard]] mint fg_FloatTextCapacity(CStrFormatFloatOptions const &_Options) noexcept;

	// Writes the text of _Value into _pBuffer (fg_FloatTextCapacity units, no terminator) and returns its
	// length; _bNegative tells whether the value's sign bit was set.
	mint fg_FormatFloatText(char *_pBuffer, double _Value, CStrFormatFloatOptions const &_Options, bool &_bNegative) noexcept;
}

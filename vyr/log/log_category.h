#pragma once
// Log categories: bits joined by OR into a destination's mask, their names in lines and in the log
// configuration file.

#include <cstdint>
#include <string_view>

namespace NVyr::NLog
{
	enum ELogCategory : uint32_t
	{
		ELogCategory_None = 0,
		ELogCategory_Debug = 1,
		ELogCategory_Info = 2,
		ELogCategory_Warning = 4,
		ELogCategory_Error = 8,
		ELogCategory_PerfInfo = 16,
		ELogCategory_PerfWarning = 32,
		ELogCategory_PerfError = 64,
		ELogCategory_Critical = 128,
		ELogCategory_All = 255,
	};

	// "None", "Debug", ..., "PError", "Critical"; "Unknown" for 255 and every value not a single category.
	[[nodiscard]] char const *fg_GetCategoryName(uint32_t _Category) noexcept;
	// A configuration word (letters A to Z in any case): "None", "Debug", "Info", "Warning", "Error",
	// "Perf_Info", "Perf_Warning", "Perf_Error", "Critical", "All". Any other word gives 0 and clears
	// _obKnown when given.
	// Equality under the fold of A to Z alone, as the configuration compares its words.
	[[nodiscard]] bool fg_EqualNoCaseAscii(std::string_view _Left, std::string_view _Right) noexcept;
	[[nodiscard]] uint32_t fg_ParseCategory(std::string_view _Word, bool *_obKnown = nullptr) noexcept;
}

/*
 * One table serves both directions: a category value is looked up for the name shown in log lines,
 * and a configuration word for its value.
 */
#include "vyr/log/log_category.h"

namespace NVyr::NLog
{
	namespace
	{
		struct CCategoryName
		{
			uint32_t m_Category;
			char const *m_pLineName;
			char const *m_pConfigName;
		};
		// The two names differ for the Perf rows: lines show PInfo while the configuration expects
		// Perf_Info, so the word PInfo does not parse.
		constexpr CCategoryName mc_Names[] = {
			{ELogCategory_None, "None", "None"},
			{ELogCategory_Debug, "Debug", "Debug"},
			{ELogCategory_Info, "Info", "Info"},
			{ELogCategory_Warning, "Warning", "Warning"},
			{ELogCategory_Error, "Error", "Error"},
			{ELogCategory_PerfInfo, "PInfo", "Perf_Info"},
			{ELogCategory_PerfWarning, "PWarning", "Perf_Warning"},
			{ELogCategory_PerfError, "PError", "Perf_Error"},
			{ELogCategory_Critical, "Critical", "Critical"},
			{ELogCategory_All, "Unknown", "All"},
		};

		// Only A to Z fold: Latin-1 letters and UTF-8 bytes stay as they are.
		constexpr char fg_FoldAscii(char _Char) noexcept { return _Char >= 'a' && _Char <= 'z' ? char(_Char - 'a' + 'A') : _Char; }
	}

	bool fg_EqualNoCaseAscii(std::string_view _Left, std::string_view _Right) noexcept
	{
		if (_Left.size() != _Right.size())
			return false;
		for (size_t i = 0; i < _Left.size(); ++i)
		{
			if (fg_FoldAscii(_Left[i]) != fg_FoldAscii(_Right[i]))
				return false;
		}
		return true;
	}

	char const *fg_GetCategoryName(uint32_t _Category) noexcept
	{
		for (CCategoryName const &Name : mc_Names)
		{
			// Whole values are compared, not bits: Error with Debug, 8 + 1 = 9, matches no row and
			// ends as Unknown.
			if (Name.m_Category == _Category)
				return Name.m_pLineName;
		}
		return "Unknown";
	}

	uint32_t fg_ParseCategory(std::string_view _Word, bool *_obKnown) noexcept
	{
		for (CCategoryName const &Name : mc_Names)
		{
			if (fg_EqualNoCaseAscii(_Word, Name.m_pConfigName))
			{
				if (_obKnown)
					*_obKnown = true;
				return Name.m_Category;
			}
		}
		// The word None also gives 0, so only this flag tells it from an unknown word.
		if (_obKnown)
			*_obKnown = false;
		return 0;
	}
}

#pragma once
// The settings file's text, with the lines that would be misread named.

#include "vyr/container/vector.h"
#include "vyr/str/mstr.h"
#include "vyr/str/str.h"

#include <cstddef>
#include <cstdint>

namespace NVyr::NStressTester
{
	// The text of the file at _Path (read as the system's text, UTF-8 here, unless it has a byte-order mark)
	// into _oText, and the numbers of its lines that are not UTF-8: such bytes would be read as other
	// letters, silently. Raises CExceptionBase when the file cannot be read.
	[[nodiscard]] NContainer::TCVector<uint32_t> fg_ReadSettingsText(NStr::CStr const &_Path, NStr::CMStr &_oText);

	// The numbers, from 1, of the lines of the text that are not well-formed UTF-8.
	[[nodiscard]] NContainer::TCVector<uint32_t> fg_LinesNotUtf8(char const *_pText, size_t _Length);
}

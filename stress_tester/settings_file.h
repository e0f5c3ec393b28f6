#pragma once
// The settings file's text, with the lines that would be misread named.

#include "vyr/container/vector.h"
#include "vyr/registry/registry.h"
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

	// A line the tester would take otherwise than its writer most likely meant; line 0: the whole file.
	struct CSettingsWarning
	{
		uint32_t m_Line;
		NStr::CStr m_Text;
	};

	// Parses the settings text into _oTree as the registry format reads it (the parse is not changed), and
	// warns, in text order, of a key the tester does not know where it stands (a misspelt one would run on its
	// default), a key read only once that stands again, a setting whose value is missing on its line (it takes
	// the next word, the next key's name) or is a setting's name, and a file without TestSettings (no client
	// runs). Passwords are never shown. Raises CException where the parser does.
	[[nodiscard]] NContainer::TCVector<CSettingsWarning> fg_ParseSettings(NStr::CStr const &_Text, NRegistry::CRegistry &_oTree);

	// The numbers, from 1, of the lines of the text that are not well-formed UTF-8.
	[[nodiscard]] NContainer::TCVector<uint32_t> fg_LinesNotUtf8(char const *_pText, size_t _Length);
}

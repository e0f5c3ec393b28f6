#include "stress_tester/settings_file.h"

#include "vyr/file/binary_stream_file.h"
#include "vyr/str/utf8.h"

#include <cstring>
#include <string>

namespace NVyr::NStressTester
{
	NContainer::TCVector<uint32_t> fg_ReadSettingsText(NStr::CStr const &_Path, NStr::CMStr &_oText)
	{
		NStream::CBinaryStreamFile Stream;
		Stream.f_GetFile().f_OpenStr(_Path, NFile::EFileOpen(0x1184));
		std::string Bytes(size_t(Stream.f_GetLength()), '\0');
		Stream.f_ConsumeBytes(Bytes.data(), mint(Bytes.size()));
		Stream.f_SetPosition(0);
		// Text with a mark of 16- or 32-bit units is not read as UTF-8.
		bool const bWide = (Bytes.size() >= 2 && (Bytes.compare(0, 2, "\xFF\xFE") == 0 || Bytes.compare(0, 2, "\xFE\xFF") == 0))
			|| (Bytes.size() >= 4 && Bytes.compare(0, 4, std::string("\0\0\xFE\xFF", 4)) == 0);
		NContainer::TCVector<uint32_t> NotUtf8;
		if (!bWide)
			NotUtf8 = fg_LinesNotUtf8(Bytes.data(), Bytes.size());
		// Text without a byte-order mark is in the system's code page, which is UTF-8 here.
		_oText.f_ReadTextStream(Stream, true);
		Stream.f_GetFile().f_Close();
		return NotUtf8;
	}

	NContainer::TCVector<uint32_t> fg_LinesNotUtf8(char const *_pText, size_t _Length)
	{
		NContainer::TCVector<uint32_t> Lines;
		uint32_t LineNumber = 1;
		for (size_t Start = 0; Start < _Length; ++LineNumber)
		{
			char const *pEnd = static_cast<char const *>(std::memchr(_pText + Start, '\n', _Length - Start));
			size_t const End = pEnd ? size_t(pEnd - _pText) : _Length;
			if (!NStr::fg_IsWellFormedUtf8(_pText + Start, End - Start))
				Lines.f_InsertLast(LineNumber);
			Start = End + 1;
		}
		return Lines;
	}
}

/*
 * Builds a log line by moving one cursor through the caller's buffer; the caller gets a length, as
 * no terminator is written.
 */
#include "stress_tester/log_line.h"

#include <algorithm>

namespace NVyr::NStressTester
{
	size_t fg_WriteLogLine(NTime::CTime const &_Time, std::string_view _Text, std::string_view _More, bool _bWithDate, char *_pOut) noexcept
	{
		char *pCursor = _pOut + NTime::fg_WriteLineStamp(_Time, _bWithDate, _pOut);
		*pCursor++ = ':';
		*pCursor++ = ' ';
		pCursor = std::copy(_Text.begin(), _Text.end(), pCursor);
		pCursor = std::copy(_More.begin(), _More.end(), pCursor);
		*pCursor++ = '\r';
		*pCursor++ = '\n';
		return size_t(pCursor - _pOut);
	}
}

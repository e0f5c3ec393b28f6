#pragma once
// The lines of /proc/self/maps, read from text already in memory. No allocation, no lock: the crash writer
// parses the mappings in the fault path.

#include "vyr/crash/crash_text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace NVyr::NRuntime
{
	struct CMapsLine
	{
		uint64_t m_Start = 0;
		uint64_t m_End = 0;
		bool m_bRead = false;
		bool m_bWrite = false;
		bool m_bExecute = false;
		char const *m_pPath = nullptr; // from the first '/' to the line's end; null for a mapping of no file
		size_t m_PathLength = 0;
		char const *m_pLabel = nullptr; // from the first '[' to the line's end ([stack], [vdso], ...), else null
		size_t m_LabelLength = 0;

		bool f_IsLabel(char const *_pLabel) const noexcept
		{
			size_t const Length = strlen(_pLabel);
			return m_pLabel && m_LabelLength >= Length && memcmp(m_pLabel, _pLabel, Length) == 0;
		}
	};

	// One line of the text from _p (a line start) on; returns the next line's start, past _pEnd at the end.
	inline char const *fg_ParseMapsLine(char const *_p, char const *_pEnd, CMapsLine &_oLine) noexcept
	{
		_oLine = {};
		char const *p = fg_ParseCrashNumber(_p, _pEnd, 16, _oLine.m_Start);
		p = fg_ParseCrashNumber(p + 1, _pEnd, 16, _oLine.m_End);
		if (p >= _pEnd)
			return _pEnd + 1;
		_oLine.m_bRead = p + 1 < _pEnd && p[1] == 'r';
		_oLine.m_bWrite = p + 2 < _pEnd && p[2] == 'w';
		_oLine.m_bExecute = p + 3 < _pEnd && p[3] == 'x';
		char const *pLineEnd = static_cast<char const *>(memchr(p, '\n', size_t(_pEnd - p)));
		if (!pLineEnd)
			pLineEnd = _pEnd;
		if ((_oLine.m_pPath = static_cast<char const *>(memchr(p, '/', size_t(pLineEnd - p)))))
			_oLine.m_PathLength = size_t(pLineEnd - _oLine.m_pPath);
		if ((_oLine.m_pLabel = static_cast<char const *>(memchr(p, '[', size_t(pLineEnd - p)))))
			_oLine.m_LabelLength = size_t(pLineEnd - _oLine.m_pLabel);
		return pLineEnd + 1;
	}
}

/*
 * Renders a time as text along two paths, both starting from its calendar fields. One fills a
 * format string with the fields and rounded milliseconds. The other writes digits straight into a
 * caller's buffer with cut milliseconds, and the two string-returning stamps wrap that writer, so
 * their digits agree with it.
 */
#include "vyr/time/format_time.h"

#include "vyr/format/format.h"
#include "vyr/format/format_integer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <span>

namespace NVyr::NTime
{
	namespace
	{
		// Rounding never reaches the next second: its seconds field is already written.
		int64_t fg_MillisecondsRounded(CCalendar const &_Calendar) noexcept
		{
			// A fraction of 0.0416 gives 42, and 0.9996 gives 1000, which the cap turns into 999.
			int64_t const Milliseconds = std::llround(_Calendar.m_FractionOfSecond * 1000.0);
			return Milliseconds > 999 ? 999 : Milliseconds;
		}

		// Cut: a stamp never reads later than the time it stands for.
		int64_t fg_MillisecondsCut(CCalendar const &_Calendar) noexcept
		{
			// The conversion drops the decimals, so 0.0416 gives 41.
			int64_t const Milliseconds = int64_t(_Calendar.m_FractionOfSecond * 1000.0);
			return Milliseconds > 999 ? 999 : Milliseconds;
		}

		NStr::CStr fg_FormatDateTime(CCalendar const &_Calendar, int64_t const &_Milliseconds)
		{
			// The year is unpadded; the placeholders must keep the order in which
			// fg_AddDateTimeArgs adds the fields, milliseconds last.
			NStr::TCFormat<NStr::CStrTraits_CStr> Format("{}-{sj2,sf0}-{sj2,sf0} {sj2,sf0}:{sj2,sf0}:{sj2,sf0}.{sj3,sf0}");
			return fg_AddDateTimeArgs(Format, _Calendar).f_AddArg(_Milliseconds).f_GetStr();
		}
	}

	NStr::CStr fg_FormatTime(CTime const &_Time)
	{
		CCalendar const Calendar = _Time.f_GetCalendar();
		return fg_FormatDateTime(Calendar, fg_MillisecondsRounded(Calendar));
	}

	size_t fg_WriteLineStamp(CTime const &_Time, bool _bWithDate, char *_pOut) noexcept
	{
		CCalendar const Calendar = _Time.f_GetCalendar();
		char const *pPairs = NStr::mc_FormatDigitPairs.m_Decimal;
		char *pCursor = _pOut;
		// The calendar's fields below the year are two digits each.
		auto fPair = [&](int64_t _Value, char _After) {
			// Each value owns two characters of the table: 7 starts at offset 14 and gives "07".
			std::memcpy(pCursor, pPairs + 2 * _Value, 2);
			pCursor[2] = _After;
			pCursor += 3;
		};
		if (_bWithDate)
		{
			char Year[20];
			// Negating as unsigned stays defined for the lowest int64_t year, where a signed
			// negation would overflow.
			uint64_t const Magnitude = Calendar.m_Year < 0 ? 0 - uint64_t(Calendar.m_Year) : uint64_t(Calendar.m_Year);
			char const *pYear = NStr::fg_WritePlainDigits(std::end(Year), Magnitude, 10, false);
			if (Calendar.m_Year < 0)
				*pCursor++ = '-';
			pCursor = std::copy(pYear, static_cast<char const *>(std::end(Year)), pCursor);
			*pCursor++ = '-';
			fPair(Calendar.m_Month, '-');
			fPair(Calendar.m_DayOfMonth, ' ');
		}
		fPair(Calendar.m_Hour, ':');
		fPair(Calendar.m_Minute, ':');
		fPair(Calendar.m_Second, '.');
		int64_t const Milliseconds = fg_MillisecondsCut(Calendar);
		*pCursor++ = char('0' + Milliseconds / 100);
		std::memcpy(pCursor, pPairs + 2 * (Milliseconds % 100), 2);
		// The last pair has not advanced the cursor, hence the 2; no terminator is written, so
		// callers need the length.
		return size_t(pCursor + 2 - _pOut);
	}

	NStr::CStr fg_FormatLineStamp(CTime const &_Time, bool _bWithDate)
	{
		char Stamp[mc_LineStampMaxLength];
		NStr::CStr Text;
		Text.f_AppendBuffer(Stamp, mint(fg_WriteLineStamp(_Time, _bWithDate, Stamp)), NStr::EStrEncoding_CodePoint);
		return Text;
	}

	NStr::CStr fg_FormatFileNameStamp(CTime const &_Time)
	{
		char Stamp[mc_LineStampMaxLength];
		size_t const Length = fg_WriteLineStamp(_Time, true, Stamp);
		// The line's stamp with separators a file name can hold.
		for (char &Unit : std::span(Stamp, Length))
			Unit = Unit == ' ' ? '_' : Unit == ':' ? '.' : Unit;
		NStr::CStr Text;
		Text.f_AppendBuffer(Stamp, mint(Length), NStr::EStrEncoding_CodePoint);
		return Text;
	}
}

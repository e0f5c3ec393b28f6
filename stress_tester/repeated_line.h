#pragma once
// A client's failure lines, held back while they repeat within a minute.

#include "vyr/str/str.h"
#include "vyr/time/time.h"

#include <cstdint>

namespace NVyr::NStressTester
{
	// The lines of one client's failures, whatever their texts: the first is logged when it comes; the ones
	// that follow within a minute of the last line logged are held back, and the next one after that minute
	// is logged saying how many were. The end (a success, a pause) tells only how many were held back since the
	// last line logged, in the caller's words: their text is old by then, and would read as a failure of now.
	class CRepeatedLine
	{
	public:
		static constexpr int64_t mc_RepeatSeconds = 60;

		template <typename tf_Log>
		void f_Failure(NStr::CStr const &_Text, NTime::CTime const &_Now, tf_Log &&_fLog)
		{
			m_Text = _Text;
			if (m_bActive && _Now.f_WholeSecondsSince(m_LastLogged) < mc_RepeatSeconds)
			{
				++m_nHeld;
				return;
			}
			_fLog(m_nHeld ? fp_WithHeld() : m_Text);
			m_LastLogged = _Now;
			m_nHeld = 0;
			m_bActive = true;
		}

		// _fLogHeld(count) only when some were held back.
		template <typename tf_LogHeld>
		void f_End(tf_LogHeld &&_fLogHeld)
		{
			if (m_nHeld)
				_fLogHeld(m_nHeld);
			m_nHeld = 0;
			m_bActive = false;
			m_Text.f_Clear();
		}

	private:
		[[nodiscard]] NStr::CStr fp_WithHeld() const;

		NStr::CStr m_Text;
		NTime::CTime m_LastLogged;
		uint64_t m_nHeld = 0;
		bool m_bActive = false;
	};
}

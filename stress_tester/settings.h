#pragma once
// The settings of a stress tester instance: which file names them, and the keys read by more than one
// thread. The file is the settings name with ".cfg" beside the executable, in the registry text format.

#include "vyr/container/vector.h"
#include "vyr/str/mstr.h"
#include "vyr/str/str.h"
#include "vyr/time/time.h"

#include <cstdint>

namespace NVyr::NStressTester
{
	inline constexpr char const gc_DefaultSettingsName[] = "QVZStressTestSettings";

	// The password every test user is created with and every client logs in with: a setting, never logged.
	inline constexpr char const gc_TestPasswordKey[] = "TestSettings/TestPassword";
	inline constexpr char const gc_TestPasswordDefault[] = "loadtest";

	// The last argument after the program's own that does not begin with "-" (an empty one counts), or
	// _Default when there is none.
	[[nodiscard]] NStr::CStr fg_SettingsNameFromArguments(NContainer::TCVector<NStr::CMStr> const &_Arguments, NStr::CStr const &_Default);

	// The most clients this process can hold: each keeps a connection, so the open-file limit less what the
	// program keeps open besides.
	[[nodiscard]] uint64_t fg_MaxClients() noexcept;

	// Whether a name pattern renders a client number without one of the renderer's error texts in its place
	// ("###format var ...###", "| format specifier unknown (..) |" and the expression errors "| ... |").
	[[nodiscard]] bool fg_IsNamePatternSound(NStr::CWStr const &_Pattern);

	// The lines of one client's failures: a text is logged when it first comes, and while the same text
	// keeps coming, at most once a minute with the number of repeats since it was last logged. A success or
	// another text first tells the repeats not yet told.
	class CRepeatedLine
	{
	public:
		static constexpr int64_t mc_RepeatSeconds = 60;

		template <typename tf_Log>
		void f_Failure(NStr::CStr const &_Text, NTime::CTime const &_Now, tf_Log &&_fLog)
		{
			if (m_bActive && m_Text == _Text.f_GetStr())
			{
				++m_nRepeats;
				if (_Now.f_WholeSecondsSince(m_LastLogged) >= mc_RepeatSeconds)
				{
					_fLog(fp_Repeated());
					m_LastLogged = _Now;
					m_nRepeats = 0;
				}
				return;
			}
			f_End(_fLog);
			_fLog(_Text);
			m_Text = _Text;
			m_LastLogged = _Now;
			m_bActive = true;
		}

		template <typename tf_Log>
		void f_End(tf_Log &&_fLog)
		{
			if (m_nRepeats)
				_fLog(fp_Repeated());
			m_nRepeats = 0;
			m_bActive = false;
			m_Text.f_Clear();
		}

	private:
		[[nodiscard]] NStr::CStr fp_Repeated() const;

		NStr::CStr m_Text;
		NTime::CTime m_LastLogged;
		uint64_t m_nRepeats = 0;
		bool m_bActive = false;
	};
}

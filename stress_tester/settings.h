#pragma once
// The settings of a stress tester instance: which file names them, and the keys read by more than one
// thread. The file is the settings name with ".cfg" beside the executable, in the registry text format.

#include "vyr/container/vector.h"
#include "vyr/registry/registry.h"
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

	// The accepted range of each number the settings give; a value outside one stops the run.
	struct CSettingRange
	{
		char const *m_pPath; // "TestSettings/..." for the test settings
		char const *m_pDefault;
		int64_t m_Min;
		int64_t m_Max;
	};
	inline constexpr int64_t gc_MaxProjects = 10000; // TestProject_0000 to TestProject_9999: more would repeat names
	inline constexpr int64_t gc_MaxPerProject = 100000;
	// ClientsFrom and ClientsTo are entries 1 and 2: their count is checked too.
	inline constexpr CSettingRange gc_SettingRanges[] = {
		{"Port", "50256", 1, 65535},
		{"TestSettings/ClientsFrom", "0", 0, UINT32_MAX},
		{"TestSettings/ClientsTo", "10", 0, UINT32_MAX},
		{"TestSettings/Projects", "1", 0, gc_MaxProjects},
		{"TestSettings/ClientsPerProject", "1", 0, gc_MaxPerProject},
		{"TestSettings/TasksPerProject", "1", 0, gc_MaxPerProject},
		{"TestSettings/MinReconnectDelay", "0", INT32_MIN, INT32_MAX},
		{"TestSettings/MaxReconnectDelay", "0", INT32_MIN, INT32_MAX},
		{"TestSettings/MinSessionTime", "-1", INT32_MIN, INT32_MAX},
		{"TestSettings/MaxSessionTime", "-1", INT32_MIN, INT32_MAX},
		// Compared as unsigned: -1 is the longest interval.
		{"TestSettings/StatusInterval", "300", INT32_MIN, UINT32_MAX},
	};

	// The line naming the first number of the settings outside its range (the setting, the value as written
	// and the range), or a client range larger than _MaxClients; empty when every number fits. The test
	// settings are checked only where the section is.
	[[nodiscard]] NStr::CStr fg_CheckSettingRanges(NRegistry::CRegistry const &_Settings, uint64_t _MaxClients);

	// The numbers, from 1, of the lines of the text that are not well-formed UTF-8.
	[[nodiscard]] NContainer::TCVector<uint32_t> fg_LinesNotUtf8(char const *_pText, size_t _Length);

	// Whether a name pattern renders a client number without one of the renderer's error texts in its place
	// ("###format var ...###", "| format specifier unknown (..) |" and the expression errors "| ... |").
	[[nodiscard]] bool fg_IsNamePatternSound(NStr::CWStr const &_Pattern);

	// The lines of one client's failures, whatever their texts: the first is logged when it comes; the ones
	// that follow within a minute of the last line logged are held back, and the next one after that minute
	// is logged saying how many were. A success first tells those held back, with the last text.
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

		template <typename tf_Log>
		void f_End(tf_Log &&_fLog)
		{
			if (m_nHeld)
				_fLog(fp_WithHeld());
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

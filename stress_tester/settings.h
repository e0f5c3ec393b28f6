#pragma once
// The settings of a stress tester instance: which file names them, every key with its default, and the
// structure they are read into once per run. The file is the settings name with ".cfg" beside the
// executable, in the registry text format.

#include "stress_tester/machine_limits.h"
#include "vyr/container/vector.h"
#include "vyr/registry/registry.h"
#include "vyr/str/mstr.h"
#include "vyr/str/str.h"

#include <cstdint>
#include <iterator>

namespace NVyr::NStressTester
{
	inline constexpr char const mc_DefaultSettingsName[] = "QVZStressTestSettings";

	// The last argument after the program's own that does not begin with "-" (an empty one counts), or
	// _Default when there is none.
	[[nodiscard]] NStr::CStr fg_SettingsNameFromArguments(NContainer::TCVector<NStr::CMStr> const &_Arguments, NStr::CStr const &_Default);
	// Empty for a settings name; otherwise the line that refuses a path or a name ending in ".cfg".
	[[nodiscard]] NStr::CStr fg_SettingsNameRefusal(NStr::CStr const &_Name);

	// Every key of the settings file, each once with its default. A number carries its accepted range, checked
	// when the file is read (a value outside it stops the run); a text carries none (m_Min above m_Max). A
	// switch is a number too, off at 0: read without wrapping, so that no large value turns it off. The numbers
	// are checked in the table's order.
	enum ESetting : uint32_t
	{
		ESetting_Host,
		ESetting_Port,
		ESetting_Database,
		ESetting_User,
		ESetting_Password,
		ESetting_DoSetup,
		ESetting_UserName,
		ESetting_Email,
		ESetting_ClientsFrom,
		ESetting_ClientsTo,
		ESetting_Projects,
		ESetting_ClientsPerProject,
		ESetting_TasksPerProject,
		ESetting_MinReconnectDelay,
		ESetting_MaxReconnectDelay,
		ESetting_MinSessionTime,
		ESetting_MaxSessionTime,
		ESetting_StatusInterval,
		ESetting_TestPassword,
		ESetting_RetrieveDocumentTree,
		ESetting_Count
	};
	struct CSettingKey
	{
		ESetting m_Setting;
		char const *m_pPath; // "TestSettings/..." for the test settings
		char const *m_pDefault;
		int64_t m_Min = 1;
		int64_t m_Max = 0;
	};
	inline constexpr int64_t mc_MaxProjects = 10000; // TestProject_0000 to TestProject_9999: more would repeat names
	inline constexpr int64_t mc_MaxPerProject = 100000;
	inline constexpr CSettingKey mc_SettingKeys[] = {
		// The clients' sessions once had an empty host of their own (the SDK's loopback); one default now
		// serves the main session and the clients, which reach the same server.
		{ESetting_Host, "Host", "localhost"},
		{ESetting_Port, "Port", "50256", 1, 65535},
		{ESetting_Database, "Database", ""},
		{ESetting_User, "User", ""},
		{ESetting_Password, "Password", ""},
		{ESetting_DoSetup, "TestSettings/DoSetup", "1", INT32_MIN, INT32_MAX},
		{ESetting_UserName, "TestSettings/UserName", "TestUser"},
		{ESetting_Email, "TestSettings/Email", ""},
		{ESetting_ClientsFrom, "TestSettings/ClientsFrom", "0", 0, UINT32_MAX},
		{ESetting_ClientsTo, "TestSettings/ClientsTo", "10", 0, UINT32_MAX},
		{ESetting_Projects, "TestSettings/Projects", "1", 0, mc_MaxProjects},
		{ESetting_ClientsPerProject, "TestSettings/ClientsPerProject", "1", 0, mc_MaxPerProject},
		{ESetting_TasksPerProject, "TestSettings/TasksPerProject", "1", 0, mc_MaxPerProject},
		{ESetting_MinReconnectDelay, "TestSettings/MinReconnectDelay", "0", INT32_MIN, INT32_MAX},
		{ESetting_MaxReconnectDelay, "TestSettings/MaxReconnectDelay", "0", INT32_MIN, INT32_MAX},
		{ESetting_MinSessionTime, "TestSettings/MinSessionTime", "-1", INT32_MIN, INT32_MAX},
		{ESetting_MaxSessionTime, "TestSettings/MaxSessionTime", "-1", INT32_MIN, INT32_MAX},
		// Compared as unsigned: -1 is the longest interval.
		{ESetting_StatusInterval, "TestSettings/StatusInterval", "300", INT32_MIN, UINT32_MAX},
		// The password every test user is created with and every client logs in with: never logged.
		{ESetting_TestPassword, "TestSettings/TestPassword", "loadtest"},
		{ESetting_RetrieveDocumentTree, "TestSettings/RetrieveDocumentTree", "", INT32_MIN, INT32_MAX},
	};
	static_assert(std::size(mc_SettingKeys) == ESetting_Count);
	static_assert([] {
		for (size_t iKey = 0; iKey < std::size(mc_SettingKeys); ++iKey)
		{
			if (mc_SettingKeys[iKey].m_Setting != iKey)
				return false;
		}
		return true;
	}());

	// Whole seconds a client waits for its next logout (the session time) or login (the reconnect delay):
	// drawn from [m_Min, m_Max), m_Min when that is empty. A negative maximum in the file sets no deadline at
	// all (m_bNoDeadline): a session stays open, a client that is out logs in again at its next step.
	struct CWaitSeconds
	{
		uint32_t m_Min = 0;
		uint32_t m_Max = 0;
		bool m_bNoDeadline = false;

		bool operator==(CWaitSeconds const &) const = default;
	};

	// The settings as the run uses them, read once from the file's tree with the defaults of mc_SettingKeys,
	// lower bounds in order.
	// Written before the first client exists and unchanged while clients run, which read it without a lock.
	struct CSettings
	{
		// The server and the main session's login; the texts also as the SDK takes them.
		NStr::CStr m_Host;
		NStr::CWStr m_HostW;
		int32_t m_Port = 0;
		NStr::CStr m_Database;
		NStr::CWStr m_DatabaseW;
		NStr::CStr m_User;
		NStr::CWStr m_UserW;
		NStr::CWStr m_Password;
		// Without the section TestSettings nothing is set up and no client runs.
		bool m_bTestSettings = false;
		bool m_bDoSetup = false;
		NStr::CWStr m_UserName;
		NStr::CWStr m_Email;
		uint32_t m_ClientsFrom = 0;
		uint32_t m_ClientsTo = 0;
		uint32_t m_nProjects = 0;
		uint32_t m_ClientsPerProject = 0;
		uint32_t m_TasksPerProject = 0;
		CWaitSeconds m_ReconnectDelay;
		CWaitSeconds m_SessionTime;
		uint32_t m_StatusInterval = 0;
		NStr::CWStr m_TestPassword;
		bool m_bRetrieveDocumentTree = false;

		// Not empty: the line naming the first number outside its range, or a client range larger than the
		// process and the machine hold, with the limit that stops it; the run stops.
		NStr::CStr m_Refused;
		// The lines of the lower bounds taken as their maximum, logged at every set-up.
		NContainer::TCVector<NStr::CStr> m_Corrections;
	};

	// The lower bound of a pair as the run takes it: the maximum where the minimum lies above it. The bounds
	// compare as unsigned, as the random draw takes them: a negative maximum (no limit) is never below a
	// minimum, a negative minimum is above any maximum that is not negative.
	template <typename t_CValue>
	[[nodiscard]] constexpr t_CValue fg_LowerBoundInOrder(t_CValue _Min, t_CValue _Max) noexcept
	{
		return uint32_t(_Min) > uint32_t(_Max) ? _Max : _Min;
	}

	// Every key of the tree, or its default where the tree lacks it, each read once: numbers without
	// wrapping and checked against their ranges (the test settings only where the section is), then the
	// client range against _Capacity; lower bounds above their maximum corrected (fg_LowerBoundInOrder),
	// the bounds of the waits then made what the clients take (CWaitSeconds).
	[[nodiscard]] CSettings fg_ReadSettings(NRegistry::CRegistry const &_File, CClientCapacity const &_Capacity);
}

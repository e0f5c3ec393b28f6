/*
 * Turns the registry of a settings file into a CSettings, and picks and checks the name by which
 * that file is chosen. fg_ReadSettings first parses the numbers of mc_SettingKeys into one array,
 * then fills the fields from it, and only then puts bounds in order and holds the client count
 * against the capacity. Problems come back as text in the result: m_Refused holds one reason to
 * stop the run, m_Corrections a line for each bound that was changed. Likewise,
 * fg_SettingsNameRefusal answers with an empty string when the name will do.
 */
#include "stress_tester/settings.h"

#include "vyr/file/path.h"
#include "vyr/format/format.h"
#include "vyr/str/parse_int.h"
#include "vyr/str/str_ops.h"

#include <cstring>
#include <string_view>

namespace NVyr::NStressTester
{
	namespace
	{
		// A negative maximum sets no deadline; otherwise the bounds as the draw takes them, unsigned.
		CWaitSeconds fg_WaitSeconds(int32_t _Min, int32_t _Max) noexcept
		{
			// Tested before the casts: a maximum of -1 would otherwise turn into 4294967295.
			if (_Max < 0)
				return CWaitSeconds{0, 0, true};
			return CWaitSeconds{uint32_t(_Min), uint32_t(_Max), false};
		}
	}

	NStr::CStr fg_SettingsNameFromArguments(NContainer::TCVector<NStr::CMStr> const &_Arguments, NStr::CStr const &_Default)
	{
		// Runs from the last argument down to index 1, so the last name wins and index 0 is never
		// taken. With three arguments it looks at 2, then 1; with none or one the body does not
		// run.
		for (size_t iArgument = _Arguments.f_GetLen(); iArgument-- > 1;)
		{
			NStr::CStr Argument;
			Argument = _Arguments[iArgument];
			if (Argument.f_GetStr()[0] != '-')
				return Argument;
		}
		return _Default;
	}

	NStr::CStr fg_SettingsNameRefusal(NStr::CStr const &_Name)
	{
		std::string_view const Name(_Name.f_GetStr(), size_t(_Name.f_GetLength()));
		constexpr std::string_view c_Suffix = ".cfg";
		bool const bPath = Name.find('/') != std::string_view::npos;
		// The length is compared first: for a name shorter than four characters the subtraction
		// would wrap and substr would throw. The match is case-sensitive, so "load.CFG" passes.
		bool const bSuffix = Name.size() >= c_Suffix.size() && Name.substr(Name.size() - c_Suffix.size()) == c_Suffix;
		if (!bPath && !bSuffix)
			return NStr::CStr();
		NStr::CStr const Stem = NSys::NFile::fg_GetPathFileNoExt(_Name);
		return NStr::TCFormat<NStr::CStrTraits_CStr>("{} is not a settings name: the settings file lies beside the program, and its name is given without "
													 ".cfg ({} for {}.cfg); nothing runs")
			.f_AddArg(_Name)
			.f_AddArg(Stem)
			.f_AddArg(Stem)
			.f_GetStr();
	}

	CSettings fg_ReadSettings(NRegistry::CRegistry const &_File, CClientCapacity const &_Capacity)
	{
		CSettings Settings;
		Settings.m_bTestSettings = _File.f_GetKey("TestSettings") != nullptr;
		auto fText = [&](ESetting _Setting) {
			return _File.f_GetValue(mc_SettingKeys[_Setting].m_pPath, NStr::CStr(mc_SettingKeys[_Setting].m_pDefault));
		};
		// Each number once, in the table's order, without wrapping: text without a number counts as 0. The
		// first outside its range stops the run; the test settings are checked only where the section is.
		int64_t Values[std::size(mc_SettingKeys)] = {};
		for (size_t iKey = 0; iKey < std::size(mc_SettingKeys); ++iKey)
		{
			CSettingKey const &Key = mc_SettingKeys[iKey];
			// A minimum above the maximum marks a key that is not read as a number; its entry in
			// Values stays 0.
			if (Key.m_Min > Key.m_Max)
				continue;
			NStr::CStr const Text = fText(ESetting(iKey));
			char const *pCursor = Text.f_GetStr();
			NStr::EParseInt const Reading = NStr::fg_ParseIntChecked(pCursor, Key.m_Min, Key.m_Max, Values[iKey], nullptr, true);
			// Text without a number passes only where 0 itself is in range: accepted for 0 to 10,
			// refused for 1 to 10.
			if (Reading == NStr::EParseInt::mc_Value || (Reading == NStr::EParseInt::mc_NoNumber && Key.m_Min <= 0 && Key.m_Max >= 0))
				continue;
			// A slash in the path marks a key of the test settings; the message names only what
			// follows it.
			char const *pKey = std::strchr(Key.m_pPath, '/');
			if (!Settings.m_Refused.f_IsEmpty() || (pKey && !Settings.m_bTestSettings))
				continue;
			NStr::CStr const Written = NStr::fg_Trim(Text);
			Settings.m_Refused = NStr::TCFormat<NStr::CStrTraits_CStr>("{} ({}) is out of range: accepted from {} to {}; the run stops")
									 .f_AddArg(pKey ? pKey + 1 : Key.m_pPath)
									 .f_AddArg(Written)
									 .f_AddArg(Key.m_Min)
									 .f_AddArg(Key.m_Max)
									 .f_GetStr();
		}
		// The casts below narrow without a check of their own, so each key's range in the table
		// must fit the field it fills.
		auto fNumber = [&](ESetting _Setting) { return Values[_Setting]; };
		// The switches count only where the section is.
		auto fSwitch = [&](ESetting _Setting) { return Settings.m_bTestSettings && Values[_Setting] != 0; };

		Settings.m_Host = fText(ESetting_Host);
		Settings.m_HostW = NStr::CWStr(Settings.m_Host);
		Settings.m_Port = int32_t(fNumber(ESetting_Port));
		Settings.m_Database = fText(ESetting_Database);
		Settings.m_DatabaseW = NStr::CWStr(Settings.m_Database);
		Settings.m_User = fText(ESetting_User);
		Settings.m_UserW = NStr::CWStr(Settings.m_User);
		Settings.m_Password = NStr::CWStr(fText(ESetting_Password));
		Settings.m_bDoSetup = fSwitch(ESetting_DoSetup);
		Settings.m_UserName = NStr::CWStr(fText(ESetting_UserName));
		Settings.m_Email = NStr::CWStr(fText(ESetting_Email));
		Settings.m_ClientsFrom = uint32_t(fNumber(ESetting_ClientsFrom));
		Settings.m_ClientsTo = uint32_t(fNumber(ESetting_ClientsTo));
		Settings.m_nProjects = uint32_t(fNumber(ESetting_Projects));
		Settings.m_ClientsPerProject = uint32_t(fNumber(ESetting_ClientsPerProject));
		Settings.m_TasksPerProject = uint32_t(fNumber(ESetting_TasksPerProject));
		// The two minimums stay changeable because fCorrect may raise or lower nothing but them;
		// the maximums are fixed.
		int32_t MinReconnectDelay = int32_t(fNumber(ESetting_MinReconnectDelay));
		int32_t const MaxReconnectDelay = int32_t(fNumber(ESetting_MaxReconnectDelay));
		int32_t MinSessionTime = int32_t(fNumber(ESetting_MinSessionTime));
		int32_t const MaxSessionTime = int32_t(fNumber(ESetting_MaxSessionTime));
		Settings.m_StatusInterval = uint32_t(fNumber(ESetting_StatusInterval));
		Settings.m_TestPassword = NStr::CWStr(fText(ESetting_TestPassword));
		Settings.m_bRetrieveDocumentTree = fSwitch(ESetting_RetrieveDocumentTree);
		// A refused file is not corrected (the run stops), nor one without the test settings (no client runs).
		if (Settings.m_Refused.f_IsEmpty() && Settings.m_bTestSettings)
		{
			// A lower bound above its maximum takes the maximum, said in a line.
			auto fCorrect = [&]<typename t_CValue>(char const *_pFormat, t_CValue &_Min, t_CValue _Max) {
				if (fg_LowerBoundInOrder(_Min, _Max) == _Min)
					return;
				// Written before the assignment, since the line quotes the old bound: 50 and 10
				// are reported, then the bound becomes 10.
				Settings.m_Corrections.f_InsertLast(NStr::TCFormat<NStr::CStrTraits_CStr>(_pFormat).f_AddArg(_Min).f_AddArg(_Max).f_AddArg(_Max).f_GetStr());
				_Min = _Max;
			};
			fCorrect("ClientsFrom ({}) greater than ClientsTo ({}), setting to {}", Settings.m_ClientsFrom, Settings.m_ClientsTo);
			fCorrect("MinReconnectDelay ({}) greater than MaxReconnectDelay ({}), setting to {}", MinReconnectDelay, MaxReconnectDelay);
			fCorrect("MinSessionTime ({}) greater than MaxSessionTime ({}), setting to {}", MinSessionTime, MaxSessionTime);

			// Both ends count, so 1 to 100 gives 100 clients. This relies on the correction above,
			// without which the subtraction could wrap; 64 bits also hold the full range of 0 to
			// 4294967295 plus one.
			uint64_t const nClients = uint64_t(Settings.m_ClientsTo) - Settings.m_ClientsFrom + 1;
			if (nClients > _Capacity.m_MaxClients)
			{
				Settings.m_Refused =
					NStr::TCFormat<NStr::CStrTraits_CStr>("ClientsFrom ({}) to ClientsTo ({}) gives {} clients, more than the {} this process can hold: {}; "
														  "the run stops")
						.f_AddArg(Settings.m_ClientsFrom)
						.f_AddArg(Settings.m_ClientsTo)
						.f_AddArg(nClients)
						.f_AddArg(_Capacity.m_MaxClients)
						.f_AddArg(_Capacity.m_Limit)
						.f_GetStr();
			}
		}
		// Built last, so that the waits take the corrected minimums.
		Settings.m_ReconnectDelay = fg_WaitSeconds(MinReconnectDelay, MaxReconnectDelay);
		Settings.m_SessionTime = fg_WaitSeconds(MinSessionTime, MaxSessionTime);
		return Settings;
	}
}

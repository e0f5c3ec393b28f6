// The service-manager actions: install, remove, start, stop and the existence query, through systemctl run
// directly (never through a shell) and a unit file of our own.
//
// Windows' manager handle has no counterpart: the first query of the unit stands for opening the manager,
// so where no systemd runs every action fails with "Unable to open service manager: {}" and systemctl's
// own words. The unit file refuses what it cannot carry or what could add lines or settings to it: control
// characters and bytes that are not UTF-8 anywhere, a service or dependency name that is no plain unit
// name, a description ending in a backslash (a line continuation), quotes and backslashes in the
// executable's path. "%" (specifiers) is written doubled everywhere and "$" (variables) in the arguments;
// the executable's path takes no variables, so its "$" stays single. The file is written byte for byte.

#include "vyr/service/service_details.h"

#include "platform/process.h"
#include "platform/run_program.h"
#include "platform/thread.h"
#include "vyr/format/format.h"
#include "vyr/sys/error_text.h"
#include "vyr/exception/exception.h"
#include "vyr/file/file_system.h"
#include "vyr/file/file_utilities.h"
#include "vyr/str/parse_int.h"
#include "vyr/str/utf8.h"

#include <initializer_list>
#include <iterator>
#include <string>

namespace NVyr::NService
{
	using NStr::CStr;

	namespace
	{
		using CFormat = NStr::TCFormat<NStr::CStrTraits_CStr>;

		constexpr int64_t mc_ProcessEndTimeoutMs = 240000;

		// What one "systemctl show" tells of a unit.
		struct CUnitState
		{
			std::string m_LoadState;
			std::string m_ActiveState;
			std::string m_FragmentPath;
			int64_t m_MainPid = 0;

			[[nodiscard]] bool f_IsInstalled() const { return !m_LoadState.empty() && m_LoadState != "not-found"; }
			[[nodiscard]] bool f_IsStopped() const { return m_ActiveState == "inactive" || m_ActiveState == "failed"; }
			[[nodiscard]] bool f_IsRunningOrStarting() const
			{
				return m_ActiveState == "active" || m_ActiveState == "activating" || m_ActiveState == "reloading";
			}
		};

		CStr fg_Str(std::string const &_Text) { return CStr(_Text.c_str(), NStr::EStrEncoding_Utf); }

		NStr::CMStr fg_MStr(CStr const &_Text)
		{
			NStr::CMStr Result;
			Result = _Text;
			return Result;
		}

		CStr fg_Format1(char const *_pFormat, CStr const &_Argument)
		{
			CFormat Format(_pFormat);
			return Format.f_AddArg(_Argument).f_GetStr();
		}

		bool fg_IsUnitNameByte(char _Byte)
		{
			return (_Byte >= 'a' && _Byte <= 'z') || (_Byte >= 'A' && _Byte <= 'Z') || (_Byte >= '0' && _Byte <= '9') || _Byte == '-'
				|| _Byte == '.' || _Byte == '_';
		}

		// A unit name of ASCII letters, digits, "-", "." and "_" that fits systemd's 255 bytes.
		bool fg_IsPlainUnitName(CStr const &_Name)
		{
			char const *pName = _Name.f_GetStr();
			if (!*pName || _Name.f_GetLength() > 255 - 8)
				return false;
			for (; *pName; ++pName)
			{
				if (!fg_IsUnitNameByte(*pName))
					return false;
			}
			return true;
		}

		bool fg_HasControlCharacter(CStr const &_Text)
		{
			for (char const *pText = _Text.f_GetStr(); *pText; ++pText)
			{
				if (uint8_t(*pText) < 0x20 || uint8_t(*pText) == 0x7F)
					return true;
			}
			return false;
		}

		// A value for a unit file as it stands, but "%" doubled and, with _bVariables, "$" doubled.
		void fg_AppendEscaped(std::string &_oLine, CStr const &_Text, bool _bVariables)
		{
			for (char const *pText = _Text.f_GetStr(); *pText; ++pText)
			{
				char Char = *pText;
				if (Char == '%' || (_bVariables && Char == '$'))
					_oLine += Char;
				_oLine += Char;
			}
		}
	}

	// Runs systemctl with the arguments; true on exit status 0. Otherwise _oError tells why: systemctl's
	// own words, or how it ended, or the call that failed to run it.
	static bool fg_RunSystemCtl(CService::CSettings const &_Settings, std::initializer_list<char const *> _Arguments, std::string &_oOutput,
		CStr &_oError)
	{
		char const *pProgram = _Settings.m_SystemCtlPath.f_IsEmpty() ? "systemctl" : _Settings.m_SystemCtlPath.f_GetStr();
		char const *Arguments[8];
		if (_Arguments.size() + 2 > std::size(Arguments))
			DVyrThrow(NException::CException, "Too many arguments for systemctl");
		size_t nArguments = 0;
		Arguments[nArguments++] = pProgram;
		for (char const *pArgument : _Arguments)
			Arguments[nArguments++] = pArgument;
		Arguments[nArguments] = nullptr;

		NPlatform::CProgramResult Result;
		char const *pFailedCall = nullptr;
		if (int Error = NPlatform::fg_RunProgram(pProgram, Arguments, Result, pFailedCall))
		{
			NStr::CStrFixed256 ErrorText;
			CStr Program(pProgram, NStr::EStrEncoding_Utf);
			CFormat Format("Linux returned an error from {}({}): {}");
			_oError = Format.f_AddArg(pFailedCall).f_AddArg(Program).f_AddArg(NSys::fg_GetErrorText(ErrorText, Error).f_GetStr()).f_GetStr();
			return false;
		}
		_oOutput = std::move(Result.m_Output);
		if (Result.m_ExitCode == 0)
			return true;
		std::string Errors = Result.m_Errors;
		while (!Errors.empty() && (Errors.back() == '\n' || Errors.back() == '\r' || Errors.back() == ' '))
			Errors.pop_back();
		if (!Errors.empty())
			_oError = fg_Str(Errors);
		else if (Result.m_Signal)
		{
			CFormat Format("systemctl was ended by signal {}");
			_oError = Format.f_AddArg(Result.m_Signal).f_GetStr();
		}
		else
		{
			CFormat Format("systemctl exited with status {}");
			_oError = Format.f_AddArg(Result.m_ExitCode).f_GetStr();
		}
		return false;
	}

	// "systemctl show" of the service's unit; a failure gives false, reported with _pFailureFormat unless null.
	static bool fg_QueryUnit(CService::CSettings const &_Settings, CUnitState &_oState, char const *_pFailureFormat)
	{
		CStr Unit = fg_Format1("{}.service", _Settings.m_ServiceName);
		std::string Output;
		CStr Error;
		if (!fg_RunSystemCtl(_Settings, {"show", "--property=LoadState,ActiveState,MainPID,FragmentPath", "--", Unit.f_GetStr()}, Output, Error))
		{
			if (_pFailureFormat)
				_Settings.f_ReportError(fg_Format1(_pFailureFormat, Error));
			return false;
		}
		_oState = CUnitState{};
		size_t Position = 0;
		while (Position < Output.size())
		{
			size_t End = Output.find('\n', Position);
			if (End == std::string::npos)
				End = Output.size();
			std::string Line = Output.substr(Position, End - Position);
			Position = End + 1;
			size_t Equals = Line.find('=');
			if (Equals == std::string::npos)
				continue;
			std::string Key = Line.substr(0, Equals);
			std::string Value = Line.substr(Equals + 1);
			if (Key == "LoadState")
				_oState.m_LoadState = Value;
			else if (Key == "ActiveState")
				_oState.m_ActiveState = Value;
			else if (Key == "FragmentPath")
				_oState.m_FragmentPath = Value;
			else if (Key == "MainPID")
				(void)NStr::fg_ParseIntWhole(Value.c_str(), 0, INT64_MAX, _oState.m_MainPid); // anything else leaves 0, as a unit that runs nothing
		}
		return true;
	}

	// Runs systemctl for an action on the unit; a failure is reported with _pFailureFormat.
	static bool fg_UnitCommand(CService::CSettings const &_Settings, std::initializer_list<char const *> _Arguments, char const *_pFailureFormat)
	{
		std::string Output;
		CStr Error;
		if (fg_RunSystemCtl(_Settings, _Arguments, Output, Error))
			return true;
		_Settings.f_ReportError(fg_Format1(_pFailureFormat, Error));
		return false;
	}

	static CStr fg_NotFoundText(CService::CSettings const &_Settings)
	{
		return fg_Format1("Unit {}.service not found.", _Settings.m_ServiceName);
	}

	// fg_QueryUnit, and a unit that is not installed is reported with _pNotFoundFormat.
	static bool fg_QueryInstalledUnit(CService::CSettings const &_Settings, CUnitState &_oState, char const *_pFailureFormat, char const *_pNotFoundFormat)
	{
		if (!fg_QueryUnit(_Settings, _oState, _pFailureFormat))
			return false;
		if (_oState.f_IsInstalled())
			return true;
		_Settings.f_ReportError(fg_Format1(_pNotFoundFormat, fg_NotFoundText(_Settings)));
		return false;
	}

	bool CService::CDetails::fp_CheckUserMode()
	{
		switch (fp_Settings().m_UserMode)
		{
		case EUserMode_AllUsers:
			fp_Settings().f_ReportError(CStr("User services (-AllUsers) are not supported on this platform"));
			return false;
		case EUserMode_LocalUser:
			fp_Settings().f_ReportError(CStr("Local user services (-LocalUser) are not supported on this platform"));
			return false;
		default:
			return true;
		}
	}

	int32_t CService::CDetails::fp_ServiceExists(bool &_obInstalled)
	{
		_obInstalled = false;
		if (!fp_CheckUserMode())
			return 1;
		CUnitState State;
		if (!fg_QueryUnit(fp_Settings(), State, "Unable to open service manager: {}"))
			return 1;
		_obInstalled = State.f_IsInstalled();
		return 0;
	}

	int32_t CService::CDetails::fp_ServiceExistsOrNotice(bool &_obInstalled, char const *_pTitle, char const *_pText)
	{
		if (fp_ServiceExists(_obInstalled) != 0)
			return 1;
		if (!_obInstalled && !fp_Settings().m_MessageOutput.f_IsEmpty())
			fp_Settings().m_MessageOutput(CStr(_pTitle), CStr(_pText));
		return 0;
	}

	CStr CService::CDetails::fp_GetBinaryPath() const
	{
		CSettings const &Settings = fp_Settings();
		bool bQuoted = Settings.m_ExecutablePath.f_GetStr()[0] == '"';
		CFormat Format(bQuoted ? "{}" : "\"{}\"");
		CStr Path = Format.f_AddArg(Settings.m_ExecutablePath).f_GetStr();
		if (Settings.m_ServiceCommandLine.f_IsEmpty())
		{
			CFormat Arguments("{} -Service {}");
			return Arguments.f_AddArg(Path).f_AddArg(Settings.m_ServiceName).f_GetStr();
		}
		CFormat Arguments("{} {}");
		return Arguments.f_AddArg(Path).f_AddArg(Settings.m_ServiceCommandLine).f_GetStr();
	}

	// The unit file's text, or an empty text with _oError set when a name or value would change its meaning.
	static std::string fg_BuildUnitFile(CService::CSettings const &_Settings, CStr &_oError)
	{
		if (!fg_IsPlainUnitName(_Settings.m_ServiceName))
		{
			_oError = fg_Format1("The service name \"{}\" is not a plain unit name", _Settings.m_ServiceName);
			return {};
		}
		for (CStr const &Dependency : _Settings.m_Dependencies)
		{
			if (!fg_IsPlainUnitName(Dependency))
			{
				_oError = fg_Format1("The dependency \"{}\" is not a plain unit name", Dependency);
				return {};
			}
		}
		for (CStr const *pValue : {&_Settings.m_Description, &_Settings.m_ExecutablePath, &_Settings.m_ServiceCommandLine})
		{
			if (fg_HasControlCharacter(*pValue))
			{
				_oError = CStr("A control character in the description, the executable path or the service command line");
				return {};
			}
			if (!NStr::fg_IsWellFormedUtf8(pValue->f_GetStr(), size_t(pValue->f_GetLength())))
			{
				_oError = CStr("A byte that is not UTF-8 in the description, the executable path or the service command line");
				return {};
			}
		}
		// The path goes between quotes, where systemd takes no quote, backslash or apostrophe as itself.
		CStr Executable = _Settings.m_ExecutablePath;
		mint ExecutableLength = Executable.f_GetLength();
		if (ExecutableLength >= 2 && Executable.f_GetStr()[0] == '"' && Executable.f_GetStr()[ExecutableLength - 1] == '"')
			Executable = Executable.f_Mid(1, ExecutableLength - 2);
		for (char const *pPath = Executable.f_GetStr(); *pPath; ++pPath)
		{
			if (*pPath == '"' || *pPath == '\\' || *pPath == '\'')
			{
				_oError = fg_Format1("The executable path {} holds a quote or a backslash, which a unit file cannot carry", _Settings.m_ExecutablePath);
				return {};
			}
		}
		char const *pDescription = _Settings.m_Description.f_GetStr();
		if (_Settings.m_Description.f_GetLength() && pDescription[_Settings.m_Description.f_GetLength() - 1] == '\\')
		{
			_oError = CStr("The description ends in a backslash");
			return {};
		}

		std::string Unit = "[Unit]\nDescription=";
		fg_AppendEscaped(Unit, _Settings.m_Description, false);
		Unit += "\n";
		if (!_Settings.m_Dependencies.f_IsEmpty())
		{
			std::string Names;
			for (CStr const &Dependency : _Settings.m_Dependencies)
				Names += std::string(" ") + Dependency.f_GetStr() + ".service";
			Unit += "Requires=" + Names.substr(1) + "\nAfter=" + Names.substr(1) + "\n";
		}
		// Two restarts after a crash, none after that, counted over a day.
		Unit += "StartLimitIntervalSec=86400\nStartLimitBurst=3\n\n[Service]\nType=notify\nExecStart=\"";
		fg_AppendEscaped(Unit, Executable, false);
		Unit += '"';
		if (_Settings.m_ServiceCommandLine.f_IsEmpty())
			Unit += std::string(" -Service ") + _Settings.m_ServiceName.f_GetStr();
		else
		{
			Unit += ' ';
			fg_AppendEscaped(Unit, _Settings.m_ServiceCommandLine, true);
		}
		Unit += "\nRestart=on-failure\nRestartSec=0\nTimeoutStopSec=43200\n";
		if (_Settings.m_MaxOpenFiles)
			Unit += "LimitNOFILE=" + std::to_string(_Settings.m_MaxOpenFiles) + "\n";
		if (_Settings.m_bUnboundedTasks)
			Unit += "TasksMax=infinity\n";
		Unit += "\n[Install]\nWantedBy=multi-user.target\n";
		return Unit;
	}

	// The unit's bytes as they are, readable by everyone whatever the umask (systemd's tools run as any user).
	static void fg_WriteUnitFile(NStr::CMStr const &_Path, std::string const &_Unit)
	{
		NSys::NFile::IFileHandle *pFile = NSys::NFile::fg_OpenHelper(_Path, NFile::EFileOpen(0x1188));
		try
		{
			NSys::NFile::fg_SetMode(pFile, 0644);
			(void)NSys::NFile::fg_Write(pFile, _Unit.data(), 0, uint32_t(_Unit.size()));
		}
		catch (...)
		{
			try
			{
				NSys::NFile::fg_Close(pFile);
			}
			catch (NFile::CExceptionFile const &)
			{
			}
			throw;
		}
		NSys::NFile::fg_Close(pFile);
	}

	// Writes the unit file into the unit folder and has the manager read it again.
	static bool fg_WriteUnit(CService::CSettings const &_Settings, CStr const &_BinaryPath)
	{
		CStr Error;
		std::string Unit = fg_BuildUnitFile(_Settings, Error);
		if (!Unit.empty())
		{
			CStr Directory = _Settings.m_UnitDirectory.f_IsEmpty() ? CStr("/etc/systemd/system") : _Settings.m_UnitDirectory;
			CFormat PathFormat("{}/{}.service");
			CStr Path = PathFormat.f_AddArg(Directory).f_AddArg(_Settings.m_ServiceName).f_GetStr();
			try
			{
				fg_WriteUnitFile(fg_MStr(Path), Unit);
			}
			catch (NFile::CExceptionFile const &_Exception)
			{
				Error = _Exception.f_GetMessage();
			}
			std::string Output;
			if (Error.f_IsEmpty())
				(void)fg_RunSystemCtl(_Settings, {"daemon-reload"}, Output, Error);
		}
		if (Error.f_IsEmpty())
			return true;
		CFormat Format("Error returned when creating service {}\r\n{}");
		_Settings.f_ReportError(Format.f_AddArg(_BinaryPath).f_AddArg(Error).f_GetStr());
		return false;
	}

	// Disables the unit, deletes its file and has the manager forget it.
	static bool fg_DeleteUnit(CService::CSettings const &_Settings, CUnitState const &_State)
	{
		char const *pFailure = "Unable to delete service: {}";
		CStr Unit = fg_Format1("{}.service", _Settings.m_ServiceName);
		if (_State.m_FragmentPath.empty())
		{
			_Settings.f_ReportError(fg_Format1(pFailure, fg_Format1("Unit {} has no unit file", Unit)));
			return false;
		}
		if (!fg_UnitCommand(_Settings, {"disable", "--quiet", "--", Unit.f_GetStr()}, pFailure))
			return false;
		try
		{
			// systemd may still know a unit whose file is gone already.
			CStr Path = fg_Str(_State.m_FragmentPath);
			if (NFile::fg_Exists(Path, 0x20))
				NSys::NFile::fg_Delete(NStr::CStrNonTracked(Path));
		}
		catch (NFile::CExceptionFile const &_Exception)
		{
			_Settings.f_ReportError(fg_Format1(pFailure, _Exception.f_GetMessage()));
			return false;
		}
		return fg_UnitCommand(_Settings, {"daemon-reload"}, pFailure);
	}

	int32_t CService::CDetails::fp_InstallService(bool _bIfNotAdded)
	{
		CSettings const &Settings = fp_Settings();
		if (!fp_CheckUserMode())
			return 1;
		CUnitState State;
		if (!fg_QueryUnit(Settings, State, "Unable to open service manager: {}"))
			return 1;
		CStr BinaryPath = fp_GetBinaryPath();
		if (_bIfNotAdded && State.f_IsInstalled())
		{
			// The command and the dependencies change; whether it starts at boot stays.
			return fg_WriteUnit(Settings, BinaryPath) ? 0 : 1;
		}
		if (State.f_IsInstalled() && !fg_DeleteUnit(Settings, State))
			return 1;
		if (!fg_WriteUnit(Settings, BinaryPath))
			return 1;
		CStr Unit = fg_Format1("{}.service", Settings.m_ServiceName);
		std::string Output;
		CStr Error;
		if (!fg_RunSystemCtl(Settings, {"enable", "--quiet", "--", Unit.f_GetStr()}, Output, Error))
		{
			CFormat Format("Error returned when creating service {}\r\n{}");
			Settings.f_ReportError(Format.f_AddArg(BinaryPath).f_AddArg(Error).f_GetStr());
			return 1;
		}
		return 0;
	}

	int32_t CService::CDetails::fp_RemoveService()
	{
		CSettings const &Settings = fp_Settings();
		bool bInstalled = false;
		if (fp_ServiceExistsOrNotice(bInstalled, "Remove Service", "Service is not installed so it has not been removed") != 0)
			return 1;
		if (!bInstalled)
			return 0;
		if (fp_StopService(true) != 0)
			return 1;
		CUnitState State;
		if (!fg_QueryUnit(Settings, State, "Unable to open service manager: {}"))
			return 1;
		if (!State.f_IsInstalled())
		{
			// It went away meanwhile: nothing was deleted by us, so that is no success.
			Settings.f_ReportError(fg_Format1("Unable to delete service: {}", fg_NotFoundText(Settings)));
			return 1;
		}
		return fg_DeleteUnit(Settings, State) ? 0 : 1;
	}

	int32_t CService::CDetails::fp_StartService()
	{
		CSettings const &Settings = fp_Settings();
		if (!fp_CheckUserMode())
			return 1;
		CUnitState State;
		char const *pFailure = "Unable to start service: {}";
		if (!fg_QueryInstalledUnit(Settings, State, "Unable to open service manager: {}", pFailure))
			return 1;
		if (State.f_IsRunningOrStarting())
			return 0;
		CStr Unit = fg_Format1("{}.service", Settings.m_ServiceName);
		if (!fg_UnitCommand(Settings, {"start", "--", Unit.f_GetStr()}, pFailure))
			return 1;
		// While the state can be read and the service is starting; a state that cannot be read says nothing.
		bool bKnown;
		while ((bKnown = fg_QueryUnit(Settings, State, nullptr)) && State.m_ActiveState == "activating")
			NPlatform::fg_SleepMs(10);
		if (bKnown && !State.f_IsRunningOrStarting())
		{
			CStr ActiveState = fg_Str(State.m_ActiveState);
			Settings.f_ReportError(fg_Format1(pFailure, fg_Format1("the service stopped while it was starting (state {})", ActiveState)));
			return 1;
		}
		return 0;
	}

	int32_t CService::CDetails::fp_StopService(bool _bWait)
	{
		CSettings const &Settings = fp_Settings();
		bool bInstalled = false;
		if (fp_ServiceExistsOrNotice(bInstalled, "Stop Service", "Service is not installed so it has not been stopped") != 0)
			return 1;
		if (!bInstalled)
			return 0;
		CUnitState State;
		char const *pFailure = "Unable to stop service: {}";
		if (!fg_QueryInstalledUnit(Settings, State, "Unable to query service manager: {}", pFailure))
			return 1;
		if (State.f_IsStopped() && !_bWait)
			return 0;
		int64_t ProcessId = State.m_MainPid;
		if (!State.f_IsStopped())
		{
			CStr Unit = fg_Format1("{}.service", Settings.m_ServiceName);
			if (!fg_UnitCommand(Settings, {"stop", "--no-block", "--", Unit.f_GetStr()}, pFailure))
				return 1;
			while (fg_QueryUnit(Settings, State, nullptr) && !State.f_IsStopped())
				NPlatform::fg_SleepMs(10);
		}
		// A stop that times out waiting for the process still counts as done.
		if (ProcessId > 0)
			(void)NPlatform::fg_WaitForProcessEnd(ProcessId, mc_ProcessEndTimeoutMs);
		return 0;
	}
}

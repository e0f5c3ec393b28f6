// The service host's settings: the command line, the "ServiceName" and "ServiceMode" files.

#include "vyr/service/service.h"

#include "vyr/exception/exception.h"
#include "vyr/format/format.h"
#include "vyr/service/option_map.h"
#include "vyr/file/file_utilities.h"

namespace NVyr::NService
{
	using NStr::CMStr;
	using NStr::CStr;
	using CSettings = CService::CSettings;

	namespace
	{
		// Names compare in UTF-8, whatever width the argument or the file came in.
		CStr fg_ToStr(CMStr const &_Text) { return _Text.f_GetStr(true); }

		// An empty text counts as no hyphen; the length test comes first so that unit 0 is read
		// only when there is one.
		bool fg_BeginsWithHyphen(CMStr const &_Text) { return _Text.f_GetLength() > 0 && _Text.f_GetUnit(0) == '-'; }

		// ASCII letters and the Latin-1 letters 0xC0..0xDF fold to lower case.
		uint32_t fg_FoldCase(uint32_t _Unit)
		{
			// Both ranges lie 0x20 below their lower case: 'A' (0x41) becomes 0x61, and 0xC0
			// becomes 0xE0.
			if ((_Unit >= 'A' && _Unit <= 'Z') || (_Unit >= 0xC0 && _Unit <= 0xDF))
				return _Unit + 0x20;
			return _Unit;
		}

		// Only _Text is folded, so _pLowerCase must already be in lower case or nothing matches.
		bool fg_EqualsNoCase(CMStr const &_Text, char const *_pLowerCase)
		{
			mint Length = _Text.f_GetLength();
			mint i = 0;
			for (; i < Length && _pLowerCase[i]; ++i)
			{
				// The cast keeps a pattern byte from 0x80 up from turning negative where char is
				// signed.
				if (fg_FoldCase(_Text.f_GetUnit(i)) != uint8_t(_pLowerCase[i]))
					return false;
			}
			// Both must end together: "all" against "allusers" stops at i = 3 with 'u' still to
			// come and fails, and so does "allusers" followed by a line break.
			return i == Length && !_pLowerCase[i];
		}

		// Keeps ASCII letters and digits, "-", "." and "_", and every byte from 0x7F up.
		CStr fg_SanitiseServiceName(CStr const &_Name)
		{
			// Other bytes are dropped, not replaced: "My App/1" becomes "MyApp1". A multi-byte
			// UTF-8 character passes whole, as its bytes are all 0x80 or more.
			CStr Result;
			mint Position = 0;
			char const *pName = _Name.f_GetStr();
			for (mint i = 0; i < _Name.f_GetLength(); ++i)
			{
				uint8_t Byte = uint8_t(pName[i]);
				bool bKeep = (Byte >= 'a' && Byte <= 'z') || (Byte >= 'A' && Byte <= 'Z') || (Byte >= '0' && Byte <= '9') || Byte == '-'
					|| Byte == '.' || Byte == '_' || Byte >= 0x7F;
				if (bKeep)
					Result.f_Append(Position, _Name.f_GetEncoding(), pName + i, 1);
			}
			Result.f_CommitLength(Position);
			return Result;
		}

		CStr fg_ExceptionText(NException::CExceptionBase const &_Exception) { return _Exception.f_GetMessage(); }

		CMStr fg_ToMStr(CStr const &_Text)
		{
			CMStr Result;
			Result = _Text;
			return Result;
		}
	}

	void CSettings::f_ReportError(CStr const &_Text) const
	{
		// Without an output the text is dropped, so callers need not test for one.
		if (!m_ErrorOutput.f_IsEmpty())
			m_ErrorOutput(_Text);
	}

	NPtr::TCUniquePointer<CServiceApplication> CSettings::f_CreateApplication() const
	{
		if (m_CreateApplication.f_IsEmpty())
			return {};
		return m_CreateApplication();
	}

	CStr CSettings::f_GetExecutableDirectory() const
	{
		char const *pPath = m_ExecutablePath.f_GetStr();
		mint LastSlash = -1;
		for (mint i = 0; pPath[i]; ++i)
		{
			if (pPath[i] == '/')
				LastSlash = i;
		}
		// "/opt/app/bin" has its last slash at 8 and gives "/opt/app". A bare file name gives ".",
		// and "/bin" needs its own case because the first 0 characters would be an empty text.
		if (LastSlash < 0)
			return CStr(".");
		if (LastSlash == 0)
			return CStr("/");
		return m_ExecutablePath.f_Left(LastSlash);
	}

	// The next f_ParseCommandLine reads this file back as the service name. A file error is
	// reported and gives false; other exceptions pass to the caller.
	bool CSettings::f_WriteServiceNameFile() const
	{
		NStr::TCFormat<NStr::CStrTraits_CStr> PathFormat("{}/ServiceName");
		CStr Directory = f_GetExecutableDirectory();
		CStr Path = PathFormat.f_AddArg(Directory).f_GetStr();
		try
		{
			NFile::fg_WriteStringToFile(Path, fg_ToMStr(m_ServiceName));
			return true;
		}
		catch (NFile::CExceptionFile const &_Exception)
		{
			NStr::TCFormat<NStr::CStrTraits_CStr> Format("Failed to write service name file: {}");
			CStr Error = fg_ExceptionText(_Exception);
			f_ReportError(Format.f_AddArg(Error).f_GetStr());
			return false;
		}
	}

	void CSettings::f_ParseCommandLine(NContainer::TCVector<CMStr> const &_Arguments)
	{
		// Only these fields start afresh. The service name, user mode, flags and run-as values
		// keep what they held before the call, which serves as the default.
		m_ArgumentsText.f_Clear();
		m_Action = EAction_None;
		m_IfNotAdded = false;
		m_bWriteServiceName = false;
		m_UnknownOptions.f_Clear();

		m_Arguments = _Arguments;
		// Dispatching uses up its list, so it works on a copy and m_Arguments stays whole, the
		// leading program argument included.
		NContainer::TCVector<CMStr> Work = _Arguments;
		if (!Work.f_IsEmpty())
			(void)Work.f_TakeFirst();

		// A path set beforehand is kept. If the lookup fails the path stays empty, the directory
		// becomes "." and the two files are sought in the working directory.
		if (m_ExecutablePath.f_IsEmpty())
		{
			try
			{
				m_ExecutablePath = NFile::fg_GetExecutablePathStr();
			}
			catch (NFile::CExceptionFile const &_Exception)
			{
				f_ReportError(fg_ExceptionText(_Exception));
			}
		}

		// A file beside the executable, read whole; a missing one is normal.
		CStr Directory = f_GetExecutableDirectory();
		// A file error is reported and parsing goes on with the values it has. Both files are read
		// before the options are dispatched, so the command line overrides them.
		auto fReadFile = [&](char const *_pName, char const *_pErrorFormat, auto &&_fUse) {
			NStr::TCFormat<NStr::CStrTraits_CStr> PathFormat("{}/{}");
			CStr Path = PathFormat.f_AddArg(Directory).f_AddArg(_pName).f_GetStr();
			if (!NFile::fg_Exists(Path, 0x21))
				return;
			try
			{
				_fUse(NFile::fg_ReadFileToString(Path));
			}
			catch (NFile::CExceptionFile const &_Exception)
			{
				NStr::TCFormat<NStr::CStrTraits_CStr> Format(_pErrorFormat);
				CStr Error = fg_ExceptionText(_Exception);
				f_ReportError(Format.f_AddArg(Path).f_AddArg(Error).f_GetStr());
			}
		};
		fReadFile("ServiceName", "Failed to read service name file {}. The error was: {}",
			[&](CMStr const &_Content) {
				CStr Name = fg_ToStr(_Content);
				// A name equal to the present one does not count as set, which leaves the display
				// name without a suffix.
				if (!Name.f_IsEmpty() && NStr::fg_CompareStr(Name, m_ServiceName) != 0)
				{
					m_ServiceName = Name;
					m_bNameWasSet = 1;
				}
			});
		fReadFile("ServiceMode", "Failed to read service mode file {}. The error was: {}",
			[&](CMStr const &_Content) {
				// A file with other content resets the mode to none, while a missing file leaves
				// it as it was.
				if (fg_EqualsNoCase(_Content, "allusers"))
					m_UserMode = EUserMode_AllUsers;
				else if (fg_EqualsNoCase(_Content, "localuser"))
					m_UserMode = EUserMode_LocalUser;
				else
					m_UserMode = EUserMode_None;
			});

		// Joined here because dispatching empties Work. Arguments are not quoted: "a b" and "c"
		// give "a b c".
		for (size_t i = 0; i < Work.f_GetLen(); ++i)
		{
			CStr Argument = fg_ToStr(Work[i]);
			if (i == 0)
				m_ArgumentsText = Argument;
			else
			{
				NStr::TCFormat<NStr::CStrTraits_CStr> Format("{} {}");
				m_ArgumentsText = Format.f_AddArg(m_ArgumentsText).f_AddArg(Argument).f_GetStr();
			}
		}

		if (!Work.f_IsEmpty())
			fp_DispatchOptions(Work);

		// Cleaned after the file and the options have both had their say, and before the name goes
		// into the display name or the file.
		m_ServiceName = fg_SanitiseServiceName(m_ServiceName);
		// A display name "Host" with the service name "web" becomes "Host (web)".
		if (m_bNameWasSet)
		{
			NStr::TCFormat<NStr::CStrTraits_CStr> Format("{} ({})");
			m_DisplayName = Format.f_AddArg(m_DisplayName).f_AddArg(m_ServiceName).f_GetStr();
		}
		// Tested after all options have run, so -DisableWriteService wins wherever it stands. The
		// result can be ignored, since a file error has already been reported.
		if (m_bWriteServiceName && !m_bWriteDisabled)
			(void)f_WriteServiceNameFile();
	}

	void CSettings::fp_DispatchOptions(NContainer::TCVector<CMStr> &_Work)
	{
		// A value is the next argument when it does not begin with "-"; an empty one is taken but not stored.
		auto fTakeValue = [&](CStr &_oValue) -> bool {
			if (_Work.f_IsEmpty() || fg_BeginsWithHyphen(_Work[0]))
				return false;
			CStr Value = fg_ToStr(_Work.f_TakeFirst());
			if (Value.f_IsEmpty())
				return false;
			_oValue = Value;
			return true;
		};
		// The handlers hold _Action by value, because the parameter is gone once fAction returns;
		// the rest is held by reference, so they must not outlive this call. The last action given
		// wins. A name taken here does not set m_bNameWasSet, unlike one taken by fAdd.
		auto fAction = [&](EAction _Action) {
			return [&, _Action] {
				m_Action = _Action;
				(void)fTakeValue(m_ServiceName);
			};
		};
		auto fAdd = [&](bool _bIfNotAdded) {
			return [&, _bIfNotAdded] {
				m_Action = EAction_Add;
				// Set but not cleared, so a later -AddService does not undo an earlier
				// -AddServiceIfNotAdded.
				if (_bIfNotAdded)
					m_IfNotAdded = true;
				CStr Name;
				if (fTakeValue(Name) && NStr::fg_CompareStr(Name, m_ServiceName) != 0)
				{
					m_ServiceName = Name;
					m_bNameWasSet = 1;
				}
				m_bWriteServiceName = true;
			};
		};
		auto fFlag = [&](int32_t &_Flag) {
			return [&] {
				_Flag = 1;
			};
		};
		auto fUserMode = [&](EUserMode _Mode) {
			return [&, _Mode] {
				m_UserMode = _Mode;
			};
		};
		auto fValue = [&](CStr &_Field) {
			return [&] {
				(void)fTakeValue(_Field);
			};
		};
		auto fCustom = [&] {
			// The first value is kept, and only while no action has been chosen: in "-StartService
			// -Custom x" the x stays in the list and the loop below skips it.
			if (m_Action == EAction_None && m_Custom.f_IsEmpty())
				(void)fTakeValue(m_Custom);
		};

		COptionMap Options;
		Options.f_Add("AddService", fAdd(false));
		Options.f_Add("AddServiceIfNotAdded", fAdd(true));
		Options.f_Add("RemoveService", fAction(EAction_Remove));
		Options.f_Add("StartService", fAction(EAction_Start));
		Options.f_Add("StopService", fAction(EAction_Stop));
		Options.f_Add("RunAsProgram",
			[&] {
				m_Action = EAction_RunAsProgram;
			});
		Options.f_Add("Exists", fAction(EAction_Exists));
		Options.f_Add("Service", fAction(EAction_RunAsService));
		Options.f_Add("LocalUser", fUserMode(EUserMode_LocalUser));
		Options.f_Add("AllUsers", fUserMode(EUserMode_AllUsers));
		Options.f_Add("RunAsUser", fValue(m_RunAsUser));
		Options.f_Add("RunAsGroup", fValue(m_RunAsGroup));
		Options.f_Add("DisableWriteService", fFlag(m_bWriteDisabled));
		Options.f_Add("KeepRunning", fFlag(m_bKeepRunning));
		Options.f_Add("Daemonize", fFlag(m_bDaemonize));
		Options.f_Add("Custom", fCustom);

		while (!_Work.f_IsEmpty())
		{
			CMStr Argument = _Work.f_TakeFirst();
			if (!fg_BeginsWithHyphen(Argument))
				continue; // empty, or a value that no option took
			CMStr Name = Argument.f_Mid(1);
			if (COptionMap::FHandler const *pHandler = Options.f_Find(fg_ToStr(Name)))
				(*pHandler)();
			else
			{
				// The name goes back without its hyphen, so fCustom can take it as the custom
				// value. If it stays, the next round skips it or, when it still has a hyphen,
				// looks it up again: "--KeepRunning" is noted as unknown "-KeepRunning" and then
				// matches "KeepRunning". Each round removes at least one hyphen or argument, so
				// the loop ends.
				m_UnknownOptions.f_InsertLast(fg_ToStr(Name));
				_Work.f_InsertFirst(Name);
				fCustom();
			}
		}
	}
}

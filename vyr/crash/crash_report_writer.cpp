#include "platform/console.h"
#include "vyr/crash/crash_report_writer.h"

#include "vyr/crash/crash_report_writer_details.h"
#include "platform/error_text.h"
#include "platform/file_system.h"
#include "vyr/crash/crash_dump.h"
#include "vyr/runtime/runtime.h"
#include "vyr/crash/symbol_resolver.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace NVyr::NRuntime
{
	constinit int64_t g_UtcOffsetSeconds = 0;
	constinit char g_UserDataDirectory[mc_CrashPathSize] = {};
	constinit char g_ExecutablePath[mc_CrashPathSize] = {};

	namespace
	{
		// The files of the report under way, for their removal while still empty.
		constinit CCrashFiles const *volatile g_pFilesUnderWay = nullptr;
		constinit std::atomic<uint32_t> g_WriterProgress{0};
	}

	void fg_PrepareCrashReportWriter() noexcept
	{
		time_t Now = time(nullptr);
		tm Local{};
		if (localtime_r(&Now, &Local))
			g_UtcOffsetSeconds = Local.tm_gmtoff;
		// A path that does not fit stays empty: a cut one would name some other folder.
		auto fKeepPath = [](char(&_oPath)[mc_CrashPathSize], NPlatform::CFileResult (*_fGet)(char *, size_t, size_t &) noexcept) {
			size_t Size = 0;
			if (!_fGet(_oPath, mc_CrashPathSize - 1, Size) || Size >= mc_CrashPathSize)
				Size = 0;
			_oPath[Size] = 0;
		};
		fKeepPath(g_UserDataDirectory, NPlatform::fg_GetUserDataDirectory);
		fKeepPath(g_ExecutablePath, NPlatform::fg_GetExecutablePath);
		fg_PrepareCrashDump();
		// Standard error as the start-up found it; kept here too for a writer prepared without it.
		NPlatform::fg_KeepStdError();
		fg_KeepReserveDescriptors();
		fg_KeepReserveAddressSpace();
	}

	void fg_NoteCrashWriterProgress() noexcept
	{
		g_WriterProgress.fetch_add(1, std::memory_order_relaxed);
	}

	uint32_t fg_GetCrashWriterProgress() noexcept
	{
		return g_WriterProgress.load(std::memory_order_relaxed);
	}

	void fg_RemoveEmptyCrashFiles() noexcept
	{
		CCrashFiles const *pFiles = g_pFilesUnderWay;
		if (!pFiles)
			return;
		CCrashPath const *apPaths[] = {&pFiles->m_LogPath, &pFiles->m_aDumpPaths[0], &pFiles->m_aDumpPaths[1]};
		for (CCrashPath const *pPath : apPaths)
		{
			struct stat Status;
			if (pPath->f_GetSize() && lstat(pPath->f_GetData(), &Status) == 0 && S_ISREG(Status.st_mode) && Status.st_size == 0)
				unlink(pPath->f_GetData());
		}
	}

	namespace
	{
		// The log's start: the caller's message, why symbols are missing, a report thread given up.
		void fg_AppendLogStart(CCrashText &_oText, CCrashFault const &_Fault, bool _bSymbols) noexcept
		{
			if (_Fault.m_MessageSize)
			{
				_oText << "\r\n";
				_oText.f_Append(_Fault.m_pMessage, _Fault.m_MessageSize) << "\r\n\r\n";
			}
			// Before the files are made: a symbol reader that never comes back leaves no empty files.
			if (_bSymbols)
			{
				char Error[256];
				CCrashText ErrorText;
				ErrorText.f_Init(Error, sizeof(Error));
				if (!CSymbolResolver::fs_EnsureInitialized(ErrorText))
					_oText << "Could not initialize debug help context. The error was: " << ErrorText.f_Terminate() << "\r\n\r\n";
			}

			if (_Fault.m_bReportThreadGivenUp)
			{
				(_oText << "The report thread showed no progress for ").f_Decimal(mc_ReportStallSeconds)
					<< " s and was given up: the faulting thread wrote this report, without symbols.\r\n\r\n";
			}
		}

		// The dumps, while the other threads wait; a dump that failed is removed and said in the log.
		// Returns whether the threads were stopped for them.
		bool fg_WriteDumps(CCrashFiles &_Files, CCrashFault const &_Fault, CMapsText const &_Maps, char *_pDumpScratch, CCrashText &_oText,
			CCrashWritten &_oWritten) noexcept
		{
			int(&aDumpFiles)[2] = _Files.m_aDumpFiles;
			if (aDumpFiles[0] < 0 && aDumpFiles[1] < 0)
				return false;
			fg_StopThreadsForDump(_Fault.m_ThreadId);
			for (int i = 0; i < 2; ++i)
			{
				if (aDumpFiles[i] < 0)
					continue;
				CCrashPath const &Path = _Files.m_aDumpPaths[i];
				int Error = fg_WriteCrashDump(aDumpFiles[i], _Fault, i == 1, _Maps.m_pText, _Maps.m_Size, _pDumpScratch, mc_DumpScratchSize);
				if (close(aDumpFiles[i]) != 0 && !Error)
					Error = errno;
				aDumpFiles[i] = -1;
				if (!Error)
				{
					memcpy(i ? _oWritten.m_FullDumpPath : _oWritten.m_MiniDumpPath, Path.f_GetData(), Path.f_GetSize() + 1);
					continue;
				}
				unlink(Path.f_GetData());
				char ErrorText[256];
				_oText << (i ? "Could not write full dump. The error was: " : "Could not write mini dump. The error was: ")
					   << NPlatform::fg_ErrorText(Error, ErrorText, sizeof(ErrorText)) << "\r\n\r\n";
			}
			fg_ResumeThreadsAfterDump();
			fg_AppendThreadsNotStopped(_oText);
			return true;
		}

		// The log, in one piece; a log that failed is removed and goes to standard error instead (without
		// the byte order mark, which ends at _TextStart). Returns whether the file holds it.
		bool fg_WriteLog(CCrashFiles const &_Files, CCrashText const &_Text, size_t _TextStart, CCrashWritten &_oWritten) noexcept
		{
			bool bLogWritten = false;
			if (_Files.m_LogFile >= 0)
			{
				bLogWritten = NPlatform::fg_WriteAll(_Files.m_LogFile, _Text.f_GetData(), _Text.f_GetSize());
				bLogWritten = close(_Files.m_LogFile) == 0 && bLogWritten;
				if (!bLogWritten)
					unlink(_Files.m_LogPath.f_GetData());
			}
			g_pFilesUnderWay = nullptr;
			if (bLogWritten)
				memcpy(_oWritten.m_LogPath, _Files.m_LogPath.f_GetData(), _Files.m_LogPath.f_GetSize() + 1);
			else
			{
				fg_WriteStdError(_Text.f_GetData() + _TextStart, _Text.f_GetSize() - _TextStart);
			}
			return bLogWritten;
		}

		// The message, naming only what was written; to standard error and the system log.
		void fg_WriteMessage(char *_pBuffer, CCrashFault const &_Fault, CCrashWritten const &_Written, bool _bLogWritten, bool _bFound,
			CCrashPath &_Folder, CCrashPath &_Tried) noexcept
		{
			CCrashText Message;
			Message.f_Init(_pBuffer, mc_MessageSize);
			char const *pLogName = _bLogWritten ? _Written.m_LogPath : "";
			char const *pMiniName = _Written.m_MiniDumpPath;
			char const *pFullName = _Written.m_FullDumpPath;
			bool const bAnyFile = _bLogWritten || *pMiniName || *pFullName;
			// Only the files written: the log and the mini dump to send, the full dump to keep (to send when
			// it is the only one).
			auto fAppendFiles = [&] {
				bool bListed = false;
				for (char const *pName : {pLogName, pMiniName})
				{
					if (!*pName)
						continue;
					if (bListed)
						Message << "\r\n";
					Message << pName;
					bListed = true;
				}
				if (bListed && *pFullName)
					Message << "\r\n\r\nAlso please save the following crash log file for future reference:\r\n\r\n";
				Message << pFullName;
			};
			if (_Fault.m_MessageSize)
			{
				Message.f_Append(_Fault.m_pMessage, _Fault.m_MessageSize) << "\r\n\r\n";
				if (bAnyFile)
					fAppendFiles();
			}
			else
			{
				CRuntime &Runtime = CRuntime::fs_Get();
				char const *pName = Runtime.m_ApplicationNameNonTracked.f_GetStr();
				char const *pSupport = Runtime.m_SupportAddressNonTracked.f_GetStr();
				(Message << (*pName ? pName : "The program") << " (").f_Decimal(getpid()) << ")";
				if (bAnyFile)
				{
					Message << " has encountered an unhandled exception. Please send the following crash log files to ";
					Message << (*pSupport ? pSupport : "the program's support")
							<< " along with a description of what you were doing when the program crashed.\r\n\r\n";
					fAppendFiles();
					Message << "\r\n";
				}
				else
					Message << " has encountered an unhandled exception.\r\n";
			}
			if (!_bFound)
				Message << "No crash folder was usable; tried: " << _Tried.f_Terminate();
			else if (!_bLogWritten)
				Message << "The crash log could not be written in " << _Folder.f_Terminate();
			fg_WriteStdErrorAndLog(Message.f_GetData(), Message.f_GetSize());
		}
	}

	ECrashVerdict fg_WriteCrashReport(CCrashFault &_Fault, CCrashArena const &_Arena, bool _bSymbols, CCrashWritten &_oWritten) noexcept
	{
		// What the process keeps in reserve is the report's now.
		fg_ReleaseReserveDescriptors();
		fg_ReleaseReserveAddressSpace();
		_oWritten.m_LogPath[0] = 0;
		_oWritten.m_MiniDumpPath[0] = 0;
		_oWritten.m_FullDumpPath[0] = 0;
		char *pMapsPart = _Arena.m_pMemory;
		char *pMessage = pMapsPart + mc_MapsSize;
		char *pDumpScratch = pMessage + mc_MessageSize;
		CCrashText Text;
		Text.f_Init(pDumpScratch + mc_DumpScratchSize, _Arena.m_Size - mc_MapsSize - mc_MessageSize - mc_DumpScratchSize);

		// The folder: the first candidate that passes the access test.
		char const *apBases[mc_nCrashFolderCandidates];
		fg_GetCrashFolderBases(apBases);
		CCrashPath Variable;
		fg_NormalizeCrashFolder(apBases[0], Variable);
		apBases[0] = Variable.f_GetData();
		CCrashPath Folder;
		CCrashPath Tried;
		bool const bFound = fg_FindCrashFolder(apBases, Folder, Tried);
		CCrashTime const Time = fg_LocalNow();
		fg_NoteCrashWriterProgress();

		// The log text's head.
		Text << "\xEF\xBB\xBF";
		size_t const TextStart = Text.f_GetSize();
		fg_AppendLogStart(Text, _Fault, _bSymbols);
		fg_NoteCrashWriterProgress();

		// The three files' names share one time and one random value.
		CCrashFiles Files;
		if (bFound)
		{
			fg_CreateCrashFiles(Folder.f_GetData(), Time, Files);
			g_pFilesUnderWay = &Files;
		}

		CMapsText const Maps = fg_ReadMaps(pMapsPart);
		if (_Fault.m_StackHigh <= _Fault.m_StackLow)
			fg_FindOverflowedStack(Maps.m_pText, Maps.m_Size, _Fault);

		// The dumps.
		bool const bDumped = fg_WriteDumps(Files, _Fault, Maps, pDumpScratch, Text, _oWritten);
		fg_AppendException(Text, _Fault, _bSymbols);
		fg_AppendRegisters(Text, _Fault);

		// The stack trace and the raw stack.
		uint64_t StackLimit = 0;
		uint64_t StackBase = 0;
		bool const bStack = fg_FindStack(_Fault, Maps, StackLimit, StackBase);
		fg_AppendStackTrace(Text, _Fault, _bSymbols, bStack, StackLimit, StackBase);
		if (bStack)
			fg_AppendRawStack(Text, _Fault, StackLimit, StackBase);

		// The process's resources and modules.
		fg_AppendResources(Text, Maps.m_pText, Maps.m_Size);
		if (bDumped)
			fg_AppendThreadsNotInDumps(Text);
		fg_AppendModules(Text, Maps.m_pText, Maps.m_Size);
		if (Maps.m_pOwn)
			munmap(Maps.m_pOwn, Maps.m_OwnSize);
		// The caller's extra text.
		fg_ToCrLfText(Text, _Fault.m_pExtraText, _Fault.m_ExtraTextSize);

		// The log, then the message that names what was written.
		bool const bLogWritten = fg_WriteLog(Files, Text, TextStart, _oWritten);
		fg_WriteMessage(pMessage, _Fault, _oWritten, bLogWritten, bFound, Folder, Tried);

		// The process goes on: the reserve is kept again for the next report.
		fg_KeepReserveDescriptors();
		fg_KeepReserveAddressSpace();
		// A log that failed after the folder passed its test went to standard error: the report is made.
		if (!bFound)
			return ECrashVerdict_ContinueSearch;
		return _Fault.m_bRaised ? ECrashVerdict_Continue : ECrashVerdict_EndProcess;
	}
}

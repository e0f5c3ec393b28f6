// The crash folder and the report's files: the candidates, the access test, the folder named by
// "VyrCrashDumpDir", and three new files made with one time and one random value.
#include "platform/console.h"
#include "vyr/crash/crash_report_writer.h"
#include "vyr/crash/crash_report_writer_details.h"

#include "vyr/runtime/runtime.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace NVyr::NRuntime
{
	namespace
	{
		// The random value of the crash files' names and of the access test's probe files; a mix of the clock
		// and the thread when the system has none to give yet.
		uint32_t fg_Random() noexcept
		{
			uint32_t Value = 0;
			if (getrandom(&Value, sizeof(Value), GRND_NONBLOCK) != sizeof(Value))
			{
				timespec Now;
				clock_gettime(CLOCK_MONOTONIC, &Now);
				Value = uint32_t(Now.tv_nsec * 2654435761u) ^ uint32_t(syscall(SYS_gettid));
			}
			return Value;
		}

		// A crash file's name: the kind, the local time and the random value.
		void fg_AppendName(CCrashText &_oPath, char const *_pFolder, char const *_pKind, CCrashTime const &_Time, uint32_t _Random,
			char const *_pExtension) noexcept
		{
			_oPath << _pFolder << "/" << _pKind << "_";
			_oPath.f_Decimal(_Time.m_Year) << "-";
			_oPath.f_Decimal(_Time.m_Month, 2) << "-";
			_oPath.f_Decimal(_Time.m_Day, 2) << "_";
			_oPath.f_Decimal(_Time.m_Hour, 2) << ".";
			_oPath.f_Decimal(_Time.m_Minute, 2) << ".";
			_oPath.f_Decimal(_Time.m_Second, 2) << ".";
			_oPath.f_Decimal(_Time.m_Millisecond, 3) << ".";
			_oPath.f_Hex(_Random, 8) << _pExtension;
		}

		// Creates the directory and its missing parents, each 0700. _oFirstMade: the length of the first part
		// of the path that this call made, 0 when it made none.
		bool fg_CreateDirectories(char *_pPath, size_t &_oFirstMade) noexcept
		{
			_oFirstMade = 0;
			for (char *p = _pPath + 1;; ++p)
			{
				if (*p != '/' && *p)
					continue;
				char Saved = *p;
				*p = 0;
				int Result = mkdir(_pPath, 0700);
				int Error = errno;
				*p = Saved;
				if (Result == 0 && !_oFirstMade)
					_oFirstMade = size_t(p - _pPath);
				if (Result != 0 && Error != EEXIST)
					return false;
				if (!Saved)
					break;
			}
			struct stat Status;
			return stat(_pPath, &Status) == 0 && S_ISDIR(Status.st_mode);
		}

		// Removes what fg_CreateDirectories made of the path, deepest first, each only while empty: a folder
		// refused leaves nothing behind.
		void fg_RemoveMadeDirectories(char *_pPath, size_t _FirstMade) noexcept
		{
			if (!_FirstMade)
				return;
			for (size_t Length = strlen(_pPath); Length >= _FirstMade;)
			{
				char Saved = _pPath[Length];
				_pPath[Length] = 0;
				int Result = rmdir(_pPath);
				int Error = errno;
				_pPath[Length] = Saved;
				if (Result != 0 && Error != ENOENT) // a part not made: the making stopped below it
					return;
				while (Length && _pPath[--Length] != '/')
				{
				}
			}
		}

		// A new file that nobody else can have prepared: never through a link, never an existing one.
		int fg_CreateNewFile(char const *_pPath) noexcept
		{
			return open(_pPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		}
	}

	void fg_NormalizeCrashFolder(char const *_pPath, CCrashPath &_oPath) noexcept
	{
		_oPath.f_SetSize(0);
		(void)_oPath.f_Terminate();
		if (!_pPath || !*_pPath)
			return;
		CCrashPath Joined;
		if (*_pPath != '/')
		{
			if (!getcwd(Joined.m_Buffer, sizeof(Joined.m_Buffer)))
				return;
			Joined.f_Append(Joined.m_Buffer, strlen(Joined.m_Buffer)) << "/";
		}
		Joined << _pPath;
		if (!Joined.f_GetRoom())
			return;
		// Part by part: "." goes, ".." takes the part before it away (none above the root).
		char const *p = Joined.f_Terminate();
		while (*p)
		{
			while (*p == '/')
				++p;
			char const *pEnd = p;
			while (*pEnd && *pEnd != '/')
				++pEnd;
			size_t Length = size_t(pEnd - p);
			if (Length == 2 && p[0] == '.' && p[1] == '.')
			{
				char const *pData = _oPath.f_GetData();
				size_t Size = _oPath.f_GetSize();
				while (Size && pData[Size - 1] != '/')
					--Size;
				_oPath.f_SetSize(Size ? Size - 1 : 0);
			}
			else if (Length && !(Length == 1 && p[0] == '.'))
				_oPath.f_Append("/", 1).f_Append(p, Length);
			p = pEnd;
		}
		if (!_oPath.f_GetSize())
			_oPath << "/";
		(void)_oPath.f_Terminate();
	}

	bool fg_TestAccessRights(char const *_pDirectory) noexcept
	{
		CCrashPath Directory;
		Directory << _pDirectory;
		if (!Directory.f_GetRoom())
			return false;
		char *pDirectory = const_cast<char *>(Directory.f_Terminate());
		size_t FirstMade = 0;
		bool bUsable = fg_CreateDirectories(pDirectory, FirstMade);
		if (bUsable)
		{
			CCrashPath Test;
			(Test << _pDirectory << "/TestAccessRights.").f_Decimal(fg_Random()) << ".";
			timespec Now;
			clock_gettime(CLOCK_REALTIME, &Now);
			Test.f_Decimal(Now.tv_sec) << ".";
			Test.f_Decimal(Now.tv_nsec, 9);
			bUsable = mkdir(Test.f_Terminate(), 0700) == 0 && rmdir(Test.f_GetData()) == 0;
			int File = -1;
			if (bUsable)
			{
				Test << ".file";
				File = fg_CreateNewFile(Test.f_Terminate());
				bUsable = File >= 0;
			}
			if (bUsable)
			{
				uint32_t const One = 1;
				bool bWritten = NPlatform::fg_WriteAll(File, reinterpret_cast<char const *>(&One), sizeof(One));
				bool bClosed = close(File) == 0;
				bUsable = unlink(Test.f_GetData()) == 0 && bWritten && bClosed;
			}
		}
		if (!bUsable)
			fg_RemoveMadeDirectories(pDirectory, FirstMade);
		return bUsable;
	}

	void fg_GetCrashFolderBases(char const *(&_oapBases)[mc_nCrashFolderCandidates]) noexcept
	{
		CRuntime &Runtime = CRuntime::fs_Get();
		_oapBases[0] = getenv("VyrCrashDumpDir");
		_oapBases[1] = Runtime.m_ProgramDirectoryNonTracked.f_GetStr();
		_oapBases[2] = Runtime.m_ExecutableDirectoryNonTracked.f_GetStr();
		_oapBases[3] = g_UserDataDirectory;
	}

	bool fg_FindCrashFolder(char const *const (&_apBases)[mc_nCrashFolderCandidates], CCrashPath &_oFolder, CCrashPath &_oTried) noexcept
	{
		_oTried.f_SetSize(0);
		(void)_oTried.f_Terminate();
		for (size_t i = 0; i < mc_nCrashFolderCandidates; ++i)
		{
			char const *pBase = _apBases[i];
			if (!pBase || !*pBase)
				continue;
			// The program directory is most often the executable's: one test says all.
			bool bTested = false;
			for (size_t j = 1; j < i && !bTested; ++j)
				bTested = _apBases[j] && strcmp(_apBases[j], pBase) == 0;
			if (bTested)
				continue;
			_oFolder.f_SetSize(0);
			_oFolder << pBase;
			if (i)
				_oFolder << (pBase[strlen(pBase) - 1] == '/' ? "CrashDumps" : "/CrashDumps");
			char const *pFolder = _oFolder.f_Terminate();
			if (_oTried.f_GetSize())
				_oTried << ", ";
			_oTried << pFolder;
			(void)_oTried.f_Terminate();
			if (fg_TestAccessRights(pFolder))
				return true;
		}
		_oFolder.f_SetSize(0);
		(void)_oFolder.f_Terminate();
		return false;
	}

	void fg_CreateCrashFiles(char const *_pFolder, CCrashTime const &_Time, CCrashFiles &_oFiles) noexcept
	{
		fg_CreateCrashFiles(_pFolder, _Time, &fg_Random, _oFiles);
	}

	void fg_CreateCrashFiles(char const *_pFolder, CCrashTime const &_Time, uint32_t (*_fRandom)() noexcept, CCrashFiles &_oFiles) noexcept
	{
		char const *const apDumpKinds[2] = {"MiniDump", "FullDump"};
		_oFiles.m_LogFile = -1;
		_oFiles.m_aDumpFiles[0] = _oFiles.m_aDumpFiles[1] = -1;
		for (int iTry = 0; iTry < 16; ++iTry)
		{
			uint32_t const Random = _fRandom();
			_oFiles.m_LogPath.f_SetSize(0);
			fg_AppendName(_oFiles.m_LogPath, _pFolder, "CrashLog", _Time, Random, ".txt");
			_oFiles.m_LogFile = fg_CreateNewFile(_oFiles.m_LogPath.f_Terminate());
			bool bTaken = _oFiles.m_LogFile < 0 && errno == EEXIST;
			for (int i = 0; i < 2 && _oFiles.m_LogFile >= 0; ++i)
			{
				CCrashPath &Path = _oFiles.m_aDumpPaths[i];
				Path.f_SetSize(0);
				fg_AppendName(Path, _pFolder, apDumpKinds[i], _Time, Random, ".dmp");
				_oFiles.m_aDumpFiles[i] = fg_CreateNewFile(Path.f_Terminate());
				if (_oFiles.m_aDumpFiles[i] >= 0 || errno != EEXIST)
					continue;
				// Taken: what this try made goes, the next try takes a new value for all three.
				bTaken = true;
				for (int j = 0; j < i; ++j)
				{
					if (_oFiles.m_aDumpFiles[j] >= 0)
					{
						close(_oFiles.m_aDumpFiles[j]);
						unlink(_oFiles.m_aDumpPaths[j].f_GetData());
						_oFiles.m_aDumpFiles[j] = -1;
					}
				}
				close(_oFiles.m_LogFile);
				unlink(_oFiles.m_LogPath.f_GetData());
				_oFiles.m_LogFile = -1;
			}
			if (!bTaken)
				return;
		}
	}
}

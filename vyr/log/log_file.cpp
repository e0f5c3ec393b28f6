#include "vyr/log/log_file.h"

#include "vyr/file/file_system.h"
#include "vyr/file/file_utilities.h"
#include "vyr/file/path.h"
#include "vyr/format/format.h"
#include "vyr/log/log_category.h"
#include "vyr/str/str_compare.h"
#include "vyr/time/clock.h"
#include "vyr/time/format_time.h"

#include <cstring>

namespace NVyr::NLog
{
	using NStr::CStrNonTracked;
	namespace NSysFile = NSys::NFile;

	namespace
	{
		using CFormat = NStr::TCFormat<NStr::CStrTraits_CStrNonTracked>;

		// Read, write, share read, and never an existing file: 0x8C less its truncation. Uncached, as every
		// line is flushed at once: a line that failed to reach the disk leaves nothing behind to be written later.
		constexpr NFile::EFileOpen mc_OpenNew = NFile::EFileOpen_Read | NFile::EFileOpen_Write | NFile::EFileOpen_ShareRead
			| NFile::EFileOpen_DontOpenExisting | NFile::EFileOpen_Uncached;
		// An open that a live log (which shares reading only) refuses: tells whether another writer holds the file.
		constexpr NFile::EFileOpen mc_ProbeHeld = NFile::EFileOpen_Write | NFile::EFileOpen_ShareRead | NFile::EFileOpen_ShareWrite
			| NFile::EFileOpen_ShareDelete | NFile::EFileOpen_DontCreate | NFile::EFileOpen_KeepContents | NFile::EFileOpen_Uncached;

		char const *fg_BaseName(char const *_pPath) noexcept
		{
			if (!_pPath)
				return "";
			char const *pBase = _pPath;
			for (char const *p = _pPath; *p; ++p)
			{
				if (*p == '/' || *p == '\\')
					pBase = p + 1;
			}
			return pBase;
		}

		// Every "%TIME%", found in any letter case, replaced by the stamp.
		CStrNonTracked fg_ReplaceTimeMarks(CStrNonTracked const &_Name, CStrNonTracked const &_Stamp)
		{
			CStrNonTracked Result;
			char const *p = _Name.f_GetStr();
			for (mint Found; (Found = NStr::fg_StrFindNoCase(p, "%TIME%")) >= 0; p += Found + 6)
			{
				Result += CStrNonTracked(p).f_Left(Found);
				Result += _Stamp;
			}
			Result += p;
			return Result;
		}
	}

	CLogFile::CLogFile(CStrNonTracked const &_Name, CStrNonTracked const &_Directory, FGetLocalTime _fGetLocalTime)
		: m_Name(_Name)
		, m_Directory(_Directory)
		, m_fGetLocalTime(_fGetLocalTime ? _fGetLocalTime : &NTime::fg_GetLocalTime)
	{
	}

	CStrNonTracked CLogFile::fs_FileNameStamp(NTime::CTime const &_Time)
	{
		CStrNonTracked Stamp(NTime::fg_FormatTime(_Time));
		char *pUnits = Stamp.f_GetBuffer(Stamp.f_GetLength());
		for (char *p = pUnits; *p; ++p)
		{
			if (std::strchr(":/\\ -", *p))
				*p = '_';
		}
		return Stamp;
	}

	CStrNonTracked CLogFile::fs_FormatLine(uint64_t _Id, NTime::CTime const *_pTime, uint32_t _Category, CStrNonTracked const &_Message,
		char const *const *_pContextNames, mint _ContextDepth, CLogLocation const *_pLocation)
	{
		char const *pSource = fg_BaseName(_pLocation ? _pLocation->m_pFile : nullptr);
		int32_t Line = _pLocation ? _pLocation->m_Line : 0;
		NTime::CCalendar Calendar = _pTime ? _pTime->f_GetCalendar() : NTime::CCalendar{};
		char const *pCategory = fg_GetCategoryName(_Category);
		char const *pContext = _ContextDepth > 0 && _pContextNames ? _pContextNames[_ContextDepth - 1] : "";
		// Widths are minimums ("sl"): "sj" would also cut a longer file name, line number or id.
		CFormat Format("{sl32}({sl4}) : #{nh,sl8,sf0} : [{}-{sj2,sf0}-{sj2,sf0} {sj2,sf0}:{sj2,sf0}:{sj2,sf0}] : ({sl8}) : {sl8} : {}\r\n");
		Format.f_AddArg(pSource).f_AddArg(Line).f_AddArg(_Id);
		return NTime::fg_AddDateTimeArgs(Format, Calendar).f_AddArg(pCategory).f_AddArg(pContext).f_AddArg(_Message).f_GetStr();
	}

	void CLogFile::fs_WriteLine(void *_pContext, uint64_t _Id, NTime::CTime const *_pTime, uint32_t _Category, CStrNonTracked const &_Message,
		char const *const *_pContextNames, mint _ContextDepth, mint, mint, CLogLocation const *_pLocation)
	{
		CLogFile &This = *static_cast<CLogFile *>(_pContext);
		if (!This.f_Open())
			return;
		CStrNonTracked Line = fs_FormatLine(_Id, _pTime, _Category, _Message, _pContextNames, _ContextDepth, _pLocation);
		This.m_File.f_Write(Line.f_GetStr(), Line.f_GetLength());
		This.m_File.f_Flush();
	}

	bool CLogFile::fp_OpenNew(CStrNonTracked const &_Path)
	{
		try
		{
			NSysFile::fg_CreateDirectoryHelper(NSysFile::fg_GetPathDirectory(_Path));
			m_File.f_OpenNonTracked(_Path, mc_OpenNew);
			m_Path = _Path;
			return true;
		}
		catch (NFile::CExceptionFile const &)
		{
			return false;
		}
	}

	bool CLogFile::fp_OpenNumbered(CStrNonTracked const &_Directory, CStrNonTracked const &_Stem, CStrNonTracked const &_Extension)
	{
		for (int64_t n = 0; n < 100; ++n)
		{
			CFormat Format("{}{}_{}.{}");
			if (fp_OpenNew(Format.f_AddArg(_Directory).f_AddArg(_Stem).f_AddArg(n).f_AddArg(_Extension).f_GetStr()))
				return true;
		}
		return false;
	}

	bool CLogFile::fp_MoveAside(CStrNonTracked const &_Path, CStrNonTracked const &_Directory, CStrNonTracked const &_Stem,
		CStrNonTracked const &_Extension)
	{
		NTime::CTime WriteTime;
		{
			// Linux lets a file that another writer holds open be renamed; moving a live log would leave its
			// writer writing under the old-log name.
			NFile::CFile Probe;
			Probe.f_OpenNonTracked(_Path, mc_ProbeHeld);
			WriteTime = Probe.f_GetWriteTime();
			Probe.f_Close();
		}
		CStrNonTracked Stamp = fs_FileNameStamp(WriteTime);
		for (int64_t n = 0; n < 100; ++n)
		{
			CFormat Format("{}{}_{}_{}.{}");
			CStrNonTracked Aside = Format.f_AddArg(_Directory).f_AddArg(_Stem).f_AddArg(Stamp).f_AddArg(n).f_AddArg(_Extension).f_GetStr();
			if (NSysFile::fg_Exists(Aside, NSysFile::EExists_Either))
				continue;
			NStr::CMStr Old;
			NStr::CMStr New;
			Old = _Path;
			New = Aside;
			NSysFile::fg_Rename(Old, New); // never replaces: a name taken meanwhile raises
			return true;
		}
		return false;
	}

	bool CLogFile::f_Open()
	{
		if (m_File.f_IsOpen())
			return true;

		if (NStr::fg_StrFindNoCase(m_Name.f_GetStr(), "%TIME%") >= 0)
		{
			NTime::CTime Now = m_fGetLocalTime();
			m_Name = fg_ReplaceTimeMarks(m_Name, fs_FileNameStamp(Now));
			m_bStamped = 1;
		}
		m_Name = NSysFile::fg_GetPathFile(m_Name);

		CStrNonTracked Directory = m_Directory;
		if (Directory.f_IsEmpty())
			Directory = CStrNonTracked(NFile::fg_GetUserDataDirectory());
		if (Directory.f_GetLength() == 0 || Directory.f_GetStr()[Directory.f_GetLength() - 1] != '/')
			Directory += "/";

		CStrNonTracked Stem = NSysFile::fg_GetPathFileNoExt(m_Name);
		char const *pDot = std::strrchr(m_Name.f_GetStr(), '.');
		CStrNonTracked Extension(pDot ? pDot + 1 : "");
		CStrNonTracked Path = Directory;
		Path += m_Name;

		// A stamped name is new by its stamp; a plain one moves an earlier log aside first. Either way a
		// name that cannot be created new gives way to the numbered names.
		try
		{
			if (!m_bStamped && NSysFile::fg_Exists(Path, NSysFile::EExists_File))
			{
				if (!fp_MoveAside(Path, Directory, Stem, Extension))
					return fp_OpenNumbered(Directory, Stem, Extension);
			}
		}
		catch (NException::CException const &)
		{
			return fp_OpenNumbered(Directory, Stem, Extension);
		}
		return fp_OpenNew(Path) || fp_OpenNumbered(Directory, Stem, Extension);
	}
}

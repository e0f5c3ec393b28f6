/*
 * Turns configuration text into log destinations and sends each logged line to those whose filter
 * admits it. f_LoadConfig finds and reads the file, f_ApplyConfig splits it into lines and items,
 * and fp_AddConfigDestination builds a destination from them, creating the log file where one is
 * named. Logging runs through f_Log and fp_Write, which hold the logger's lock first and a file's
 * lock inside it. The parsed items are views into the configuration text, so whatever must outlive
 * the parsing is copied into strings.
 */
#include "vyr/log/logger.h"

#include "vyr/file/file_system.h"
#include "vyr/file/file_utilities.h"
#include "vyr/format/format.h"
#include "vyr/time/clock.h"

#include <cstdio>

namespace NVyr::NLog
{
	using NStr::CStrNonTracked;

	namespace
	{
		constexpr std::string_view mc_Blanks = " \b\t\n\r";

		std::string_view fg_TrimBlanks(std::string_view _Text) noexcept
		{
			size_t First = _Text.find_first_not_of(mc_Blanks);
			// A text of blanks alone has no first character to cut from; substr at npos would
			// throw out of this noexcept function.
			if (First == std::string_view::npos)
				return {};
			// For " ab " First is 1 and the last non-blank is 2, which gives a length of 2.
			return _Text.substr(First, _Text.find_last_not_of(mc_Blanks) - First + 1);
		}

		CStrNonTracked fg_ToStr(std::string_view _Text)
		{
			CStrNonTracked Result;
			// The length is passed along because a view into the configuration text has no
			// terminator at its end.
			Result.f_AppendBuffer(_Text.data(), mint(_Text.size()), NStr::EStrEncoding_CodePoint);
			return Result;
		}

		bool fg_IsAbsolute(CStrNonTracked const &_Path) noexcept
		{
			char const *p = _Path.f_GetStr();
			// p[1] is read only when p[0] is not the terminator. A drive prefix is enough, so
			// "C:x.cfg" counts as absolute.
			return p[0] == '/' || p[0] == '\\' || (p[0] && p[1] == ':');
		}
	}

	CLogger::CLogger(FGetTime _fGetTime)
		: m_fGetTime(_fGetTime ? _fGetTime : &NTime::fg_GetTime)
	{
	}

	// Destinations still point at the owned files while these are destroyed, so no thread may log
	// through this object any more.
	CLogger::~CLogger()
	{
		// The configured files go last to first, then the lists.
		while (!m_OwnedFiles.f_IsEmpty())
			m_OwnedFiles.f_SetLen(m_OwnedFiles.f_GetLen() - 1);
		m_Destinations.f_Clear();
	}

	bool CLogger::f_LoadConfig(CStrNonTracked const &_Path, CStrNonTracked const &_ProgramDirectory, CStrNonTracked const &_ExecutableDirectory)
	{
		try
		{
			CStrNonTracked Found;
			auto fTry = [&](CStrNonTracked const &_Candidate) {
				// The first candidate that exists wins: once Found is set, later calls change
				// nothing.
				if (Found.f_IsEmpty() && !_Candidate.f_IsEmpty() && NSys::NFile::fg_Exists(_Candidate, NSys::NFile::EExists_Either))
					Found = _Candidate;
			};
			if (fg_IsAbsolute(_Path))
				fTry(_Path);
			else
			{
				for (CStrNonTracked const *pDirectory : {&_ProgramDirectory, &_ExecutableDirectory})
				{
					if (pDirectory->f_IsEmpty())
						continue;
					NStr::TCFormat<NStr::CStrTraits_CStrNonTracked> Format("{}/{}");
					fTry(Format.f_AddArg(*pDirectory).f_AddArg(_Path).f_GetStr());
				}
			}
			if (Found.f_IsEmpty())
				return false;
			f_ApplyConfig(NFile::fg_ReadTextFileNonTracked(Found));
			return true;
		}
		catch (NFile::CExceptionFile const &)
		{
			return false;
		}
	}

	void CLogger::f_ApplyConfig(CStrNonTracked const &_Text)
	{
		std::string_view Text(_Text.f_GetStr(), size_t(_Text.f_GetLength()));
		size_t Position = 0;
		for (;;)
		{
			// Line ends are among the blanks, so this skips empty lines, indentation and the line
			// end at which the previous pass stopped.
			Position = Text.find_first_not_of(mc_Blanks, Position);
			if (Position == std::string_view::npos)
				break;
			size_t End = Text.find_first_of("\r\n", Position);
			if (End == std::string_view::npos)
				End = Text.size();
			std::string_view Line = Text.substr(Position, End - Position);
			Position = End;

			size_t Colon = Line.find(':');
			// Without a colon, substr takes the whole line as the destination name and the item
			// list stays empty.
			std::string_view Destination = fg_TrimBlanks(Line.substr(0, Colon));
			NContainer::TCVector<std::string_view> Items;
			if (Colon != std::string_view::npos && Colon + 1 < Line.size())
			{
				// Only the first colon separates, so a path may hold more of them: "File:
				// C:/a.log, X|Y" gives the items "C:/a.log" and "X|Y".
				std::string_view Rest = Line.substr(Colon + 1);
				for (size_t Start = 0;;)
				{
					size_t Comma = Rest.find(',', Start);
					// An empty item between two commas is kept, since items are told apart by
					// position.
					Items.f_InsertLast(fg_TrimBlanks(Rest.substr(Start, Comma == std::string_view::npos ? std::string_view::npos : Comma - Start)));
					if (Comma == std::string_view::npos)
						break;
					Start = Comma + 1;
				}
			}
			fp_AddConfigDestination(Destination, Items);
		}
	}

	bool CLogger::fp_ParseFilter(NContainer::TCVector<std::string_view> const &_Items, size_t _First, CFilter &_oFilter)
	{
		// A missing or empty category item is valid: the mask stays 0 and the filter admits every
		// line.
		bool bAnyKnown = true;
		if (_First < _Items.f_GetLen() && !_Items[_First].empty())
		{
			bAnyKnown = false;
			std::string_view Categories = _Items[_First];
			for (size_t Start = 0;;)
			{
				size_t Bar = Categories.find('|', Start);
				std::string_view Word = fg_TrimBlanks(Categories.substr(Start, Bar == std::string_view::npos ? std::string_view::npos : Bar - Start));
				bool bKnown = false;
				_oFilter.m_CategoryMask |= fg_ParseCategory(Word, &bKnown);
				// One known word is enough to accept the item; unknown ones beside it are reported
				// and add no destination of their own.
				if (bKnown)
					bAnyKnown = true;
				else
					std::fprintf(stderr, "%s: unknown log category \"%.*s\" ignored\n", mc_pConfigFileName, int(Word.size()), Word.data());
				if (Bar == std::string_view::npos)
					break;
				Start = Bar + 1;
			}
		}
		for (size_t i = 0; i < 3; ++i)
		{
			// The texts follow the category item: items 1 to 3 for "DebugOut" (_First 0), items 2
			// to 4 for "File" (_First 1), where item 0 is the path.
			size_t Index = _First + 1 + i;
			if (Index < _Items.f_GetLen() && !_Items[Index].empty())
				_oFilter.m_Texts[i] = fg_ToStr(_Items[Index]);
		}
		return bAnyKnown;
	}

	void CLogger::fp_AddConfigDestination(std::string_view _Destination, NContainer::TCVector<std::string_view> const &_Items)
	{
		CFilter Filter;
		if (fg_EqualNoCaseAscii(_Destination, "DebugOut"))
		{
			if (fp_ParseFilter(_Items, 0, Filter))
				f_AddDestinationFiltered(&fg_WriteDebugOut, nullptr, std::move(Filter));
			return;
		}
		if (!fg_EqualNoCaseAscii(_Destination, "File") || _Items.f_IsEmpty())
			return;
		// A filter of nothing but unknown words would log everything: such a line adds no destination.
		if (!fp_ParseFilter(_Items, 1, Filter))
			return;
		auto pFile = NPtr::fg_MakeUnique<CLogFile>(fg_ToStr(_Items[0]));
		// The reference is taken before the pointer moves into the list; the file itself stays
		// where it is, even when the list grows.
		CLogFile &File = *pFile;
		{
			// The scope releases the lock before f_AddLogFile, which ends up taking m_Lock itself.
			NThread::TCLock Lock(m_Lock);
			m_OwnedFiles.f_InsertLast(std::move(pFile));
		}
		f_AddLogFile(File, std::move(Filter));
	}

	void CLogger::f_AddDestination(FLogWriter _fWriter, void *_pContext)
	{
		f_AddDestinationFiltered(_fWriter, _pContext, CFilter{});
	}

	void CLogger::f_AddDestinationFiltered(FLogWriter _fWriter, void *_pContext, CFilter &&_Filter)
	{
		NThread::TCLock Lock(m_Lock);
		// The entry is filled in place under the lock, so f_Log cannot see it without its writer
		// or filter.
		CDestination &Destination = m_Destinations.f_InsertLast(CDestination{});
		Destination.m_fWriter = _fWriter;
		Destination.m_pContext = _pContext;
		Destination.m_Filter = std::move(_Filter);
		// The writer alone identifies a file destination, so one added through f_AddDestination
		// gets the file's lock too. With this writer the context must be a CLogFile.
		if (_fWriter == &CLogFile::fs_WriteLine)
			Destination.m_pLogFile = static_cast<CLogFile *>(_pContext);
	}

	void CLogger::f_AddLogFile(CLogFile &_File, CFilter &&_Filter)
	{
		f_AddDestinationFiltered(&CLogFile::fs_WriteLine, &_File, std::move(_Filter));
	}

	void CLogger::fp_Write(CDestination &_Destination, uint64_t _Id, NTime::CTime const &_Time, uint32_t _Category,
		CStrNonTracked const &_Message, CLogLocation const &_Location)
	{
		if (!_Destination.m_pLogFile)
		{
			_Destination.m_fWriter(_Destination.m_pContext, _Id, &_Time, _Category, _Message, nullptr, 0, 0, 0, &_Location);
			return;
		}
		CLogFile &File = *_Destination.m_pLogFile;
		NThread::TCLock Lock(File.m_Lock);
		try
		{
			_Destination.m_fWriter(_Destination.m_pContext, _Id, &_Time, _Category, _Message, nullptr, 0, 0, 0, &_Location);
		}
		catch (NException::CException const &)
		{
			// The failed line is not retried; only its count survives, guarded by the file's lock.
			++File.m_nLostLines;
			return;
		}
		// The count is kept for a later line while the file is not open.
		if (File.m_nLostLines == 0 || !File.f_IsOpen())
			return;
		NStr::TCFormat<NStr::CStrTraits_CStrNonTracked> Format("{} log lines lost to write errors");
		CStrNonTracked Lost = Format.f_AddArg(File.m_nLostLines).f_GetStr();
		try
		{
			// After three failures, the next line that gets through is followed by "3 log lines
			// lost to write errors". That notice takes an id of its own but shares the time and
			// location of the line before it.
			_Destination.m_fWriter(_Destination.m_pContext, m_NextId.fetch_add(1, std::memory_order_relaxed), &_Time, ELogCategory_Error, Lost,
				nullptr, 0, 0, 0, &_Location);
			// Reached only when the notice was written; if it raises, the count stays and the next
			// successful line tries again.
			File.m_nLostLines = 0;
		}
		catch (NException::CException const &)
		{
		}
	}

	void CLogger::f_Log(uint32_t _Category, CStrNonTracked const &_Message, CLogLocation const &_Location)
	{
		// The id is taken before the lock, so concurrent threads may write their lines out of id
		// order. An id is used up even when no destination admits the line.
		uint64_t Id = m_NextId.fetch_add(1, std::memory_order_relaxed);
		NTime::CTime Time = m_fGetTime();
		NThread::TCLock Lock(m_Lock);
		for (CDestination &Destination : m_Destinations)
		{
			uint32_t Mask = Destination.m_Filter.m_CategoryMask;
			// A mask of 6 admits categories 2 and 4 but not 1; a category of 0 reaches only
			// destinations whose mask is 0.
			if (Mask == 0 || (Mask & _Category))
				fp_Write(Destination, Id, Time, _Category, _Message, _Location);
		}
	}

	mint CLogger::f_GetDestinationCount()
	{
		NThread::TCLock Lock(m_Lock);
		return mint(m_Destinations.f_GetLen());
	}

	CLogger::CDestination CLogger::f_GetDestination(mint _Index)
	{
		NThread::TCLock Lock(m_Lock);
		// The copy is made before the lock is released. _Index must be below the current
		// destination count.
		return m_Destinations[size_t(_Index)];
	}

	void CLogger::fg_WriteDebugOut(void *, uint64_t, NTime::CTime const *, uint32_t, CStrNonTracked const &, char const *const *, mint, mint, mint,
		CLogLocation const *)
	{
	}
}

#pragma once
// CLogger: the library logger. A list of destinations, each a writer with its context and a filter, and the
// log files that its configuration ("Vyr_Log_Config.txt") created. f_Log sends a line to every destination
// whose filter admits its category: a mask of 0 admits every line, any other mask the lines of its bits.
// Ids come from one counter per logger. A destination on a CLogFile is written under that file's lock; a
// line that its writer could not write is counted there, and the count is written as a line of its own
// once a line gets through again: logging never raises into the code that logged. A fork takes the
// logger's lock and its files' (vyr/process_wide/fork_handlers.cpp): a child logs as its parent did.

#include "vyr/container/vector.h"
#include "vyr/log/log_category.h"
#include "vyr/log/log_file.h"
#include "vyr/ptr/unique_pointer.h"
#include "vyr/str/str.h"
#include "vyr/lock/fork_locks.h"
#include "vyr/lock/mutual.h"

#include <atomic>
#include <cstdint>

namespace NVyr::NLog
{
	class CLogger
	{
	public:
		struct CFilter
		{
			uint32_t m_CategoryMask = 0;
			// The configuration's third to fifth items: kept, not used to select lines.
			NStr::CStrNonTracked m_Texts[3];
		};

		struct CDestination
		{
			FLogWriter m_fWriter = nullptr;
			void *m_pContext = nullptr;
			CFilter m_Filter;
			CLogFile *m_pLogFile = nullptr; // set when the context is a CLogFile: its lock and lost-line count apply
		};

		using FGetTime = NTime::CTime (*)();

		static constexpr char const *mc_pConfigFileName = "Vyr_Log_Config.txt";

		explicit CLogger(FGetTime _fGetTime = nullptr);
		~CLogger();
		CLogger(CLogger const &) = delete;
		CLogger &operator=(CLogger const &) = delete;

		// Finds and applies a configuration file; true when one was found and read. An absolute _Path is read
		// as it stands; a relative one is looked for in the program directory, then in the executable's
		// directory, never in the current directory, so the folder a program starts from cannot choose its logs.
		bool f_LoadConfig(NStr::CStrNonTracked const &_Path, NStr::CStrNonTracked const &_ProgramDirectory,
			NStr::CStrNonTracked const &_ExecutableDirectory);
		// Applies configuration text, one destination a line.
		void f_ApplyConfig(NStr::CStrNonTracked const &_Text);

		void f_AddDestination(FLogWriter _fWriter, void *_pContext);
		void f_AddDestinationFiltered(FLogWriter _fWriter, void *_pContext, CFilter &&_Filter);
		// A CLogFile destination (its writer fs_WriteLine), under the file's lock.
		void f_AddLogFile(CLogFile &_File, CFilter &&_Filter);

		void f_Log(uint32_t _Category, NStr::CStrNonTracked const &_Message, CLogLocation const &_Location);

		[[nodiscard]] mint f_GetDestinationCount();
		// A copy of destination _Index (tests and tools).
		[[nodiscard]] CDestination f_GetDestination(mint _Index);

		// Writes nothing: "DebugOut" has no reader on this system.
		static void fg_WriteDebugOut(void *_pContext, uint64_t _Id, NTime::CTime const *_pTime, uint32_t _Category,
			NStr::CStrNonTracked const &_Message, char const *const *_pContextNames, mint _ContextDepth, mint _Unused0,
			mint _Unused1, CLogLocation const *_pLocation);

	private:
		void fp_AddConfigDestination(std::string_view _Destination, NContainer::TCVector<std::string_view> const &_Items);
		// The filter of the items from _First on; false when its category item names only unknown words,
		// which would otherwise read as the unfiltered mask 0.
		bool fp_ParseFilter(NContainer::TCVector<std::string_view> const &_Items, size_t _First, CFilter &_oFilter);
		void fp_Write(CDestination &_Destination, uint64_t _Id, NTime::CTime const &_Time, uint32_t _Category,
			NStr::CStrNonTracked const &_Message, CLogLocation const &_Location);

		NThread::TMutual<> m_Lock{};
		CForkListedLock m_ForkListing{m_Lock, EForkLockOwner::mc_Logger};
		NContainer::TCVector<CDestination> m_Destinations;
		NContainer::TCVector<NPtr::TCUniquePointer<CLogFile>> m_OwnedFiles;
		std::atomic<uint64_t> m_NextId{1};
		FGetTime m_fGetTime;
	};
}

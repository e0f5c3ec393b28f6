// The exit list: priority order, registration order among equals, re-registration, and the two runs.

#include "vyr/lock/exit_list.h"
#include "vyr/process_wide/system.h"

#include <gtest/gtest.h>

#include <string>

using namespace NVyr;

namespace
{
	// Derives from CExitEntry so that the callback, which gets just the base entry, can cast back
	// to the name, log and list.
	struct CNamedEntry : CExitEntry
	{
		char m_Name;
		std::string *m_pLog;
		CExitList *m_pList;
	};

	void fg_Log(CExitEntry &_Entry)
	{
		auto &Entry = static_cast<CNamedEntry &>(_Entry);
		*Entry.m_pLog += Entry.m_Name;
		// The entry leaves its list from inside its own callback, so the run must cope with a list
		// that changes under it.
		Entry.m_pList->f_Unregister(_Entry);
	}

	struct CCase
	{
		char const *m_pRegistrations; // name letters; priorities from the table below
		char const *m_pFirstRun; // run down to priority 128
		// Only what f_RunAll adds: the log is cleared between the runs, so an entry called twice
		// would show up here.
		char const *m_pFinalRun;
	};

	int64_t fg_Priority(char _Name)
	{
		switch (_Name)
		{
		case 'A':
		case 'B':
			return 128;
		case 'C':
		case 'D':
			return 16;
		case 'E':
			return 0;
		default:
			return 200;
		}
	}

	TEST(ExitList, RunsByPriorityThenLastRegisteredFirst)
	{
		// In "ACBEDZ" the first run takes Z (200), then B before A (both 128); the final run takes
		// D before C (both 16), then E (0).
		CCase const Cases[] = {
			{"AB", "BA", ""},
			{"CD", "", "DC"},
			{"ACBEDZ", "ZBA", "DCE"},
			{"ABA", "AB", ""}, // A registered again moves to the end
			{"", "", ""},
		};
		for (auto const &Case : Cases)
		{
			CExitList List;
			std::string Log;
			// One slot per capital letter, so a repeated letter registers the same object again.
			CNamedEntry Entries[26];
			for (char const *p = Case.m_pRegistrations; *p; ++p)
			{
				CNamedEntry &Entry = Entries[*p - 'A'];
				Entry.m_Name = *p;
				Entry.m_pLog = &Log;
				Entry.m_pList = &List;
				Entry.m_Priority = fg_Priority(*p);
				Entry.m_fCallback = &fg_Log;
				List.f_Register(Entry);
			}
			List.f_Run(128);
			EXPECT_EQ(Log, Case.m_pFirstRun) << Case.m_pRegistrations;
			Log.clear();
			List.f_RunAll();
			EXPECT_EQ(Log, Case.m_pFinalRun) << Case.m_pRegistrations;
		}
	}

	TEST(ExitList, CallbackThatStaysRegisteredRunsOnce)
	{
		CExitList List;
		int Runs = 0;
		struct CCounting : CExitEntry
		{
			int *m_pRuns;
		} Entry;
		Entry.m_pRuns = &Runs;
		Entry.m_fCallback = [](CExitEntry &_Entry) { ++*static_cast<CCounting &>(_Entry).m_pRuns; };
		List.f_Register(Entry);
		List.f_RunAll();
		EXPECT_EQ(Runs, 1);
		// The callback did not unregister the entry, so the run itself must have unlinked and
		// marked it.
		EXPECT_FALSE(Entry.m_Link.f_IsLinked());
		EXPECT_TRUE(Entry.m_Flags & CExitEntry::mc_FlagFinished);
	}

	TEST(System, BuiltOnceWithBothHeaps)
	{
		CSystem &System = CSystem::fs_Get();
		EXPECT_EQ(&System, &CSystem::fs_Get());
		uint64_t Size = 100;
		void *p = System.m_DefaultHeap.f_Alloc(Size);
		EXPECT_EQ(Size, 110u);
		System.m_DefaultHeap.f_Free(p);
		// f_Alloc overwrites Size with the size it granted, so the request is set again.
		Size = 100;
		p = System.m_NonTrackedHeap.f_Alloc(Size);
		EXPECT_EQ(Size, 112u);
		System.m_NonTrackedHeap.f_Free(p);
	}
}

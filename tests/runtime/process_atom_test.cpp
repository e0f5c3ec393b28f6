// The process atom table: one winner per name, however many threads publish at once; modules with their own
// copies of the library, loaded later, share it; and what the runtime publishes through it.

#include "platform/process_atom_table.h"
#include "vyr/crash/crash_handler.h"
#include "vyr/runtime/runtime.h"

#include "test_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
	using NVyr::NPlatform::CProcessAtomTable;

	TEST(ProcessAtomTable, FirstPublisherWins)
	{
		auto pTable = std::make_unique<CProcessAtomTable>();
		int First = 0;
		int Second = 0;
		EXPECT_EQ(pTable->f_Find("Name"), nullptr);
		EXPECT_EQ(pTable->f_Publish("Name", &First), &First);
		EXPECT_EQ(pTable->f_Publish("Name", &Second), &First);
		EXPECT_EQ(pTable->f_Find("Name"), &First);
		// Names are whole: neither a prefix nor a longer name is the same atom.
		EXPECT_EQ(pTable->f_Find("Nam"), nullptr);
		EXPECT_EQ(pTable->f_Find("Name1"), nullptr);
		EXPECT_EQ(pTable->f_Publish("Name1", &Second), &Second);
		// Nothing to publish: no name is taken.
		EXPECT_EQ(pTable->f_Publish("Empty", nullptr), nullptr);
		EXPECT_EQ(pTable->f_Publish("Empty", &First), &First);
	}

	TEST(ProcessAtomTable, LongNamesAndAFullTableAreRefused)
	{
		auto pTable = std::make_unique<CProcessAtomTable>();
		int Value = 0;
		std::string const Longest(CProcessAtomTable::mc_MaxNameLength, 'n');
		EXPECT_EQ(pTable->f_Publish(Longest.c_str(), &Value), &Value);
		EXPECT_EQ(pTable->f_Find(Longest.c_str()), &Value);
		std::string const TooLong = Longest + "n";
		EXPECT_EQ(pTable->f_Publish(TooLong.c_str(), &Value), nullptr);
		EXPECT_EQ(pTable->f_Find(TooLong.c_str()), nullptr);
		for (size_t i = 1; i < CProcessAtomTable::mc_nSlots; ++i)
			EXPECT_EQ(pTable->f_Publish(std::to_string(i).c_str(), &Value), &Value) << i;
		EXPECT_EQ(pTable->f_Publish("OneTooMany", &Value), nullptr);
		// What is there stays readable.
		int Other = 0;
		EXPECT_EQ(pTable->f_Publish("7", &Other), &Value);
	}

	TEST(ProcessAtomTable, ConcurrentFirstPublishersAgree)
	{
		// Each thread publishes its own pointer under the same names, in an order of its own; every thread
		// must get back one winner per name, one of the published pointers, and the name must hold one slot.
		// Round after round on a fresh table, the threads released together.
		constexpr int mc_nThreads = 8;
		constexpr int mc_nNames = 4;
		constexpr int mc_nRounds = 500;
		char const *const Names[mc_nNames] = {"A", "B", "C", "D"};
		int Values[mc_nThreads];
		void *Results[mc_nThreads][mc_nNames] = {};
		std::unique_ptr<CProcessAtomTable> pTable;
		std::barrier Gate(mc_nThreads + 1);
		std::vector<std::thread> Threads;
		for (int iThread = 0; iThread < mc_nThreads; ++iThread)
		{
			Threads.emplace_back([&, iThread] {
				for (int Round = 0; Round < mc_nRounds; ++Round)
				{
					Gate.arrive_and_wait();
					for (int i = 0; i < mc_nNames; ++i)
					{
						int iName = (iThread / 2 + i) % mc_nNames;
						Results[iThread][iName] = pTable->f_Publish(Names[iName], &Values[iThread]);
					}
					Gate.arrive_and_wait();
				}
			});
		}
		int nBadRounds = 0;
		for (int Round = 0; Round < mc_nRounds; ++Round)
		{
			pTable = std::make_unique<CProcessAtomTable>();
			Gate.arrive_and_wait();
			Gate.arrive_and_wait();
			bool bGood = true;
			for (int iName = 0; iName < mc_nNames; ++iName)
			{
				void *pWinner = pTable->f_Find(Names[iName]);
				bGood = bGood && pWinner >= &Values[0] && pWinner < &Values[mc_nThreads];
				for (int iThread = 0; iThread < mc_nThreads; ++iThread)
					bGood = bGood && Results[iThread][iName] == pWinner;
			}
			// Four names took four slots: the rest are free for as many new names.
			for (size_t i = mc_nNames; i < CProcessAtomTable::mc_nSlots; ++i)
				bGood = bGood && pTable->f_Publish(std::to_string(i).c_str(), &Values[0]) != nullptr;
			nBadRounds += !bGood;
		}
		for (std::thread &Thread : Threads)
			Thread.join();
		EXPECT_EQ(nBadRounds, 0);
	}

	TEST(ProcessAtomTable, SharedWithALoadedModule)
	{
		CTestModule Module;
		ASSERT_TRUE(Module.f_IsLoaded()) << NVyr::NPlatform::fg_LibraryErrorText();
		auto fPublish = Module.f_Function<void *(*)(char const *, void *)>("VyrTestModule_PublishAtom");
		auto fFind = Module.f_Function<void *(*)(char const *)>("VyrTestModule_FindAtom");
		CProcessAtomTable &Table = CProcessAtomTable::fs_Get();
		int Ours = 0;
		int Theirs = 0;
		// Published here, read there; published there, read here; the second publisher gets the first's.
		EXPECT_EQ(Table.f_Publish("VyrTestAtomFromExecutable", &Ours), &Ours);
		EXPECT_EQ(fFind("VyrTestAtomFromExecutable"), &Ours);
		EXPECT_EQ(fPublish("VyrTestAtomFromExecutable", &Theirs), &Ours);
		EXPECT_EQ(fPublish("VyrTestAtomFromModule", &Theirs), &Theirs);
		EXPECT_EQ(Table.f_Find("VyrTestAtomFromModule"), &Theirs);
		EXPECT_EQ(Table.f_Publish("VyrTestAtomFromModule", &Ours), &Theirs);
		// The module's start-up found what this executable's published.
		EXPECT_EQ(fFind("VyrAssertAtom"), Table.f_Find("VyrAssertAtom"));
		EXPECT_NE(fFind("VyrDeadLockAtom"), nullptr);
		EXPECT_EQ(fFind("VyrDeadLockAtom"), Table.f_Find("VyrDeadLockAtom"));
	}

	TEST(AssertInfo, ModulesCallTheExecutablesCallback)
	{
		// The executable published its own callback; the module read it back and did not add its own.
		void *pOurs = reinterpret_cast<void *>(&NVyr::NRuntime::fg_AssertInfoCallback);
		EXPECT_EQ(CProcessAtomTable::fs_Get().f_Find("VyrAssertAtom"), pOurs);
		EXPECT_EQ(reinterpret_cast<void *>(NVyr::NRuntime::CRuntime::fs_Get().m_fAssertInfoCallback), pOurs);
		CTestModule Module;
		ASSERT_TRUE(Module.f_IsLoaded()) << NVyr::NPlatform::fg_LibraryErrorText();
		void *pRead = Module.f_Function<void *(*)()>("VyrTestModule_AssertInfoCallback")();
		ASSERT_EQ(pRead, pOurs);
		reinterpret_cast<void (*)(int32_t, char const *)>(pRead)(0, "from the module");
		EXPECT_STREQ(NVyr::NRuntime::CRuntime::fs_Get().f_GetAssertInfoText(0).f_GetStr(), "from the module");
	}

	TEST(AssertInfo, EachCallReplacesOneText)
	{
		struct CCase
		{
			int32_t m_Which;
			char const *m_pText;
			char const *m_pFirst; // the two texts afterwards
			char const *m_pSecond;
		};
		CCase const Cases[] = {
			{0, "first", "first", ""},
			{1, "second", "first", "second"},
			{0, "again", "again", "second"},
			// Any value but 0 names the second text.
			{-1, "minus", "again", "minus"},
			{INT32_MIN, "lowest", "again", "lowest"},
			{INT32_MAX, "highest", "again", "highest"},
			// Empty and absent text store an empty string.
			{0, "", "", "highest"},
			{7, nullptr, "", ""},
		};
		auto &Runtime = NVyr::NRuntime::CRuntime::fs_Get();
		NVyr::NRuntime::fg_AssertInfoCallback(0, "");
		NVyr::NRuntime::fg_AssertInfoCallback(1, "");
		for (CCase const &Case : Cases)
		{
			NVyr::NRuntime::fg_AssertInfoCallback(Case.m_Which, Case.m_pText);
			EXPECT_STREQ(Runtime.f_GetAssertInfoText(0).f_GetStr(), Case.m_pFirst) << Case.m_Which;
			EXPECT_STREQ(Runtime.f_GetAssertInfoText(1).f_GetStr(), Case.m_pSecond) << Case.m_Which;
		}
	}

	TEST(AssertInfo, ReplacedUnderItsLock)
	{
		// Writers and readers of both texts at once: every read is one whole text that some writer stored.
		std::vector<std::thread> Threads;
		std::atomic<int> nTorn{0};
		for (int iThread = 0; iThread < 4; ++iThread)
		{
			Threads.emplace_back([iThread, &nTorn] {
				std::string const Mine(100 + iThread, char('a' + iThread));
				auto &Runtime = NVyr::NRuntime::CRuntime::fs_Get();
				for (int i = 0; i < 2000; ++i)
				{
					NVyr::NRuntime::fg_AssertInfoCallback(i & 1, Mine.c_str());
					std::string Read = Runtime.f_GetAssertInfoText(~i & 1).f_GetStr();
					if (!Read.empty() && Read != std::string(size_t(100 + Read[0] - 'a'), Read[0]))
						nTorn.fetch_add(1);
				}
			});
		}
		for (std::thread &Thread : Threads)
			Thread.join();
		EXPECT_EQ(nTorn.load(), 0);
	}
}

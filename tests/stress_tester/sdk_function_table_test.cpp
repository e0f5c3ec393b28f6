/*
 * Binds fixture builds of the SDK library into function tables, checks what each outcome leaves
 * behind, and then checks the texts given for SDK result codes. A binding test typically binds
 * from a fixture folder, compares the entries with what dlsym finds under the same names, unbinds,
 * and asks the dynamic loader whether the library is still mapped. The loader counts references
 * for the whole process, so a handle left open in a test would keep a library mapped and upset the
 * later checks. The announcement counters live in the fixture library's own data and vanish when
 * it is unmapped, so tests that read them take a hold on the library first.
 */
#include "stress_tester/sdk_error_text.h"
#include "stress_tester/sdk_function_table.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <latch>
#include <string>
#include <thread>
#include <utility>

using namespace NVyr::NStressTester;

namespace
{
	// SDK_FIXTURE_ROOT has to be an absolute path: a relative folder loads nothing, as
	// LibraryNotLoaded checks.
	std::string fg_FixtureFolder(char const *_pName) { return std::string(SDK_FIXTURE_ROOT) + "/" + _pName; }

	// Whether the fixture library of the folder is mapped now, without loading it.
	bool fg_IsLoaded(char const *_pName)
	{
		void *pHandle = dlopen((fg_FixtureFolder(_pName) + "/" + mc_SdkLibraryName).c_str(), RTLD_NOW | RTLD_NOLOAD);
		// A successful open with RTLD_NOLOAD still adds a reference. Without this close the probe
		// itself would keep the library mapped, and every later check would find it loaded.
		if (pHandle)
			dlclose(pHandle);
		return pHandle != nullptr;
	}

	// Keeps a fixture library mapped, so that the announcements it counts survive the binding's release.
	class CFixtureHold
	{
	public:
		// Loads the library directly and not through the binding, so the hold itself announces
		// nothing and the counts show the bindings alone.
		explicit CFixtureHold(char const *_pName)
			: m_pHandle(dlopen((fg_FixtureFolder(_pName) + "/" + mc_SdkLibraryName).c_str(), RTLD_NOW | RTLD_LOCAL))
		{
		}
		~CFixtureHold()
		{
			if (m_pHandle)
				dlclose(m_pHandle);
		}
		// Loads and frees announced so far.
		std::pair<int, int> f_Announcements() const
		{
			// The counts stay at -1 when the lookup finds no counting function, so a fixture built
			// without announcements cannot pass for one that counted zero.
			std::pair<int, int> Counts{-1, -1};
			if (auto fCounts = reinterpret_cast<void (*)(int *, int *)>(dlsym(m_pHandle, "SdkFixtureAnnouncements")))
				fCounts(&Counts.first, &Counts.second);
			return Counts;
		}

	private:
		// Null when the load failed; the destructor then closes nothing.
		void *m_pHandle;
	};

	// The fixture's plain entries are defined without parameters, so this function type matches
	// them whatever the real signature of the slot is. The slot must be bound, since its entry is
	// called without a null check.
	int32_t fg_CallUnserved(CSdkFunctionTable const &_Table, uint32_t _Slot)
	{
		return reinterpret_cast<int32_t (*)()>(_Table.f_Entry(_Slot))();
	}
}

TEST(SdkBinding, CompleteLibraryBindsEveryNameInSlotOrder)
{
	CSdkFunctionTable Table;
	ASSERT_EQ(fg_SdkBindFromFolder(Table, fg_FixtureFolder("complete").c_str()), ESdkBind_Bound);
	ASSERT_NE(Table.m_pModule, nullptr);
	// A second handle on the image the table has already mapped, so that dlsym looks in the same
	// copy of the library.
	void *pHandle = dlopen((fg_FixtureFolder("complete") + "/" + mc_SdkLibraryName).c_str(), RTLD_NOW | RTLD_NOLOAD);
	ASSERT_NE(pHandle, nullptr);
	for (uint32_t iSlot = 0; iSlot < EQVZSdkSlot_Count; ++iSlot)
		EXPECT_EQ(Table.f_Entry(iSlot), dlsym(pHandle, mc_SdkFunctionNames[iSlot])) << mc_SdkFunctionNames[iSlot];
	// This reference has to go before the unbinding, or the library would still be mapped at the
	// last check.
	dlclose(pHandle);
	// The loop above takes its names from the table under test, so it cannot notice a name
	// standing in the wrong slot. These literals tie the table to the slot enum at three places.
	EXPECT_STREQ(mc_SdkFunctionNames[EQVZSdkSlot_SessionOpen], "QVZSdk_SessionOpen");
	EXPECT_STREQ(mc_SdkFunctionNames[EQVZSdkSlot_VersionControlEnumFiles], "QVZSdk_VersionControlEnumFiles");
	EXPECT_STREQ(mc_SdkFunctionNames[EQVZSdkSlot_SessionLock], "QVZSdk_SessionLock");

	fg_SdkUnbind(Table);
	EXPECT_EQ(Table.m_pModule, nullptr);
	EXPECT_FALSE(fg_IsLoaded("complete"));
}

TEST(SdkBinding, OlderLibraryLackingANameNeverCalledBinds)
{
	CSdkFunctionTable Table;
	ASSERT_EQ(fg_SdkBindFromFolder(Table, fg_FixtureFolder("older").c_str()), ESdkBind_Bound);
	// A name the library lacks leaves a null entry while the binding still succeeds. That holds
	// only for slots outside mc_SdkCalledSlots, whose entries must be present.
	EXPECT_EQ(Table.f_Entry(EQVZSdkSlot_SessionLock), nullptr);
	for (EQVZSdkSlot Slot : mc_SdkCalledSlots)
		EXPECT_NE(Table.f_Entry(Slot), nullptr) << mc_SdkFunctionNames[Slot];
	EXPECT_EQ(fg_CallUnserved(Table, EQVZSdkSlot_SessionGetInfo), EQVZSdkResult_NotAvailable);
	fg_SdkUnbind(Table);
	EXPECT_FALSE(fg_IsLoaded("older"));
}

TEST(SdkBinding, LibraryLackingANameIsReleasedAtOnce)
{
	CSdkFunctionTable Table;
	EXPECT_EQ(fg_SdkBindFromFolder(Table, fg_FixtureFolder("incomplete").c_str()), ESdkBind_NameMissing);
	// The comma is part of the search, so a longer name that merely begins the same way does not
	// match.
	EXPECT_NE(std::string(fg_SdkBindFailureText(ESdkBind_NameMissing).f_GetStr()).find("lacks function QVZSdk_TaskRefGetTask,"), std::string::npos)
		<< fg_SdkBindFailureText(ESdkBind_NameMissing).f_GetStr();
	EXPECT_FALSE(fg_IsLoaded("incomplete"));
	// Nothing of the released library stays reachable.
	EXPECT_EQ(Table.m_pModule, nullptr);
	// Slots whose names the library did export must read as null too, not just the one that was
	// missing.
	for (uint32_t iSlot = 0; iSlot < EQVZSdkSlot_Count; ++iSlot)
		EXPECT_EQ(Table.f_Entry(iSlot), nullptr);

	// The load was announced and so was the release; the next binding fails the same way.
	CFixtureHold Hold("incomplete");
	// The library was unmapped after the first attempt, so the hold mapped a fresh copy with its
	// counters at zero. The pair below therefore counts this one attempt.
	EXPECT_EQ(fg_SdkBindFromFolder(Table, fg_FixtureFolder("incomplete").c_str()), ESdkBind_NameMissing);
	EXPECT_EQ(Hold.f_Announcements(), std::make_pair(1, 1));
}

TEST(SdkBinding, AnnouncementsGoWithBindAndUnbind)
{
	// The hold comes before the binding: without it the unbinding would unmap the library and its
	// counters, leaving nothing to read afterwards.
	CFixtureHold Hold("announcing");
	CSdkFunctionTable Table;
	ASSERT_EQ(fg_SdkBindFromFolder(Table, fg_FixtureFolder("announcing").c_str()), ESdkBind_Bound);
	EXPECT_EQ(Hold.f_Announcements(), std::make_pair(1, 0));
	fg_SdkUnbind(Table);
	EXPECT_EQ(Hold.f_Announcements(), std::make_pair(1, 1));
}

TEST(SdkBinding, LibraryNotLoaded)
{
	CSdkFunctionTable Table;
	EXPECT_EQ(fg_SdkBindFromFolder(Table, fg_FixtureFolder("absent").c_str()), ESdkBind_NotLoaded);
	EXPECT_EQ(Table.m_pModule, nullptr);
	// Never a search of the system's paths: a relative, empty or missing folder loads nothing.
	EXPECT_EQ(fg_SdkBindFromFolder(Table, "sdk_fixtures/complete"), ESdkBind_NotLoaded);
	EXPECT_EQ(fg_SdkBindFromFolder(Table, ""), ESdkBind_NotLoaded);
	EXPECT_EQ(fg_SdkBindFromFolder(Table, nullptr), ESdkBind_NotLoaded);
	// An absolute path of 5000 characters, beyond Linux's PATH_MAX of 4096, gives null as well.
	EXPECT_EQ(fg_LoadSdkLibrary(std::string(5000, '/').c_str()), nullptr);
}

TEST(SdkBinding, EachTableHoldsItsOwnReference)
{
	CSdkFunctionTable First;
	CSdkFunctionTable Second;
	ASSERT_EQ(fg_SdkBindFromFolder(First, fg_FixtureFolder("complete").c_str()), ESdkBind_Bound);
	ASSERT_EQ(fg_SdkBindFromFolder(Second, fg_FixtureFolder("complete").c_str()), ESdkBind_Bound);
	fg_SdkUnbind(First);
	EXPECT_TRUE(fg_IsLoaded("complete"));
	// The call runs code inside the library. Had the first unbinding dropped the last reference,
	// it would jump into unmapped memory.
	EXPECT_EQ(fg_CallUnserved(Second, EQVZSdkSlot_SessionGetInfo), EQVZSdkResult_NotAvailable);
	fg_SdkUnbind(Second);
	EXPECT_FALSE(fg_IsLoaded("complete"));
}

TEST(SdkBinding, TablesOfTheLoadedLibraryShareItsEntriesOthersResolveTheirOwn)
{
	// Each table's entries are those of its own library: whether bound while another library is bound, after
	// the last table of another library released it, or while tables of the same library are bound.
	CFixtureHold Hold("announcing");
	void *pHandle = dlopen((fg_FixtureFolder("announcing") + "/" + mc_SdkLibraryName).c_str(), RTLD_NOW | RTLD_NOLOAD);
	ASSERT_NE(pHandle, nullptr);
	auto fExpectEntriesOfAnnouncing = [&](CSdkFunctionTable const &_Table, char const *_pWhich) {
		// ASSERT_EQ leaves only the lambda, so a mismatch ends this comparison and fails the test,
		// but the steps after it still run.
		for (uint32_t iSlot = 0; iSlot < EQVZSdkSlot_Count; ++iSlot)
			ASSERT_EQ(_Table.f_Entry(iSlot), dlsym(pHandle, mc_SdkFunctionNames[iSlot])) << _pWhich << " " << mc_SdkFunctionNames[iSlot];
	};
	CSdkFunctionTable Complete, Beside, After, Sharing;
	ASSERT_EQ(fg_SdkBindFromFolder(Complete, fg_FixtureFolder("complete").c_str()), ESdkBind_Bound);
	ASSERT_EQ(fg_SdkBindFromFolder(Beside, fg_FixtureFolder("announcing").c_str()), ESdkBind_Bound);
	fExpectEntriesOfAnnouncing(Beside, "beside another library");
	fg_SdkUnbind(Complete);
	EXPECT_FALSE(fg_IsLoaded("complete"));
	ASSERT_EQ(fg_SdkBindFromFolder(After, fg_FixtureFolder("announcing").c_str()), ESdkBind_Bound);
	fExpectEntriesOfAnnouncing(After, "after the other's release");
	ASSERT_EQ(fg_SdkBindFromFolder(Sharing, fg_FixtureFolder("announcing").c_str()), ESdkBind_Bound);
	fExpectEntriesOfAnnouncing(Sharing, "sharing");
	// Every binding announced its load, every unbinding its release.
	EXPECT_EQ(Hold.f_Announcements(), std::make_pair(3, 0));
	fg_SdkUnbind(Beside);
	fg_SdkUnbind(After);
	fg_SdkUnbind(Sharing);
	EXPECT_EQ(Hold.f_Announcements(), std::make_pair(3, 3));
	dlclose(pHandle);

	// A missing library is reported while the loaded one is bound.
	CSdkFunctionTable Missing;
	// A table can be bound again after it was unbound; Complete was released further up.
	ASSERT_EQ(fg_SdkBindFromFolder(Complete, fg_FixtureFolder("complete").c_str()), ESdkBind_Bound);
	EXPECT_EQ(fg_SdkBindFromFolder(Missing, fg_FixtureFolder("absent").c_str()), ESdkBind_NotLoaded);
	EXPECT_EQ(Missing.m_pModule, nullptr);
	fg_SdkUnbind(Complete);
	EXPECT_FALSE(fg_IsLoaded("complete"));
}

TEST(SdkBinding, ThreadsBoundAtOnceShareOneRecordAndEachUnbindsAlone)
{
	// Two client threads bind the same library at once: one record of entries serves both, each thread's load
	// and announcements stay its own, and either unbinds without disturbing the other. Meanwhile a library
	// that lacks a name leaves its thread unbound.
	CFixtureHold Hold("announcing");
	CFixtureHold HoldIncomplete("incomplete");
	// Each thread writes only its own element and the main thread reads them after the joins, so
	// no lock is needed.
	struct CThreadResult
	{
		ESdkBind m_Bind = ESdkBind_NotLoaded;
		CSdkFunctionTable m_Table{};
		int32_t m_CallAfterOtherUnbound = 0;
		CSdkEntries const *m_pEntriesWhileBoth = nullptr;
	};
	CThreadResult Results[2];
	ESdkBind IncompleteBind = ESdkBind_Bound;
	CSdkFunctionTable Incomplete{};
	// Three arrivals: the two threads and the main thread, which binds the incomplete library.
	// Every party must arrive whatever its binding returned, or the others wait forever; that is
	// why outcomes are stored here and asserted after the joins.
	std::latch Bound(3);
	std::latch FirstUnbound(1);
	std::thread Threads[2] = {
		std::thread([&] {
			Results[0].m_Bind = fg_SdkBindFromFolder(Results[0].m_Table, fg_FixtureFolder("announcing").c_str());
			Bound.arrive_and_wait();
			// Copied before the unbinding, which clears the table's pointer.
			Results[0].m_pEntriesWhileBoth = Results[0].m_Table.m_pEntries;
			fg_SdkUnbind(Results[0].m_Table);
			FirstUnbound.count_down();
		}),
		std::thread([&] {
			Results[1].m_Bind = fg_SdkBindFromFolder(Results[1].m_Table, fg_FixtureFolder("announcing").c_str());
			Bound.arrive_and_wait();
			Results[1].m_pEntriesWhileBoth = Results[1].m_Table.m_pEntries;
			FirstUnbound.wait();
			// After a failed binding the entry may be null, and calling it would crash the whole
			// run instead of failing this test.
			if (Results[1].m_Bind == ESdkBind_Bound)
				Results[1].m_CallAfterOtherUnbound = fg_CallUnserved(Results[1].m_Table, EQVZSdkSlot_SessionGetInfo);
		}),
	};
	IncompleteBind = fg_SdkBindFromFolder(Incomplete, fg_FixtureFolder("incomplete").c_str());
	Bound.arrive_and_wait();
	for (auto &Thread : Threads)
		Thread.join();
	ASSERT_EQ(Results[0].m_Bind, ESdkBind_Bound);
	ASSERT_EQ(Results[1].m_Bind, ESdkBind_Bound);
	// Both bound at once: one record, the entries of the loaded library.
	EXPECT_EQ(Results[0].m_Table.m_pModule, nullptr);
	// Without this, two null pointers would satisfy the comparison that follows.
	ASSERT_NE(Results[1].m_Table.m_pEntries, nullptr);
	EXPECT_EQ(Results[0].m_pEntriesWhileBoth, Results[1].m_pEntriesWhileBoth);
	EXPECT_EQ(Results[1].m_CallAfterOtherUnbound, EQVZSdkResult_NotAvailable);
	void *pHandle = dlopen((fg_FixtureFolder("announcing") + "/" + mc_SdkLibraryName).c_str(), RTLD_NOW | RTLD_NOLOAD);
	ASSERT_NE(pHandle, nullptr);
	for (uint32_t iSlot = 0; iSlot < EQVZSdkSlot_Count; ++iSlot)
		ASSERT_EQ(Results[1].m_Table.f_Entry(iSlot), dlsym(pHandle, mc_SdkFunctionNames[iSlot])) << mc_SdkFunctionNames[iSlot];
	dlclose(pHandle);

	// A third binding while one is held shares the same record; each unbinding announces its own release.
	CSdkFunctionTable Third;
	ASSERT_EQ(fg_SdkBindFromFolder(Third, fg_FixtureFolder("announcing").c_str()), ESdkBind_Bound);
	EXPECT_EQ(Third.m_pEntries, Results[1].m_Table.m_pEntries);
	EXPECT_NE(Third.m_pModule, nullptr);
	// Three loads come from the two threads and Third; the one release is the first thread's.
	EXPECT_EQ(Hold.f_Announcements(), std::make_pair(3, 1));
	fg_SdkUnbind(Results[1].m_Table);
	EXPECT_EQ(Hold.f_Announcements(), std::make_pair(3, 2));
	// The table that shared the record has just been unbound, so this shows that the record and
	// the library outlive it while Third holds on.
	EXPECT_EQ(fg_CallUnserved(Third, EQVZSdkSlot_SessionGetInfo), EQVZSdkResult_NotAvailable);
	fg_SdkUnbind(Third);
	EXPECT_EQ(Hold.f_Announcements(), std::make_pair(3, 3));
	EXPECT_EQ(Third.m_pEntries, nullptr);

	// The library lacking a name: unbound, its load and release announced once each.
	EXPECT_EQ(IncompleteBind, ESdkBind_NameMissing);
	EXPECT_EQ(Incomplete.m_pModule, nullptr);
	EXPECT_EQ(Incomplete.m_pEntries, nullptr);
	EXPECT_EQ(HoldIncomplete.f_Announcements(), std::make_pair(1, 1));
}

TEST(SdkErrorText, LongTexts)
{
	struct CCase
	{
		int32_t m_Code;
		char const *m_pText;
	};
	// The last three codes lie outside the range of results, one just above it and two below, and
	// must get the fallback text.
	CCase const Cases[] = {
		{0, "The operation completed successfully."},
		{1, "The SDK dll could not be found in the current path."},
		{13, "The connection to the server has been lost, it's up to the user of the SDK to try to connect again."},
		{31, "The called functions is not available in the client SDK."},
		{38, "No session is available in the session pool."},
		{62, "Could not create the SDK interface from the downloaded SDK implementation dll."},
		{63, "Could not create the SDK interface from the downloaded SDK implementation dll."},
		{65, "The server time differs a lot from time the time on this computer. Connection is not allowed."},
		{EQVZSdkResult_Last + 1, "Unknown error"},
		{-1, "Unknown error"},
		{INT32_MIN, "Unknown error"},
	};
	for (CCase const &Case : Cases)
	{
		EXPECT_STREQ(fg_SdkErrorText(Case.m_Code), Case.m_pText) << Case.m_Code;
		// The string form has to agree with the plain pointer for every code, the fallback
		// included.
		EXPECT_STREQ(fg_SdkErrorTextStr(Case.m_Code).f_GetStr(), Case.m_pText) << Case.m_Code;
	}
}

// A client's failed login: the long text, and for a server too busy to take it, what that means to an operator.
TEST(SdkErrorText, LoginFailureTexts)
{
	// Code 38 is its long text followed by the note in brackets; the other codes come without a
	// note.
	struct CCase
	{
		int32_t m_Code;
		char const *m_pText;
	} const Cases[] = {
		{4, "The connection to the server was unsuccessful."},
		{9, "The resource was not found or the password was incorrect when logging in."},
		{38, "No session is available in the session pool. (the server was too busy to take the login in time; the client tries again after its "
			 "reconnect delay)"},
		{-1, "Unknown error"},
	};
	for (CCase const &Case : Cases)
		EXPECT_STREQ(fg_LoginFailureText(Case.m_Code).f_GetStr(), Case.m_pText) << Case.m_Code;
}

TEST(SdkErrorText, ShortTexts)
{
	struct CCase
	{
		int32_t m_Code;
		char const *m_pText;
	};
	// Short texts exist for 0, 4 to 8, 10 to 13 and 38. The neighbours of those runs are listed to
	// fix their edges: 1 and 9 fall back to "Unknown error" here although both have a long text.
	CCase const Cases[] = {
		{0, "No error"},
		{1, "Unknown error"},
		{2, "Unknown error"},
		{3, "Unknown error"},
		{4, "Could not connect to host"},
		{5, "General login error"},
		{6, "Failed to connect to database"},
		{7, "Database does not exist"},
		{8, "Database not online"},
		{9, "Unknown error"},
		{10, "License invalid"},
		{11, "Sync error"},
		{12, "Other error"},
		{13, "Connection lost"},
		{14, "Unknown error"},
		{38, "Server busy, no session available"},
		{39, "Unknown error"},
		{-1, "Unknown error"},
	};
	for (CCase const &Case : Cases)
		EXPECT_STREQ(fg_SessionErrorShortText(Case.m_Code).f_GetStr(), Case.m_pText) << Case.m_Code;
}

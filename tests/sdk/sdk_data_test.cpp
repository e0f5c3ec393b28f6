// Data calls against the test server: what is created comes back from the enumerations, and survives a
// restart of a server that keeps its data in a file.

#include "tests/common/test_server_process.h"
#include "tests/common/temp_folder.h"

#include "qvz_sdk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace NVyr::NSdkTest;

namespace
{
	// Copies the ids, so the result outlives the list; a null list gives an empty vector.
	std::vector<uint32_t> fg_Ids(CSdkIdList const *_pList)
	{
		return _pList ? std::vector<uint32_t>(_pList->m_pIds, _pList->m_pIds + _pList->m_Count) : std::vector<uint32_t>{};
	}

	bool fg_Contains(std::vector<uint32_t> const &_Ids, uint32_t _Id)
	{
		return std::find(_Ids.begin(), _Ids.end(), _Id) != _Ids.end();
	}

	// One logged-in session; the records it returns are freed at once after reading.
	class CClient
	{
	public:
		// The outcome is kept, not asserted, because some tests expect a refused login: they read
		// m_Result, and m_pSession is then null.
		explicit CClient(uint32_t _Port, char16_t const *_pUser = u"admin", char16_t const *_pPassword = u"adminpw")
		{
			m_pSession = QVZSdk_SessionOpen(&m_Result, mc_Host, _Port, u"Main", _pUser, _pPassword, 1, nullptr, QVZSDK_VERSION, 0, 0, u"", 0, 0);
		}
		~CClient()
		{
			if (m_pSession)
				QVZSdk_SessionClose(m_pSession);
		}
		// Runs an enumeration that fills the list pointer, copies the ids, then frees the list
		// through the same session. A failing call is reported but does not stop the test; if it
		// left no list, the caller gets an empty vector.
		template <typename t_FCall>
		std::vector<uint32_t> f_List(t_FCall &&_fCall)
		{
			CSdkIdList *pList = nullptr;
			EXPECT_EQ(_fCall(&pList), 0);
			auto Ids = fg_Ids(pList);
			if (pList)
			{
				EXPECT_EQ(QVZSdk_ObjectFree(m_pSession, pList, 0), 0);
			}
			return Ids;
		}
		std::u16string f_ProjectName(uint32_t _Project)
		{
			// The name is copied before its record is freed. A failed read gives "?", which makes
			// the caller's comparison fail instead of reading a null record.
			CSdkProjectProperties *pProperties = nullptr;
			if (QVZSdk_ProjectGetProperties(m_pSession, _Project, &pProperties) != 0)
				return u"?";
			std::u16string Name(pProperties->m_pName);
			QVZSdk_ObjectFree(m_pSession, pProperties, 0);
			return Name;
		}
		QVZSdkSession *m_pSession = nullptr;
		int32_t m_Result = -1;
	};

	uint32_t fg_CreateProject(QVZSdkSession *_pSession, char16_t const *_pName)
	{
		CSdkProjectProperties Properties{};
		Properties.m_pName = _pName;
		Properties.m_Field1C = Properties.m_Field20 = Properties.m_Field24 = Properties.m_Field28 = 1;
		// If the create fails without writing an id, the caller gets 0xFFFFFFFF, which the tests
		// here also use as an id no resource has.
		uint32_t Project = 0xFFFFFFFF;
		EXPECT_EQ(QVZSdk_ProjectCreate(_pSession, &Properties, &Project), 0);
		return Project;
	}

	// Each test gets a new fixture and with it a server of its own, so the exact counts and lists
	// below do not depend on other tests. A failed assertion in SetUp keeps the test body from
	// running.
	class CSdkData : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			ASSERT_TRUE(m_Server.f_IsListening());
			ASSERT_EQ(m_Server.f_Command("user add Main admin adminpw"), "ok");
		}
		CTestServerProcess m_Server;
	};
}

TEST_F(CSdkData, ResourcesRoundTrip)
{
	CClient Client(m_Server.f_GetPort());
	ASSERT_NE(Client.m_pSession, nullptr);
	auto Before = Client.f_List([&](CSdkIdList **_ppList) { return QVZSdk_ResourceEnum(Client.m_pSession, _ppList); });
	EXPECT_EQ(Before.size(), 1u);

	// A name with quotes and a semicolon is stored as it stands.
	char16_t const *const pName = u"SDK_O'Brien\"; DROP TABLE resources;--";
	CSdkResourceProperties Properties{};
	Properties.m_pName = pName;
	Properties.m_pEmail = u"ob@example.com";
	Properties.m_Rights = 15;
	Properties.m_ResourceType = EQVZSdkResourceType_SdkUser;
	Properties.m_ResourceGroup = 0xFFFFFFFF;
	uint32_t Resource = 0;
	ASSERT_EQ(QVZSdk_ResourceCreate(Client.m_pSession, &Properties, u"pw", 1, &Resource), 0);
	// Both refused creates are handed the same Resource, and the checks below go on using it: they
	// hold only if a refusal leaves the id of the first create in place.
	EXPECT_EQ(QVZSdk_ResourceCreate(Client.m_pSession, &Properties, u"pw", 1, &Resource), EQVZSdkResult_InvalidIdentifier) << "the name is taken";
	EXPECT_EQ(QVZSdk_ResourceCreate(Client.m_pSession, &Properties, u"", 1, &Resource), 15);

	auto After = Client.f_List([&](CSdkIdList **_ppList) { return QVZSdk_ResourceEnum(Client.m_pSession, _ppList); });
	// One resource before and one successful create make two; the refused calls must add none.
	EXPECT_EQ(After.size(), 2u);
	EXPECT_TRUE(fg_Contains(After, Resource));
	CSdkResourceProperties *pRead = nullptr;
	ASSERT_EQ(QVZSdk_ResourceGetProperties(Client.m_pSession, Resource, &pRead), 0);
	EXPECT_EQ(std::u16string(pRead->m_pName), pName);
	EXPECT_EQ(std::u16string(pRead->m_pEmail), u"ob@example.com");
	// The number behind EQVZSdkResourceType_SdkUser, which was set at creation.
	EXPECT_EQ(pRead->m_ResourceType, 3u);
	EXPECT_EQ(pRead->m_Rights, 15u);
	EXPECT_EQ(QVZSdk_ObjectFree(Client.m_pSession, pRead, 0), 0);
	// pRead still holds the address of the record just freed, so the null check proves that a
	// failing call clears the pointer.
	EXPECT_EQ(QVZSdk_ResourceGetProperties(Client.m_pSession, 999999, &pRead), 14);
	EXPECT_EQ(pRead, nullptr);

	// The new user logs in with its password; impersonation takes known users only.
	CClient NewUser(m_Server.f_GetPort(), pName, u"pw");
	EXPECT_EQ(NewUser.m_Result, 0);
	EXPECT_EQ(QVZSdk_ResourceImpersonate(Client.m_pSession, Resource, 1, 0), 0);
	EXPECT_EQ(QVZSdk_ResourceImpersonate(Client.m_pSession, 0xFFFFFFFF, 1, 0), 14);
}

TEST_F(CSdkData, PasswordsAreWholeOrRefused)
{
	// Before, texts were cut to 4096 units: the longer password created a user whose stored password was its
	// first 4096 units, and any password sharing those logged in.
	CClient Client(m_Server.f_GetPort());
	ASSERT_NE(Client.m_pSession, nullptr);
	std::u16string const Longest(4096, u'p');
	// 4097 units, of which the first 4096 equal Longest: the two differ only past the limit.
	std::u16string const Over = Longest + u'q';
	CSdkResourceProperties Properties{};
	Properties.m_pName = u"SDK_Long";
	Properties.m_Rights = 15;
	Properties.m_ResourceType = EQVZSdkResourceType_SdkUser;
	Properties.m_ResourceGroup = 0xFFFFFFFF;
	uint32_t Resource = 0;
	// The refusal comes first on purpose of the name: had this call stored a user, the create with
	// Longest below would find SDK_Long taken.
	EXPECT_EQ(QVZSdk_ResourceCreate(Client.m_pSession, &Properties, Over.c_str(), 1, &Resource), 29);
	auto Users = Client.f_List([&](CSdkIdList **_ppList) { return QVZSdk_ResourceEnum(Client.m_pSession, _ppList); });
	EXPECT_EQ(Users.size(), 1u) << "nothing was created";
	ASSERT_EQ(QVZSdk_ResourceCreate(Client.m_pSession, &Properties, Longest.c_str(), 1, &Resource), 0);

	CClient Exact(m_Server.f_GetPort(), u"SDK_Long", Longest.c_str());
	EXPECT_EQ(Exact.m_Result, 0);
	// The stored password is exactly the first 4096 units of this one, so a login that compared a
	// cut text would succeed.
	CClient Longer(m_Server.f_GetPort(), u"SDK_Long", Over.c_str());
	EXPECT_EQ(Longer.m_Result, 29);
	EXPECT_EQ(Longer.m_pSession, nullptr);
}

TEST_F(CSdkData, ProjectsMembersAndTasksRoundTrip)
{
	CClient Client(m_Server.f_GetPort());
	ASSERT_NE(Client.m_pSession, nullptr);
	uint32_t Project = fg_CreateProject(Client.m_pSession, u"TestProject_0000");
	auto Projects = Client.f_List([&](CSdkIdList **_ppList) { return QVZSdk_ProjectEnum(Client.m_pSession, _ppList); });
	ASSERT_EQ(Projects, std::vector<uint32_t>{Project});
	EXPECT_EQ(Client.f_ProjectName(Project), u"TestProject_0000");

	auto Admin = Client.f_List([&](CSdkIdList **_ppList) { return QVZSdk_ResourceEnum(Client.m_pSession, _ppList); });
	CSdkProjectResourceProperties Member{};
	Member.m_MemberFlags = 4;
	EXPECT_EQ(QVZSdk_ProjectResourceAdd(Client.m_pSession, Project, Admin[0], &Member), 0);
	EXPECT_EQ(QVZSdk_ProjectResourceAdd(Client.m_pSession, Project, Admin[0], &Member), 0) << "adding a member again is harmless";
	EXPECT_EQ(QVZSdk_ProjectResourceAdd(Client.m_pSession, Project, 0xFFFFFFFF, &Member), 14);
	auto Members = Client.f_List([&](CSdkIdList **_ppList) { return QVZSdk_ProjectResourceEnum(Client.m_pSession, Project, _ppList); });
	// Admin holds one id and the member was added twice, so equality also shows that the second
	// add made no duplicate.
	EXPECT_EQ(Members, Admin);

	CSdkTaskCreateData Task{};
	CSdkTaskCreateList Tasks{};
	Tasks.m_Count = 1;
	Tasks.m_pTasks = &Task;
	std::vector<uint32_t> Created;
	for (int i = 0; i < 3; ++i)
	{
		// The same one-task list is sent three times and must give a new task each time. Each
		// result is read completely before it is freed at the end of the round.
		CSdkTaskCreateResult *pResult = nullptr;
		ASSERT_EQ(QVZSdk_TaskCreateUnified(Client.m_pSession, Project, &Tasks, &pResult), 0);
		ASSERT_EQ(pResult->m_Count, 1u);
		EXPECT_EQ(pResult->m_pEntries[0].m_Result, 0);
		uint32_t TaskId = 0xFFFFFFFF;
		ASSERT_EQ(QVZSdk_TaskRefGetTask(Client.m_pSession, pResult->m_pEntries[0].m_TaskRef, &TaskId), 0);
		// The reference from the create result must lead to the same task id that the result
		// itself names.
		EXPECT_EQ(TaskId, pResult->m_pEntries[0].m_TaskID);
		EXPECT_EQ(QVZSdk_TaskSetFullyCreated(Client.m_pSession, TaskId), 0);
		Created.push_back(TaskId);
		QVZSdk_ObjectFree(Client.m_pSession, pResult, 0);
	}
	auto Listed = Client.f_List([&](CSdkIdList **_ppList) { return QVZSdk_TaskEnum(Client.m_pSession, Project, _ppList); });
	// Vectors compare in order, so the tasks must be listed in the order they were created.
	EXPECT_EQ(Listed, Created);
	uint32_t TaskId;
	EXPECT_EQ(QVZSdk_TaskRefGetTask(Client.m_pSession, 12345, &TaskId), 14);
	CSdkIdList *pList = nullptr;
	// This server holds a single project, so Project + 100 names none.
	EXPECT_EQ(QVZSdk_TaskEnum(Client.m_pSession, Project + 100, &pList), 14);
	EXPECT_EQ(pList, nullptr);
	// Freeing null is answered with an error, which is why the helpers test a list before they
	// free it.
	EXPECT_EQ(QVZSdk_ObjectFree(Client.m_pSession, nullptr, 0), 14);
}

TEST_F(CSdkData, VersionControlTree)
{
	CClient Client(m_Server.f_GetPort());
	ASSERT_NE(Client.m_pSession, nullptr);
	EXPECT_EQ(QVZSdk_VersionControlInit(Client.m_pSession, u"/tmp/VersionControl"), 0);
	// The first case lists readme.txt, yet asking for it as a folder fails with 27, just as the
	// unknown Nowhere does. Names are compared in order.
	struct CCase
	{
		char16_t const *m_pFolder;
		int32_t m_Result;
		std::vector<std::u16string> m_Names;
	} const Cases[] = {
		{u"", 0, {u"Builds", u"Documents", u"readme.txt"}},
		{u"Documents", 0, {u"design.txt", u"plan.txt"}},
		{u"readme.txt", 27, {}},
		{u"Nowhere", 27, {}},
	};
	for (CCase const &Case : Cases)
	{
		CSdkFileList *pList = nullptr;
		EXPECT_EQ(QVZSdk_VersionControlEnumFiles(Client.m_pSession, Case.m_pFolder, 1, &pList), Case.m_Result);
		std::vector<std::u16string> Names;
		// A null list runs no round, so the failing cases compare an empty vector with their empty
		// expectation.
		for (uint32_t i = 0; pList && i < pList->m_Count; ++i)
			Names.emplace_back(pList->m_pEntries[i].m_pName);
		EXPECT_EQ(Names, Case.m_Names);
		if (pList)
			QVZSdk_ObjectFree(Client.m_pSession, pList, 0);
	}
}

TEST(CSdkServerRestart, DataSurviveRestart)
{
	NVyrTest::CTempFolder Folder;
	std::string const Data = (Folder.f_Path() / "store.db").string();
	// Declared outside both blocks, as the id from the first server is compared with what the
	// second one lists. Folder also outlives both servers, which share the data file in it.
	uint32_t Project;
	{
		CTestServerProcess Server(Data);
		ASSERT_TRUE(Server.f_IsListening());
		ASSERT_EQ(Server.f_Command("user add Main admin adminpw"), "ok");
		CClient Client(Server.f_GetPort());
		ASSERT_NE(Client.m_pSession, nullptr);
		Project = fg_CreateProject(Client.m_pSession, u"Kept");
		// The server stops while Client is still logged in; the session is closed afterwards, at
		// the end of the block, before Server is destroyed.
		EXPECT_EQ(Server.f_Stop(), 0);
	}
	{
		CTestServerProcess Server(Data);
		ASSERT_TRUE(Server.f_IsListening());
		// No user is added to this server, so the login works only with the one read back from the
		// file.
		CClient Client(Server.f_GetPort());
		ASSERT_EQ(Client.m_Result, 0) << "the user survived";
		auto Projects = Client.f_List([&](CSdkIdList **_ppList) { return QVZSdk_ProjectEnum(Client.m_pSession, _ppList); });
		// The project must return under its old id, not just its old name.
		ASSERT_EQ(Projects, std::vector<uint32_t>{Project});
		EXPECT_EQ(Client.f_ProjectName(Project), u"Kept");
	}
}

// Answers that only a broken or hostile server gives: the library hands its caller nothing it did not ask
// for and no result code outside the documented set.

#include "fake_server.h"
#include "tests/common/test_server_process.h"

#include "qvz_sdk.h"

#include <gtest/gtest.h>

#include <climits>

using namespace NVyr::NSdkTest;
using NVyr::NSdk::NProtocol::EMessage;

namespace
{
	// Uses one fixed login; a refused one gives null and leaves its code in _oResult.
	QVZSdkSession *fg_Open(int32_t &_oResult, uint32_t _Port)
	{
		return QVZSdk_SessionOpen(&_oResult, mc_Host, _Port, u"Main", u"alice", u"secret1", 1, nullptr, QVZSDK_VERSION, 0, 0, u"", 0, 0);
	}

	// A batch answer of _nEntries entries; task i gets the identifier 100 + i, reference 200 + i and _Result.
	CBodyBuilder fg_BatchAnswer(uint32_t _nEntries, int32_t _Result = 0)
	{
		CBodyBuilder Body;
		// The call's own result, 0, and the entry count come first, then identifier, result and
		// reference for each entry. Two entries with result 0 make the values 0, 2, 100, 0, 200,
		// 101, 0, 201.
		Body.f_I32(0).f_U32(_nEntries);
		for (uint32_t i = 0; i < _nEntries; ++i)
			Body.f_U32(100 + i).f_I32(_Result).f_U32(200 + i);
		return Body;
	}
}

// The entry count in the answer must equal the number of tasks in the request, and the body must
// hold that many entries. Too few, too many or a body shorter than its count claims gives 12 and
// no result object.
TEST(CSdkHostileServer, TaskBatchAnswerHoldsExactlyTheTasksAskedFor)
{
	struct CCase
	{
		char const *m_pWhat;
		uint32_t m_nAsked;
		std::vector<uint8_t> m_Answer;
		int32_t m_Expected;
	} const Cases[] = {
		{"one of one", 1, fg_BatchAnswer(1).f_Get(), 0},
		{"three of three", 3, fg_BatchAnswer(3).f_Get(), 0},
		{"none of one", 1, fg_BatchAnswer(0).f_Get(), 12},
		{"two of one", 1, fg_BatchAnswer(2).f_Get(), 12},
		{"1024 of one", 1, fg_BatchAnswer(1024).f_Get(), 12},
		{"two of three", 3, fg_BatchAnswer(2).f_Get(), 12},
		{"count of two, one entry sent", 2, CBodyBuilder().f_I32(0).f_U32(2).f_U32(100).f_I32(0).f_U32(200).f_Get(), 12},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		// Case is captured by reference, which holds because the server is gone by the end of each
		// round. nullopt leaves a message unanswered; only the batch gets the prepared bytes.
		CFakeServer Server([&](EMessage _Message, std::vector<uint8_t> const &) -> std::optional<std::vector<uint8_t>> {
			if (_Message != EMessage::mc_TaskCreate)
				return std::nullopt;
			return Case.m_Answer;
		});
		int32_t Result = -1;
		QVZSdkSession *pSession = fg_Open(Result, Server.f_GetPort());
		ASSERT_NE(pSession, nullptr);
		// The list only points at the tasks, so the vector must live until the call returns.
		std::vector<CSdkTaskCreateData> Tasks(Case.m_nAsked);
		CSdkTaskCreateList List{};
		List.m_Count = Case.m_nAsked;
		List.m_pTasks = Tasks.data();
		CSdkTaskCreateResult *pResult = nullptr;
		EXPECT_EQ(QVZSdk_TaskCreateUnified(pSession, 7, &List, &pResult), Case.m_Expected);
		if (Case.m_Expected == 0)
		{
			ASSERT_NE(pResult, nullptr);
			ASSERT_EQ(pResult->m_Count, Case.m_nAsked);
			// References 200, 201 and 202 for three tasks show that the entries keep their order.
			for (uint32_t i = 0; i < Case.m_nAsked; ++i)
				EXPECT_EQ(pResult->m_pEntries[i].m_TaskRef, 200 + i);
			EXPECT_EQ(QVZSdk_ObjectFree(pSession, pResult, 0), 0);
		}
		else
			EXPECT_EQ(pResult, nullptr);
		// A refused answer leaves the session usable.
		EXPECT_EQ(QVZSdk_SessionProcess(pSession), 0);
		QVZSdk_SessionClose(pSession);
	}
}

TEST(CSdkHostileServer, ResultCodesOutsideTheDocumentedSetBecomeUnspecified)
{
	struct CCase
	{
		// Sent as the result of a plain call, of a single task and of the login. It must not be 0
		// in any row: a login answered with 0 would open a session where null is expected.
		int32_t m_FromServer;
		int32_t m_Expected;
	} const Cases[] = {
		{14, 14},
		{26, 26},
		{EQVZSdkResult_Last, EQVZSdkResult_Last},
		{EQVZSdkResult_Last + 1, 12},
		{1000, 12},
		{INT_MAX, 12},
		{-1, 12},
		{INT_MIN, 12},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_FromServer);
		// A batch carries the code inside its one entry while the call itself succeeds; any other
		// message carries it as the whole answer.
		CFakeServer Server([&](EMessage _Message, std::vector<uint8_t> const &) -> std::optional<std::vector<uint8_t>> {
			if (_Message == EMessage::mc_TaskCreate)
				return fg_BatchAnswer(1, Case.m_FromServer);
			return CBodyBuilder().f_I32(Case.m_FromServer);
		});
		int32_t Result = -1;
		QVZSdkSession *pSession = fg_Open(Result, Server.f_GetPort());
		ASSERT_NE(pSession, nullptr);
		// A call without an answer body, a call with one, and a task's own result in a batch.
		EXPECT_EQ(QVZSdk_ResourceImpersonate(pSession, 5, 1, 0), Case.m_Expected);
		CSdkIdList *pList = nullptr;
		EXPECT_EQ(QVZSdk_ResourceEnum(pSession, &pList), Case.m_Expected);
		EXPECT_EQ(pList, nullptr);
		CSdkTaskCreateData Task{};
		CSdkTaskCreateList Tasks{1, 0, &Task};
		CSdkTaskCreateResult *pResult = nullptr;
		// An ASSERT, because the next line reads pResult. With 1000 from the server the call still
		// gives 0, and the entry's result becomes 12.
		ASSERT_EQ(QVZSdk_TaskCreateUnified(pSession, 7, &Tasks, &pResult), 0);
		EXPECT_EQ(pResult->m_pEntries[0].m_Result, Case.m_Expected);
		QVZSdk_ObjectFree(pSession, pResult, 0);
		QVZSdk_SessionClose(pSession);

		// The login's own answer.
		CFakeServer Refusing([](EMessage, std::vector<uint8_t> const &) { return std::nullopt; }, Case.m_FromServer);
		EXPECT_EQ(fg_Open(Result, Refusing.f_GetPort()), nullptr);
		EXPECT_EQ(Result, Case.m_Expected);
	}
}

TEST(CSdkHostileServer, TooLongTextsAreRefusedBeforeAnythingIsSent)
{
	CFakeServer Server([](EMessage, std::vector<uint8_t> const &) { return CBodyBuilder().f_I32(0).f_U32(1); });
	// 4096 code units are the longest text accepted; one more is refused with 29.
	std::u16string const Longest(4096, u'n');
	std::u16string const Over = Longest + u'x';
	int32_t Result = -1;
	for (auto const *pText : {&Longest, &Over})
	{
		int32_t Expected = pText == &Over ? 29 : 0;
		char16_t const *p = pText->c_str();
		// Each row puts the tested text in one place, database, user or password, with ordinary
		// texts in the other two, so a failure's row index tells which limit did not hold.
		char16_t const *Logins[][3] = {{p, u"alice", u"secret1"}, {u"Main", p, u"secret1"}, {u"Main", u"alice", p}};
		for (auto const &Login : Logins)
		{
			QVZSdkSession *pSession =
				QVZSdk_SessionOpen(&Result, mc_Host, Server.f_GetPort(), Login[0], Login[1], Login[2], 1, nullptr, QVZSDK_VERSION, 0, 0, u"", 0, 0);
			EXPECT_EQ(Result, Expected) << (&Login - Logins);
			if (pSession)
				QVZSdk_SessionClose(pSession);
		}
	}

	QVZSdkSession *pSession = fg_Open(Result, Server.f_GetPort());
	ASSERT_NE(pSession, nullptr);
	for (auto const *pText : {&Longest, &Over})
	{
		int32_t Expected = pText == &Over ? 29 : 0;
		uint32_t CallsBefore = Server.f_GetCalls();
		CSdkResourceProperties User{};
		User.m_pName = u"bob";
		uint32_t Id;
		EXPECT_EQ(QVZSdk_ResourceCreate(pSession, &User, pText->c_str(), 1, &Id), Expected) << "password";
		// The e-mail stays set for the next call, which therefore carries two texts of the tested
		// length.
		User.m_pEmail = pText->c_str();
		EXPECT_EQ(QVZSdk_ResourceCreate(pSession, &User, u"pw", 1, &Id), Expected) << "e-mail";
		User.m_pName = pText->c_str();
		EXPECT_EQ(QVZSdk_ResourceCreate(pSession, &User, u"pw", 1, &Id), Expected) << "name";
		CSdkProjectProperties Project{};
		Project.m_pName = pText->c_str();
		EXPECT_EQ(QVZSdk_ProjectCreate(pSession, &Project, &Id), Expected) << "project";
		// Three resource calls and one project call make 4 when the text fits. A difference of 0
		// shows that the refusal came before sending, not from the server.
		EXPECT_EQ(Server.f_GetCalls() - CallsBefore, Expected ? 0u : 4u);
	}
	// A file listing's folder; the fake's answer is no listing, so only the refusal is certain.
	uint32_t CallsBefore = Server.f_GetCalls();
	CSdkFileList *pFiles = nullptr;
	EXPECT_EQ(QVZSdk_VersionControlEnumFiles(pSession, Over.c_str(), 1, &pFiles), 29);
	EXPECT_EQ(pFiles, nullptr);
	EXPECT_EQ(Server.f_GetCalls(), CallsBefore);
	// The refusals, unlike a lost connection, leave the session working.
	EXPECT_EQ(QVZSdk_SessionProcess(pSession), 0);
	QVZSdk_SessionClose(pSession);
}

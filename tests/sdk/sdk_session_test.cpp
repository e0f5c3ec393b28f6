// Sessions against the test server: login results, lost connections, stop and close.

#include "fake_server.h"
#include "tests/common/child_process.h"
#include "tests/common/test_server_process.h"

#include "qvz_sdk.h"
#include "sdk/client/session.h"
#include "sdk/protocol/frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

using namespace NVyr::NSdkTest;
using namespace std::chrono_literals;

namespace
{
	struct CNews
	{
		std::atomic<int> m_nCalls{0};
		std::atomic<bool> m_bClosed{false};
		std::atomic<bool> m_bAfterClose{false};
		static void fs_News(void *_pContext, QVZSdkSession *)
		{
			auto *pNews = static_cast<CNews *>(_pContext);
			if (pNews->m_bClosed.load())
				pNews->m_bAfterClose = true;
			++pNews->m_nCalls;
		}
		CQVZSdkCallback f_Callback() { return CQVZSdkCallback{this, &CNews::fs_News}; }
	};

	QVZSdkSession *fg_Open(int32_t &_oResult, uint32_t _Port, char16_t const *_pDatabase, char16_t const *_pUser, char16_t const *_pPassword,
		CQVZSdkCallback const *_pCallback = nullptr, uint32_t _Version = QVZSDK_VERSION)
	{
		return QVZSdk_SessionOpen(&_oResult, mc_Host, _Port, _pDatabase, _pUser, _pPassword, 1, _pCallback, _Version, 0, 0, u"", 0, 0);
	}

	template <typename t_FCondition>
	bool fg_WaitFor(t_FCondition &&_fCondition, std::chrono::milliseconds _Limit)
	{
		auto End = std::chrono::steady_clock::now() + _Limit;
		while (!_fCondition())
		{
			if (std::chrono::steady_clock::now() > End)
				return false;
			std::this_thread::sleep_for(5ms);
		}
		return true;
	}

	// Installs a filter for the whole process: system call _Nr whose arguments hold the given values (index, value)
	// gets _Action; every other call is allowed.
	void fg_FilterCall(int _Nr, std::vector<std::pair<int, uint32_t>> const &_Arguments, uint32_t _Action)
	{
		std::vector<sock_filter> Filter = {
			BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
			BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
			BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
			BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
			BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(_Nr), 1, 0),
			BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		};
		for (auto const &[iArgument, Value] : _Arguments)
		{
			Filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(offsetof(seccomp_data, args) + size_t(iArgument) * 8)));
			Filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Value, 1, 0));
			Filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
		}
		Filter.push_back(BPF_STMT(BPF_RET | BPF_K, _Action));
		sock_fprog const Program{static_cast<unsigned short>(Filter.size()), Filter.data()};
		ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
		ASSERT_EQ(syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &Program), 0) << errno;
	}

	// Runs the current test again in a process of its own, where the filters it installs stay; true in that
	// process, where the test goes on.
	bool fg_InProcessOfItsOwn()
	{
		if (NVyrTest::fg_RunsOneTestAlone())
			return true;
		NVyrTest::CChildResult const Result = NVyrTest::fg_RunCurrentTestAlone();
		EXPECT_TRUE(Result.f_Passed()) << Result.m_Output;
		return false;
	}

	// CPU ticks the SDK's I/O thread has used so far; -1 when it is not found.
	long fg_IoThreadTicks()
	{
		for (auto const &Entry : std::filesystem::directory_iterator("/proc/self/task"))
		{
			std::ifstream Name(Entry.path() / "comm");
			std::string Text;
			std::getline(Name, Text);
			if (Text != "QVZSdk_IO")
				continue;
			std::ifstream Stat(Entry.path() / "stat");
			std::string Line;
			std::getline(Stat, Line);
			std::istringstream Fields(Line.substr(Line.rfind(')') + 2));
			std::string Field;
			long Ticks = 0;
			// After the name: state is field 3, utime and stime are fields 14 and 15.
			for (int iField = 3; iField <= 15 && Fields >> Field; ++iField)
			{
				if (iField >= 14)
					Ticks += std::stol(Field);
			}
			return Ticks;
		}
		return -1;
	}

	class CSdkSession : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			ASSERT_TRUE(m_Server.f_IsListening());
			ASSERT_EQ(m_Server.f_Command("user add Main alice secret1"), "ok");
		}
		QVZSdkSession *fp_Login(CQVZSdkCallback const *_pCallback = nullptr)
		{
			int32_t Result = -1;
			QVZSdkSession *pSession = fg_Open(Result, m_Server.f_GetPort(), u"Main", u"alice", u"secret1", _pCallback);
			EXPECT_EQ(Result, 0);
			return pSession;
		}
		CTestServerProcess m_Server;
	};
}

TEST_F(CSdkSession, LoginResults)
{
	ASSERT_EQ(m_Server.f_Command("database add Parked"), "ok");
	ASSERT_EQ(m_Server.f_Command("user add Parked bob secret2"), "ok");
	ASSERT_EQ(m_Server.f_Command("database offline Parked"), "ok");
	struct CCase
	{
		char16_t const *m_pDatabase;
		char16_t const *m_pUser;
		char16_t const *m_pPassword;
		uint32_t m_Version;
		int32_t m_Expected;
	} const Cases[] = {
		{u"Main", u"alice", u"secret1", QVZSDK_VERSION, 0},
		{u"Missing", u"alice", u"secret1", QVZSDK_VERSION, 9},
		{u"Parked", u"bob", u"secret2", QVZSDK_VERSION, 8},
		{u"Main", u"alice", u"wrong", QVZSDK_VERSION, 9},
		{u"Main", u"Alice", u"secret1", QVZSDK_VERSION, 9},
		{u"Main", u"nobody", u"secret1", QVZSDK_VERSION, 9},
		{u"Main", u"alice", u"", QVZSDK_VERSION, 9},
		{u"Main", u"alice", u"secret1", QVZSDK_VERSION + 1, 44},
	};
	for (CCase const &Case : Cases)
	{
		int32_t Result = -1;
		QVZSdkSession *pSession = fg_Open(Result, m_Server.f_GetPort(), Case.m_pDatabase, Case.m_pUser, Case.m_pPassword, nullptr, Case.m_Version);
		EXPECT_EQ(Result, Case.m_Expected) << int(&Case - Cases);
		EXPECT_EQ(pSession != nullptr, Case.m_Expected == 0);
		if (pSession)
		{
			EXPECT_EQ(QVZSdk_SessionProcess(pSession), 0);
			EXPECT_EQ(QVZSdk_SessionClose(pSession), 0);
		}
	}
	ASSERT_EQ(m_Server.f_Command("database online Parked"), "ok");
	int32_t Result = -1;
	QVZSdkSession *pSession = fg_Open(Result, m_Server.f_GetPort(), u"Parked", u"bob", u"secret2");
	EXPECT_EQ(Result, 0);
	QVZSdk_SessionClose(pSession);
	// The stress tester's default host may name ::1 first, where nobody listens.
	pSession = QVZSdk_SessionOpen(&Result, u"localhost", m_Server.f_GetPort(), u"Main", u"alice", u"secret1", 1, nullptr, QVZSDK_VERSION, 0, 0,
		u"", 0, 0);
	EXPECT_EQ(Result, 0);
	QVZSdk_SessionClose(pSession);
}

// Names given on the command line and the console are UTF-8: the store holds what a client sends for them,
// answers give them back as they came, and a line that is not UTF-8 is refused as a whole.
TEST(CSdkConsole, NamesAreUtf8BothWays)
{
	CTestServerProcess Server({}, 0, {"--database", "Caf\u00E9"});
	ASSERT_TRUE(Server.f_IsListening());
	struct CCommand
	{
		char const *m_pCommand;
		char const *m_pAnswer;
	} const Commands[] = {
		{"database add L\u00E4den", "ok"},
		{"database add L\u00E4den", "error: the database exists"},
		{"user add L\u00E4den B\u00E4cker p\u00E4ssw\u00F6rt", "ok"},
		{"user add L\u00E4den B\u00E4cker x", "error: user B\u00E4cker exists in database L\u00E4den"},
		{"user add Caf\u00E9 Zo\u00EB \u65E5\u672C\U0001F600", "ok"},
		{"user add N\u00F6where x y", "error: no database N\u00F6where (database add N\u00F6where makes it)"},
		{"database offline Caf\u00E9", "ok"},
		{"database online Caf\u00E9", "ok"},
		{"user add Main B\xC3 x", "error: the line is not UTF-8 text"},
		{"database add \xFF\xFE", "error: the line is not UTF-8 text"},
		{"user add Main \xED\xA0\x80 x", "error: the line is not UTF-8 text"},
	};
	for (CCommand const &Command : Commands)
		EXPECT_EQ(Server.f_Command(Command.m_pCommand), Command.m_pAnswer) << Command.m_pCommand;
	struct CLogin
	{
		char16_t const *m_pDatabase;
		char16_t const *m_pUser;
		char16_t const *m_pPassword;
		int32_t m_Expected;
	} const Logins[] = {
		{u"L\u00E4den", u"B\u00E4cker", u"p\u00E4ssw\u00F6rt", 0},
		{u"Caf\u00E9", u"Zo\u00EB", u"\u65E5\u672C\U0001F600", 0},
		// What the UTF-8 read byte by byte would have made.
		{u"L\u00E4den", u"B\u00C3\u00A4cker", u"p\u00E4ssw\u00F6rt", 9},
		{u"L\u00C3\u00A4den", u"B\u00E4cker", u"p\u00E4ssw\u00F6rt", 9},
	};
	for (CLogin const &Login : Logins)
	{
		int32_t Result = -1;
		QVZSdkSession *pSession = fg_Open(Result, Server.f_GetPort(), Login.m_pDatabase, Login.m_pUser, Login.m_pPassword);
		EXPECT_EQ(Result, Login.m_Expected) << int(&Login - Logins);
		if (pSession)
			QVZSdk_SessionClose(pSession);
	}
	int32_t Result = -1;
	QVZSdkSession *pSession = fg_Open(Result, Server.f_GetPort(), u"L\u00E4den", u"B\u00E4cker", u"p\u00E4ssw\u00F6rt");
	ASSERT_EQ(Result, 0);
	EXPECT_EQ(Server.f_Command("cut user B\u00E4cker"), "ok: 1 cut");
	EXPECT_TRUE(fg_WaitFor([&] { return QVZSdk_SessionProcess(pSession) == 13; }, 10s));
	QVZSdk_SessionClose(pSession);
}

TEST_F(CSdkSession, NoServerGivesConnectFailure)
{
	int Probe = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in Address{};
	Address.sin_family = AF_INET;
	Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t Size = sizeof(Address);
	ASSERT_EQ(bind(Probe, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)), 0);
	getsockname(Probe, reinterpret_cast<sockaddr *>(&Address), &Size);
	close(Probe); // nobody listens there now
	int32_t Result = -1;
	EXPECT_EQ(fg_Open(Result, ntohs(Address.sin_port), u"Main", u"alice", u"secret1"), nullptr);
	EXPECT_EQ(Result, 4);
}

// A loopback connect is done when connect returns: the login goes at once, with no wait for the connect and no
// question for its outcome. Run alone, with getsockopt(SO_ERROR) refused for the process.
TEST(CSdkConnect, ALoopbackLoginAsksNothingOfTheConnect)
{
	if (!fg_InProcessOfItsOwn())
		return;
	CTestServerProcess Server;
	ASSERT_TRUE(Server.f_IsListening());
	ASSERT_EQ(Server.f_Command("user add Main alice secret1"), "ok");
	fg_FilterCall(__NR_getsockopt, {{1, SOL_SOCKET}, {2, SO_ERROR}}, SECCOMP_RET_ERRNO | EPERM);
	int Error = 0;
	socklen_t Size = sizeof(Error);
	ASSERT_EQ(getsockopt(0, SOL_SOCKET, SO_ERROR, &Error, &Size), -1);
	ASSERT_EQ(errno, EPERM);
	for (int i = 0; i < 3; ++i)
	{
		int32_t Result = -1;
		QVZSdkSession *pSession = fg_Open(Result, Server.f_GetPort(), u"Main", u"alice", u"secret1");
		EXPECT_EQ(Result, 0);
		if (pSession)
			QVZSdk_SessionClose(pSession);
	}
}

namespace
{
	std::atomic<int> g_nEpollRemovals{0};
	void fg_CountEpollRemoval(int, siginfo_t *, void *)
	{
		g_nEpollRemovals.fetch_add(1);
	}
}

// A closed session's socket leaves the I/O thread's epoll set with its close, which costs no call of its own: run
// alone, with every removal from an epoll set counted (and not done).
TEST(CSdkConnect, AClosedSessionLeavesTheEpollSetWithItsClose)
{
	if (!fg_InProcessOfItsOwn())
		return;
	CTestServerProcess Server;
	ASSERT_TRUE(Server.f_IsListening());
	ASSERT_EQ(Server.f_Command("user add Main alice secret1"), "ok");
	struct sigaction Action
	{
	};
	Action.sa_sigaction = &fg_CountEpollRemoval;
	Action.sa_flags = SA_SIGINFO;
	ASSERT_EQ(sigaction(SIGSYS, &Action, nullptr), 0);
	fg_FilterCall(__NR_epoll_ctl, {{1, EPOLL_CTL_DEL}}, SECCOMP_RET_TRAP);
	for (int i = 0; i < 3; ++i)
	{
		int32_t Result = -1;
		QVZSdkSession *pSession = fg_Open(Result, Server.f_GetPort(), u"Main", u"alice", u"secret1");
		ASSERT_EQ(Result, 0);
		CSdkIdList *pList = nullptr;
		EXPECT_EQ(QVZSdk_ResourceEnum(pSession, &pList), 0);
		QVZSdk_ObjectFree(pSession, pList, 0);
		QVZSdk_SessionClose(pSession);
	}
	// The server ends a session: its end is seen, and the close after it removes nothing either.
	CNews News;
	CQVZSdkCallback Callback = News.f_Callback();
	int32_t Result = -1;
	QVZSdkSession *pSession = fg_Open(Result, Server.f_GetPort(), u"Main", u"alice", u"secret1", &Callback);
	ASSERT_EQ(Result, 0);
	EXPECT_EQ(Server.f_Command("cut user alice"), "ok: 1 cut");
	EXPECT_TRUE(fg_WaitFor([&] { return News.m_nCalls.load() > 0; }, 5000ms));
	QVZSdk_SessionClose(pSession);
	EXPECT_EQ(g_nEpollRemovals.load(), 0);
}

// A forked child keeps a copy of a session's socket, so the close leaves its registration in the epoll set. Its
// events, once the session is freed and its slot taken by another, reach no session, and come once, not at every
// round of the I/O thread.
TEST_F(CSdkSession, ARegistrationThatAChildKeepsReachesNoFreedSession)
{
	ASSERT_EQ(m_Server.f_Command("user add Main carol secret3"), "ok");
	int32_t Result = -1;
	QVZSdkSession *pOld = fg_Open(Result, m_Server.f_GetPort(), u"Main", u"carol", u"secret3");
	ASSERT_NE(pOld, nullptr);
	int Pipe[2];
	ASSERT_EQ(pipe(Pipe), 0);
	pid_t const Child = fork();
	ASSERT_GE(Child, 0);
	if (Child == 0)
	{
		char Byte;
		(void)!read(Pipe[0], &Byte, 1);
		_exit(0);
	}
	close(Pipe[0]);
	QVZSdk_SessionClose(pOld);
	// The I/O thread frees it within its sweep interval; the next session may take its slot.
	std::this_thread::sleep_for(1200ms);
	CNews News;
	CQVZSdkCallback Callback = News.f_Callback();
	QVZSdkSession *pNew = fp_Login(&Callback);
	ASSERT_NE(pNew, nullptr);
	long const TicksBefore = fg_IoThreadTicks();
	ASSERT_GE(TicksBefore, 0);
	// The server closes the old connection: the child's copy of the socket hangs up.
	EXPECT_EQ(m_Server.f_Command("cut user carol"), "ok: 1 cut");
	std::this_thread::sleep_for(500ms);
	long const Ticks = fg_IoThreadTicks() - TicksBefore;
	// A thread that reported the hang-up at every round would have used about the whole half second.
	EXPECT_LT(Ticks, 20);
	CSdkIdList *pList = nullptr;
	EXPECT_EQ(QVZSdk_ResourceEnum(pNew, &pList), 0);
	QVZSdk_ObjectFree(pNew, pList, 0);
	EXPECT_EQ(News.m_nCalls.load(), 0);
	(void)!write(Pipe[1], "x", 1);
	close(Pipe[1]);
	int Status = 0;
	EXPECT_EQ(waitpid(Child, &Status, 0), Child);
	QVZSdk_SessionClose(pNew);
}

// A frame whose body size is given first is made in place: the same bytes as one that grows field by field, and
// not whole when the body does not fill the size given or runs past it.
TEST(CSdkFrame, AFrameSizedFirstIsTheSameFrameOrNotWhole)
{
	using namespace NVyr::NSdk::NProtocol;
	auto fWrite = [](CBytes &_Frame, size_t _BodySize, char16_t const *_pText) {
		CFrameWriter Writer(_Frame, EMessage::mc_Login, 0, _BodySize);
		Writer.f_U32(7).f_Text(_pText);
		return Writer.f_IsWhole();
	};
	CBytes Grown;
	ASSERT_TRUE(fWrite(Grown, 0, u"alice"));
	std::u16string const Long(mc_MaxTextUnits + 1, u'x');
	struct CCase
	{
		size_t m_BodySize;
		char16_t const *m_pText;
		bool m_bWhole;
	} const Cases[] = {
		{4 + 4 + 10, u"alice", true},
		{4 + 4 + 8, u"alice", false}, // runs past the size
		{4 + 4 + 12, u"alice", false}, // leaves room unfilled
		{4 + 4 + 2 * Long.size(), Long.c_str(), false}, // a text too long spoils it as before
	};
	for (CCase const &Case : Cases)
	{
		CBytes Frame;
		EXPECT_EQ(fWrite(Frame, Case.m_BodySize, Case.m_pText), Case.m_bWhole) << Case.m_BodySize;
		if (Case.m_bWhole)
		{
			ASSERT_EQ(Frame.f_GetLen(), Grown.f_GetLen());
			EXPECT_EQ(memcmp(Frame.f_GetArray(), Grown.f_GetArray(), Frame.f_GetLen()), 0);
		}
	}
}

// A server whose queue of connections is full answers the handshake only once there is room: the login waits
// for the connect and then goes whole.
TEST(CSdkConnect, AConnectStillUnderWayIsWaitedForThenTheLoginGoes)
{
	int Listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in Address{};
	Address.sin_family = AF_INET;
	Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t Size = sizeof(Address);
	ASSERT_EQ(bind(Listen, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)), 0);
	ASSERT_EQ(listen(Listen, 0), 0);
	ASSERT_EQ(getsockname(Listen, reinterpret_cast<sockaddr *>(&Address), &Size), 0);
	// Fills the queue: the next handshake goes unanswered.
	int Filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_EQ(connect(Filler, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)), 0);
	std::atomic<int> Received{0};
	std::thread Server([&] {
		std::this_thread::sleep_for(300ms);
		close(accept(Listen, nullptr, nullptr));
		int Connection = accept(Listen, nullptr, nullptr);
		uint8_t Buffer[4096];
		ssize_t Got;
		// The login whole, then the connection closes unanswered.
		while (Received.load() < int(sizeof(NVyr::NSdk::NProtocol::CFrameHeader)) && (Got = recv(Connection, Buffer, sizeof(Buffer), 0)) > 0)
			Received += int(Got);
		close(Connection);
	});
	int32_t Result = -1;
	EXPECT_EQ(fg_Open(Result, ntohs(Address.sin_port), u"Main", u"alice", u"secret1"), nullptr);
	Server.join();
	EXPECT_EQ(Result, EQVZSdkResult_ConnectFailed);
	EXPECT_GE(Received.load(), int(sizeof(NVyr::NSdk::NProtocol::CFrameHeader)));
	close(Filler);
	close(Listen);
}

TEST_F(CSdkSession, KilledServerGivesLostConnectionAndNews)
{
	CNews News;
	CQVZSdkCallback Callback = News.f_Callback();
	QVZSdkSession *pSession = fp_Login(&Callback);
	ASSERT_NE(pSession, nullptr);
	EXPECT_EQ(QVZSdk_SessionProcess(pSession), 0);
	m_Server.f_Kill();
	EXPECT_TRUE(fg_WaitFor([&] { return News.m_nCalls.load() > 0; }, 1000ms));
	EXPECT_EQ(QVZSdk_SessionProcess(pSession), 13);
	EXPECT_EQ(QVZSdk_SessionProcess(pSession), 13);
	CSdkIdList *pList = nullptr;
	EXPECT_EQ(QVZSdk_ResourceEnum(pSession, &pList), 13);
	EXPECT_EQ(pList, nullptr);
	QVZSdk_SessionClose(pSession);
	EXPECT_EQ(News.m_nCalls.load(), 1);
}

TEST_F(CSdkSession, CutUserLosesOnlyThatUsersSessions)
{
	ASSERT_EQ(m_Server.f_Command("user add Main carol secret3"), "ok");
	CNews News;
	CQVZSdkCallback Callback = News.f_Callback();
	QVZSdkSession *pAlice = fp_Login(&Callback);
	int32_t Result = -1;
	QVZSdkSession *pCarol = fg_Open(Result, m_Server.f_GetPort(), u"Main", u"carol", u"secret3");
	ASSERT_TRUE(pAlice && pCarol);
	EXPECT_EQ(m_Server.f_Command("cut user alice"), "ok: 1 cut");
	EXPECT_TRUE(fg_WaitFor([&] { return News.m_nCalls.load() > 0; }, 1000ms));
	EXPECT_EQ(QVZSdk_SessionProcess(pAlice), 13);
	CSdkIdList *pList = nullptr;
	EXPECT_EQ(QVZSdk_ResourceEnum(pCarol, &pList), 0);
	QVZSdk_ObjectFree(pCarol, pList, 0);

	// Refused logins fail until the time is up.
	EXPECT_EQ(m_Server.f_Command("refuse 30"), "ok");
	EXPECT_EQ(fg_Open(Result, m_Server.f_GetPort(), u"Main", u"alice", u"secret1"), nullptr);
	EXPECT_EQ(Result, 4);
	EXPECT_EQ(m_Server.f_Command("refuse 0"), "ok");
	QVZSdkSession *pAgain = fp_Login();
	EXPECT_NE(pAgain, nullptr);
	EXPECT_EQ(m_Server.f_Command("cut all"), "ok: 2 cut");
	QVZSdk_SessionClose(pAgain);
	QVZSdk_SessionClose(pCarol);
	QVZSdk_SessionClose(pAlice);
}

TEST_F(CSdkSession, NoNewsAfterClose)
{
	// Sessions are cut while their owners close them; no news may arrive after a close returned.
	for (int Round = 0; Round < 20; ++Round)
	{
		CNews News[8];
		QVZSdkSession *pSessions[8];
		CQVZSdkCallback Callbacks[8];
		for (int i = 0; i < 8; ++i)
		{
			Callbacks[i] = News[i].f_Callback();
			pSessions[i] = fp_Login(&Callbacks[i]);
			ASSERT_NE(pSessions[i], nullptr);
		}
		std::thread Cutter([&] { m_Server.f_Command("cut all"); });
		for (int i = 0; i < 8; ++i)
		{
			QVZSdk_SessionClose(pSessions[i]);
			News[i].m_bClosed = true;
		}
		Cutter.join();
		std::this_thread::sleep_for(2ms);
		for (auto const &One : News)
			EXPECT_FALSE(One.m_bAfterClose.load());
	}
}

TEST_F(CSdkSession, StoppedLoginGivesUpAtOnceOthersWait)
{
	// The server stops answering: logins connect, then wait for an answer. Each is stopped by its context.
	ASSERT_EQ(kill(m_Server.f_GetPid(), SIGSTOP), 0);
	CNews First, Second;
	CQVZSdkCallback const Callbacks[] = {First.f_Callback(), Second.f_Callback()};
	std::atomic<int32_t> Results[2] = {-1, -1};
	std::vector<std::thread> Logins;
	for (int iLogin = 0; iLogin < 2; ++iLogin)
	{
		Logins.emplace_back([&, iLogin] {
			int32_t Result = -1;
			EXPECT_EQ(fg_Open(Result, m_Server.f_GetPort(), u"Main", u"alice", u"secret1", &Callbacks[iLogin]), nullptr);
			Results[iLogin] = Result;
		});
	}
	// Stopped again until it gives up: the login may not have begun yet.
	EXPECT_TRUE(fg_WaitFor([&] { return QVZSdk_SessionOpenStop(&First) == 0 && Results[0].load() != -1; }, 20000ms));
	EXPECT_EQ(Results[0].load(), EQVZSdkResult_ConnectionLost);
	std::this_thread::sleep_for(200ms);
	EXPECT_EQ(Results[1].load(), -1);
	EXPECT_TRUE(fg_WaitFor([&] { return QVZSdk_SessionOpenStop(&Second) == 0 && Results[1].load() != -1; }, 20000ms));
	EXPECT_EQ(Results[1].load(), EQVZSdkResult_ConnectionLost);
	for (std::thread &Login : Logins)
		Login.join();
	kill(m_Server.f_GetPid(), SIGCONT);
	// Neither failed login brings news; a stop of a context without a login changes nothing.
	EXPECT_EQ(First.m_nCalls.load() + Second.m_nCalls.load(), 0);
	EXPECT_EQ(QVZSdk_SessionOpenStop(&First), 0);
	QVZSdkSession *pSession = fp_Login(&Callbacks[0]);
	ASSERT_NE(pSession, nullptr);
	EXPECT_EQ(QVZSdk_SessionClose(pSession), 0);
	EXPECT_EQ(QVZSdk_SessionOpenStop(nullptr), EQVZSdkResult_InvalidIdentifier);
}

TEST_F(CSdkSession, CloseFromNewsFunction)
{
	struct CCloser
	{
		QVZSdkSession *m_pSession = nullptr;
		std::atomic<bool> m_bDone{false};
		static void fs_News(void *_pContext, QVZSdkSession *_pSession)
		{
			auto *pCloser = static_cast<CCloser *>(_pContext);
			QVZSdk_SessionClose(_pSession);
			pCloser->m_bDone = true;
		}
	} Closer;
	CQVZSdkCallback Callback{&Closer, &CCloser::fs_News};
	Closer.m_pSession = fp_Login(&Callback);
	ASSERT_NE(Closer.m_pSession, nullptr);
	m_Server.f_Command("cut all");
	EXPECT_TRUE(fg_WaitFor([&] { return Closer.m_bDone.load(); }, 1000ms));
}

TEST(CSdkSilentServer, StopReleasesBlockedCallAndTimeOutGives18)
{
	// Logs anyone in and then never answers: calls block until stopped or timed out.
	CFakeServer Server([](NVyr::NSdk::NProtocol::EMessage, std::vector<uint8_t> const &) { return std::nullopt; });
	int32_t Result = -1;
	QVZSdkSession *pSession = fg_Open(Result, Server.f_GetPort(), u"Main", u"alice", u"x");
	ASSERT_NE(pSession, nullptr);

	auto OldTimeout = NVyr::NSdk::CSession::ms_CallTimeoutNs.exchange(300'000'000);
	CSdkIdList *pList = nullptr;
	EXPECT_EQ(QVZSdk_ProjectEnum(pSession, &pList), 18);
	NVyr::NSdk::CSession::ms_CallTimeoutNs = OldTimeout;

	std::atomic<int32_t> Blocked{-1};
	std::thread Caller([&] { Blocked = QVZSdk_ResourceEnum(pSession, &pList); });
	std::this_thread::sleep_for(100ms);
	EXPECT_EQ(Blocked.load(), -1);
	auto Start = std::chrono::steady_clock::now();
	QVZSdk_SessionStop(pSession);
	Caller.join();
	EXPECT_LT(std::chrono::steady_clock::now() - Start, 2s);
	EXPECT_EQ(Blocked.load(), 13);
	EXPECT_EQ(QVZSdk_SessionProcess(pSession), 13);
	QVZSdk_SessionClose(pSession);
	NVyr::NSdk::CSession::ms_CallTimeoutNs = OldTimeout;
}

TEST(CSdkLoginExchange, ServersThatDoNotAnswerTheLoginWhole)
{
	// The last cases keep the deadline of a call far and shorten the silence limit: a server that takes the
	// connection and never answers is given up on after the silence, as an open session would be; one whose
	// answer keeps coming (a byte every 100 ms, two seconds in all) is not.
	using ELogin = CFakeServer::ELogin;
	constexpr int64_t c_Short = 300'000'000;
	constexpr int64_t c_Far = 600'000'000'000;
	constexpr int64_t c_Usual = 45'000'000'000;
	struct CCase
	{
		char const *m_pWhat;
		ELogin m_Login;
		int32_t m_Expected;
		int64_t m_CallTimeoutNs;
		int64_t m_SilenceLimitNs;
	} const Cases[] = {
		{"answer a byte at a time", ELogin::mc_Trickle, EQVZSdkResult_Success, c_Short, c_Usual},
		{"closed on the login", ELogin::mc_Close, EQVZSdkResult_ConnectFailed, c_Short, c_Usual},
		{"closed in the answer", ELogin::mc_HalfThenClose, EQVZSdkResult_ConnectFailed, c_Short, c_Usual},
		{"unknown message", ELogin::mc_UnknownMessage, EQVZSdkResult_ConnectFailed, c_Short, c_Usual},
		{"no answer within the time-out", ELogin::mc_Silent, EQVZSdkResult_ConnectTimedOut, c_Short, c_Usual},
		{"silent for the silence limit", ELogin::mc_Silent, EQVZSdkResult_ConnectTimedOut, c_Far, 1'000'000'000},
		{"answer slower than the silence limit in all", ELogin::mc_TrickleSlowly, EQVZSdkResult_Success, c_Far, 1'000'000'000},
	};
	auto OldTimeout = NVyr::NSdk::CSession::ms_CallTimeoutNs.load();
	auto OldSilence = NVyr::NSdk::CSession::ms_SilenceLimitNs.load();
	for (CCase const &Case : Cases)
	{
		NVyr::NSdk::CSession::ms_CallTimeoutNs = Case.m_CallTimeoutNs;
		NVyr::NSdk::CSession::ms_SilenceLimitNs = Case.m_SilenceLimitNs;
		CFakeServer Server([](NVyr::NSdk::NProtocol::EMessage, std::vector<uint8_t> const &) { return std::nullopt; }, 0, Case.m_Login);
		CNews News;
		CQVZSdkCallback Callback = News.f_Callback();
		int32_t Result = -1;
		auto Start = std::chrono::steady_clock::now();
		QVZSdkSession *pSession = fg_Open(Result, Server.f_GetPort(), u"Main", u"alice", u"x", &Callback);
		// Far below the call deadline: the open did not wait for it.
		if (Case.m_CallTimeoutNs == c_Far)
		{
			EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::nanoseconds(c_Far / 2)) << Case.m_pWhat;
		}
		EXPECT_EQ(Result, Case.m_Expected) << Case.m_pWhat;
		EXPECT_EQ(pSession != nullptr, Case.m_Expected == EQVZSdkResult_Success) << Case.m_pWhat;
		if (pSession)
		{
			EXPECT_EQ(QVZSdk_SessionProcess(pSession), 0) << Case.m_pWhat;
			QVZSdk_SessionClose(pSession);
		}
		EXPECT_EQ(News.m_nCalls.load(), 0) << Case.m_pWhat;
	}
	NVyr::NSdk::CSession::ms_SilenceLimitNs = OldSilence;
	NVyr::NSdk::CSession::ms_CallTimeoutNs = OldTimeout;
}

TEST_F(CSdkSession, BadFrameClosesOnlyItsConnection)
{
	QVZSdkSession *pSession = fp_Login();
	ASSERT_NE(pSession, nullptr);
	struct CCase
	{
		char const *m_pWhat;
		std::vector<uint8_t> m_Bytes;
	} const Cases[] = {
		{"length below a header", {4, 0, 0, 0, 1, 0, 0, 0}},
		{"length above the limit", {0xFF, 0xFF, 0xFF, 0x7F, 1, 0, 0, 0, 0, 0, 0, 0}},
		{"unknown message", {8, 0, 0, 0, 99, 0, 0, 0, 0, 0, 0, 0}},
		{"call before login", {8, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0}},
		{"text longer than the frame", {16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0x75, 0, 0, 0xFF, 0, 0, 0}},
		{"bytes left over", {9, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 7}},
	};
	for (CCase const &Case : Cases)
	{
		int Fd = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in Address{};
		Address.sin_family = AF_INET;
		Address.sin_port = htons(uint16_t(m_Server.f_GetPort()));
		Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		ASSERT_EQ(connect(Fd, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)), 0);
		ASSERT_EQ(send(Fd, Case.m_Bytes.data(), Case.m_Bytes.size(), MSG_NOSIGNAL), ssize_t(Case.m_Bytes.size()));
		timeval Limit{5, 0};
		setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof(Limit));
		// Reset, not just closed: the server keeps nothing queued for a peer that broke the rules.
		uint8_t Byte;
		EXPECT_EQ(recv(Fd, &Byte, 1, 0), -1) << Case.m_pWhat;
		EXPECT_EQ(errno, ECONNRESET) << Case.m_pWhat;
		close(Fd);
	}
	CSdkIdList *pList = nullptr;
	EXPECT_EQ(QVZSdk_ResourceEnum(pSession, &pList), 0);
	EXPECT_NE(pList, nullptr);
	QVZSdk_ObjectFree(pSession, pList, 0);
	QVZSdk_SessionClose(pSession);
}

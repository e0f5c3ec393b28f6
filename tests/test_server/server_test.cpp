// The test server against peers that behave as no SDK would (never read, pipeline, trickle, abandon,
// exhaust descriptors) and against data at the protocol's limits. Each test runs its own server process
// and talks raw frames to it over loopback.

#include "qvz_sdk_result.h"
#include "tests/common/raw_client.h"
#include "tests/common/test_server_process.h"
#include "tests/common/sanitizer.h"
#include "tests/common/proc_status.h"
#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace NVyr::NServerTest;
using namespace NVyr::NSdkTest;
using namespace NVyr::NSdk::NProtocol;
using namespace std::chrono_literals;
using CClock = std::chrono::steady_clock;

namespace
{
	constexpr int32_t mc_Ok = EQVZSdkResult_Success, mc_BadUser = EQVZSdkResult_BadUserOrPassword, mc_Failed = EQVZSdkResult_Unspecified,
					  mc_BadIdentifier = EQVZSdkResult_InvalidIdentifier, mc_TooLarge = EQVZSdkResult_CannotConvert;
	// A name that must be unique and is taken is not valid for a new one.
	constexpr int32_t mc_NameTaken = mc_BadIdentifier;
	// A work factor that makes one password check take a noticeable time (tens to hundreds of ms).
	std::vector<std::string> const mc_RealCost{"--pwhash-ops", "2", "--pwhash-mem-kib", "32768"};

	int64_t fg_Ms(CClock::duration _Duration)
	{
		return std::chrono::duration_cast<std::chrono::milliseconds>(_Duration).count();
	}

	// User and system CPU time of a process, in clock ticks.
	uint64_t fg_CpuTicks(pid_t _Pid)
	{
		std::ifstream Stat("/proc/" + std::to_string(_Pid) + "/stat");
		std::string Line;
		std::getline(Stat, Line);
		std::istringstream Fields(Line.substr(Line.rfind(')') + 2));
		std::string Field;
		uint64_t User = 0, System = 0;
		for (int i = 3; i <= 15 && Fields >> Field; ++i)
		{
			if (i == 14)
				User = std::stoull(Field);
			else if (i == 15)
				System = std::stoull(Field);
		}
		return User + System;
	}

	int32_t fg_Result(CBody const &_Body)
	{
		return _Body.size() >= 4 ? int32_t(CBodyReader(_Body).f_U32()) : -1;
	}

	uint32_t fg_CreateProject(CRawClient &_Client, std::u16string const &_Name)
	{
		CBody Body = _Client.f_Call(EMessage::mc_ProjectCreate, [&](CFrameWriter &_Writer) { fg_WriteText(_Writer, _Name); });
		CBodyReader Reader(Body);
		return Reader.f_U32() == 0 ? Reader.f_U32() : 0;
	}

	CBytes fg_TaskBatch(uint32_t _Request, uint32_t _Project, uint32_t _Count)
	{
		CBytes Frame;
		CFrameWriter(Frame, EMessage::mc_TaskCreate, _Request).f_U32(_Project).f_U32(_Count);
		return Frame;
	}

	// The replies waiting in the sessions' sockets.
	size_t fg_RepliesWaiting(std::vector<std::unique_ptr<CRawClient>> const &_Sessions, size_t _ReplySize)
	{
		size_t Bytes = 0;
		for (auto &pSession : _Sessions)
		{
			int Queued = 0;
			ioctl(pSession->f_GetFd(), FIONREAD, &Queued);
			Bytes += size_t(Queued);
		}
		return Bytes / _ReplySize;
	}

	void fg_Sql(std::string const &_File, std::string const &_Sql)
	{
		sqlite3 *pDb = nullptr;
		ASSERT_EQ(sqlite3_open(_File.c_str(), &pDb), SQLITE_OK);
		char *pError = nullptr;
		int Result = sqlite3_exec(pDb, _Sql.c_str(), nullptr, nullptr, &pError);
		EXPECT_EQ(Result, SQLITE_OK) << (pError ? pError : "");
		sqlite3_free(pError);
		sqlite3_close(pDb);
	}

	class CServerTest : public ::testing::Test
	{
	protected:
		void fp_Start(std::vector<std::string> const &_Options = {}, std::string const &_Data = {}, uint64_t _FileLimit = 0, bool _bErrorsRead = false)
		{
			m_pServer = std::make_unique<CTestServerProcess>(_Data, 0, _Options, _FileLimit, _bErrorsRead);
			ASSERT_TRUE(m_pServer->f_IsListening());
			// A kept store has her already.
			std::string Answer = m_pServer->f_Command("user add Main alice secret1");
			ASSERT_TRUE(Answer == "ok" || !_Data.empty()) << Answer;
		}
		uint32_t fp_Port() const { return m_pServer->f_GetPort(); }
		std::unique_ptr<CRawClient> fp_LogIn()
		{
			auto pClient = std::make_unique<CRawClient>(fp_Port());
			EXPECT_EQ(pClient->f_Login(u"Main", u"alice", u"secret1"), mc_Ok);
			return pClient;
		}
		// _Count more logged-in peers that each send _Start and then nothing; none waits long on a server that
		// stopped.
		void fp_Park(std::vector<std::unique_ptr<CRawClient>> &_Parkers, size_t _Count, std::vector<uint8_t> const &_Start)
		{
			for (size_t i = 0; i < _Count; ++i)
			{
				auto pParker = std::make_unique<CRawClient>(fp_Port());
				timeval Timeout{10, 0};
				setsockopt(pParker->f_GetFd(), SOL_SOCKET, SO_SNDTIMEO, &Timeout, sizeof(Timeout));
				ASSERT_EQ(pParker->f_Login(u"Main", u"alice", u"secret1", 10000), mc_Ok) << i;
				ASSERT_TRUE(pParker->f_Send(_Start.data(), _Start.size())) << i;
				_Parkers.push_back(std::move(pParker));
			}
		}
		// A logged-in client still gets its pong: the server serves.
		void fp_ExpectServing()
		{
			auto pClient = fp_LogIn();
			CBytes Ping;
			CFrameWriter(Ping, EMessage::mc_Ping, 0);
			ASSERT_TRUE(pClient->f_Send(Ping));
			CFrameHeader Header;
			CBody Body;
			ASSERT_EQ(pClient->f_Read(Header, Body, 10000), CRawClient::ERead::mc_Frame);
			EXPECT_EQ(Header.m_Message, EMessage::mc_Pong);
		}
		std::unique_ptr<CTestServerProcess> m_pServer;
	};
}

// A client that sends and never reads is closed once its unsent answers pass the cap; the server's memory
// stays bounded and it goes on serving others.
TEST_F(CServerTest, ClientThatNeverReadsIsClosedAtTheQueueCap)
{
	fp_Start();
	auto pGreedy = fp_LogIn();
	timeval Timeout{1, 0};
	setsockopt(pGreedy->f_GetFd(), SOL_SOCKET, SO_SNDTIMEO, &Timeout, sizeof(Timeout));
	std::vector<uint8_t> Pings;
	for (int i = 0; i < 4096; ++i)
	{
		CBytes Ping;
		CFrameWriter(Ping, EMessage::mc_Ping, 0);
		Pings.insert(Pings.end(), Ping.f_GetArray(), Ping.f_GetArray() + Ping.f_GetLen());
	}
	// 14 M pings (168 MB) at most, or 60 s.
	bool bClosed = false;
	auto End = CClock::now() + 60s;
	for (size_t Sent = 0; Sent < (size_t(168) << 20) && CClock::now() < End; Sent += Pings.size())
	{
		ssize_t Done = send(pGreedy->f_GetFd(), Pings.data(), Pings.size(), MSG_NOSIGNAL);
		if (Done < 0 && (errno == EAGAIN || errno == EINTR))
			continue;
		if (Done <= 0)
		{
			bClosed = true;
			break;
		}
	}
	EXPECT_TRUE(bClosed);
	// The most memory the server ever had resident.
	size_t PeakKiB = size_t(NVyrTest::fg_ProcStatus(m_pServer->f_GetPid(), "VmHWM:"));
	std::printf("server's peak resident memory: %zu KiB\n", PeakKiB);
	EXPECT_GT(PeakKiB, 0u);
	EXPECT_LT(PeakKiB, size_t(96) << 10);
	fp_ExpectServing();
	EXPECT_EQ(m_pServer->f_Stop(10), 0);
}

// With the descriptor table full the server neither spins nor ignores SIGTERM, and serves again once
// clients leave.
TEST_F(CServerTest, FullDescriptorTableNeitherSpinsNorStopsService)
{
	fp_Start({}, {}, 64);
	std::vector<std::unique_ptr<CRawClient>> Clients;
	for (int i = 0; i < 120; ++i)
		Clients.push_back(std::make_unique<CRawClient>(fp_Port()));
	std::this_thread::sleep_for(300ms);
	uint64_t Before = fg_CpuTicks(m_pServer->f_GetPid());
	std::this_thread::sleep_for(2s);
	uint64_t Used = fg_CpuTicks(m_pServer->f_GetPid()) - Before;
	// Generous: a spinning server uses all of the 2 s (200 ticks at 100 Hz).
	EXPECT_LT(Used, uint64_t(sysconf(_SC_CLK_TCK)));
	Clients.clear();
	bool bServed = false;
	for (auto End = CClock::now() + 20s; !bServed && CClock::now() < End; std::this_thread::sleep_for(100ms))
	{
		CRawClient Client(fp_Port());
		bServed = Client.f_Login(u"Main", u"alice", u"secret1", 5000) == mc_Ok;
	}
	EXPECT_TRUE(bServed);
	EXPECT_EQ(m_pServer->f_Stop(10), 0);
}

// Before login a connection holds at most one login frame, and gets mc_LoginLimitSeconds from its connect.
TEST_F(CServerTest, LoginFrameLargerThanAnyLoginIsRefusedAtOnce)
{
	fp_Start();
	std::vector<std::unique_ptr<CRawClient>> Clients;
	std::vector<uint8_t> Start(65536);
	uint32_t Length = mc_MaxFrameLength - 100;
	std::memcpy(Start.data(), &Length, 4);
	Start[4] = uint8_t(EMessage::mc_Login);
	for (int i = 0; i < 20; ++i)
	{
		Clients.push_back(std::make_unique<CRawClient>(fp_Port()));
		Clients.back()->f_Send(Start.data(), Start.size());
	}
	for (auto &pClient : Clients)
		EXPECT_TRUE(pClient->f_WaitClosed(5000));
	fp_ExpectServing();
}

TEST_F(CServerTest, LoginTimeRunsFromTheConnectNotFromTheLastByte)
{
	fp_Start();
	CRawClient Client(fp_Port());
	CBytes Login = fg_LoginFrame(u"Main", u"alice", u"secret1");
	auto Connected = CClock::now();
	bool bClosed = false;
	// A byte a second, never the whole login; 40 s at most.
	for (size_t i = 0; i + 1 < Login.f_GetLen() && !bClosed && CClock::now() < Connected + 40s; ++i)
	{
		bClosed = !Client.f_Send(Login.f_GetArray() + i, 1) || Client.f_WaitClosed(1000);
	}
	auto Lasted = CClock::now() - Connected;
	EXPECT_TRUE(bClosed);
	// The limit is 15 s; swept every second.
	EXPECT_GE(Lasted, 14s);
	EXPECT_LE(Lasted, 25s);
}

// 1,000 connect-login-close attempts with wrong passwords cost no hashing once their connections are gone,
// so the real user gets in soon after.
TEST_F(CServerTest, AbandonedLoginsDoNotLockOutARealUser)
{
	fp_Start(mc_RealCost);
	CBytes Wrong = fg_LoginFrame(u"Main", u"alice", u"wrong");
	auto Start = CClock::now();
	for (int i = 0; i < 1000; ++i)
	{
		CRawClient Client(fp_Port());
		Client.f_Send(Wrong);
	}
	auto Stormed = CClock::now();
	CRawClient Real(fp_Port());
	EXPECT_EQ(Real.f_Login(u"Main", u"alice", u"secret1", 60000), mc_Ok);
	auto Answered = CClock::now();
	std::printf("storm of 1000 took %lld ms; the real login then %lld ms\n", (long long)fg_Ms(Stormed - Start),
		(long long)fg_Ms(Answered - Stormed));
	// Generous: before, the storm's checks ran to the end first (tens of seconds, past the login limit).
	EXPECT_LT(Answered - Stormed, 12s);
}

// A login that the server could not answer within the login limit, behind the checks it already has, is
// answered "busy" at once; those it can answer in time wait their turn. None is dropped unanswered.
TEST_F(CServerTest, LoginsThatCannotBeAnsweredInTimeAreToldBusy)
{
	fp_Start(mc_RealCost);
	CBytes Wrong = fg_LoginFrame(u"Main", u"alice", u"wrong");
	// What one check takes here and now, alone: the server's checking threads share out the held logins.
	auto Fastest = CClock::duration::max();
	for (int i = 0; i < 4; ++i)
	{
		CRawClient Client(fp_Port());
		auto Start = CClock::now();
		ASSERT_EQ(Client.f_Login(u"Main", u"alice", u"wrong"), mc_BadUser);
		Fastest = std::min(Fastest, CClock::now() - Start);
	}
	uint32_t const nThreads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
	// Enough held logins for 30 s of checks, twice the login limit.
	size_t nHeld = size_t(30'000'000 / std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(Fastest).count())) * nThreads;
	nHeld = std::clamp<size_t>(nHeld, 100, 6000);
	std::printf("one check %lld ms alone; %zu logins held\n", (long long)fg_Ms(Fastest), nHeld);
	std::vector<std::unique_ptr<CRawClient>> Held;
	for (size_t i = 0; i < nHeld; ++i)
	{
		Held.push_back(std::make_unique<CRawClient>(fp_Port()));
		Held.back()->f_Send(Wrong);
	}
	CRawClient Probe(fp_Port());
	auto Start = CClock::now();
	EXPECT_EQ(Probe.f_Login(u"Main", u"alice", u"secret1", 30000), EQVZSdkResult_NoSessionAvailable);
	EXPECT_LT(CClock::now() - Start, 5s);
	// Every held login is answered, checked (failed) or busy; both kinds occur.
	size_t nChecked = 0, nBusy = 0;
	for (auto &pClient : Held)
	{
		CFrameHeader Header;
		CBody Body;
		ASSERT_EQ(pClient->f_Read(Header, Body, 60000), CRawClient::ERead::mc_Frame);
		int32_t Result = fg_Result(Body);
		EXPECT_TRUE(Result == EQVZSdkResult_NoSessionAvailable || Result == mc_BadUser) << Result;
		++(Result == EQVZSdkResult_NoSessionAvailable ? nBusy : nChecked);
	}
	std::printf("%zu checked, %zu busy\n", nChecked, nBusy);
	EXPECT_GT(nChecked, 0u);
	EXPECT_GT(nBusy, 0u);
	fp_ExpectServing();
}

// A storm of clients that connect, log in and close, over and over, is taken whole: every login could be
// answered in time, so none is shed.
TEST_F(CServerTest, LoginStormShedsNoLoginThatCanBeAnsweredInTime)
{
	fp_Start();
	constexpr size_t c_nSockets = 200, c_nRounds = 10;
	std::atomic<size_t> nOk{0}, nBusy{0}, nOther{0};
	std::vector<std::thread> Storm;
	for (size_t i = 0; i < c_nSockets; ++i)
	{
		Storm.emplace_back([&] {
			for (size_t Round = 0; Round < c_nRounds; ++Round)
			{
				CRawClient Client(fp_Port());
				int32_t Result = Client.f_Login(u"Main", u"alice", u"secret1", 60000);
				++(Result == mc_Ok ? nOk : Result == EQVZSdkResult_NoSessionAvailable ? nBusy
																					  : nOther);
			}
		});
	}
	for (std::thread &Thread : Storm)
		Thread.join();
	std::printf("%zu logins: %zu ok, %zu busy, %zu other\n", c_nSockets * c_nRounds, nOk.load(), nBusy.load(), nOther.load());
	EXPECT_EQ(nOk.load(), c_nSockets * c_nRounds);
	fp_ExpectServing();
}

// With the descriptor table full of connections that sent a part of a login and nothing more, renewed as
// the server closes them, a real login still gets in: the oldest half-open connection makes room for it.
TEST_F(CServerTest, HalfOpenFloodDoesNotKeepRealLoginsOut)
{
	fp_Start({}, {}, 256);
	CBytes Login = fg_LoginFrame(u"Main", u"alice", u"secret1");
	std::atomic<bool> bStop{false};
	std::atomic<size_t> nConnects{0};
	// 9 bytes: the length, the message and a part of the request number.
	std::thread Flood([&] {
		std::vector<std::unique_ptr<CRawClient>> Sockets(400);
		while (!bStop)
		{
			for (auto &pSocket : Sockets)
			{
				if (pSocket)
				{
					pollfd Poll{pSocket->f_GetFd(), POLLIN, 0};
					if (poll(&Poll, 1, 0) == 0)
						continue;
				}
				// Closed by the server (or never open): renewed.
				pSocket = std::make_unique<CRawClient>(fp_Port());
				pSocket->f_Send(Login.f_GetArray(), 9);
				++nConnects;
			}
			std::this_thread::sleep_for(10ms);
		}
	});
	// The flood has filled the table and goes on renewing.
	for (auto End = CClock::now() + 30s; nConnects < 1000 && CClock::now() < End;)
		std::this_thread::sleep_for(10ms);
	ASSERT_GE(nConnects.load(), 1000u);
	size_t const Before = nConnects;
	auto Start = CClock::now();
	int32_t Result = -1;
	int nTries = 0;
	for (; Result != mc_Ok && CClock::now() < Start + 2s; ++nTries)
	{
		CRawClient Real(fp_Port());
		Result = Real.f_Login(u"Main", u"alice", u"secret1", 2000);
	}
	auto Took = CClock::now() - Start;
	std::this_thread::sleep_for(200ms);
	size_t const During = nConnects - Before;
	bStop = true;
	Flood.join();
	std::printf("real login: %d after %d tries, %lld ms; %zu flood connections renewed meanwhile\n", Result, nTries, (long long)fg_Ms(Took), During);
	EXPECT_EQ(Result, mc_Ok);
	EXPECT_GT(During, 0u);
	fp_ExpectServing();
}

// Of many creates of one name at once, one makes it and the others are told the name is taken, not that
// something unspecified failed.
TEST_F(CServerTest, ConcurrentCreatesOfOneNameNameTheReason)
{
	fp_Start();
	constexpr size_t c_nClients = 50;
	std::vector<std::unique_ptr<CRawClient>> Clients;
	for (size_t i = 0; i < c_nClients; ++i)
		Clients.push_back(fp_LogIn());
	struct CCase
	{
		EMessage m_Message;
		char16_t const *m_pName;
		size_t m_nMade;
	} const Cases[] = {
		{EMessage::mc_ResourceCreate, u"shared", 1},
		{EMessage::mc_ProjectCreate, u"Shared", 1},
		// One project of a name in either case; alice exists from the start.
		{EMessage::mc_ProjectCreate, u"SHARED", 0},
		{EMessage::mc_ResourceCreate, u"alice", 0},
	};
	for (CCase const &Case : Cases)
	{
		// All requests are out before the first answer is read.
		for (auto &pClient : Clients)
		{
			CBytes Frame;
			CFrameWriter Writer(Frame, Case.m_Message, pClient->f_NextRequest());
			fg_WriteText(Writer, Case.m_pName);
			if (Case.m_Message == EMessage::mc_ResourceCreate)
			{
				fg_WriteText(Writer, u"");
				Writer.f_U32(15).f_U32(1).f_U32(0);
				fg_WriteText(Writer, u"pw");
			}
			Writer.f_Finish();
			ASSERT_TRUE(pClient->f_Send(Frame));
		}
		size_t nMade = 0, nTaken = 0, nOther = 0;
		for (auto &pClient : Clients)
		{
			CFrameHeader Header;
			CBody Body;
			ASSERT_EQ(pClient->f_Read(Header, Body, 60000), CRawClient::ERead::mc_Frame);
			int32_t Result = fg_Result(Body);
			EXPECT_NE(Result, mc_Failed) << int(&Case - Cases);
			++(Result == mc_Ok ? nMade : Result == mc_NameTaken ? nTaken
																: nOther);
		}
		EXPECT_EQ(nMade, Case.m_nMade) << int(&Case - Cases);
		EXPECT_EQ(nTaken, c_nClients - Case.m_nMade) << int(&Case - Cases);
		EXPECT_EQ(nOther, 0u) << int(&Case - Cases);
	}
}

// Hashing (also for a name already taken) and long task batches of one client do not freeze another.
TEST_F(CServerTest, HeavyCallsDoNotFreezeOtherClients)
{
	// In sanitizer builds the freed hash buffers (32 MiB each) fill the sanitizer's quarantine, which is then
	// recycled in bulk by whichever thread frees next, the loop's too: stalls of seconds that a release
	// build does not have. A small quarantine recycles as it goes.
	char const *pSanitizer = std::getenv("ASAN_OPTIONS");
	std::string Sanitizer = pSanitizer && *pSanitizer ? std::string(pSanitizer) + ":" : std::string();
	setenv("ASAN_OPTIONS", (Sanitizer + "quarantine_size_mb=16").c_str(), 1);
	fp_Start(mc_RealCost);
	auto pHeavy = fp_LogIn();
	uint32_t Project = fg_CreateProject(*pHeavy, u"Heavy");
	ASSERT_NE(Project, 0u);
	struct CExpect
	{
		uint32_t m_Request;
		int m_Kind; // 0 name taken, 1 new name, 2 batch, 3 batch for a missing project
	};
	std::vector<CExpect> Expected;
	CBytes Burst;
	auto fCreate = [&](std::u16string const &_Name, int _Kind) {
		uint32_t Request = pHeavy->f_NextRequest();
		CFrameWriter Writer(Burst, EMessage::mc_ResourceCreate, Request);
		fg_WriteText(Writer, _Name);
		fg_WriteText(Writer, u"");
		Writer.f_U32(15).f_U32(1).f_U32(0);
		fg_WriteText(Writer, u"pw");
		Expected.push_back({Request, _Kind});
	};
	for (int i = 0; i < 100; ++i)
		fCreate(u"alice", 0);
	for (int i = 0; i < 10; ++i)
		fCreate(u"new" + std::u16string(1, char16_t(u'a' + i)), 1);
	for (int i = 0; i < 60; ++i)
	{
		uint32_t Request = pHeavy->f_NextRequest();
		bool bMissing = i % 3 == 0;
		CBytes Batch = fg_TaskBatch(Request, bMissing ? Project + 1000 : Project, mc_MaxTaskBatch);
		Burst.f_InsertLast(Batch.f_GetArray(), Batch.f_GetLen());
		Expected.push_back({Request, bMissing ? 3 : 2});
	}
	auto pOther = fp_LogIn();
	std::atomic<bool> bDone{false};
	std::atomic<int64_t> WorstPongMs{0};
	std::thread Pinger([&] {
		CBytes Ping;
		CFrameWriter(Ping, EMessage::mc_Ping, 0).f_Finish();
		while (!bDone)
		{
			auto Sent = CClock::now();
			CFrameHeader Header;
			CBody Body;
			if (!pOther->f_Send(Ping) || pOther->f_Read(Header, Body, 60000 * NVyrTest::fg_DeadlineScale()) != CRawClient::ERead::mc_Frame)
			{
				WorstPongMs = 1'000'000;
				return;
			}
			WorstPongMs = std::max<int64_t>(WorstPongMs, fg_Ms(CClock::now() - Sent));
			std::this_thread::sleep_for(20ms);
		}
	});
	ASSERT_TRUE(pHeavy->f_Send(Burst));
	size_t nAnswered = 0;
	for (CExpect const &Expect : Expected)
	{
		CFrameHeader Header;
		CBody Body;
		if (pHeavy->f_Read(Header, Body, 60000 * NVyrTest::fg_DeadlineScale()) != CRawClient::ERead::mc_Frame)
			break;
		++nAnswered;
		ASSERT_EQ(Header.m_Request, Expect.m_Request);
		CBodyReader Reader(Body);
		int32_t Result = int32_t(Reader.f_U32());
		switch (Expect.m_Kind)
		{
		case 0:
			EXPECT_EQ(Result, mc_NameTaken);
			break;
		case 1:
			EXPECT_EQ(Result, mc_Ok);
			break;
		default:
			ASSERT_EQ(Result, mc_Ok);
			ASSERT_EQ(Reader.f_U32(), mc_MaxTaskBatch);
			for (uint32_t i = 0; i < mc_MaxTaskBatch; ++i)
			{
				Reader.f_U32();
				int32_t Entry = int32_t(Reader.f_U32());
				Reader.f_U32();
				if (Entry != (Expect.m_Kind == 2 ? mc_Ok : mc_BadIdentifier))
				{
					ADD_FAILURE() << "entry " << i << " result " << Entry;
					break;
				}
			}
		}
	}
	bDone = true;
	Pinger.join();
	EXPECT_EQ(nAnswered, Expected.size());
	std::printf("worst pong while the other client's calls ran: %lld ms\n", (long long)WorstPongMs.load());
	// Generous: before, one read's worth of these calls ran in one go, 110 hashes (many seconds) and more.
	EXPECT_LT(WorstPongMs.load(), 3000 * NVyrTest::fg_DeadlineScale());
}

// Unknown database, unknown user and wrong password give one answer after the same work. The work is
// measured as the server's CPU time, which a loaded machine disturbs far less than answer times.
TEST_F(CServerTest, LoginAnswersDoNotTellWhichNamesExist)
{
	fp_Start(mc_RealCost);
	struct CCase
	{
		char16_t const *m_pDatabase;
		char16_t const *m_pUser;
		char16_t const *m_pPassword;
	} const Cases[] = {
		{u"Main", u"alice", u"wrong"},
		{u"Main", u"nobody", u"secret1"},
		{u"Missing", u"alice", u"secret1"},
	};
	// The cases take turns: a hash's cost moves with the machine's load and with whether the checking thread's
	// heap still holds committed pages for its memory, and taking turns meets every case with both alike.
	uint64_t Ticks[std::size(Cases)] = {};
	for (int Try = 0; Try < 8; ++Try)
	{
		for (size_t i = 0; i < std::size(Cases); ++i)
		{
			uint64_t Before = fg_CpuTicks(m_pServer->f_GetPid());
			CRawClient Client(fp_Port());
			EXPECT_EQ(Client.f_Login(Cases[i].m_pDatabase, Cases[i].m_pUser, Cases[i].m_pPassword), mc_BadUser) << i;
			Ticks[i] += fg_CpuTicks(m_pServer->f_GetPid()) - Before;
		}
	}
	std::printf("server CPU ticks for 8 logins: wrong password %llu, unknown user %llu, unknown database %llu\n",
		(unsigned long long)Ticks[0], (unsigned long long)Ticks[1], (unsigned long long)Ticks[2]);
	// Generous: the same hash is checked in each case; before, the unknown ones checked none (next to no time).
	ASSERT_GE(Ticks[0], 8u);
	EXPECT_GT(Ticks[1] * 3, Ticks[0]);
	EXPECT_GT(Ticks[2] * 3, Ticks[0]);
}

// No answer exceeds the frame limit: the longest id list that fits is given whole, longer ones and a file
// listing too long for a frame are refused.
TEST_F(CServerTest, AnswersNeverExceedTheFrameLimit)
{
	NVyrTest::CTempFolder Folder;
	std::string const Data = (Folder.f_Path() / "data.db").string();
	uint32_t Full = 0, Over = 0;
	{
		fp_Start({}, Data);
		auto pClient = fp_LogIn();
		Full = fg_CreateProject(*pClient, u"Full");
		Over = fg_CreateProject(*pClient, u"Over");
		ASSERT_TRUE(Full && Over);
		pClient.reset();
		ASSERT_EQ(m_pServer->f_Stop(), 0);
	}
	std::string Name(mc_MaxTextUnits, 'n');
	fg_Sql(Data,
		"BEGIN;"
		"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
			+ std::to_string(mc_MaxListCount + 1)
			+ ") INSERT INTO tasks(project, reference, created_by) SELECT CASE WHEN i <= " + std::to_string(mc_MaxListCount) + " THEN "
			+ std::to_string(Full) + " ELSE " + std::to_string(Over) + " END, 1000000 + i, 1 FROM n;"
			+ "INSERT INTO tasks(project, reference, created_by) SELECT " + std::to_string(Over) + ", 2000000 + id, 1 FROM tasks WHERE project = "
			+ std::to_string(Full) + ";"
			+ "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) INSERT INTO files(database, folder, name, size, flags) "
			  "SELECT (SELECT MIN(id) FROM databases), '', printf('%03d', i) || '"
			+ Name.substr(3) + "', 1, 0 FROM n; COMMIT;");
	fp_Start({}, Data);
	auto pClient = std::make_unique<CRawClient>(fp_Port());
	ASSERT_EQ(pClient->f_Login(u"Main", u"alice", u"secret1"), mc_Ok);
	struct CCase
	{
		EMessage m_Message;
		uint32_t m_Project;
		int32_t m_Expected;
	} const Cases[] = {
		{EMessage::mc_TaskEnum, Full, mc_Ok},
		{EMessage::mc_TaskEnum, Over, mc_TooLarge},
		{EMessage::mc_FileEnum, 0, mc_TooLarge},
	};
	for (CCase const &Case : Cases)
	{
		uint32_t Request = pClient->f_NextRequest();
		CBytes Frame;
		{
			CFrameWriter Writer(Frame, Case.m_Message, Request);
			if (Case.m_Message == EMessage::mc_FileEnum)
				Writer.f_U32(0);
			else
				Writer.f_U32(Case.m_Project);
		}
		ASSERT_TRUE(pClient->f_Send(Frame));
		CFrameHeader Header;
		CBody Body;
		ASSERT_EQ(pClient->f_Read(Header, Body, 60000), CRawClient::ERead::mc_Frame);
		EXPECT_LE(Header.m_Length, mc_MaxFrameLength) << int(&Case - Cases);
		CBodyReader Reader(Body);
		EXPECT_EQ(int32_t(Reader.f_U32()), Case.m_Expected) << int(&Case - Cases);
		if (Case.m_Expected == mc_Ok)
		{
			EXPECT_EQ(Reader.f_U32(), mc_MaxListCount);
		}
	}
}

// A batch is all or nothing, also when the server is killed in the middle of it (five kills, each at
// another moment).
TEST_F(CServerTest, TaskBatchIsWholeAfterKill)
{
	NVyrTest::CTempFolder Folder;
	std::string const Data = (Folder.f_Path() / "data.db").string();
	fp_Start({}, Data);
	uint32_t Project = 0;
	{
		auto pClient = fp_LogIn();
		Project = fg_CreateProject(*pClient, u"Batches");
		ASSERT_NE(Project, 0u);
	}
	size_t Answered = 0;
	for (size_t Round = 1; Round <= 5; ++Round)
	{
		auto pClient = fp_LogIn();
		CBytes Burst;
		for (int i = 0; i < 100; ++i)
		{
			CBytes Batch = fg_TaskBatch(pClient->f_NextRequest(), Project, mc_MaxTaskBatch);
			Burst.f_InsertLast(Batch.f_GetArray(), Batch.f_GetLen());
		}
		std::atomic<size_t> nAnswered{0};
		std::thread Reader([&] {
			CFrameHeader Header;
			CBody Body;
			while (pClient->f_Read(Header, Body, 30000 * NVyrTest::fg_DeadlineScale()) == CRawClient::ERead::mc_Frame)
				++nAnswered;
		});
		pClient->f_Send(Burst);
		for (auto End = CClock::now() + 60s * NVyrTest::fg_DeadlineScale(); nAnswered < Round * 3 && CClock::now() < End;)
			std::this_thread::yield();
		m_pServer->f_Kill();
		Reader.join();
		ASSERT_GE(nAnswered.load(), Round * 3);
		Answered += nAnswered;

		fp_Start({}, Data);
		auto pAfter = std::make_unique<CRawClient>(fp_Port());
		ASSERT_EQ(pAfter->f_Login(u"Main", u"alice", u"secret1"), mc_Ok);
		CBody Body = pAfter->f_Call(EMessage::mc_TaskEnum, [&](CFrameWriter &_Writer) { _Writer.f_U32(Project); });
		CBodyReader List(Body);
		ASSERT_EQ(int32_t(List.f_U32()), mc_Ok);
		uint32_t nTasks = List.f_U32();
		EXPECT_EQ(nTasks % mc_MaxTaskBatch, 0u) << nTasks << " after kill " << Round;
		EXPECT_GE(nTasks, Answered * mc_MaxTaskBatch);
	}
}

// Texts come back unit for unit: byte-order marks, swapped marks, lone and reversed surrogates, U+FFFE and
// U+FFFF anywhere (which SQLite reads back as U+FFFD), beside a text that has U+FFFD there; also after a
// restart, and texts of a store written before texts were kept as sent. Each name logs in as its own.
TEST_F(CServerTest, TextsKeepTheirUnits)
{
	NVyrTest::CTempFolder Folder;
	std::string const Data = (Folder.f_Path() / "data.db").string();
	std::u16string const Cases[] = {
		{char16_t(0xFEFF), u'l', u'e', u'a', u'd'},
		{char16_t(0xFFFE), u's', u'w', u'a', u'p'},
		{char16_t(0xD800), u'h', u'i', u'g', u'h'},
		{u'l', u'o', u'w', char16_t(0xDC00)},
		{char16_t(0xDC00), char16_t(0xD800)},
		{char16_t(0xD83D), char16_t(0xDE00), u'o', u'k'},
		std::u16string(mc_MaxTextUnits, char16_t(0xFEFF)),
		{u'A', char16_t(0xFFFF), u'B'},
		{u'A', char16_t(0xFFFE), u'B'},
		{u'A', char16_t(0xFFFD), u'B'},
		{char16_t(0xFFFF), u'e', u'n', u'd', char16_t(0xFFFE)},
		std::u16string(mc_MaxTextUnits, char16_t(0xFFFF)),
	};
	std::vector<uint32_t> Projects, Resources;
	fp_Start({}, Data);
	{
		auto pClient = fp_LogIn();
		for (std::u16string const &Text : Cases)
		{
			Projects.push_back(fg_CreateProject(*pClient, Text));
			CBody Body = pClient->f_Call(EMessage::mc_ResourceCreate, [&](CFrameWriter &_Writer) {
				fg_WriteText(_Writer, Text);
				fg_WriteText(_Writer, Text);
				_Writer.f_U32(15).f_U32(1).f_U32(0);
				fg_WriteText(_Writer, u"pw");
			});
			CBodyReader Reader(Body);
			EXPECT_EQ(int32_t(Reader.f_U32()), mc_Ok) << int(&Text - Cases);
			Resources.push_back(Reader.f_U32());
		}
		pClient.reset();
		ASSERT_EQ(m_pServer->f_Stop(), 0);
	}
	// As a store of before would hold them: SQL texts.
	fg_Sql(Data, "INSERT INTO projects(database, name) VALUES((SELECT MIN(id) FROM databases), 'Older');"
				 "INSERT INTO projects(database, name) VALUES((SELECT MIN(id) FROM databases), 'Old' || char(65535) || 'est');"
				 "INSERT INTO databases(name) VALUES('Legacy');");
	fp_Start({}, Data);
	EXPECT_EQ(m_pServer->f_Command("user add Legacy bob pw2"), "ok");
	CRawClient Bob(fp_Port());
	EXPECT_EQ(Bob.f_Login(u"Legacy", u"bob", u"pw2"), mc_Ok);
	auto pClient = fp_LogIn();
	for (size_t i = 0; i < std::size(Cases); ++i)
	{
		CBody Project = pClient->f_Call(EMessage::mc_ProjectGet, [&](CFrameWriter &_Writer) { _Writer.f_U32(Projects[i]); });
		CBodyReader ProjectReader(Project);
		EXPECT_EQ(int32_t(ProjectReader.f_U32()), mc_Ok) << i;
		EXPECT_TRUE(ProjectReader.f_Text() == Cases[i]) << i;
		CBody Resource = pClient->f_Call(EMessage::mc_ResourceGet, [&](CFrameWriter &_Writer) { _Writer.f_U32(Resources[i]); });
		CBodyReader ResourceReader(Resource);
		EXPECT_EQ(int32_t(ResourceReader.f_U32()), mc_Ok) << i;
		EXPECT_TRUE(ResourceReader.f_Text() == Cases[i]) << i;
		EXPECT_TRUE(ResourceReader.f_Text() == Cases[i]) << i;
		CRawClient User(fp_Port());
		ASSERT_TRUE(User.f_Send(fg_LoginFrame(u"Main", Cases[i], u"pw")));
		CFrameHeader Header;
		CBody Reply;
		ASSERT_EQ(User.f_Read(Header, Reply, 30000), CRawClient::ERead::mc_Frame) << i;
		CBodyReader LoginReader(Reply);
		EXPECT_EQ(int32_t(LoginReader.f_U32()), mc_Ok) << i;
		EXPECT_EQ(LoginReader.f_U32(), Resources[i]) << i;
	}
	CBody List = pClient->f_Call(EMessage::mc_ProjectEnum, [](CFrameWriter &) {});
	CBodyReader ListReader(List);
	ASSERT_EQ(int32_t(ListReader.f_U32()), mc_Ok);
	uint32_t Count = ListReader.f_U32();
	ASSERT_EQ(Count, std::size(Cases) + 2);
	for (uint32_t i = 0; i + 2 < Count; ++i)
		ListReader.f_U32();
	for (std::u16string const &Older : {std::u16string(u"Older"), std::u16string{u'O', u'l', u'd', char16_t(0xFFFF), u'e', u's', u't'}})
	{
		uint32_t Id = ListReader.f_U32();
		CBody Project = pClient->f_Call(EMessage::mc_ProjectGet, [&](CFrameWriter &_Writer) { _Writer.f_U32(Id); });
		CBodyReader OlderReader(Project);
		EXPECT_EQ(int32_t(OlderReader.f_U32()), mc_Ok);
		EXPECT_TRUE(OlderReader.f_Text() == Older);
	}
}

// Console numbers are read whole and checked: what does not fit is refused with the range, never wrapped,
// saturated or overflowed (the largest refuses for ever). Each command's effect shows on a new connection.
TEST_F(CServerTest, ConsoleNumbersOutsideTheirRangeAreRefused)
{
	fp_Start();
	std::string const Refused = "error: refuse takes whole seconds from 0 to 9223372036854775807";
	struct CCase
	{
		char const *m_pCommand;
		std::string m_Answer;
		bool m_bRefusing; // after the command
	} const Cases[] = {
		{"refuse 9223372036854775807", "ok", true},
		{"refuse 99999999999999999999", Refused, true},
		{"refuse 0", "ok", false},
		{"refuse 99999999999999999999", Refused, false},
		{"refuse 9223372036854775808", Refused, false},
		{"refuse 18446744073709551617", Refused, false},
		{"refuse -1", Refused, false},
		{"refuse 5x", Refused, false},
		{"refuse 1e3", Refused, false},
		{"refuse 0x7FFFFFFFFFFFFFFF", "ok", true},
		{"refuse -0", "ok", false},
		{"refuse 0x100", "ok", true},
		{"refuse 0b0", "ok", false},
	};
	for (CCase const &Case : Cases)
	{
		EXPECT_EQ(m_pServer->f_Command(Case.m_pCommand), Case.m_Answer) << Case.m_pCommand;
		CRawClient Client(fp_Port());
		EXPECT_EQ(Client.f_Login(u"Main", u"alice", u"secret1", 10000), Case.m_bRefusing ? -1 : mc_Ok) << Case.m_pCommand;
	}
}

// A console line longer than the limit is refused whole with one answer, however long it is; its rest is
// not taken as a command, and the lines after it are answered as usual.
TEST_F(CServerTest, LongConsoleLineIsRefusedWhole)
{
	fp_Start();
	std::string const TooLong = "error: the line is longer than 4095 bytes";
	std::string const Add = "database add ";
	struct CCase
	{
		std::string m_Command;
		std::string m_Answer;
	} const Cases[] = {
		// 4,095 bytes: taken whole.
		{Add + std::string(4082, 'D'), "ok"},
		{Add + std::string(4082, 'D'), "error: the database exists"},
		// 4,096 bytes: refused, so what it would have been cut to is still free.
		{Add + std::string(4083, 'E'), TooLong},
		{Add + std::string(4082, 'E'), "ok"},
		// Longer than a console read, with a command where the limit cuts it and at its end.
		{std::string(4095, ' ') + "database add F" + std::string(100000, ' ') + "database add G", TooLong},
		{"database online F", "error: no such database"},
		{"database online G", "error: no such database"},
		{"database add G", "ok"},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(m_pServer->f_Command(Case.m_Command), Case.m_Answer) << Case.m_Command.substr(0, 40) << "... (" << Case.m_Command.size() << " bytes)";
}

// Logged-in peers that each park most of the largest frame hold no more than the budget together: past it the
// connection whose unfinished frame began longest ago is closed and counted on standard error, while the
// later ones, logins and other sessions' calls go on.
namespace
{
	// The first _nBytes of a frame that announces the largest length: what a peer that never finishes it parks.
	std::vector<uint8_t> fg_UnfinishedFrame(size_t _nBytes)
	{
		std::vector<uint8_t> Frame(_nBytes);
		uint32_t const Length = mc_MaxFrameLength;
		uint16_t const Message = uint16_t(EMessage::mc_ProjectCreate);
		std::memcpy(Frame.data(), &Length, 4);
		std::memcpy(Frame.data() + 4, &Message, 2);
		Frame[8] = 1;
		return Frame;
	}
}

TEST_F(CServerTest, ReceivedBytesPastTheBudgetCloseTheOldestUnfinishedFrame)
{
	fp_Start({"--receive-budget-mib", "5"}, {}, 0, true);
	auto pOther = fp_LogIn();
	auto fRoundTrip = [&] {
		CBody Body = pOther->f_Call(EMessage::mc_ProjectEnum, [](CFrameWriter &) {});
		ASSERT_EQ(fg_Result(Body), mc_Ok);
	};
	// 900 KiB of a frame of 1 MiB each, in a block of 1 MiB; six of them take 6 MiB against 5: the two oldest
	// must go.
	constexpr size_t c_nParkers = 6, c_Parked = 900 << 10;
	std::vector<uint8_t> const Start = fg_UnfinishedFrame(c_Parked);
	// Whole frames are served as they come and hold nothing: 6 MiB of calls, past the budget in all, close none.
	std::u16string const LongName(mc_MaxTextUnits, u'n');
	for (int Batch = 0; Batch < 12; ++Batch)
	{
		CBytes Burst;
		for (int i = 0; i < 64; ++i)
		{
			CFrameWriter Writer(Burst, EMessage::mc_ProjectCreate, pOther->f_NextRequest());
			fg_WriteText(Writer, LongName);
			Writer.f_Finish();
		}
		ASSERT_TRUE(pOther->f_Send(Burst));
		for (int i = 0; i < 64; ++i)
		{
			CFrameHeader Header;
			CBody Body;
			ASSERT_EQ(pOther->f_Read(Header, Body, 30000), CRawClient::ERead::mc_Frame);
		}
	}
	std::vector<std::unique_ptr<CRawClient>> Parkers;
	for (size_t i = 0; i < c_nParkers; ++i)
	{
		Parkers.push_back(fp_LogIn());
		// Its first bytes, then a call of another session: the server has seen them before the next one's.
		ASSERT_TRUE(Parkers.back()->f_Send(Start.data(), mc_HeaderLength));
		fRoundTrip();
		ASSERT_TRUE(Parkers.back()->f_Send(Start.data() + mc_HeaderLength, Start.size() - mc_HeaderLength));
		fRoundTrip();
	}
	std::string const Errors = m_pServer->f_ReadErrorsUntil("2 closed so far", 30 * NVyrTest::fg_DeadlineScale());
	std::printf("%s", Errors.c_str());
	EXPECT_NE(Errors.find("past the budget of 5242880 bytes"), std::string::npos) << Errors;
	EXPECT_NE(Errors.find("2 closed so far"), std::string::npos) << Errors;
	for (size_t i = 0; i < c_nParkers; ++i)
		EXPECT_EQ(Parkers[i]->f_WaitClosed(i < 2 ? 10000 : 300), i < 2) << i;
	EXPECT_EQ(Errors.find("3 closed so far"), std::string::npos) << Errors;
	fRoundTrip();
	fp_ExpectServing();
	// What the closed ones held is free again: another parker fits beside the four.
	Parkers.push_back(fp_LogIn());
	ASSERT_TRUE(Parkers.back()->f_Send(Start.data(), 256 << 10));
	fRoundTrip();
	EXPECT_FALSE(Parkers.back()->f_WaitClosed(300));
	EXPECT_EQ(m_pServer->f_ReadErrorsUntil("3 closed so far", 0.5).find("3 closed so far"), std::string::npos);
}

// Peers that parked large unfinished frames and left: once the server idles, what their buffers held goes
// back to the system without any later work to make the heap look.
TEST_F(CServerTest, WhatPeersParkedGoesBackWhileTheServerIdles)
{
	if (NVyrTest::fg_HasSanitizer())
		GTEST_SKIP() << "the server's buffers come from the sanitizer's allocator there, not the library's heap";
	fp_Start();
	fp_ExpectServing();
	uint64_t const BaselineKiB = NVyrTest::fg_ProcStatus(m_pServer->f_GetPid(), "VmRSS:");
	constexpr size_t c_nParkers = 48, c_Parked = 900 << 10;
	std::vector<uint8_t> const Start = fg_UnfinishedFrame(c_Parked);
	{
		std::vector<std::unique_ptr<CRawClient>> Parkers;
		ASSERT_NO_FATAL_FAILURE(fp_Park(Parkers, c_nParkers, Start));
		fp_ExpectServing();
		EXPECT_GT(NVyrTest::fg_ProcStatus(m_pServer->f_GetPid(), "VmRSS:"), BaselineKiB + c_nParkers * c_Parked / 2048);
	}
	fp_ExpectServing();
	uint64_t ResidentKiB = 0;
	auto const Deadline = CClock::now() + 20s * NVyrTest::fg_DeadlineScale();
	do
	{
		std::this_thread::sleep_for(200ms);
		ResidentKiB = NVyrTest::fg_ProcStatus(m_pServer->f_GetPid(), "VmRSS:");
	} while (ResidentKiB > BaselineKiB + 8192 && CClock::now() < Deadline);
	EXPECT_LE(ResidentKiB, BaselineKiB + 8192) << "baseline " << BaselineKiB << " KiB";
}

// Received bytes are counted as the blocks that hold them: peers that each park a little more than half a
// block take a whole one each, and the budget closes the oldest before the server's memory passes it.
TEST_F(CServerTest, ReceiveBudgetCountsTheBlocksThatHoldTheBytes)
{
	constexpr size_t c_BudgetMiB = 32, c_nParkers = 60, c_Parked = (512 << 10) + 64;
	fp_Start({"--receive-budget-mib", std::to_string(c_BudgetMiB)}, {}, 0, true);
	fp_ExpectServing();
	uint64_t const BaselineKiB = NVyrTest::fg_ProcStatus(m_pServer->f_GetPid(), "VmRSS:");
	std::vector<uint8_t> const Start = fg_UnfinishedFrame(c_Parked);
	std::vector<std::unique_ptr<CRawClient>> Parkers;
	ASSERT_NO_FATAL_FAILURE(fp_Park(Parkers, c_nParkers, Start));
	fp_ExpectServing();
	uint64_t const GrowthKiB = NVyrTest::fg_ProcStatus(m_pServer->f_GetPid(), "VmRSS:") - BaselineKiB;
	std::string const Errors = m_pServer->f_ReadErrorsUntil("closed so far for the budget\n", 10 * NVyrTest::fg_DeadlineScale());
	size_t nClosed = 0;
	for (auto &pParker : Parkers)
		nClosed += pParker->f_WaitClosed(100);
	std::printf("%zu of %zu parkers closed; the server's resident grew by %llu KiB\n", nClosed, c_nParkers, (unsigned long long)GrowthKiB);
	// 60 x 512 KiB fit the budget as bytes, not as the blocks that hold them.
	EXPECT_GE(nClosed, c_nParkers / 3) << Errors;
	if (!NVyrTest::fg_HasSanitizer())
	{
		EXPECT_LE(GrowthKiB, (c_BudgetMiB + 8) << 10);
	}
}

// Peers that never read leave the kernel holding no more than the send budget for the server's sockets,
// while they stay connected and after the server closed them (nothing left queued in closed sockets).
namespace
{
	// What the kernel queues to send on the server's sockets (local port _Port), from /proc/net/tcp:
	// connected ones, and those the server closed that are still on their way out.
	struct CKernelQueues
	{
		uint64_t m_Connected = 0;
		uint64_t m_Closed = 0;
		size_t m_nClosed = 0;
	};

	CKernelQueues fg_KernelQueues(uint32_t _Port)
	{
		// Read in large pieces, and each socket once: a table read while sockets come and go can list one twice.
		std::string Text;
		int Fd = open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
		std::vector<char> Buffer(size_t(4) << 20);
		for (ssize_t Got; Fd >= 0 && (Got = read(Fd, Buffer.data(), Buffer.size())) > 0;)
			Text.append(Buffer.data(), size_t(Got));
		if (Fd >= 0)
			close(Fd);
		CKernelQueues Queues;
		std::set<std::string> Seen;
		std::istringstream Table(Text);
		std::string Line;
		std::getline(Table, Line);
		while (std::getline(Table, Line))
		{
			std::istringstream Fields(Line);
			std::string Slot, Local, Remote, State, Counts;
			Fields >> Slot >> Local >> Remote >> State >> Counts;
			if (Local.size() < 5 || std::stoul(Local.substr(Local.find(':') + 1), nullptr, 16) != _Port || !Seen.insert(Local + Remote).second)
				continue;
			uint64_t const Queued = std::stoull(Counts.substr(0, Counts.find(':')), nullptr, 16);
			unsigned long const Code = std::stoul(State, nullptr, 16);
			// 01 established, 0A listening; the rest are closing.
			if (Code == 0x01 || Code == 0x0A)
				Queues.m_Connected += Queued;
			else
			{
				Queues.m_Closed += Queued;
				++Queues.m_nClosed;
			}
		}
		return Queues;
	}

	// The machine's TCP memory in bytes, from /proc/net/sockstat (for the record: other tests move it).
	uint64_t fg_MachineTcpBytes()
	{
		std::ifstream Stat("/proc/net/sockstat");
		for (std::string Line; std::getline(Stat, Line);)
		{
			size_t At = Line.find(" mem ");
			if (Line.starts_with("TCP:") && At != std::string::npos)
				return std::stoull(Line.substr(At + 5)) * uint64_t(sysconf(_SC_PAGESIZE));
		}
		return 0;
	}
}

TEST_F(CServerTest, PeersThatNeverReadHoldNoMoreThanTheSendBudget)
{
	NVyrTest::CTempFolder Folder;
	std::string const Data = (Folder.f_Path() / "data.db").string();
	fp_Start({}, Data);
	ASSERT_EQ(m_pServer->f_Stop(), 0);
	// 120 files of 4,000-unit names: a listing of about 960 KB.
	fg_Sql(Data, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) INSERT INTO files(database, folder, name, size, flags) "
				 "SELECT (SELECT MIN(id) FROM databases), '', printf('%03d', i) || '"
			+ std::string(3997, 'f') + "', 1, 0 FROM n;");
	constexpr uint64_t c_BudgetMiB = 16;
	fp_Start({"--send-budget-mib", std::to_string(c_BudgetMiB)}, Data, 0, true);
	uint64_t const MachineBefore = fg_MachineTcpBytes();
	// Most ask three listings and stay; every fifth asks six, past its own queue's limit, and is let go.
	constexpr size_t c_nPeers = 40;
	std::vector<std::unique_ptr<CRawClient>> Peers;
	CKernelQueues Worst;
	auto fMeasure = [&] {
		CKernelQueues Now = fg_KernelQueues(fp_Port());
		Worst.m_Connected = std::max(Worst.m_Connected, Now.m_Connected);
		Worst.m_Closed = std::max(Worst.m_Closed, Now.m_Closed);
		return Now;
	};
	for (size_t i = 0; i < c_nPeers; ++i)
	{
		Peers.push_back(fp_LogIn());
		CBytes Calls;
		for (int Call = 0; Call < (i % 5 == 4 ? 6 : 3); ++Call)
		{
			CFrameWriter Writer(Calls, EMessage::mc_FileEnum, Peers.back()->f_NextRequest());
			fg_WriteText(Writer, u"");
			Writer.f_Finish();
		}
		ASSERT_TRUE(Peers.back()->f_Send(Calls));
		fMeasure();
	}
	// The last listings take a moment; then what stays should stay.
	uint64_t MachinePeak = 0;
	for (auto End = CClock::now() + 2s; CClock::now() < End; std::this_thread::sleep_for(50ms))
	{
		fMeasure();
		MachinePeak = std::max(MachinePeak, fg_MachineTcpBytes());
	}
	CKernelQueues const After = fMeasure();
	size_t nClosed = 0;
	for (auto &pPeer : Peers)
		nClosed += pPeer->f_WaitClosed(50);
	std::string const Errors = m_pServer->f_ReadErrorsUntil("closed so far for the send budget", 5);
	std::printf("%zu of %zu peers closed; kernel queues at worst %llu bytes connected, %llu closing; at the end %llu and %llu in %zu "
				"closing sockets; machine's TCP memory %llu before, %llu at most\n",
		nClosed, c_nPeers, (unsigned long long)Worst.m_Connected, (unsigned long long)Worst.m_Closed, (unsigned long long)After.m_Connected,
		(unsigned long long)After.m_Closed, After.m_nClosed, (unsigned long long)MachineBefore, (unsigned long long)MachinePeak);
	EXPECT_LE(Worst.m_Connected + Worst.m_Closed, c_BudgetMiB << 20);
	EXPECT_EQ(After.m_Closed, 0u);
	EXPECT_GT(nClosed, c_nPeers / 2);
	EXPECT_NE(Errors.find("closed so far for the send budget"), std::string::npos) << Errors;
	fp_ExpectServing();
}

// With standard error a pipe nobody reads, closures for the budget neither stop the server nor are lost
// without a word: it goes on serving, and once the pipe is read again says how many lines it could not
// write; closures in a burst are shown a few a second, the rest counted.
TEST_F(CServerTest, StandardErrorThatNobodyReadsDoesNotHoldTheServer)
{
	fp_Start({"--receive-budget-mib", "3"}, {}, 0, true);
	// All but the last bytes of the largest frame: three take more than 3 MiB, two less.
	std::vector<uint8_t> const Start = fg_UnfinishedFrame(mc_MaxFrameLength);
	// Each parker past the second closes the oldest one.
	std::vector<std::unique_ptr<CRawClient>> Parkers;
	// Its standard error full: a pipe of one page, filled through the server's own descriptor.
	int Filler = open(("/proc/" + std::to_string(m_pServer->f_GetPid()) + "/fd/2").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(Filler, 0) << strerror(errno);
	fcntl(Filler, F_SETPIPE_SZ, 4096);
	std::string const Fill(4096, '.');
	while (write(Filler, Fill.data(), Fill.size()) > 0)
	{
	}
	close(Filler);
	ASSERT_NO_FATAL_FAILURE(fp_Park(Parkers, 12, Start));
	fp_ExpectServing();
	// Read again: the count of what was not shown comes within the next second.
	std::string Errors = m_pServer->f_ReadErrorsUntil("lines not shown", 10 * NVyrTest::fg_DeadlineScale());
	EXPECT_NE(Errors.find("lines not shown: standard error did not take them in time"), std::string::npos) << Errors.substr(Errors.find_first_not_of('.'));
	// A burst with standard error read: a few lines, then one that counts the rest, up to the last total.
	ASSERT_NO_FATAL_FAILURE(fp_Park(Parkers, 20, Start));
	fp_ExpectServing();
	std::string const Total = std::to_string(Parkers.size() - 2) + " closed so far for the budget\n";
	Errors = m_pServer->f_ReadErrorsUntil(Total, 10 * NVyrTest::fg_DeadlineScale());
	Errors = Errors.substr(Errors.find("lines not shown"));
	std::printf("%s", Errors.c_str());
	EXPECT_NE(Errors.find(Total), std::string::npos) << Errors;
	EXPECT_NE(Errors.find("more connections closed for the receive budget within a second, not shown one by one"), std::string::npos) << Errors;
	size_t nLines = 0;
	for (size_t At = Errors.find("past the budget"); At != std::string::npos; At = Errors.find("past the budget", At + 1))
		++nLines;
	EXPECT_LT(nLines, 18u) << Errors;
}

// Many sessions with a large task batch queued each: another session's ping and a new login are answered
// after a small part of that work, not behind all of it, and every session's calls still complete, in order.
// What was done is counted as the replies waiting in the sessions' sockets, not timed.
TEST_F(CServerTest, PingAndLoginAreNotHeldUpByOtherSessionsWork)
{
	fp_Start();
	auto pProbe = fp_LogIn();
	uint32_t const Project = fg_CreateProject(*pProbe, u"Backlog");
	ASSERT_NE(Project, 0u);
	// Fewer where the server is many times slower: the shape is what counts.
	size_t const nSessions = NVyrTest::fg_HasSanitizer() ? 20 : 100;
	constexpr size_t c_nBatches = 2;
	// Result, count, and three fields a task.
	constexpr size_t c_ReplySize = mc_HeaderLength + 8 + 12 * mc_MaxTaskBatch;
	std::vector<std::unique_ptr<CRawClient>> Sessions;
	std::vector<CBytes> Batches(nSessions);
	for (size_t i = 0; i < nSessions; ++i)
	{
		Sessions.push_back(fp_LogIn());
		for (size_t Batch = 0; Batch < c_nBatches; ++Batch)
		{
			CBytes Frame = fg_TaskBatch(Sessions.back()->f_NextRequest(), Project, mc_MaxTaskBatch);
			Batches[i].f_InsertLast(Frame.f_GetArray(), Frame.f_GetLen());
		}
	}
	auto fBatchesDone = [&] { return fg_RepliesWaiting(Sessions, c_ReplySize); };
	for (size_t i = 0; i < nSessions; ++i)
		ASSERT_TRUE(Sessions[i]->f_Send(Batches[i]));
	CBytes Ping;
	CFrameWriter(Ping, EMessage::mc_Ping, 0);
	ASSERT_TRUE(pProbe->f_Send(Ping));
	CFrameHeader Header;
	CBody Body;
	ASSERT_EQ(pProbe->f_Read(Header, Body, 120000), CRawClient::ERead::mc_Frame);
	EXPECT_EQ(Header.m_Message, EMessage::mc_Pong);
	size_t const DoneAtPong = fBatchesDone();
	CRawClient Newcomer(fp_Port());
	EXPECT_EQ(Newcomer.f_Login(u"Main", u"alice", u"secret1", 120000), mc_Ok);
	size_t const DoneAtLogin = fBatchesDone();
	std::printf("of %zu batches queued, %zu done when the ping was answered, %zu when the login was\n", nSessions * c_nBatches, DoneAtPong,
		DoneAtLogin);
	// Before, the ping came after every session's first batch, the login after every batch.
	EXPECT_LT(DoneAtPong, nSessions / 2);
	EXPECT_LT(DoneAtLogin, nSessions);
	for (size_t i = 0; i < nSessions; ++i)
	{
		for (size_t Batch = 0; Batch < c_nBatches; ++Batch)
		{
			ASSERT_EQ(Sessions[i]->f_Read(Header, Body, 120000), CRawClient::ERead::mc_Frame) << i;
			EXPECT_EQ(Header.m_Request, Batch + 1) << i;
			CBodyReader Reader(Body);
			ASSERT_EQ(int32_t(Reader.f_U32()), mc_Ok) << i;
			ASSERT_EQ(Reader.f_U32(), mc_MaxTaskBatch) << i;
		}
	}
}

// Sessions' calls that read a list too long for a frame (each reads every task of the project, then is
// refused with 21), the work a project of mc_MaxListCount + 1 tasks makes.
namespace
{
	struct CLargeProject
	{
		NVyrTest::CTempFolder m_Folder;
		std::string m_Data = (m_Folder.f_Path() / "data.db").string();
		uint32_t m_Project = 0;
	};

	CBytes fg_TaskEnums(CRawClient &_Client, uint32_t _Project, size_t _Count)
	{
		CBytes Frames;
		for (size_t i = 0; i < _Count; ++i)
			CFrameWriter(Frames, EMessage::mc_TaskEnum, _Client.f_NextRequest()).f_U32(_Project);
		return Frames;
	}
}

class CServerLargeProjectTest : public CServerTest
{
protected:
	void fp_StartWithLargeProject(std::vector<std::string> const &_Options, bool _bErrorsRead)
	{
		fp_Start({}, m_Large.m_Data);
		{
			auto pClient = fp_LogIn();
			m_Large.m_Project = fg_CreateProject(*pClient, u"Large");
			ASSERT_NE(m_Large.m_Project, 0u);
		}
		ASSERT_EQ(m_pServer->f_Stop(), 0);
		fg_Sql(m_Large.m_Data, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(mc_MaxListCount + 1) + ") INSERT INTO tasks(project, reference, created_by) SELECT " + std::to_string(m_Large.m_Project) + ", i, 1 FROM n;");
		fp_Start(_Options, m_Large.m_Data, 0, _bErrorsRead);
	}
	CLargeProject m_Large;
	// The answer to such a call: its header and result.
	static constexpr size_t mc_RefusedSize = mc_HeaderLength + 4;
};

// Sessions whose whole calls wait for their turn behind others' work (four queued each, or one at a time)
// hold only a little each; peers that park most of the largest frame hold the memory. Past the receive
// budget the parkers are closed, and every waiting session gets all its answers.
TEST_F(CServerLargeProjectTest, ReceiveBudgetClosesParkersNotSessionsWaitingTheirTurn)
{
	fp_StartWithLargeProject({"--receive-budget-mib", "3"}, true);
	constexpr size_t c_nPipelining = 24, c_nOneAtATime = 8, c_nParkers = 3;
	std::vector<std::unique_ptr<CRawClient>> Sessions, Parkers;
	for (size_t i = 0; i < c_nPipelining + c_nOneAtATime; ++i)
		Sessions.push_back(fp_LogIn());
	for (size_t i = 0; i < c_nParkers; ++i)
		Parkers.push_back(fp_LogIn());
	// The waiting calls come first, so that they are older than any parked frame.
	for (size_t i = 0; i < Sessions.size(); ++i)
		ASSERT_TRUE(Sessions[i]->f_Send(fg_TaskEnums(*Sessions[i], m_Large.m_Project, i < c_nPipelining ? 4 : 1)));
	// Three of the largest frame but a byte take more than 3 MiB together.
	std::vector<uint8_t> const Start = fg_UnfinishedFrame(mc_LengthFieldSize + mc_MaxFrameLength - 1);
	std::vector<std::thread> Senders;
	for (auto &pParker : Parkers)
		Senders.emplace_back([&, pClient = pParker.get()] { pClient->f_Send(Start.data(), Start.size()); });
	for (std::thread &Sender : Senders)
		Sender.join();
	size_t const nWaiting = fg_RepliesWaiting(Sessions, mc_RefusedSize);
	for (size_t i = 0; i < Sessions.size(); ++i)
	{
		for (size_t Call = 0; Call < (i < c_nPipelining ? 4u : 1u); ++Call)
		{
			CFrameHeader Header;
			CBody Body;
			ASSERT_EQ(Sessions[i]->f_Read(Header, Body, 120000), CRawClient::ERead::mc_Frame) << "session " << i << ", call " << Call;
			EXPECT_EQ(fg_Result(Body), mc_TooLarge) << i;
		}
	}
	std::string const Errors = m_pServer->f_ReadErrorsUntil("1 closed so far", 10 * NVyrTest::fg_DeadlineScale());
	size_t nClosed = 0;
	for (auto &pParker : Parkers)
		nClosed += pParker->f_WaitClosed(1000);
	std::printf("%zu of %zu calls answered when the parkers had sent; %zu of %zu parkers closed\n%s", nWaiting,
		c_nPipelining * 4 + c_nOneAtATime, nClosed, c_nParkers, Errors.c_str());
	EXPECT_GE(nClosed, 1u);
	// Each closure freed a parker's block, not a waiting session's few bytes.
	for (size_t At = Errors.find("(its "); At != std::string::npos; At = Errors.find("(its ", At + 1))
		EXPECT_GT(std::stoull(Errors.substr(At + 5)), size_t(512) << 10) << Errors;
	fp_ExpectServing();
}

// Sessions that each queue many calls reading a quarter of a million rows: another session's ping and a new
// login wait for about one of those calls, not for a turn of them. What ran meanwhile is counted as the
// replies that came to the busy sessions, not timed.
TEST_F(CServerLargeProjectTest, TurnEndsWithItsTimeWhateverItsCallsRead)
{
	fp_StartWithLargeProject({}, false);
	auto pProbe = fp_LogIn();
	constexpr size_t c_nSessions = 4, c_nCalls = 100;
	std::vector<std::unique_ptr<CRawClient>> Sessions;
	for (size_t i = 0; i < c_nSessions; ++i)
		Sessions.push_back(fp_LogIn());
	for (auto &pSession : Sessions)
		ASSERT_TRUE(pSession->f_Send(fg_TaskEnums(*pSession, m_Large.m_Project, c_nCalls)));
	size_t WorstPing = 0, WorstLogin = 0;
	CBytes Ping;
	CFrameWriter(Ping, EMessage::mc_Ping, 0);
	for (int Probe = 0; Probe < 8; ++Probe)
	{
		size_t const Before = fg_RepliesWaiting(Sessions, mc_RefusedSize);
		if (Probe % 2 == 0)
		{
			ASSERT_TRUE(pProbe->f_Send(Ping));
			CFrameHeader Header;
			CBody Body;
			ASSERT_EQ(pProbe->f_Read(Header, Body, 120000), CRawClient::ERead::mc_Frame);
			EXPECT_EQ(Header.m_Message, EMessage::mc_Pong);
			WorstPing = std::max(WorstPing, fg_RepliesWaiting(Sessions, mc_RefusedSize) - Before);
		}
		else
		{
			CRawClient Newcomer(fp_Port());
			EXPECT_EQ(Newcomer.f_Login(u"Main", u"alice", u"secret1", 120000), mc_Ok);
			WorstLogin = std::max(WorstLogin, fg_RepliesWaiting(Sessions, mc_RefusedSize) - Before);
		}
	}
	size_t const Done = fg_RepliesWaiting(Sessions, mc_RefusedSize);
	std::printf("at most %zu calls ran while a ping waited, %zu while a login did; %zu of %zu done\n", WorstPing, WorstLogin, Done,
		c_nSessions * c_nCalls);
	// Before, a turn ran 64 of them (seconds) between two reads.
	constexpr size_t c_HalfTurn = 32;
	EXPECT_LT(WorstPing, c_HalfTurn);
	EXPECT_LT(WorstLogin, c_HalfTurn);
	ASSERT_LT(Done, c_nSessions * c_nCalls) << "the work ended before the probes: the shape did not hold";
}

// With standard output a pipe nobody drains, console answers neither hold the server nor are lost: it
// serves while they wait, stops reading the console while too many wait, and once the pipe is read again
// every answer comes, in order.
TEST_F(CServerTest, ConsoleAnswersThatNobodyReadsDoNotHoldTheServer)
{
	fp_Start();
	std::string const Help = m_pServer->f_Command("help");
	// Its standard output full: a pipe of one page, filled through the server's own descriptor.
	int Filler = open(("/proc/" + std::to_string(m_pServer->f_GetPid()) + "/fd/1").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(Filler, 0) << strerror(errno);
	fcntl(Filler, F_SETPIPE_SZ, 4096);
	std::string const Fill = std::string(4095, '.') + "\n";
	ASSERT_EQ(write(Filler, Fill.data(), Fill.size()), ssize_t(Fill.size()));
	close(Filler);
	// About 300 KB of answers, far past what may wait before the console is no longer read.
	constexpr size_t c_nHelps = 2000;
	std::string Lines = "database add Early\n", Expected = Fill + "ok\n";
	for (size_t i = 0; i < c_nHelps; ++i)
	{
		Lines += "help\n";
		Expected += Help + "\n";
	}
	Lines += "database add Early\n";
	Expected += "error: the database exists\n";
	ASSERT_TRUE(m_pServer->f_SendLines(Lines));
	fp_ExpectServing();
	std::string const Output = m_pServer->f_ReadOutputUntil(Expected, 60 * NVyrTest::fg_DeadlineScale());
	size_t const At = Output.find(Fill);
	ASSERT_NE(At, std::string::npos);
	EXPECT_EQ(Output.size() - At, Expected.size());
	EXPECT_TRUE(Output.compare(At, std::string::npos, Expected) == 0) << Output.substr(At + Fill.size(), 300);
}

// Out of descriptors, a line on standard error names the server's open-file limit, the connections it holds
// and how to raise it, with what was refused or closed for it: at once, then a few a minute at most.
TEST_F(CServerTest, RunningOutOfDescriptorsIsSaid)
{
	struct CCase
	{
		bool m_bLogIn; // logged-in clients fill the table (newcomers refused) or connections that send nothing
		char const *m_pSaid;
	} const Cases[] = {
		{true, " refused and 0 that had not logged in closed to make room"},
		{false, " since the last such line 0 refused and "},
	};
	for (CCase const &Case : Cases)
	{
		fp_Start({}, {}, 64, true);
		std::vector<std::unique_ptr<CRawClient>> Clients;
		size_t nIn = 0, nRefused = 0;
		// Well past the limit, and on for a moment after the first line; a refused login waits for the listening
		// socket's rest.
		for (size_t i = 0; i < 150 && nRefused < 10; ++i)
		{
			Clients.push_back(std::make_unique<CRawClient>(fp_Port()));
			if (Case.m_bLogIn)
			{
				int32_t const Result = Clients.back()->f_Login(u"Main", u"alice", u"secret1", 5000);
				++(Result == mc_Ok ? nIn : nRefused);
			}
		}
		std::this_thread::sleep_for(500ms);
		std::string const Errors = m_pServer->f_ReadErrorsUntil("closed so far", 2);
		std::printf("%zu in, %zu refused:\n%s", nIn, nRefused, Errors.c_str());
		EXPECT_NE(Errors.find("out of descriptors: the server's open-file limit (RLIMIT_NOFILE) of 64 holds "), std::string::npos) << Errors;
		EXPECT_NE(Errors.find(Case.m_pSaid), std::string::npos) << Errors;
		EXPECT_NE(Errors.find("ulimit -n N up to the hard limit 64"), std::string::npos) << Errors;
		if (Case.m_bLogIn)
		{
			EXPECT_GT(nRefused, 0u);
			EXPECT_NE(Errors.find(" holds " + std::to_string(nIn) + " connections; "), std::string::npos) << Errors;
		}
		size_t nLines = 0;
		for (size_t At = Errors.find("out of descriptors"); At != std::string::npos; At = Errors.find("out of descriptors", At + 1))
			++nLines;
		EXPECT_EQ(nLines, 1u) << Errors;
		Clients.clear();
		fp_ExpectServing();
		EXPECT_EQ(m_pServer->f_Stop(10), 0);
	}
}

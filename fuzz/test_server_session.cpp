// The test server driven through whole sessions: a login, then the input turned into a run of frames
// (calls with fuzzed bodies, and now and then raw bytes) sent over loopback to a server running in this
// process. The session must end with the server closing it after the client's end of input; sanitizers
// watch the server's side.
//
// Input: repeated [selector, length (2 bytes), body]; selector 0xFF sends the rest of the input raw.

#include "test_server/server.h"
#include "test_server/store.h"

#include "qvz_sdk_result.h"
#include "sdk/protocol/frame.h"
#include "tests/common/raw_client.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>

using namespace NVyr;
using namespace NVyr::NSdk::NProtocol;
using namespace NVyr::NTestServer;

namespace
{
	CText fg_Text(char16_t const *_pText)
	{
		uint32_t Count = 0;
		while (_pText[Count])
			++Count;
		return CText{_pText, Count};
	}

	// One server for the whole run, on a thread of its own; never torn down.
	struct CFuzzServer
	{
		CFuzzServer()
		{
			std::signal(SIGPIPE, SIG_IGN);
			m_Store.f_AddDatabase(fg_Text(u"Main"));
			m_Store.f_AddUser(fg_Text(u"Main"), fg_Text(u"fuzz"), fg_Text(u"pw"));
			m_StopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
			m_Thread = std::thread([this] { m_Server.f_Run(m_StopFd, -1, -1); });
		}
		CStore m_Store{":memory:", CPasswordCost{}};
		CServer m_Server{m_Store, "127.0.0.1", 0};
		int m_StopFd = -1;
		std::thread m_Thread;
	};

	CFuzzServer &fg_Server()
	{
		static CFuzzServer *s_pServer = new CFuzzServer();
		return *s_pServer;
	}

	void fg_AppendFrames(CBytes &_Out, uint8_t const *_pData, size_t _Size)
	{
		uint32_t Request = 0;
		while (_Size)
		{
			uint8_t Selector = *_pData++;
			--_Size;
			if (Selector == 0xFF)
			{
				_Out.f_InsertLast(_pData, _Size);
				return;
			}
			size_t Length = 0;
			if (_Size >= 2)
			{
				Length = size_t(_pData[0] | (_pData[1] << 8));
				_pData += 2;
				_Size -= 2;
			}
			Length = std::min(Length, _Size);
			// Mostly calls; the rest login, ping and the answers a client must not send.
			constexpr unsigned c_nCalls = unsigned(EMessage::mc_End) - unsigned(EMessage::mc_ResourceEnum);
			auto Message = EMessage(Selector < 0xF0 ? uint16_t(EMessage::mc_ResourceEnum) + Selector % c_nCalls : 1 + (Selector - 0xF0) % 5);
			CBytes Body;
			Body.f_InsertLast(_pData, Length);
			// Task batches stay small, so that a long run does not fill the store.
			if (Message == EMessage::mc_TaskCreate && Length == 8)
				Body[4] %= 5, Body[5] = Body[6] = Body[7] = 0;
			CFrameWriter Writer(_Out, Message, Message == EMessage::mc_Ping ? 0 : ++Request);
			if (Length)
				_Out.f_InsertLast(Body.f_GetArray(), Length);
			Writer.f_Finish();
			_pData += Length;
			_Size -= Length;
		}
	}
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *_pData, size_t _Size)
{
	using NServerTest::CRawClient;
	CFuzzServer &Server = fg_Server();
	// The login's answer first: nothing may follow a login before it. A server that expects its password
	// checks to run late (a loaded machine) turns the login away, and the client tries again, as a real one does.
	std::optional<CRawClient> Client;
	for (int iTry = 0;; ++iTry)
	{
		// A thousand sessions a second can use up loopback's ephemeral ports, each closed one held in
		// TIME_WAIT for a while: a refused connect waits for ports to come free.
		for (int iConnect = 0;; ++iConnect)
		{
			Client.emplace(Server.m_Server.f_GetPort());
			if (Client->f_IsConnected())
				break;
			if (iConnect == 200)
				std::abort();
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		int32_t const Result = Client->f_Login(u"Main", u"fuzz", u"pw", 10000);
		if (Result == 0)
			break;
		if (Result != EQVZSdkResult_NoSessionAvailable || iTry == 20)
			std::abort();
		std::this_thread::sleep_for(std::chrono::seconds(1));
	}
	CBytes Frames;
	fg_AppendFrames(Frames, _pData, _Size);
	// A send may fail once the server has closed on a bad frame; the end is awaited either way.
	Client->f_Send(Frames);
	shutdown(Client->f_GetFd(), SHUT_WR);
	// The server must close; 25 s without a frame fails (long enough for a loaded machine, short of the run's
	// time limit).
	CFrameHeader Header;
	NServerTest::CBody Body;
	CRawClient::ERead Read;
	while ((Read = Client->f_Read(Header, Body, 25000)) == CRawClient::ERead::mc_Frame)
		;
	if (Read != CRawClient::ERead::mc_Closed)
		std::abort();
	return 0;
}

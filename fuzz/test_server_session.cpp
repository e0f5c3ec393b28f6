// The test server driven through whole sessions: a login, then the input turned into a run of frames
// (calls with fuzzed bodies, and now and then raw bytes) sent over loopback to a server running in this
// process. The session must end with the server closing it after the client's end of input; sanitizers
// watch the server's side.
//
// Input: repeated [selector, length (2 bytes), body]; selector 0xFF sends the rest of the input raw.

#include "test_server/server.h"
#include "test_server/store.h"

#include "sdk/protocol/frame.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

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

	bool fg_SendAll(int _Fd, uint8_t const *_pData, size_t _Size)
	{
		while (_Size)
		{
			ssize_t Sent = send(_Fd, _pData, _Size, MSG_NOSIGNAL);
			if (Sent < 0 && errno == EINTR)
				continue;
			if (Sent <= 0)
				return false;
			_pData += Sent;
			_Size -= size_t(Sent);
		}
		return true;
	}

	// Reads until the server closes; false when it stays silent and open for 25 s (long enough for a loaded
	// machine, short of the run's time limit).
	bool fg_ReadToEnd(int _Fd)
	{
		uint8_t Buffer[65536];
		for (;;)
		{
			pollfd Poll{_Fd, POLLIN, 0};
			if (poll(&Poll, 1, 25000) <= 0)
				return false;
			ssize_t Size = recv(_Fd, Buffer, sizeof(Buffer), 0);
			if (Size < 0 && errno == EINTR)
				continue;
			if (Size <= 0)
				return true;
		}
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
			auto Message = EMessage(Selector < 0xF0 ? uint16_t(EMessage::mc_ResourceEnum) + Selector % 14 : 1 + (Selector - 0xF0) % 5);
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
	CFuzzServer &Server = fg_Server();
	int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in Address{};
	Address.sin_family = AF_INET;
	Address.sin_port = htons(uint16_t(Server.m_Server.f_GetPort()));
	Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (Fd < 0 || connect(Fd, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) != 0)
		std::abort();
	CBytes Frames;
	{
		CFrameWriter Login(Frames, EMessage::mc_Login, 0);
		Login.f_U32(mc_ServerSdkVersion).f_Text(u"Main").f_Text(u"fuzz").f_Text(u"pw");
	}
	// The login's answer first: nothing may follow a login before it.
	uint8_t Answer[20];
	size_t Got = 0;
	if (!fg_SendAll(Fd, Frames.f_GetArray(), Frames.f_GetLen()))
		std::abort();
	while (Got < sizeof(Answer))
	{
		pollfd Poll{Fd, POLLIN, 0};
		if (poll(&Poll, 1, 10000) <= 0)
			std::abort();
		ssize_t Size = recv(Fd, Answer + Got, sizeof(Answer) - Got, 0);
		if (Size <= 0)
			std::abort();
		Got += size_t(Size);
	}
	int32_t Result;
	std::memcpy(&Result, Answer + 12, 4);
	if (Result != 0)
		std::abort();
	Frames.f_Clear();
	fg_AppendFrames(Frames, _pData, _Size);
	// A send may fail once the server has closed on a bad frame; the end is awaited either way.
	fg_SendAll(Fd, Frames.f_GetArray(), Frames.f_GetLen());
	shutdown(Fd, SHUT_WR);
	if (!fg_ReadToEnd(Fd))
		std::abort();
	close(Fd);
	return 0;
}

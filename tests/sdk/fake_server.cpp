/*
 * Listens on a loopback port and serves its clients from one background thread, one connection at
 * a time. Bytes from the peer go through a frame assembler, which passes frames to a callback:
 * logins are met in the mode the constructor was given, pings get a pong, and other messages go to
 * the test's answer function, which therefore runs on the server thread. Both loops wait in poll
 * for a short time only, so the destructor's stop flag ends them and the join returns.
 */
#include "fake_server.h"

#include "sdk/protocol/frame_assembler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace NVyr::NSdkTest
{
	using namespace NSdk::NProtocol;

	namespace
	{
		constexpr int mc_PollMs = 20; // how soon a stop is seen

		std::vector<uint8_t> fg_Frame(EMessage _Message, uint32_t _Request, std::vector<uint8_t> const &_Body)
		{
			std::vector<uint8_t> Frame(mc_HeaderLength + _Body.size());
			// The length leaves out its own field: it counts the rest of the header plus the body.
			uint32_t Length = uint32_t(mc_HeaderLength - mc_LengthFieldSize + _Body.size());
			uint16_t Message = uint16_t(_Message);
			std::memcpy(Frame.data(), &Length, 4);
			// Bytes 6 and 7 are never written and stay zero, as the vector starts zeroed.
			std::memcpy(Frame.data() + 4, &Message, 2);
			std::memcpy(Frame.data() + 8, &_Request, 4);
			std::copy(_Body.begin(), _Body.end(), Frame.begin() + mc_HeaderLength);
			return Frame;
		}

		bool fg_SendAll(int _Fd, std::vector<uint8_t> const &_Frame)
		{
			size_t Sent = 0;
			while (Sent < _Frame.size())
			{
				// One send may take only part of the frame, hence the loop. MSG_NOSIGNAL turns a
				// closed peer into an error here; SIGPIPE would end the whole test process.
				ssize_t nSent = send(_Fd, _Frame.data() + Sent, _Frame.size() - Sent, MSG_NOSIGNAL);
				if (nSent <= 0)
					return false;
				Sent += size_t(nSent);
			}
			return true;
		}
	}

	CFakeServer::CFakeServer(FAnswer _fAnswer, int32_t _LoginResult, ELogin _Login)
		: m_fAnswer(static_cast<FAnswer &&>(_fAnswer))
		, m_LoginResult(_LoginResult)
		, m_Login(_Login)
	{
		m_Listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in Address{};
		Address.sin_family = AF_INET;
		Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t Size = sizeof(Address);
		// The port in Address is still 0, so bind picks a free one and getsockname reads it back.
		// On failure the port stays 0 and no thread starts.
		if (m_Listen < 0 || bind(m_Listen, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) != 0 || listen(m_Listen, 4) != 0
			|| getsockname(m_Listen, reinterpret_cast<sockaddr *>(&Address), &Size) != 0)
			return;
		m_Port = ntohs(Address.sin_port);
		m_Thread = std::thread([this] { fp_Run(); });
	}

	CFakeServer::~CFakeServer()
	{
		// Flag, join, close: the thread polls m_Listen until it ends, so the descriptor must
		// outlive it.
		m_bStop = true;
		if (m_Thread.joinable())
			m_Thread.join();
		if (m_Listen >= 0)
			close(m_Listen);
	}

	void CFakeServer::fp_Run()
	{
		while (!m_bStop)
		{
			pollfd Poll{m_Listen, POLLIN, 0};
			if (poll(&Poll, 1, mc_PollMs) != 1)
				continue;
			int Peer = accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
			if (Peer < 0)
				continue;
			fp_Serve(Peer);
			close(Peer);
		}
	}

	void CFakeServer::fp_Serve(int _Peer)
	{
		CFrameAssembler Assembler;
		auto fFrame = [&](CFrameHeader const &_Header, uint8_t const *_pBody, size_t _BodySize) {
			switch (_Header.m_Message)
			{
			case EMessage::mc_Login:
			{
				std::vector<uint8_t> Answer = fg_Frame(EMessage::mc_LoginReply, 0, CBodyBuilder().f_I32(m_LoginResult).f_U32(1).f_Get());
				switch (m_Login)
				{
				case ELogin::mc_Answer:
					return fg_SendAll(_Peer, Answer);
				case ELogin::mc_Silent:
					return true;
				case ELogin::mc_Close:
					return false;
				case ELogin::mc_HalfThenClose:
					Answer.resize(Answer.size() / 2);
					fg_SendAll(_Peer, Answer);
					return false;
				case ELogin::mc_UnknownMessage:
					return fg_SendAll(_Peer, fg_Frame(EMessage(99), 0, {}));
				case ELogin::mc_Trickle:
				case ELogin::mc_TrickleSlowly:
					for (uint8_t Byte : Answer)
					{
						if (!fg_SendAll(_Peer, {Byte}))
							return false;
						// At 100 ms a byte, the eight body bytes alone take 800 ms.
						std::this_thread::sleep_for(std::chrono::milliseconds(m_Login == ELogin::mc_Trickle ? 2 : 100));
					}
					return true;
				}
				return false;
			}
			case EMessage::mc_Ping:
				return fg_SendAll(_Peer, fg_Frame(EMessage::mc_Pong, 0, {}));
			default:
			{
				++m_nCalls;
				auto Answer = m_fAnswer(_Header.m_Message, std::vector<uint8_t>(_pBody, _pBody + _BodySize));
				// No answer still returns true: the call stays unanswered on an open connection. A
				// reply repeats the call's request number.
				return !Answer || fg_SendAll(_Peer, fg_Frame(EMessage::mc_Reply, _Header.m_Request, *Answer));
			}
			}
		};
		uint8_t Buffer[65536];
		while (!m_bStop)
		{
			pollfd Poll{_Peer, POLLIN, 0};
			if (poll(&Poll, 1, mc_PollMs) != 1)
				continue;
			ssize_t nRead = recv(_Peer, Buffer, sizeof(Buffer), 0);
			if (nRead <= 0 || !Assembler.f_Feed(Buffer, size_t(nRead), fFrame))
				return;
		}
	}
}

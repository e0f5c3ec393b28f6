/*
 * Speaks the frame protocol over one blocking loopback socket. Sends go straight out, while
 * received bytes collect in m_In until f_Read can cut a whole frame off its front. f_WaitClosed,
 * f_Login and f_Call are built on f_Read, so frames they skip are gone for later readers. A login
 * has to be the next frame answered, whereas a call is matched to its reply by request number.
 */
#include "tests/common/raw_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace NVyr::NSdk::NProtocol;

namespace NVyr::NServerTest
{
	CRawClient::CRawClient(uint32_t _Port)
	{
		int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (Fd < 0)
			return;
		sockaddr_in Address{};
		Address.sin_family = AF_INET;
		Address.sin_port = htons(uint16_t(_Port));
		Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (connect(Fd, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) != 0)
		{
			close(Fd);
			return;
		}
		// Stored only after connect succeeds, so a failed attempt leaves -1, which f_IsConnected
		// and the destructor test for.
		m_Fd = Fd;
	}

	CRawClient::~CRawClient()
	{
		if (m_Fd >= 0)
			close(m_Fd);
	}

	bool CRawClient::f_Send(void const *_pData, size_t _Size)
	{
		auto const *pData = static_cast<uint8_t const *>(_pData);
		while (_Size)
		{
			// MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
			// SIGPIPE would end the whole test process. A send may also take only part of the
			// data, hence the loop.
			ssize_t Sent = send(m_Fd, pData, _Size, MSG_NOSIGNAL);
			if (Sent < 0 && errno == EINTR)
				continue;
			if (Sent <= 0)
				return false;
			pData += Sent;
			_Size -= size_t(Sent);
		}
		return true;
	}

	CRawClient::ERead CRawClient::f_Read(CFrameHeader &_oHeader, CBody &_oBody, int _TimeoutMs)
	{
		auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(_TimeoutMs);
		for (;;)
		{
			if (m_In.size() >= mc_HeaderLength)
			{
				uint32_t Length;
				std::memcpy(&Length, m_In.data(), 4);
				// The length leaves out its own field, so a frame spans mc_LengthFieldSize +
				// Length bytes. A length too short to cover the rest of the header is never taken
				// as a frame, and reading goes on until close or timeout.
				if (Length >= mc_HeaderLength - mc_LengthFieldSize && m_In.size() >= mc_LengthFieldSize + size_t(Length))
				{
					uint16_t Message;
					std::memcpy(&Message, m_In.data() + 4, 2);
					_oHeader.m_Length = Length;
					_oHeader.m_Message = EMessage(Message);
					std::memcpy(&_oHeader.m_Request, m_In.data() + 8, 4);
					_oBody.assign(m_In.begin() + mc_HeaderLength, m_In.begin() + mc_LengthFieldSize + Length);
					// Only this frame is removed: bytes of the following ones, received in the
					// same recv, wait here for the next call.
					m_In.erase(m_In.begin(), m_In.begin() + mc_LengthFieldSize + Length);
					return ERead::mc_Frame;
				}
			}
			// Recomputed on each pass, so a peer that trickles bytes cannot stretch the deadline.
			// It comes after the buffer check, so a complete frame already in m_In is returned
			// even with a timeout of 0. Under one millisecond left rounds down to 0 and counts as
			// timed out.
			int Left = int(std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now()).count());
			if (Left <= 0)
				return ERead::mc_TimedOut;
			pollfd Poll{m_Fd, POLLIN, 0};
			// A timeout and an interrupted poll both go back to the top, where the deadline
			// decides.
			if (poll(&Poll, 1, Left) <= 0)
				continue;
			uint8_t Buffer[65536];
			ssize_t Size = recv(m_Fd, Buffer, sizeof(Buffer), 0);
			if (Size < 0 && errno == EINTR)
				continue;
			if (Size <= 0)
				return ERead::mc_Closed;
			m_In.insert(m_In.end(), Buffer, Buffer + Size);
		}
	}

	bool CRawClient::f_WaitClosed(int _TimeoutMs)
	{
		CFrameHeader Header;
		CBody Body;
		auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(_TimeoutMs);
		for (;;)
		{
			int Left = int(std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now()).count());
			if (Left <= 0)
				return false;
			switch (f_Read(Header, Body, Left))
			{
			case ERead::mc_Frame:
				// Skipped frames do not restart the wait: the next f_Read gets only what is left
				// of the total.
				continue;
			case ERead::mc_Closed:
				return true;
			case ERead::mc_TimedOut:
				return false;
			}
		}
	}

	void fg_WriteText(CFrameWriter &_Writer, std::u16string const &_Text)
	{
		_Writer.f_Text(_Text.data(), _Text.size());
	}

	CBytes fg_LoginFrame(std::u16string const &_Database, std::u16string const &_User, std::u16string const &_Password)
	{
		CBytes Frame;
		// Logins carry request number 0, which calls do not start with, as f_NextRequest
		// increments first and begins at 1.
		CFrameWriter Writer(Frame, EMessage::mc_Login, 0);
		Writer.f_U32(mc_ServerSdkVersion);
		fg_WriteText(Writer, _Database);
		fg_WriteText(Writer, _User);
		fg_WriteText(Writer, _Password);
		Writer.f_Finish();
		return Frame;
	}

	int32_t CRawClient::f_Login(std::u16string const &_Database, std::u16string const &_User, std::u16string const &_Password, int _TimeoutMs)
	{
		if (!f_Send(fg_LoginFrame(_Database, _User, _Password)))
			return -1;
		CFrameHeader Header;
		CBody Body;
		// Whatever frame comes first must be the login reply with exactly 8 bytes of body, of
		// which the first four are the result.
		if (f_Read(Header, Body, _TimeoutMs) != ERead::mc_Frame || Header.m_Message != EMessage::mc_LoginReply || Body.size() != 8)
			return -1;
		int32_t Result;
		std::memcpy(&Result, Body.data(), 4);
		return Result;
	}

	CBody CRawClient::f_Call(EMessage _Message, std::function<void(CFrameWriter &)> const &_fBody, int _TimeoutMs)
	{
		uint32_t Request = f_NextRequest();
		CBytes Frame;
		{
			CFrameWriter Writer(Frame, _Message, Request);
			_fBody(Writer);
		}
		if (!f_Send(Frame))
			return {};
		auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(_TimeoutMs);
		CFrameHeader Header;
		CBody Body;
		for (;;)
		{
			int Left = int(std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now()).count());
			if (Left <= 0 || f_Read(Header, Body, Left) != ERead::mc_Frame)
				return {};
			// Other frames are dropped. If call 1 timed out and its reply arrives during call 2,
			// the number 1 does not match and the wait continues.
			if (Header.m_Message == EMessage::mc_Reply && Header.m_Request == Request)
				return Body;
		}
	}

	uint32_t CBodyReader::f_U32()
	{
		uint32_t Value = 0;
		m_Reader.f_U32(Value);
		return Value;
	}

	std::u16string CBodyReader::f_Text()
	{
		CTextView View;
		if (!m_Reader.f_Text(View))
			return {};
		// The count is in UTF-16 units of two bytes, so 3 units copy 6 bytes. The copy gives the
		// caller text that no longer depends on the reply body.
		std::u16string Text(View.m_Count, u'\0');
		if (View.m_Count)
			std::memcpy(Text.data(), View.m_pUnits, size_t(View.m_Count) * 2);
		return Text;
	}
}

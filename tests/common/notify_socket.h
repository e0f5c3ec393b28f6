#pragma once
// The service manager's side of a notify socket: a datagram socket at a path, given to a child as
// NOTIFY_SOCKET, whose messages ("READY=1", "STATUS=...") the test reads one at a time.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace NVyrTest
{
	class CNotifySocket
	{
	public:
		explicit CNotifySocket(std::string const &_Path)
			: m_Path(_Path)
		{
			m_Socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
			sockaddr_un Address{};
			Address.sun_family = AF_UNIX;
			std::strncpy(Address.sun_path, _Path.c_str(), sizeof(Address.sun_path) - 1);
			EXPECT_EQ(::bind(m_Socket, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)), 0) << std::strerror(errno);
		}
		~CNotifySocket()
		{
			::close(m_Socket);
			::unlink(m_Path.c_str());
		}
		CNotifySocket(CNotifySocket const &) = delete;
		CNotifySocket &operator=(CNotifySocket const &) = delete;

		// The next message, or "<timeout>" when none came within _TimeoutMs (only a broken sender waits the default).
		std::string f_Receive(int _TimeoutMs = 20000)
		{
			pollfd Poll = {m_Socket, POLLIN, 0};
			if (::poll(&Poll, 1, _TimeoutMs) <= 0)
				return "<timeout>";
			char Message[1024];
			ssize_t Length = ::recv(m_Socket, Message, sizeof(Message), 0);
			return Length < 0 ? "<error>" : std::string(Message, size_t(Length));
		}
		std::string f_Variable() const { return "NOTIFY_SOCKET=" + m_Path; }

	private:
		std::string m_Path;
		int m_Socket = -1;
	};
}

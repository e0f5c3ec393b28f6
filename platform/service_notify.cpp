/*
 * Builds the socket address from the environment on each call and sends the state text through a
 * short-lived datagram socket.
 */
#include "platform/service_notify.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace NVyr::NPlatform
{
	bool fg_HasServiceNotifySocket() noexcept
	{
		char const *pPath = std::getenv("NOTIFY_SOCKET");
		return pPath && (pPath[0] == '/' || pPath[0] == '@');
	}

	int fg_NotifyServiceManager(char const *_pState) noexcept
	{
		if (!fg_HasServiceNotifySocket())
			return ENOENT;
		char const *pPath = std::getenv("NOTIFY_SOCKET");
		sockaddr_un Address{};
		Address.sun_family = AF_UNIX;
		size_t Length = std::strlen(pPath);
		if (Length >= sizeof(Address.sun_path))
			return ENAMETOOLONG;
		std::memcpy(Address.sun_path, pPath, Length);
		// On Linux a leading zero byte marks an abstract name.
		if (pPath[0] == '@')
			Address.sun_path[0] = 0;
		int Socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		if (Socket < 0)
			return errno;
		// A path counts its terminator, an abstract name only its own bytes: with sun_path at
		// offset 2, "/run/n" gives 2 + 6 + 1 = 9 and "@n" gives 2 + 2 = 4.
		socklen_t AddressLength = socklen_t(offsetof(sockaddr_un, sun_path) + Length + (pPath[0] == '@' ? 0 : 1));
		ssize_t Sent = ::sendto(Socket, _pState, std::strlen(_pState), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&Address), AddressLength);
		// Taken before close, which may change errno.
		int Error = Sent < 0 ? errno : 0;
		::close(Socket);
		return Error;
	}
}

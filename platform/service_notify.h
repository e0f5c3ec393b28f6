#pragma once
// The service manager's notify socket: the datagram socket named by $NOTIFY_SOCKET (a path, or "@" and a
// name in the abstract namespace), which takes "KEY=VALUE" lines such as "READY=1" and "STOPPING=1".

namespace NVyr::NPlatform
{
	// Whether the service manager gave this process a notify socket.
	[[nodiscard]] bool fg_HasServiceNotifySocket() noexcept;
	// Sends the lines as one datagram: 0, ENOENT without a socket, or the errno of the failed call.
	int fg_NotifyServiceManager(char const *_pState) noexcept;
}

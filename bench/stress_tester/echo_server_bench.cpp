// A loopback echo server for the load tool's users: every byte read goes straight back. One epoll thread.
// Usage: bench_echo_server [PORT]; prints "listening PORT" (port 0, the default: any free one), ends on
// SIGINT or SIGTERM.

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
	volatile sig_atomic_t g_bStop = 0;
	void fg_OnSignal(int) { g_bStop = 1; }
}

int main(int _nArgs, char **_ppArgs)
{
	int Port = _nArgs > 1 ? std::atoi(_ppArgs[1]) : 0;
	rlimit Limit;
	if (getrlimit(RLIMIT_NOFILE, &Limit) == 0)
	{
		Limit.rlim_cur = Limit.rlim_max;
		setrlimit(RLIMIT_NOFILE, &Limit);
	}
	struct sigaction Action = {};
	Action.sa_handler = &fg_OnSignal;
	sigaction(SIGINT, &Action, nullptr);
	sigaction(SIGTERM, &Action, nullptr);

	int Listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	int One = 1;
	setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &One, sizeof(One));
	sockaddr_in Address = {};
	Address.sin_family = AF_INET;
	Address.sin_port = htons(uint16_t(Port));
	Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(Listener, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) != 0 || listen(Listener, 4096) != 0)
	{
		std::perror("bind/listen");
		return 1;
	}
	socklen_t AddressSize = sizeof(Address);
	getsockname(Listener, reinterpret_cast<sockaddr *>(&Address), &AddressSize);
	Port = ntohs(Address.sin_port);
	int Epoll = epoll_create1(EPOLL_CLOEXEC);
	epoll_event Event = {};
	Event.events = EPOLLIN;
	Event.data.fd = Listener;
	epoll_ctl(Epoll, EPOLL_CTL_ADD, Listener, &Event);
	std::printf("listening %d\n", Port);
	std::fflush(stdout);

	epoll_event Events[256];
	char Buffer[4096];
	while (!g_bStop)
	{
		int nEvents = epoll_wait(Epoll, Events, 256, 200);
		for (int iEvent = 0; iEvent < nEvents; ++iEvent)
		{
			int Socket = Events[iEvent].data.fd;
			if (Socket == Listener)
			{
				int Client;
				while ((Client = accept4(Listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0)
				{
					setsockopt(Client, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
					epoll_event ClientEvent = {};
					ClientEvent.events = EPOLLIN;
					ClientEvent.data.fd = Client;
					epoll_ctl(Epoll, EPOLL_CTL_ADD, Client, &ClientEvent);
				}
				continue;
			}
			ssize_t nRead = read(Socket, Buffer, sizeof(Buffer));
			if (nRead <= 0)
			{
				close(Socket);
				continue;
			}
			// Replies of a byte or a few always fit the socket's send buffer.
			(void)!write(Socket, Buffer, size_t(nRead));
		}
	}
	return 0;
}

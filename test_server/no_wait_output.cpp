/*
 * Sorts an output descriptor by kind once, then uses that to choose how each write is made. f_Open
 * leaves the kind flags and, for a pipe or terminal, a second descriptor; f_Write goes by them and
 * reports a full output as 0, a failure as -1 with errno. Nothing is locked, so both calls belong
 * on one thread.
 */
#include "test_server/no_wait_output.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace NVyr::NTestServer
{
	CNoWaitOutput::~CNoWaitOutput()
	{
		if (m_NonBlockingFd >= 0)
			close(m_NonBlockingFd);
	}

	void CNoWaitOutput::f_Open(int _Fd) noexcept
	{
		if (m_NonBlockingFd >= 0)
			close(m_NonBlockingFd);
		m_NonBlockingFd = -1;
		m_Fd = _Fd;
		struct stat Status;
		if (_Fd < 0 || fstat(_Fd, &Status) != 0)
		{
			m_Fd = -1;
			return;
		}
		m_bSocket = S_ISSOCK(Status.st_mode);
		m_bFile = S_ISREG(Status.st_mode) || S_ISBLK(Status.st_mode);
		if (!(S_ISFIFO(Status.st_mode) || S_ISCHR(Status.st_mode)))
			return;
		char Path[64];
		std::snprintf(Path, sizeof(Path), "/proc/self/fd/%d", _Fd);
		// Opening through /proc makes a new file description, so O_NONBLOCK stays off the shared
		// one; a dup would share its flags. A failure leaves -1, which sends f_Write to its poll
		// check.
		m_NonBlockingFd = open(Path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	}

	ssize_t CNoWaitOutput::f_Write(char const *_pText, size_t _Size) noexcept
	{
		if (m_Fd < 0)
		{
			errno = EBADF;
			return -1;
		}
		int Fd = m_NonBlockingFd >= 0 ? m_NonBlockingFd : m_Fd;
		if (m_NonBlockingFd < 0 && !m_bSocket && !m_bFile)
		{
			// A pipe or terminal that could not be opened anew: written only when it says it takes something now.
			pollfd Poll{Fd, POLLOUT, 0};
			int Ready;
			do
				Ready = poll(&Poll, 1, 0);
			while (Ready < 0 && errno == EINTR);
			// Tested before POLLOUT, since a pipe whose reader is gone can report both.
			if (Ready == 1 && (Poll.revents & (POLLERR | POLLHUP | POLLNVAL)))
			{
				errno = EPIPE;
				return -1;
			}
			if (Ready != 1 || !(Poll.revents & POLLOUT))
				return 0;
		}
		ssize_t Done;
		do
			Done = m_bSocket ? send(Fd, _pText, _Size, MSG_DONTWAIT | MSG_NOSIGNAL) : write(Fd, _pText, _Size);
		while (Done < 0 && errno == EINTR);
		if (Done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return 0;
		return Done;
	}
}

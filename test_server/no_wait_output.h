#pragma once
// A descriptor the server writes to without ever waiting: standard error or standard output may be a pipe
// that a supervisor drains late, a terminal that is not read, or a socket.
//
// What always holds
//   - A pipe or a terminal is opened anew without waiting, so that the description the server shares with
//     others keeps its flags; a socket is sent to without waiting; a file is written as it is (it waits for
//     no reader). What could not be opened anew is written only when poll says it takes something now.

#include <cstddef>
#include <sys/types.h>

namespace NVyr::NTestServer
{
	class CNoWaitOutput
	{
	public:
		CNoWaitOutput() noexcept = default;
		~CNoWaitOutput();
		CNoWaitOutput(CNoWaitOutput const &) = delete;
		CNoWaitOutput &operator=(CNoWaitOutput const &) = delete;

		// Writes to _Fd (-1: nowhere) from now on.
		void f_Open(int _Fd) noexcept;
		[[nodiscard]] bool f_IsOpen() const noexcept { return m_Fd >= 0; }
		// What it took of the text now (0: nothing now); -1 with errno when it failed (closed, its reader gone,
		// a full disk).
		ssize_t f_Write(char const *_pText, size_t _Size) noexcept;
		// The descriptor that epoll can watch for room, or -1.
		[[nodiscard]] int f_GetWatchFd() const noexcept { return m_NonBlockingFd >= 0 ? m_NonBlockingFd : m_bSocket ? m_Fd
																													: -1; }

	private:
		int m_Fd = -1;
		int m_NonBlockingFd = -1; // m_Fd's pipe or terminal, opened anew not to wait
		bool m_bSocket = false;
		bool m_bFile = false; // a regular file or a device that never waits
	};
}

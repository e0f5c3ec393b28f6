#include "platform/console.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace NVyr::NPlatform
{
	bool fg_IsFileOpen(int _File) noexcept
	{
		return fcntl(_File, F_GETFD) != -1;
	}

	bool fg_IsTerminal(int _File) noexcept
	{
		return isatty(_File) == 1;
	}

	bool fg_WriteAll(int _File, void const *_pData, size_t _Size) noexcept
	{
		// A reader that went away (a closed pipe) ends this output only: the write fails with EPIPE and the
		// SIGPIPE it raises in this thread, blocked meanwhile, is taken back unless one was pending already.
		sigset_t PipeSignal, OldMask, Pending;
		sigemptyset(&PipeSignal);
		sigaddset(&PipeSignal, SIGPIPE);
		pthread_sigmask(SIG_BLOCK, &PipeSignal, &OldMask);
		sigpending(&Pending);
		bool bWasPending = sigismember(&Pending, SIGPIPE) == 1;

		bool bWritten = true;
		int Error = 0;
		auto const *pData = static_cast<char const *>(_pData);
		while (_Size != 0)
		{
			ssize_t Written = write(_File, pData, _Size);
			if (Written < 0)
			{
				if (errno == EINTR)
					continue;
				Error = errno;
				bWritten = false;
				break;
			}
			pData += Written;
			_Size -= size_t(Written);
		}

		if (Error == EPIPE && !bWasPending)
		{
			timespec const NoWait = {0, 0};
			while (sigtimedwait(&PipeSignal, nullptr, &NoWait) < 0 && errno == EINTR)
			{
			}
		}
		pthread_sigmask(SIG_SETMASK, &OldMask, nullptr);
		if (!bWritten)
			errno = Error;
		return bWritten;
	}
}

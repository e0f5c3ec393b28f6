/*
 * Tells what a descriptor leads to, remembers which file standard error was, and writes whole
 * buffers without a closed pipe ending the process. The kept device and inode are globals that one
 * call fills and later calls compare against. fg_WriteAll keeps SIGPIPE blocked for its whole run:
 * block, write, take back, then restore the mask.
 */
#include "platform/console.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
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

	namespace
	{
		constinit dev_t g_StdErrorDevice = 0;
		constinit ino_t g_StdErrorInode = 0;
		constinit bool g_bStdErrorOpen = false;
		constinit bool g_bStdErrorKept = false;
	}

	void fg_KeepStdError() noexcept
	{
		if (g_bStdErrorKept)
			return;
		// Set before fstat, so a descriptor found closed counts as kept too: g_bStdErrorOpen stays
		// false, and a file that takes number 2 later is refused.
		g_bStdErrorKept = true;
		struct stat Status;
		if (fstat(mc_StdError, &Status) != 0)
			return;
		g_StdErrorDevice = Status.st_dev;
		g_StdErrorInode = Status.st_ino;
		g_bStdErrorOpen = true;
	}

	int fg_GetKeptStdError() noexcept
	{
		struct stat Status;
		if (fstat(mc_StdError, &Status) != 0)
			return -1;
		if (!g_bStdErrorKept || (g_bStdErrorOpen && Status.st_dev == g_StdErrorDevice && Status.st_ino == g_StdErrorInode))
			return mc_StdError;
		return -1;
	}

	CSignalHeldBack::CSignalHeldBack(int _Signal) noexcept
	{
		sigemptyset(&m_Signal);
		sigaddset(&m_Signal, _Signal);
		pthread_sigmask(SIG_BLOCK, &m_Signal, &m_OldMask);
		sigset_t Pending;
		sigpending(&Pending);
		m_bWasPending = sigismember(&Pending, _Signal) == 1;
	}

	CSignalHeldBack::~CSignalHeldBack() noexcept
	{
		pthread_sigmask(SIG_SETMASK, &m_OldMask, nullptr);
	}

	void CSignalHeldBack::f_TakeBack() noexcept
	{
		// Standard signals do not queue, so ours merged with the one already pending; taking it
		// would lose the earlier one.
		if (m_bWasPending)
			return;
		timespec const NoWait = {0, 0};
		int SavedErrno = errno;
		// With a zero timeout this returns at once when nothing is pending (EAGAIN), which ends
		// the loop.
		while (sigtimedwait(&m_Signal, nullptr, &NoWait) < 0 && errno == EINTR)
		{
		}
		errno = SavedErrno;
	}

	bool fg_WriteAll(int _File, void const *_pData, size_t _Size) noexcept
	{
		// A reader that went away (a closed pipe) ends this output only: the write fails with EPIPE and the
		// SIGPIPE it raises in this thread is taken back.
		CSignalHeldBack PipeSignal(SIGPIPE);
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
		if (Error == EPIPE)
			PipeSignal.f_TakeBack();
		if (!bWritten)
			errno = Error;
		return bWritten;
	}
}

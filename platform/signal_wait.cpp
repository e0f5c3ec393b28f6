/*
 * Turns blocked signals and wake-ups from other threads into return values of one wait, using a
 * signalfd and an eventfd. f_Open must succeed before f_Wait or f_Wake is of use, and the
 * destructor closes both descriptors.
 */
#include "platform/signal_wait.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace NVyr::NPlatform
{
	CSignalWait::~CSignalWait()
	{
		if (m_SignalFd >= 0)
			::close(m_SignalFd);
		if (m_WakeFd >= 0)
			::close(m_WakeFd);
	}

	int CSignalWait::f_Open(std::initializer_list<int> _Signals, char const *&_opFailedCall) noexcept
	{
		sigset_t Set;
		sigemptyset(&Set);
		for (int Signal : _Signals)
			sigaddset(&Set, Signal);
		_opFailedCall = "pthread_sigmask";
		// Blocked first, since an unblocked signal would still take its normal action instead of
		// staying pending for the signalfd.
		if (int Error = pthread_sigmask(SIG_BLOCK, &Set, nullptr))
			return Error;
		_opFailedCall = "signalfd";
		m_SignalFd = ::signalfd(-1, &Set, SFD_CLOEXEC | SFD_NONBLOCK);
		if (m_SignalFd < 0)
			return errno;
		_opFailedCall = "eventfd";
		m_WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
		if (m_WakeFd < 0)
			return errno;
		return 0;
	}

	int CSignalWait::f_Wait(int64_t _TimeoutMs) noexcept
	{
		pollfd Polls[2] = {{m_SignalFd, POLLIN, 0}, {m_WakeFd, POLLIN, 0}};
		for (;;)
		{
			signalfd_siginfo Info;
			// Both descriptors are non-blocking and tried before poll, so a pending signal is
			// returned ahead of a wake-up.
			if (::read(m_SignalFd, &Info, sizeof(Info)) == ssize_t(sizeof(Info)))
				return int(Info.ssi_signo);
			uint64_t Count;
			// Reading resets the counter, so several wakes before this point end just one wait.
			if (::read(m_WakeFd, &Count, sizeof(Count)) == ssize_t(sizeof(Count)))
				return 0;
			int Ready = ::poll(Polls, 2, _TimeoutMs < 0 ? -1 : int(_TimeoutMs));
			if (Ready == 0)
				return 0;
			if (Ready < 0 && errno != EINTR)
				return -errno;
		}
	}

	void CSignalWait::f_Wake() noexcept
	{
		uint64_t One = 1;
		(void)!::write(m_WakeFd, &One, sizeof(One));
	}
}

#include "platform/futex.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace NVyr::NPlatform
{
	int64_t fg_MonotonicNs() noexcept
	{
		timespec Now;
		clock_gettime(CLOCK_MONOTONIC, &Now);
		return int64_t(Now.tv_sec) * 1000000000 + Now.tv_nsec;
	}

	int64_t fg_DeadlineAfter(int64_t _TimeoutNs) noexcept
	{
		if (_TimeoutNs < 0)
			return -1;
		int64_t Now = fg_MonotonicNs();
		return _TimeoutNs > INT64_MAX - Now ? INT64_MAX : Now + _TimeoutNs;
	}

	bool fg_FutexWait(std::atomic<uint32_t> *_pWord, uint32_t _Expected, int64_t _DeadlineNs) noexcept
	{
		// FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline, so repeated waits after
		// spurious wake-ups do not stretch the time-out.
		timespec Deadline;
		timespec *pDeadline = nullptr;
		if (_DeadlineNs >= 0)
		{
			Deadline.tv_sec = _DeadlineNs / 1000000000;
			Deadline.tv_nsec = _DeadlineNs % 1000000000;
			pDeadline = &Deadline;
		}
		// A lock's wait must not change errno: free() and the callers of a failed malloc read it after one.
		int const SavedErrno = errno;
		long Result = syscall(SYS_futex, reinterpret_cast<uint32_t *>(_pWord), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, _Expected,
			pDeadline, nullptr, FUTEX_BITSET_MATCH_ANY);
		bool const bTimedOut = Result != 0 && errno == ETIMEDOUT;
		errno = SavedErrno;
		return !bTimedOut;
	}

	void fg_FutexWake(std::atomic<uint32_t> *_pWord, uint32_t _Count) noexcept
	{
		int const SavedErrno = errno;
		syscall(SYS_futex, reinterpret_cast<uint32_t *>(_pWord), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, _Count > INT_MAX ? INT_MAX : (int)_Count,
			nullptr, nullptr, 0);
		errno = SavedErrno;
	}
}

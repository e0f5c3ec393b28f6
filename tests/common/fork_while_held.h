#pragma once
// Forking while another thread holds a lock of the library, deterministically: the holder lets go only once
// the forking thread sleeps inside fork (waiting for that lock in a fork handler) or fork has returned. A
// lock the handlers take is free in the child; one they miss is copied held, and the child hangs on it.

#include "tests/common/child_process.h"
#include "tests/common/sanitizer.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace NVyrTest
{
	// A thread's scheduling state from /proc ('R' running, 'S' asleep, ...); 0 when it cannot be read. Allocates
	// nothing: the holder of a heap's lock calls it while the fork holds the heap's other locks.
	inline char fg_ThreadRunState(pid_t _ThreadId)
	{
		char Path[64];
		std::snprintf(Path, sizeof(Path), "/proc/self/task/%d/stat", int(_ThreadId));
		int const File = ::open(Path, O_RDONLY | O_CLOEXEC);
		if (File < 0)
			return 0;
		char Line[512];
		ssize_t const nRead = ::read(File, Line, sizeof(Line) - 1);
		::close(File);
		if (nRead <= 0)
			return 0;
		Line[nRead] = 0;
		// The name in parentheses may hold blanks: the state follows its closing one.
		char const *pClose = std::strrchr(Line, ')');
		return pClose && pClose[1] == ' ' ? pClose[2] : 0;
	}

	class CForkWhileHeld
	{
	public:
		// Called by the holder with the lock held: returns once the fork no longer needs it held.
		void f_HoldAcrossFork()
		{
			m_bHeld.store(true);
			int nAsleep = 0;
			for (int i = 0; i < 10000 * fg_DeadlineScale() && !m_bForked.load(); ++i)
			{
				// A few looks in a row: a fork that merely passes through a contended lock does not count.
				pid_t const Forker = m_Forker.load();
				nAsleep = Forker && fg_ThreadRunState(Forker) == 'S' ? nAsleep + 1 : 0;
				if (nAsleep >= 5)
					break;
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
		}

		// Runs _fHold(*this) on a thread of its own, which calls f_HoldAcrossFork with the lock held, and forks
		// _fChild into a child under an alarm of _Seconds once it holds it.
		template <typename tf_Hold, typename tf_Child>
		[[nodiscard]] CChildResult f_Run(unsigned _Seconds, tf_Hold &&_fHold, tf_Child &&_fChild)
		{
			std::thread Holder([&] {
				_fHold(*this);
				// Not ended before the fork: a child of the thread sanitizer's counts ended threads not joined as leaks.
				while (!m_bForked.load())
					std::this_thread::yield();
			});
			while (!m_bHeld.load())
				std::this_thread::yield();
			m_Forker.store(pid_t(syscall(SYS_gettid)));
			pid_t const Child = fg_ForkChild(_Seconds, _fChild);
			m_bForked.store(true);
			Holder.join();
			return fg_AwaitChild(Child, _Seconds);
		}

	private:
		std::atomic<bool> m_bHeld{false};
		std::atomic<bool> m_bForked{false};
		std::atomic<pid_t> m_Forker{0};
	};

	// Forks _fChild while _fHold holds a lock (see CForkWhileHeld::f_Run).
	template <typename tf_Hold, typename tf_Child>
	[[nodiscard]] CChildResult fg_ForkWhileHeld(unsigned _Seconds, tf_Hold &&_fHold, tf_Child &&_fChild)
	{
		CForkWhileHeld Fork;
		return Fork.f_Run(_Seconds, _fHold, _fChild);
	}
}

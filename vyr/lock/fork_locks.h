#pragma once
// fork and the library's process-wide locks: every one is taken before fork, released after it in the
// parent and started over in the child, so that a child never inherits a lock that a thread it does not
// have left held. The handlers and the one lock order live in vyr/process_wide/fork_handlers.cpp, which
// knows every owner; the owners below it only register.

#include "vyr/lock/mutual.h"

namespace NVyr
{
	// Registers the handlers once, after the platform's own; each owner of such a lock calls it while the
	// process starts. Returns true.
	bool fg_RegisterForkLocks() noexcept;

	namespace NPrivate
	{
		// The owners' locks that live in their own files.
		[[nodiscard]] NThread::TMutual<> &fg_EventLinkLock() noexcept;
		[[nodiscard]] NThread::TMutual<> &fg_AutoRandomBuildLock() noexcept;
	}
}

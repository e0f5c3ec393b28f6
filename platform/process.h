#pragma once
// Process queries: the kernel version, the environment, the command line, and the library's own
// stand-in for the loader lock.

#include <cstddef>
#include <cstdint>

namespace NVyr::NPlatform
{
	// Kernel release numbers from uname; false when uname fails.
	bool fg_GetKernelVersion(uint32_t &_oMajor, uint32_t &_oMinor) noexcept;

	// The raw command line (/proc/self/cmdline: arguments each ended by a 0 byte). Copies at most
	// _Capacity bytes and returns the full size, or -1 with errno set.
	int64_t fg_ReadCommandLine(char *_pBuffer, size_t _Capacity) noexcept;

	// Waits up to _TimeoutMs for any process (not only a child) to end: 0 when it has ended or never
	// existed, ETIMEDOUT, or the errno of a failed call.
	int fg_WaitForProcessEnd(int64_t _ProcessId, int64_t _TimeoutMs) noexcept;

	// Calls _fThread with the id of every thread of the process (/proc/self/task); false with errno set when
	// the list cannot be read.
	bool fg_ForEachProcessThread(void (*_fThread)(void *_pContext, int64_t _ThreadId), void *_pContext) noexcept;

	// Whether the process may lock pages in memory without limit: CAP_IPC_LOCK in its effective set, or an
	// unlimited RLIMIT_MEMLOCK.
	[[nodiscard]] bool fg_CanLockMemory() noexcept;

	// A variable's value, or null when unset. The text belongs to the environment.
	[[nodiscard]] char const *fg_GetEnvironmentVariable(char const *_pName) noexcept;

	// The loader lock has no Linux counterpart that we can query, so the library marks the stretches in
	// which the dynamic loader holds its lock on our behalf (its loads and unloads, constructors of a
	// loaded module) with this scope; a thread inside one must not wait for another thread's end.
	class CLoaderLockScope
	{
	public:
		CLoaderLockScope() noexcept;
		~CLoaderLockScope();
		CLoaderLockScope(CLoaderLockScope const &) = delete;
		CLoaderLockScope &operator=(CLoaderLockScope const &) = delete;
	};
	[[nodiscard]] bool fg_IsInLoaderLockScope() noexcept;
}

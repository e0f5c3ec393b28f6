#pragma once
// The standard handles: whether one is open, and writing to it whole. The process's standard output and
// error are file descriptors 1 and 2, whatever they lead to (terminal, file, pipe).

#include <cstddef>

namespace NVyr::NPlatform
{
	inline constexpr int mc_StdOutput = 1;
	inline constexpr int mc_StdError = 2;

	// Whether the descriptor is open.
	[[nodiscard]] bool fg_IsFileOpen(int _File) noexcept;
	// Whether the descriptor leads to a terminal.
	[[nodiscard]] bool fg_IsTerminal(int _File) noexcept;
	// Writes all bytes in one or more writes, going on after EINTR and short writes; false at the first
	// failed write (errno set). A closed pipe gives EPIPE and never a SIGPIPE that would end the process.
	bool fg_WriteAll(int _File, void const *_pData, size_t _Size) noexcept;
}

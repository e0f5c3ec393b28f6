#pragma once
// The standard handles: whether one is open, and writing to it whole. The process's standard output and
// error are file descriptors 1 and 2, whatever they lead to (terminal, file, pipe).

#include <csignal>
#include <cstddef>

namespace NVyr::NPlatform
{
	inline constexpr int mc_StdOutput = 1;
	inline constexpr int mc_StdError = 2;

	// Whether the descriptor is open.
	[[nodiscard]] bool fg_IsFileOpen(int _File) noexcept;
	// Whether the descriptor leads to a terminal.
	[[nodiscard]] bool fg_IsTerminal(int _File) noexcept;
	// Standard error as the process found it: the identity of its file, kept by the first call (the start-up
	// makes it). A program started with it closed gets descriptor 2 for its next file, which the library's
	// own messages must never write into. No copy is kept: a copy would hold a pipe open after the program
	// closed its standard error for its reader to see the end.
	void fg_KeepStdError() noexcept;
	// mc_StdError while it holds the file kept, else -1 (closed then, or the program's own file since); where
	// nothing was kept, mc_StdError while it is open. Safe in a signal handler.
	[[nodiscard]] int fg_GetKeptStdError() noexcept;
	// Writes all bytes in one or more writes, going on after EINTR and short writes; false at the first
	// failed write (errno set). A closed pipe gives EPIPE and never a SIGPIPE that would end the process.
	bool fg_WriteAll(int _File, void const *_pData, size_t _Size) noexcept;

	// Blocks one signal in the calling thread while it lives: the signal a write raises in its own thread
	// (SIGPIPE at a closed pipe, SIGXFSZ past the file size limit) then ends the write, not the process.
	// f_TakeBack() drops such a signal before the mask goes back, unless one was pending before. Safe in a
	// signal handler.
	class CSignalHeldBack
	{
	public:
		explicit CSignalHeldBack(int _Signal) noexcept;
		~CSignalHeldBack() noexcept;
		CSignalHeldBack(CSignalHeldBack const &) = delete;
		CSignalHeldBack &operator=(CSignalHeldBack const &) = delete;

		void f_TakeBack() noexcept;

	private:
		sigset_t m_Signal;
		sigset_t m_OldMask;
		bool m_bWasPending;
	};
}

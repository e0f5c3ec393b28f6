#pragma once
// Signals taken as messages: the signals given are blocked in the calling thread, and so in every thread
// it starts afterwards, and are read one at a time from a signalfd. Another thread may wake the waiter.
// The signals stay blocked after the object is gone: a stop signal that arrives late must not end the
// process by its default action while it shuts down.

#include <cstdint>
#include <initializer_list>

namespace NVyr::NPlatform
{
	class CSignalWait
	{
	public:
		CSignalWait() noexcept = default;
		~CSignalWait();
		CSignalWait(CSignalWait const &) = delete;
		CSignalWait &operator=(CSignalWait const &) = delete;

		// 0, or the errno of the call named in _opFailedCall.
		int f_Open(std::initializer_list<int> _Signals, char const *&_opFailedCall) noexcept;
		// The next signal's number; 0 when the time-out (< 0: none) passed or f_Wake was called first;
		// -errno when waiting failed.
		int f_Wait(int64_t _TimeoutMs) noexcept;
		// Safe from any thread.
		void f_Wake() noexcept;

	private:
		int m_SignalFd = -1;
		int m_WakeFd = -1;
	};
}

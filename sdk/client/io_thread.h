#pragma once
// The process's one I/O thread for every SDK session (see session.h for what it owns and guarantees).

#include "sdk/client/session.h"

#include "vyr/lock/mutual.h"

#include <atomic>
#include <cstdint>

namespace NVyr::NSdk
{
	class CIoThread
	{
	public:
		// Starts the thread at the first use; null when it could not start (no memory, no descriptors).
		static CIoThread *fs_Get() noexcept;

		// Under the session's lock, its socket open: the socket is watched from now on and the thread links the
		// session at its next round (within the sweep interval: only the sweep needs the link). False when the
		// socket could not be watched.
		bool f_Add(CSession *_pSession) noexcept;
		// The session's socket is closed: the thread unlinks and frees it at its next round, after the events
		// that may still name it.
		void f_Remove(CSession *_pSession);
		// Under the session's lock, before its socket is closed.
		void f_Unwatch(int _Fd) noexcept;
		// Watch the socket for room to write (a caller left bytes in m_Send).
		void f_WantWrite(CSession *_pSession) noexcept;
		[[nodiscard]] bool f_IsCurrentThread() const noexcept;
		// At the process's end: has the thread free the sessions closed since its last round (at most about a
		// second), so that nothing closed is left allocated.
		static void fs_FreeClosedAtExit() noexcept;

	private:
		CIoThread() = default;
		static void *fsp_Main(void *_pThis) noexcept;
		void fp_Run() noexcept;
		void fp_RunCommands() noexcept;
		void fp_Readable(CSession *_pSession) noexcept;
		void fp_Writable(CSession *_pSession) noexcept;
		void fp_Sweep(int64_t _NowNs) noexcept;
		void fp_Unlink(CSession *_pSession) noexcept;
		void fp_Wake() noexcept;

		struct CCommand
		{
			CSession *m_pSession;
			bool m_bAdd;
		};

		int m_Epoll = -1;
		int m_WakeFd = -1;
		int64_t m_ThreadId = 0;
		CSession *m_pFirst = nullptr;
		// The queue of commands.
		NThread::TMutual<> m_CommandLock{};
		NContainer::TCVector<CCommand> m_Commands;
		// Sessions closed and not yet freed.
		std::atomic<uint32_t> m_nClosed{0};
		uint8_t m_ReadBuffer[65536];
	};
}

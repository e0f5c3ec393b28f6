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
		// that may still name it, and its slot's generation moves on.
		void f_Remove(CSession *_pSession);
		// Watch the socket for room to write (a caller left bytes in m_Send); under the session's lock.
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
		// The session an event's tag names, or null for a registration that outlived its session.
		[[nodiscard]] CSession *fp_TaggedSession(uint64_t _Tag) const noexcept;
		// Under m_CommandLock: a free slot for the session, its tag in the session's m_EpollTag; false without
		// memory or slots.
		bool fp_TakeSlotLocked(CSession *_pSession) noexcept;
		// Under m_CommandLock: the slot goes back to the free list; on the I/O thread its generation moves on
		// (_bMoveOn), so that no event of the registration that had it names its next session.
		void fp_FreeSlotLocked(uint32_t _iSlot, bool _bMoveOn) noexcept;

		struct CCommand
		{
			CSession *m_pSession;
			bool m_bAdd;
		};

		// A registration's tag: the slot's index + 1 (0 is the wake descriptor's) and its generation. A socket
		// is closed without leaving the epoll set: the close ends its registration, unless a child between fork
		// and exec (or one that never execs) holds a copy of the descriptor. Such a registration lives on with
		// the tag of a slot that has moved on; its events are dropped, and being edge-triggered, they come only
		// when the connection changes.
		struct CSlot
		{
			std::atomic<CSession *> m_pSession{nullptr};
			uint32_t m_Generation = 0; // written by the I/O thread under m_CommandLock
			uint32_t m_iNextFree = 0; // under m_CommandLock
		};
		static constexpr uint32_t mc_SlotsPerChunk = 1024;
		static constexpr uint32_t mc_MaxChunks = 4096;
		static constexpr uint32_t mc_NoSlot = UINT32_MAX;

		int m_Epoll = -1;
		int m_WakeFd = -1;
		int64_t m_ThreadId = 0;
		CSession *m_pFirst = nullptr;
		// The queue of commands and the slots' free list.
		NThread::TMutual<> m_CommandLock{};
		NContainer::TCVector<CCommand> m_Commands;
		uint32_t m_iFirstFreeSlot = mc_NoSlot;
		uint32_t m_nSlots = 0;
		// Chunks of slots, made as needed and never freed: an event may name any slot made so far.
		std::atomic<CSlot *> m_apSlotChunks[mc_MaxChunks] = {};
		// Sessions closed and not yet freed.
		std::atomic<uint32_t> m_nClosed{0};
		uint8_t m_ReadBuffer[65536];
	};
}

#include "sdk/client/io_thread.h"

#include "platform/futex.h"
#include "platform/thread.h"
#include "platform/thread_id.h"

#include <cerrno>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace NVyr::NSdk
{
	using namespace NProtocol;
	using CLock = NThread::TCLock<NThread::TMutual<>>;

	namespace
	{
		// The wake descriptor's tag in the epoll set; sessions are tagged with their slot (io_thread.h).
		constexpr uint64_t mc_WakeTag = 0;
		constexpr int mc_SweepIntervalMs = 1000;

		constinit std::atomic<CIoThread *> g_pThread{nullptr};

		// Registered before any session exists, so it runs after every later exit handler of the process.
		struct CFreeClosedAtExit
		{
			~CFreeClosedAtExit() { CIoThread::fs_FreeClosedAtExit(); }
		} g_FreeClosedAtExit;
	}

	CIoThread *CIoThread::fs_Get() noexcept
	{
		// Built once and never freed: the thread may run until the process ends.
		static CIoThread *s_pThread = []() noexcept -> CIoThread * {
			CIoThread *pThread = new (std::nothrow) CIoThread();
			if (!pThread)
				return nullptr;
			pThread->m_Epoll = epoll_create1(EPOLL_CLOEXEC);
			pThread->m_WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
			epoll_event Event{};
			Event.events = EPOLLIN;
			Event.data.u64 = mc_WakeTag;
			int Error = 0;
			if (pThread->m_Epoll < 0 || pThread->m_WakeFd < 0 || epoll_ctl(pThread->m_Epoll, EPOLL_CTL_ADD, pThread->m_WakeFd, &Event) != 0)
				Error = errno;
			NPlatform::CThreadHandle *pHandle = nullptr;
			if (!Error)
				pHandle = NPlatform::fg_Thread_CreateGated(&CIoThread::fsp_Main, pThread, 256 * 1024, pThread->m_ThreadId, Error);
			if (!pHandle)
			{
				if (pThread->m_Epoll >= 0)
					close(pThread->m_Epoll);
				if (pThread->m_WakeFd >= 0)
					close(pThread->m_WakeFd);
				delete pThread;
				return nullptr;
			}
			(void)NPlatform::fg_Thread_SetKernelName(pThread->m_ThreadId, "QVZSdk_IO");
			NPlatform::fg_Thread_OpenGate(pHandle);
			NPlatform::fg_Thread_CloseHandle(pHandle);
			g_pThread.store(pThread, std::memory_order_release);
			return pThread;
		}();
		return s_pThread;
	}

	bool CIoThread::f_IsCurrentThread() const noexcept
	{
		return NPlatform::fg_CurrentThreadId() == m_ThreadId;
	}

	void CIoThread::fp_Wake() noexcept
	{
		uint64_t One = 1;
		(void)!write(m_WakeFd, &One, sizeof(One));
	}

	bool CIoThread::fp_TakeSlotLocked(CSession *_pSession) noexcept
	{
		uint32_t iSlot = m_iFirstFreeSlot;
		CSlot *pSlot;
		if (iSlot != mc_NoSlot)
		{
			pSlot = &m_apSlotChunks[iSlot / mc_SlotsPerChunk].load(std::memory_order_relaxed)[iSlot % mc_SlotsPerChunk];
			m_iFirstFreeSlot = pSlot->m_iNextFree;
		}
		else
		{
			iSlot = m_nSlots;
			uint32_t const iChunk = iSlot / mc_SlotsPerChunk;
			if (iChunk >= mc_MaxChunks)
				return false;
			CSlot *pChunk = m_apSlotChunks[iChunk].load(std::memory_order_relaxed);
			if (!pChunk)
			{
				pChunk = new (std::nothrow) CSlot[mc_SlotsPerChunk];
				if (!pChunk)
					return false;
				m_apSlotChunks[iChunk].store(pChunk, std::memory_order_release);
			}
			pSlot = &pChunk[iSlot % mc_SlotsPerChunk];
			++m_nSlots;
		}
		pSlot->m_pSession.store(_pSession, std::memory_order_release);
		_pSession->m_EpollTag = uint64_t(pSlot->m_Generation) << 32 | (uint64_t(iSlot) + 1);
		return true;
	}

	void CIoThread::fp_FreeSlotLocked(uint32_t _iSlot, bool _bMoveOn) noexcept
	{
		CSlot &Slot = m_apSlotChunks[_iSlot / mc_SlotsPerChunk].load(std::memory_order_relaxed)[_iSlot % mc_SlotsPerChunk];
		Slot.m_pSession.store(nullptr, std::memory_order_relaxed);
		if (_bMoveOn)
			++Slot.m_Generation;
		Slot.m_iNextFree = m_iFirstFreeSlot;
		m_iFirstFreeSlot = _iSlot;
	}

	CSession *CIoThread::fp_TaggedSession(uint64_t _Tag) const noexcept
	{
		uint32_t const iSlot = uint32_t(_Tag) - 1;
		CSlot *pChunk = m_apSlotChunks[iSlot / mc_SlotsPerChunk].load(std::memory_order_acquire);
		if (!pChunk)
			return nullptr;
		CSlot const &Slot = pChunk[iSlot % mc_SlotsPerChunk];
		// Only this thread moves a generation on, and it frees the session after that.
		if (Slot.m_Generation != uint32_t(_Tag >> 32))
			return nullptr;
		return Slot.m_pSession.load(std::memory_order_acquire);
	}

	bool CIoThread::f_Add(CSession *_pSession) noexcept
	{
		{
			CLock Lock(m_CommandLock);
			if (!fp_TakeSlotLocked(_pSession))
				return false;
		}
		// Its generation stays: only the I/O thread moves one on, and no registration outlives this one's failure.
		auto fFreeSlot = [&] {
			CLock Lock(m_CommandLock);
			fp_FreeSlotLocked(uint32_t(_pSession->m_EpollTag) - 1, false);
			_pSession->m_EpollTag = 0;
		};
		epoll_event Event{};
		// Edge-triggered: a registration that outlives its session must not report a readable or hung-up
		// socket at every round (io_thread.h).
		Event.events = (_pSession->m_Send.f_IsEmpty() ? EPOLLIN : EPOLLIN | EPOLLOUT) | EPOLLET;
		Event.data.u64 = _pSession->m_EpollTag;
		if (epoll_ctl(m_Epoll, EPOLL_CTL_ADD, _pSession->m_Fd, &Event) != 0)
		{
			fFreeSlot();
			return false;
		}
		try
		{
			CLock Lock(m_CommandLock);
			m_Commands.f_InsertLast(CCommand{_pSession, true});
		}
		catch (...)
		{
			epoll_ctl(m_Epoll, EPOLL_CTL_DEL, _pSession->m_Fd, nullptr);
			fFreeSlot();
			return false;
		}
		return true;
	}

	void CIoThread::f_Remove(CSession *_pSession)
	{
		CLock Lock(m_CommandLock);
		m_Commands.f_InsertLast(CCommand{_pSession, false});
		m_nClosed.fetch_add(1, std::memory_order_relaxed);
	}

	void CIoThread::fs_FreeClosedAtExit() noexcept
	{
		CIoThread *pThread = g_pThread.load(std::memory_order_acquire);
		if (!pThread || pThread->f_IsCurrentThread() || pThread->m_nClosed.load(std::memory_order_acquire) == 0)
			return;
		pThread->fp_Wake();
		int64_t const Deadline = NPlatform::fg_MonotonicNs() + int64_t(2 * mc_SweepIntervalMs) * 1'000'000;
		while (pThread->m_nClosed.load(std::memory_order_acquire) != 0 && NPlatform::fg_MonotonicNs() < Deadline)
			usleep(1000);
	}

	void CIoThread::f_WantWrite(CSession *_pSession) noexcept
	{
		// Called under the session's lock with its socket open.
		epoll_event Event{};
		Event.events = EPOLLIN | EPOLLOUT | EPOLLET;
		Event.data.u64 = _pSession->m_EpollTag;
		epoll_ctl(m_Epoll, EPOLL_CTL_MOD, _pSession->m_Fd, &Event);
	}

	void *CIoThread::fsp_Main(void *_pThis) noexcept
	{
		static_cast<CIoThread *>(_pThis)->fp_Run();
		return nullptr;
	}

	void CIoThread::fp_RunCommands() noexcept
	{
		NContainer::TCVector<CCommand> Commands;
		{
			CLock Lock(m_CommandLock);
			Commands = static_cast<NContainer::TCVector<CCommand> &&>(m_Commands);
		}
		for (CCommand const &Command : Commands)
		{
			CSession *pSession = Command.m_pSession;
			if (!Command.m_bAdd)
			{
				fp_Unlink(pSession);
				if (pSession->m_EpollTag)
				{
					CLock Lock(m_CommandLock);
					fp_FreeSlotLocked(uint32_t(pSession->m_EpollTag) - 1, true);
				}
				delete pSession;
				m_nClosed.fetch_sub(1, std::memory_order_release);
				continue;
			}
			pSession->m_pNext = m_pFirst;
			pSession->m_pPrev = nullptr;
			if (m_pFirst)
				m_pFirst->m_pPrev = pSession;
			m_pFirst = pSession;
			pSession->m_bLinked = true;
		}
	}

	void CIoThread::fp_Unlink(CSession *_pSession) noexcept
	{
		{
			CLock Lock(_pSession->m_Lock);
			_pSession->fp_CloseSocketLocked();
		}
		if (!_pSession->m_bLinked)
			return;
		if (_pSession->m_pPrev)
			_pSession->m_pPrev->m_pNext = _pSession->m_pNext;
		else
			m_pFirst = _pSession->m_pNext;
		if (_pSession->m_pNext)
			_pSession->m_pNext->m_pPrev = _pSession->m_pPrev;
		_pSession->m_bLinked = false;
	}

	void CIoThread::fp_Run() noexcept
	{
		epoll_event Events[256];
		int64_t NextSweep = NPlatform::fg_MonotonicNs() + int64_t(mc_SweepIntervalMs) * 1'000'000;
		for (;;)
		{
			int64_t Now = NPlatform::fg_MonotonicNs();
			int TimeoutMs = Now >= NextSweep ? 0 : int((NextSweep - Now) / 1'000'000) + 1;
			int Count = epoll_wait(m_Epoll, Events, int(std::size(Events)), TimeoutMs);
			for (int i = 0; i < Count; ++i)
			{
				if (Events[i].data.u64 == mc_WakeTag)
				{
					uint64_t Value;
					(void)!read(m_WakeFd, &Value, sizeof(Value));
					continue;
				}
				CSession *pSession = fp_TaggedSession(Events[i].data.u64);
				// A session closed meanwhile has no socket any more; one freed has no slot.
				if (!pSession)
					continue;
				if (Events[i].events & (EPOLLOUT | EPOLLERR))
					fp_Writable(pSession);
				if (Events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
					fp_Readable(pSession);
			}
			// Commands run after the events they may race with: a removal queued while this batch was taken
			// is done before the closer is told, and the batch never touches a session freed after that.
			fp_RunCommands();
			Now = NPlatform::fg_MonotonicNs();
			if (Now >= NextSweep)
			{
				fp_Sweep(Now);
				NextSweep = Now + int64_t(mc_SweepIntervalMs) * 1'000'000;
			}
		}
	}

	void CIoThread::fp_Writable(CSession *_pSession) noexcept
	{
		CLock Lock(_pSession->m_Lock);
		if (_pSession->m_Fd < 0)
			return;
		if (!_pSession->fp_FlushLocked())
			return;
		if (_pSession->m_Send.f_IsEmpty())
		{
			epoll_event Event{};
			Event.events = EPOLLIN | EPOLLET;
			Event.data.u64 = _pSession->m_EpollTag;
			epoll_ctl(m_Epoll, EPOLL_CTL_MOD, _pSession->m_Fd, &Event);
		}
	}

	void CIoThread::fp_Readable(CSession *_pSession) noexcept
	{
		// Edge-triggered: read until the socket has nothing more. A peer that keeps the buffer full gets this
		// many reads a round, then its registration is armed again so that the others get their turn.
		constexpr int c_MaxReads = 16;
		for (int iRead = 0;; ++iRead)
		{
			ssize_t Size;
			{
				// The owner may close the socket at any time: it is read under the lock.
				CLock Lock(_pSession->m_Lock);
				if (_pSession->m_Fd < 0)
					return;
				if (iRead == c_MaxReads)
				{
					epoll_event Event{};
					Event.events = (_pSession->m_Send.f_IsEmpty() ? EPOLLIN : EPOLLIN | EPOLLOUT) | EPOLLET;
					Event.data.u64 = _pSession->m_EpollTag;
					epoll_ctl(m_Epoll, EPOLL_CTL_MOD, _pSession->m_Fd, &Event);
					return;
				}
				while ((Size = recv(_pSession->m_Fd, m_ReadBuffer, sizeof(m_ReadBuffer), MSG_DONTWAIT)) < 0 && errno == EINTR)
				{
				}
				if (Size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
					return;
			}
			if (Size <= 0)
			{
				_pSession->fp_Lose();
				return;
			}
			_pSession->m_LastReceivedNs = NPlatform::fg_MonotonicNs();
			if (!_pSession->fp_Receive(m_ReadBuffer, size_t(Size)))
			{
				_pSession->fp_Lose();
				return;
			}
			// A short read emptied the socket: what comes later is a new edge.
			if (size_t(Size) < sizeof(m_ReadBuffer))
				return;
		}
	}

	void CIoThread::fp_Sweep(int64_t _NowNs) noexcept
	{
		for (CSession *pSession = m_pFirst; pSession;)
		{
			CSession *pNext = pSession->m_pNext;
			if (pSession->m_State.load(std::memory_order_relaxed) != ESessionState::mc_Lost)
			{
				if (_NowNs - pSession->m_LastReceivedNs > CSession::ms_SilenceLimitNs.load(std::memory_order_relaxed))
					pSession->fp_Lose();
				else
					pSession->fp_PingIfIdle(_NowNs);
			}
			pSession = pNext;
		}
	}
}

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
		// The wake descriptor's tag in the epoll set; sessions are tagged with their address.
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

	bool CIoThread::f_Add(CSession *_pSession) noexcept
	{
		epoll_event Event{};
		Event.events = _pSession->m_Send.f_IsEmpty() ? EPOLLIN : EPOLLIN | EPOLLOUT;
		Event.data.ptr = _pSession;
		if (epoll_ctl(m_Epoll, EPOLL_CTL_ADD, _pSession->m_Fd, &Event) != 0)
			return false;
		_pSession->m_bWatched = true;
		try
		{
			CLock Lock(m_CommandLock);
			m_Commands.f_InsertLast(CCommand{_pSession, true});
		}
		catch (...)
		{
			f_Unwatch(_pSession->m_Fd);
			_pSession->m_bWatched = false;
			return false;
		}
		return true;
	}

	void CIoThread::f_Unwatch(int _Fd) noexcept
	{
		epoll_ctl(m_Epoll, EPOLL_CTL_DEL, _Fd, nullptr);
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
		Event.events = EPOLLIN | EPOLLOUT;
		Event.data.ptr = _pSession;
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
				auto *pSession = static_cast<CSession *>(Events[i].data.ptr);
				// A session removed by a command earlier in this batch has no socket any more.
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
			Event.events = EPOLLIN;
			Event.data.ptr = _pSession;
			epoll_ctl(m_Epoll, EPOLL_CTL_MOD, _pSession->m_Fd, &Event);
		}
	}

	void CIoThread::fp_Readable(CSession *_pSession) noexcept
	{
		ssize_t Size;
		{
			// The owner may close the socket at any time: it is read under the lock.
			CLock Lock(_pSession->m_Lock);
			if (_pSession->m_Fd < 0)
				return;
			Size = recv(_pSession->m_Fd, m_ReadBuffer, sizeof(m_ReadBuffer), MSG_DONTWAIT);
			if (Size < 0 && (errno == EAGAIN || errno == EINTR))
				return;
		}
		if (Size <= 0)
		{
			_pSession->fp_Lose();
			return;
		}
		_pSession->m_LastReceivedNs = NPlatform::fg_MonotonicNs();
		if (!_pSession->fp_Receive(m_ReadBuffer, size_t(Size)))
			_pSession->fp_Lose();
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

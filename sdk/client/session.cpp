#include "sdk/client/session.h"

#include "sdk/client/io_thread.h"
#include "sdk/protocol/send_queue.h"

#include "platform/futex.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace NVyr::NSdk
{
	using namespace NProtocol;
	using CLock = NThread::TCLock<NThread::TMutual<>>;

	std::atomic<int64_t> CSession::ms_CallTimeoutNs{120'000'000'000};
	std::atomic<int64_t> CSession::ms_SilenceLimitNs{45'000'000'000};

	namespace
	{
		// A stopped login notices the stop within this while it connects.
		constexpr int mc_ConnectSliceMs = 50;

		// Waits for a non-blocking connect; true when it completed without error, false also once stopped.
		bool fg_ConnectCompleted(int _Fd, int _TimeoutMs, std::atomic<bool> const &_bStopped) noexcept
		{
			pollfd Poll{_Fd, POLLOUT, 0};
			int Ready = 0;
			for (int Waited = 0; Ready == 0 && Waited < _TimeoutMs && !_bStopped.load(std::memory_order_acquire); Waited += mc_ConnectSliceMs)
			{
				while ((Ready = poll(&Poll, 1, std::min(mc_ConnectSliceMs, _TimeoutMs - Waited))) < 0 && errno == EINTR)
				{
				}
			}
			int Error = 0;
			socklen_t Size = sizeof(Error);
			return Ready == 1 && getsockopt(_Fd, SOL_SOCKET, SO_ERROR, &Error, &Size) == 0 && Error == 0;
		}

		// Connects to one address; a non-blocking socket, or -1. _pFirst: the bytes to send first, of which _oSent
		// went.
		int fg_ConnectTo(sockaddr const *_pAddress, socklen_t _AddressSize, std::atomic<bool> const &_bStopped, uint8_t const *_pFirst,
			size_t _FirstSize, size_t &_oSent) noexcept
		{
			int Fd = socket(_pAddress->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
			if (Fd < 0)
				return -1;
			int One = 1;
			setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
			bool bConnected = connect(Fd, _pAddress, _AddressSize) == 0;
			if (!bConnected && errno == EINPROGRESS)
			{
				// On loopback the handshake is done before connect returns: the first bytes go at once, and only a
				// connect still under way (EAGAIN) is waited for; a refusal shows here as the send's error.
				ssize_t Sent = send(Fd, _pFirst, _FirstSize, MSG_DONTWAIT | MSG_NOSIGNAL);
				if (Sent >= 0)
				{
					bConnected = true;
					_oSent = size_t(Sent);
				}
				else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
					bConnected = fg_ConnectCompleted(Fd, CSession::mc_ConnectTimeoutMs, _bStopped);
			}
			if (!bConnected)
			{
				close(Fd);
				return -1;
			}
			return Fd;
		}

		// Connects to the first address of the host that answers ("localhost" may name ::1 before
		// 127.0.0.1); a non-blocking socket, or -1. A numeric address needs no resolver.
		int fg_Connect(char const *_pHost, uint32_t _Port, std::atomic<bool> const &_bStopped, uint8_t const *_pFirst, size_t _FirstSize,
			size_t &_oSent) noexcept
		{
			_oSent = 0;
			if (_Port == 0 || _Port > 65535 || _bStopped.load(std::memory_order_acquire))
				return -1;
			if (_pHost)
			{
				sockaddr_in V4{};
				V4.sin_family = AF_INET;
				V4.sin_port = htons(uint16_t(_Port));
				if (inet_pton(AF_INET, _pHost, &V4.sin_addr) == 1)
					return fg_ConnectTo(reinterpret_cast<sockaddr const *>(&V4), sizeof(V4), _bStopped, _pFirst, _FirstSize, _oSent);
			}
			char Port[16];
			std::snprintf(Port, sizeof(Port), "%u", _Port);
			addrinfo Hints{};
			Hints.ai_family = AF_UNSPEC;
			Hints.ai_socktype = SOCK_STREAM;
			Hints.ai_flags = AI_NUMERICSERV;
			addrinfo *pFirst = nullptr;
			if (getaddrinfo(_pHost, Port, &Hints, &pFirst) != 0)
				return -1;
			int Fd = -1;
			for (addrinfo *pAddress = pFirst; pAddress && Fd < 0 && !_bStopped.load(std::memory_order_acquire); pAddress = pAddress->ai_next)
				Fd = fg_ConnectTo(pAddress->ai_addr, pAddress->ai_addrlen, _bStopped, _pFirst, _FirstSize, _oSent);
			freeaddrinfo(pFirst);
			return Fd;
		}

		// The logins in progress, so that a stop can find them.
		struct COpenings
		{
			NThread::TMutual<> m_Lock{};
			CSession *m_pFirst = nullptr;
		};
		COpenings &fg_Openings()
		{
			static COpenings s_Openings;
			return s_Openings;
		}
	}

	void CSession::fs_StopOpening(void *_pContext)
	{
		COpenings &Openings = fg_Openings();
		CLock Lock(Openings.m_Lock);
		for (CSession *pSession = Openings.m_pFirst; pSession; pSession = pSession->m_pNextOpening)
		{
			if (pSession->m_Callback.m_pContext == _pContext)
				pSession->f_Stop();
		}
	}

	// Links a login into the list of logins in progress for its scope.
	class COpeningScope
	{
	public:
		explicit COpeningScope(CSession *_pSession) noexcept;
		~COpeningScope();
		COpeningScope(COpeningScope const &) = delete;
		COpeningScope &operator=(COpeningScope const &) = delete;

	private:
		CSession *m_pSession;
	};

	CSession::~CSession()
	{
		if (m_Fd >= 0)
			close(m_Fd);
	}

	CSession *CSession::fs_Open(int32_t &_oResult, char const *_pHost, uint32_t _Port, char16_t const *_pDatabase, char16_t const *_pUser,
		char16_t const *_pPassword, uint32_t _SdkVersion, CQVZSdkCallback const &_Callback)
	{
		CBytes Login;
		{
			// Sized first: the frame is made in one allocation.
			size_t const nDatabase = fg_TextUnits(_pDatabase), nUser = fg_TextUnits(_pUser), nPassword = fg_TextUnits(_pPassword);
			CFrameWriter Writer(Login, EMessage::mc_Login, 0, 4 + 3 * 4 + 2 * (nDatabase + nUser + nPassword));
			Writer.f_U32(_SdkVersion).f_Text(_pDatabase, nDatabase).f_Text(_pUser, nUser).f_Text(_pPassword, nPassword);
			if (!Writer.f_IsWhole())
			{
				_oResult = mc_TextTooLong;
				return nullptr;
			}
		}
		CIoThread *pThread = CIoThread::fs_Get();
		if (!pThread)
		{
			_oResult = EQVZSdkResult_ConnectFailed;
			return nullptr;
		}
		auto *pSession = new CSession(_Callback);
		int32_t Result = fsp_Login(pSession, _pHost, _Port, Login);
		// Out of the list of logins in progress: a stop that came meanwhile is the last that can.
		if (Result == EQVZSdkResult_Success && pSession->m_bStopped.load(std::memory_order_acquire))
			Result = EQVZSdkResult_ConnectionLost;
		{
			CLock Lock(pSession->m_Lock);
			pSession->m_bLoginOnCaller = false;
			if (Result == EQVZSdkResult_Success)
			{
				// Open from here: a loss the I/O thread sees is news for the owner.
				pSession->m_State.store(ESessionState::mc_Open, std::memory_order_release);
				int64_t Now = NPlatform::fg_MonotonicNs();
				pSession->m_LastReceivedNs = Now;
				pSession->m_LastSentNs = Now;
				if (!pThread->f_Add(pSession))
				{
					pSession->m_State.store(ESessionState::mc_Lost, std::memory_order_release);
					Result = EQVZSdkResult_ConnectFailed;
				}
			}
			if (Result != EQVZSdkResult_Success)
				pSession->fp_CloseSocketLocked();
		}
		if (Result != EQVZSdkResult_Success)
		{
			// The I/O thread never saw it.
			delete pSession;
			_oResult = Result;
			return nullptr;
		}
		_oResult = EQVZSdkResult_Success;
		return pSession;
	}

	int32_t CSession::fsp_Login(CSession *_pSession, char const *_pHost, uint32_t _Port, CBytes const &_Login)
	{
		COpeningScope Opening(_pSession);
		size_t Sent;
		int Fd = fg_Connect(_pHost, _Port, _pSession->m_bStopped, _Login.f_GetArray(), _Login.f_GetLen(), Sent);
		if (Fd < 0)
			return _pSession->m_bStopped.load(std::memory_order_acquire) ? EQVZSdkResult_ConnectionLost : EQVZSdkResult_ConnectFailed;
		{
			CLock Lock(_pSession->m_Lock);
			_pSession->m_Fd = Fd;
			// From now on a stop shuts the socket down, which ends the waits below at once.
			_pSession->m_bLoginOnCaller = true;
			_pSession->m_bWaiting = true;
			if (_pSession->m_bStopped.load(std::memory_order_relaxed))
				return EQVZSdkResult_ConnectionLost;
		}

		CBytes Body;
		int32_t Result = _pSession->fp_LoginExchange(_Login, Sent, Body);
		if (Result == EQVZSdkResult_Success)
		{
			CFrameReader Reader(Body.f_GetArray(), Body.f_GetLen());
			uint32_t Resource;
			if (!Reader.f_I32(Result) || !Reader.f_U32(Resource) || !Reader.f_Finished())
				Result = EQVZSdkResult_LoginError;
			Result = fg_KnownResult(Result);
		}
		else if (_pSession->m_bStopped.load(std::memory_order_acquire))
			Result = EQVZSdkResult_ConnectionLost;
		else if (Result == EQVZSdkResult_TimedOut)
			Result = EQVZSdkResult_ConnectTimedOut;
		else
		{
			// Refused, reset, closed or a bad frame before the server answered the login.
			Result = EQVZSdkResult_ConnectFailed;
		}
		return Result;
	}

	int32_t CSession::fp_LoginExchange(CBytes const &_Login, size_t _Sent, CBytes &_oBody)
	{
		// On the calling thread, which owns the socket until the session is handed to the I/O thread: a login
		// costs no hand-offs between threads.
		// As for an open session, a server silent for the silence limit is given up on; one that keeps sending
		// but never finishes the answer, at the deadline of a call.
		int64_t const Deadline = NPlatform::fg_MonotonicNs() + ms_CallTimeoutNs.load(std::memory_order_relaxed);
		int64_t const SilenceLimit = ms_SilenceLimitNs.load(std::memory_order_relaxed);
		int64_t LastReceived = NPlatform::fg_MonotonicNs();
		auto fWait = [&](short _Events) -> int32_t {
			int64_t Left = std::min(Deadline, LastReceived + SilenceLimit) - NPlatform::fg_MonotonicNs();
			if (Left <= 0)
				return EQVZSdkResult_TimedOut;
			pollfd Poll{m_Fd, _Events, 0};
			int64_t LeftMs = (Left + 999'999) / 1'000'000;
			if (poll(&Poll, 1, int(std::min<int64_t>(LeftMs, INT32_MAX))) < 0 && errno != EINTR)
				return EQVZSdkResult_ConnectionLost;
			return m_bStopped.load(std::memory_order_acquire) ? EQVZSdkResult_ConnectionLost : EQVZSdkResult_Success;
		};
		ESend Send = ESend::mc_Done;
		try
		{
			if (_Sent < _Login.f_GetLen())
				Send = fg_SendOrQueue(m_Fd, m_Send, _Login.f_GetArray() + _Sent, _Login.f_GetLen() - _Sent);
		}
		catch (...)
		{
			Send = ESend::mc_Failed;
		}
		while (Send == ESend::mc_Queued)
		{
			if (int32_t Result = fWait(POLLOUT))
				return Result;
			Send = fg_FlushQueue(m_Fd, m_Send);
			if (Send == ESend::mc_Done && !m_Send.f_IsEmpty())
				Send = ESend::mc_Queued;
		}
		if (Send == ESend::mc_Failed)
			return EQVZSdkResult_ConnectionLost;
		m_LastSentNs = NPlatform::fg_MonotonicNs();

		uint8_t Buffer[512];
		for (;;)
		{
			if (int32_t Result = fWait(POLLIN))
				return Result;
			ssize_t Size = recv(m_Fd, Buffer, sizeof(Buffer), MSG_DONTWAIT);
			if (Size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
				continue;
			if (Size <= 0 || !fp_Receive(Buffer, size_t(Size)))
				return EQVZSdkResult_ConnectionLost;
			LastReceived = NPlatform::fg_MonotonicNs();
			CLock Lock(m_Lock);
			if (m_bReplied)
			{
				m_bWaiting = false;
				_oBody = static_cast<CBytes &&>(m_Reply);
				return EQVZSdkResult_Success;
			}
		}
	}

	COpeningScope::COpeningScope(CSession *_pSession) noexcept
		: m_pSession(_pSession)
	{
		COpenings &Openings = fg_Openings();
		CLock Lock(Openings.m_Lock);
		_pSession->m_pNextOpening = Openings.m_pFirst;
		if (Openings.m_pFirst)
			Openings.m_pFirst->m_pPrevOpening = _pSession;
		Openings.m_pFirst = _pSession;
	}

	COpeningScope::~COpeningScope()
	{
		COpenings &Openings = fg_Openings();
		CLock Lock(Openings.m_Lock);
		if (m_pSession->m_pPrevOpening)
			m_pSession->m_pPrevOpening->m_pNextOpening = m_pSession->m_pNextOpening;
		else
			Openings.m_pFirst = m_pSession->m_pNextOpening;
		if (m_pSession->m_pNextOpening)
			m_pSession->m_pNextOpening->m_pPrevOpening = m_pSession->m_pPrevOpening;
		m_pSession->m_pNextOpening = nullptr;
		m_pSession->m_pPrevOpening = nullptr;
	}

	void CSession::fs_Close(CSession *_pSession)
	{
		CIoThread *pThread = CIoThread::fs_Get();
		bool bWaitForNews;
		{
			CLock Lock(_pSession->m_Lock);
			// No news from now on; a news function already running ends before the close returns, unless the
			// close comes from it.
			_pSession->m_bLossAnnounced = true;
			_pSession->m_State.store(ESessionState::mc_Lost, std::memory_order_release);
			_pSession->fp_CloseSocketLocked();
			bWaitForNews = _pSession->m_bInNews && !pThread->f_IsCurrentThread();
			_pSession->m_bCloserWaits = bWaitForNews;
		}
		if (bWaitForNews)
			_pSession->m_NewsDoneEvent.f_Wait();
		pThread->f_Remove(_pSession);
	}

	void CSession::f_Stop()
	{
		CLock Lock(m_Lock);
		m_bStopped.store(true, std::memory_order_release);
		if (m_bLoginOnCaller && m_Fd >= 0)
			shutdown(m_Fd, SHUT_RDWR);
		m_ReplyEvent.f_Set();
	}

	int32_t CSession::f_Process() const noexcept
	{
		if (m_bStopped.load(std::memory_order_acquire) || m_State.load(std::memory_order_acquire) == ESessionState::mc_Lost)
			return EQVZSdkResult_ConnectionLost;
		return EQVZSdkResult_Success;
	}

	bool CSession::fp_Send(uint8_t const *_pFrame, size_t _Size)
	{
		CLock Lock(m_Lock);
		return fp_SendLocked(_pFrame, _Size);
	}

	bool CSession::fp_SendLocked(uint8_t const *_pFrame, size_t _Size) noexcept
	{
		if (m_Fd < 0 || m_State.load(std::memory_order_relaxed) == ESessionState::mc_Lost)
			return false;
		m_LastSentNs = NPlatform::fg_MonotonicNs();
		ESend Send;
		try
		{
			Send = fg_SendOrQueue(m_Fd, m_Send, _pFrame, _Size);
		}
		catch (...)
		{
			Send = ESend::mc_Failed;
		}
		if (Send == ESend::mc_Failed)
		{
			fp_MarkLostLocked();
			return false;
		}
		if (Send == ESend::mc_Queued)
			CIoThread::fs_Get()->f_WantWrite(this);
		return true;
	}

	bool CSession::fp_FlushLocked() noexcept
	{
		if (fg_FlushQueue(m_Fd, m_Send) != ESend::mc_Failed)
			return true;
		fp_MarkLostLocked();
		return false;
	}

	int32_t CSession::fp_WaitReply(uint32_t _Request, CBytes &_oBody)
	{
		int64_t Deadline = NPlatform::fg_MonotonicNs() + ms_CallTimeoutNs.load(std::memory_order_relaxed);
		for (;;)
		{
			int64_t Left = Deadline - NPlatform::fg_MonotonicNs();
			bool bSignalled = m_ReplyEvent.f_Wait(Left > 0 ? Left : 0);
			CLock Lock(m_Lock);
			if (m_bReplied && m_Waiting == _Request)
			{
				m_bWaiting = false;
				_oBody = static_cast<CBytes &&>(m_Reply);
				return EQVZSdkResult_Success;
			}
			if (m_bStopped.load(std::memory_order_relaxed) || m_State.load(std::memory_order_relaxed) == ESessionState::mc_Lost)
			{
				m_bWaiting = false;
				return EQVZSdkResult_ConnectionLost;
			}
			if (!bSignalled)
			{
				m_bWaiting = false;
				return EQVZSdkResult_TimedOut;
			}
			m_ReplyEvent.f_Reset();
		}
	}

	void CSession::fp_MarkLostLocked() noexcept
	{
		if (m_State.exchange(ESessionState::mc_Lost, std::memory_order_acq_rel) == ESessionState::mc_Lost)
			return;
		if (m_Fd >= 0)
			shutdown(m_Fd, SHUT_RDWR);
		m_ReplyEvent.f_Set();
	}

	void CSession::fp_CloseSocketLocked() noexcept
	{
		if (m_Fd >= 0)
		{
			// The close ends the registration in the epoll set; one that a copy of the descriptor keeps names a
			// slot that has moved on by the time the session is freed (io_thread.h).
			close(m_Fd);
			m_Fd = -1;
		}
		m_Send.f_Clear();
	}

	void CSession::fp_Lose() noexcept
	{
		bool bAnnounce;
		{
			CLock Lock(m_Lock);
			bool bWasOpen = m_State.load(std::memory_order_relaxed) == ESessionState::mc_Open;
			fp_MarkLostLocked();
			fp_CloseSocketLocked();
			bAnnounce = !m_bLossAnnounced && bWasOpen && m_Callback.m_fNews;
			m_bLossAnnounced = true;
			m_bInNews = bAnnounce;
		}
		m_Receive.f_Clear();
		if (!bAnnounce)
			return;
		m_Callback.m_fNews(m_Callback.m_pContext, this);
		CLock Lock(m_Lock);
		m_bInNews = false;
		if (m_bCloserWaits)
			m_NewsDoneEvent.f_Set();
	}

	bool CSession::fp_Receive(uint8_t const *_pData, size_t _Size) noexcept
	{
		try
		{
			return m_Receive.f_Feed(_pData, _Size, [this](CFrameHeader const &_Header, uint8_t const *_pBody, size_t _BodySize) {
				return fp_TakeFrame(_Header, _pBody, _BodySize);
			});
		}
		catch (...)
		{
			return false;
		}
	}

	bool CSession::fp_TakeFrame(CFrameHeader const &_Header, uint8_t const *_pBody, size_t _BodySize)
	{
		switch (_Header.m_Message)
		{
		case EMessage::mc_Pong:
			return _BodySize == 0;
		case EMessage::mc_LoginReply:
		case EMessage::mc_Reply:
			break;
		default:
			return false;
		}
		bool bLogin = _Header.m_Message == EMessage::mc_LoginReply;
		CLock Lock(m_Lock);
		// One login answer (request 0) first, then only call answers.
		if (bLogin != !m_bLoginAnswered || bLogin != (_Header.m_Request == 0))
			return false;
		if (!m_bWaiting || _Header.m_Request != m_Waiting || m_bReplied)
		{
			// The answer to a call that timed out arrives late; anything newer than the last call is bad.
			return !bLogin && _Header.m_Request <= m_Waiting;
		}
		m_Reply.f_Clear();
		m_Reply.f_InsertLast(_pBody, _BodySize);
		m_bReplied = true;
		if (bLogin)
			m_bLoginAnswered = true;
		m_ReplyEvent.f_Set();
		return true;
	}

	void CSession::fp_PingIfIdle(int64_t _NowNs) noexcept
	{
		static constexpr uint8_t s_Ping[mc_HeaderLength] = {8, 0, 0, 0, uint8_t(EMessage::mc_Ping), 0, 0, 0, 0, 0, 0, 0};
		CLock Lock(m_Lock);
		// Only a session that heard nothing and said nothing for a while pings: idle sessions are the many.
		if (m_State.load(std::memory_order_relaxed) == ESessionState::mc_Open && _NowNs - m_LastSentNs >= mc_PingIntervalNs
			&& _NowNs - m_LastReceivedNs >= mc_PingIntervalNs)
			fp_SendLocked(s_Ping, sizeof(s_Ping));
	}
}

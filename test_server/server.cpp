#include "test_server/server.h"

#include "sdk/protocol/send_queue.h"

#include "platform/futex.h"
#include "vyr/exception/exception.h"
#include "vyr/format/format.h"
#include "vyr/mem/allocator.h"
#include "vyr/str/fixed_str.h"
#include "vyr/str/parse_int.h"
#include "vyr/str/str_ops.h"
#include "vyr/str/utf8.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sodium.h>
#include <thread>
#include <unistd.h>

namespace NVyr::NTestServer
{
	using namespace NSdk::NProtocol;

	namespace
	{
		constexpr int64_t mc_SweepSeconds = 1;
		constexpr uint32_t mc_AcceptsPerTurn = 64;

		int64_t fg_NowSeconds() noexcept
		{
			return NPlatform::fg_MonotonicNs() / 1'000'000'000;
		}

		[[noreturn]] void fg_RaiseErrno(char const *_pCall)
		{
			int Error = errno;
			NStr::TCFormat<NStr::CStrFixed256> Format("Linux returned an error from {}: {}");
			VYR_THROW(NException::CExceptionSystemImplementation, Format.f_AddArg(_pCall).f_AddArg(strerror(Error)).f_GetStr());
		}

		// What one check of a login takes at the store's cost, before the checker has timed real ones.
		int64_t fg_TimeOneCheck(CStore const &_Store) noexcept
		{
			int64_t Start = NPlatform::fg_MonotonicNs();
			(void)!crypto_pwhash_str_verify(_Store.f_GetDummyHash(), "", 0);
			return NPlatform::fg_MonotonicNs() - Start;
		}

		CText fg_Text(CTextView const &_View) noexcept
		{
			return CText{_View.m_pUnits, _View.m_Count};
		}

		// The answers' common forms: an id list, or one identifier, after the result (only on success).
		void fg_AnswerIds(CFrameWriter &_Writer, int32_t _Result, CStore::CIds const &_Ids)
		{
			_Writer.f_U32(uint32_t(_Result));
			if (_Result != EQVZSdkResult_Success)
				return;
			_Writer.f_U32(uint32_t(_Ids.f_GetLen()));
			for (uint32_t Id : _Ids)
				_Writer.f_U32(Id);
		}

		void fg_AnswerId(CFrameWriter &_Writer, int32_t _Result, uint32_t _Id)
		{
			_Writer.f_U32(uint32_t(_Result));
			if (_Result == EQVZSdkResult_Success)
				_Writer.f_U32(_Id);
		}

		// A console word (UTF-8, as terminals send it) as UTF-16 for the store.
		struct CConsoleText
		{
			explicit CConsoleText(char const *_pWord) { m_Text.f_AppendUtf8(_pWord); }
			CText f_Get() const noexcept { return CText{m_Text.f_GetStr(), uint32_t(m_Text.f_GetLength())}; }
			NStr::CWStr m_Text;
		};
	}

	CServer::CServer(CStore &_Store, char const *_pAddress, uint32_t _Port, size_t _ReceiveBudget)
		: m_Store(_Store)
		, m_Checker(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u), fg_TimeOneCheck(_Store))
		, m_ReceiveBudget(_ReceiveBudget)
	{
		sockaddr_in Address{};
		Address.sin_family = AF_INET;
		Address.sin_port = htons(uint16_t(_Port));
		if (_Port > 65535 || inet_pton(AF_INET, _pAddress, &Address.sin_addr) != 1)
			VYR_THROW(NException::CExceptionSystemImplementation, "The address to listen on is not an IPv4 address and port");
		m_Listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		if (m_Listen < 0)
			fg_RaiseErrno("socket");
		int One = 1;
		setsockopt(m_Listen, SOL_SOCKET, SO_REUSEADDR, &One, sizeof(One));
		if (bind(m_Listen, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) != 0)
			fg_RaiseErrno("bind");
		if (listen(m_Listen, 4096) != 0)
			fg_RaiseErrno("listen");
		socklen_t Size = sizeof(Address);
		getsockname(m_Listen, reinterpret_cast<sockaddr *>(&Address), &Size);
		m_Port = ntohs(Address.sin_port);
		m_Epoll = epoll_create1(EPOLL_CLOEXEC);
		if (m_Epoll < 0)
			fg_RaiseErrno("epoll_create1");
		m_Spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
	}

	CServer::~CServer()
	{
		for (CConnection *pConnection : m_Connections)
		{
			if (pConnection)
				fp_Close(*pConnection);
		}
		if (m_Spare >= 0)
			close(m_Spare);
		if (m_Epoll >= 0)
			close(m_Epoll);
		if (m_Listen >= 0)
			close(m_Listen);
	}

	void CServer::f_Run(int _StopFd, int _ConsoleFd, int _AnswerFd)
	{
		auto fAdd = [&](int _Fd) {
			epoll_event Event{};
			Event.events = EPOLLIN;
			Event.data.fd = _Fd;
			return epoll_ctl(m_Epoll, EPOLL_CTL_ADD, _Fd, &Event) == 0;
		};
		if (!fAdd(m_Listen) || !fAdd(_StopFd) || !fAdd(m_Checker.f_GetReadyFd()))
			fg_RaiseErrno("epoll_ctl");
		// A console that epoll cannot watch (a plain file, /dev/null) is simply not read.
		if (_ConsoleFd >= 0 && !fAdd(_ConsoleFd))
			_ConsoleFd = -1;
		m_NextSweepSeconds = fg_NowSeconds() + mc_SweepSeconds;
		epoll_event Events[512];
		bool bIdleSaid = false;
		for (;;)
		{
			int Timeout = 1000;
			if (!m_Ready.f_IsEmpty())
				Timeout = 0;
			else if (m_ListenRestUntilNs)
				Timeout = int(std::clamp<int64_t>((m_ListenRestUntilNs - NPlatform::fg_MonotonicNs()) / 1'000'000 + 1, 0, 1000));
			int Count = epoll_wait(m_Epoll, Events, int(std::size(Events)), Timeout);
			if (Count < 0 && errno != EINTR)
				fg_RaiseErrno("epoll_wait");
			// A whole wait without an event: what the last burst left kept in the heap goes back while the
			// server idles, not at the next burst.
			if (Count == 0 && Timeout == 1000 && !bIdleSaid)
				NMem::fg_HeapThreadIdle();
			bIdleSaid = Count == 0 && Timeout == 1000;
			for (int i = 0; i < Count; ++i)
			{
				int Fd = Events[i].data.fd;
				if (Fd == _StopFd)
					return;
				if (Fd == m_Listen)
					fp_Accept();
				else if (Fd == m_Checker.f_GetReadyFd())
					fp_PasswordsChecked();
				else if (Fd == _ConsoleFd)
				{
					if (!fp_Console(_ConsoleFd, _AnswerFd))
						_ConsoleFd = -1;
				}
				else if (size_t(Fd) < m_Connections.f_GetLen() && m_Connections[size_t(Fd)])
				{
					CConnection &Connection = *m_Connections[size_t(Fd)];
					uint32_t Happened = Events[i].events;
					if (Happened & EPOLLOUT)
						fp_Writable(Connection);
					if (!m_Connections[size_t(Fd)])
						continue;
					if (Connection.m_bReady || Connection.m_bCreatePending)
					{
						// Not read from now; only a dead socket is of interest.
						if (Happened & (EPOLLHUP | EPOLLERR))
							fp_Close(Connection);
					}
					else if (Happened & (EPOLLIN | EPOLLHUP | EPOLLERR))
						fp_Readable(Connection);
				}
			}
			fp_ServeReady();
			if (m_ListenRestUntilNs && NPlatform::fg_MonotonicNs() >= m_ListenRestUntilNs)
				fp_ListenRest(false);
			if (fg_NowSeconds() >= m_NextSweepSeconds)
				fp_Sweep();
		}
	}

	void CServer::fp_ListenRest(bool _bRest)
	{
		if (_bRest)
		{
			if (!m_ListenRestUntilNs)
				epoll_ctl(m_Epoll, EPOLL_CTL_DEL, m_Listen, nullptr);
			m_ListenRestUntilNs = NPlatform::fg_MonotonicNs() + mc_ListenRestMs * 1'000'000;
			return;
		}
		epoll_event Event{};
		Event.events = EPOLLIN;
		Event.data.fd = m_Listen;
		// Should it fail, the next turn tries again.
		if (epoll_ctl(m_Epoll, EPOLL_CTL_ADD, m_Listen, &Event) == 0 || errno == EEXIST)
			m_ListenRestUntilNs = 0;
	}

	void CServer::fp_Accept()
	{
		for (uint32_t nAccepted = 0; nAccepted < mc_AcceptsPerTurn; ++nAccepted)
		{
			int Fd = accept4(m_Listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
			if (Fd < 0)
			{
				if (errno == EINTR || errno == ECONNABORTED)
					continue;
				if (errno == EAGAIN || errno == EWOULDBLOCK)
					return;
				if ((errno == EMFILE || errno == ENFILE) && m_pOldestOpen)
				{
					// Out of descriptors: the connection that has waited longest without sending its login makes
					// room, so that half-open connections cannot keep real logins out.
					fp_Close(*m_pOldestOpen);
					continue;
				}
				if (errno == EMFILE || errno == ENFILE)
				{
					// Out of descriptors (said whether or not a connection waits): refuse what waits with the
					// spare descriptor, so that those clients hear of it at once.
					for (uint32_t nRefused = 0; m_Spare >= 0 && nRefused < mc_AcceptsPerTurn; ++nRefused)
					{
						close(m_Spare);
						int Refused = accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
						if (Refused >= 0)
							close(Refused);
						m_Spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
						if (Refused < 0)
							break;
					}
				}
				// The listening socket stays readable while the cause lasts: rest it rather than spin on it.
				fp_ListenRest(true);
				return;
			}
			if (fg_NowSeconds() < m_RefuseUntilSeconds)
			{
				close(Fd);
				continue;
			}
			int One = 1;
			setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
			if (size_t Old = m_Connections.f_GetLen(); Old <= size_t(Fd))
			{
				m_Connections.f_SetLen(size_t(Fd) + 1);
				for (size_t i = Old; i <= size_t(Fd); ++i)
					m_Connections[i] = nullptr;
			}
			auto *pConnection = new CConnection();
			pConnection->m_Fd = Fd;
			pConnection->m_Serial = m_NextSerial++;
			pConnection->m_ConnectedNs = NPlatform::fg_MonotonicNs();
			pConnection->m_ConnectedSeconds = pConnection->m_LastHeardSeconds = fg_NowSeconds();
			pConnection->m_Events = EPOLLIN;
			epoll_event Event{};
			Event.events = EPOLLIN;
			Event.data.fd = Fd;
			if (epoll_ctl(m_Epoll, EPOLL_CTL_ADD, Fd, &Event) != 0)
			{
				close(Fd);
				delete pConnection;
				continue;
			}
			m_Connections[size_t(Fd)] = pConnection;
			fp_OpenListAdd(*pConnection);
		}
	}

	void CServer::fp_OpenListAdd(CConnection &_Connection) noexcept
	{
		_Connection.m_bOpenListed = true;
		_Connection.m_pPrevOpen = m_pNewestOpen;
		_Connection.m_pNextOpen = nullptr;
		if (m_pNewestOpen)
			m_pNewestOpen->m_pNextOpen = &_Connection;
		else
			m_pOldestOpen = &_Connection;
		m_pNewestOpen = &_Connection;
	}

	void CServer::fp_OpenListRemove(CConnection &_Connection) noexcept
	{
		if (!_Connection.m_bOpenListed)
			return;
		_Connection.m_bOpenListed = false;
		if (_Connection.m_pPrevOpen)
			_Connection.m_pPrevOpen->m_pNextOpen = _Connection.m_pNextOpen;
		else
			m_pOldestOpen = _Connection.m_pNextOpen;
		if (_Connection.m_pNextOpen)
			_Connection.m_pNextOpen->m_pPrevOpen = _Connection.m_pPrevOpen;
		else
			m_pNewestOpen = _Connection.m_pPrevOpen;
		_Connection.m_pPrevOpen = _Connection.m_pNextOpen = nullptr;
	}

	void CServer::fp_ReceiveChanged(CConnection &_Connection, bool _bFrameDone) noexcept
	{
		size_t const Length = _Connection.m_Receive.f_GetLen();
		m_ReceiveHeld = m_ReceiveHeld - _Connection.m_ReceiveCounted + Length;
		_Connection.m_ReceiveCounted = Length;
		if (Length == _Connection.m_ReceiveStart)
		{
			_Connection.m_UnfinishedLink.f_Unlink();
			return;
		}
		if (_Connection.m_UnfinishedLink.f_IsLinked() && !_bFrameDone)
			return;
		// A frame that began now, or the first bytes after none: the newest.
		_Connection.m_UnfinishedLink.f_Unlink();
		_Connection.m_UnfinishedSinceNs = NPlatform::fg_MonotonicNs();
		m_Unfinished.f_LinkLast(_Connection);
	}

	void CServer::fp_KeepReceiveBudget()
	{
		while (m_ReceiveHeld > m_ReceiveBudget && !m_Unfinished.f_IsEmpty())
		{
			CConnection &Oldest = *m_Unfinished.f_GetFirst();
			size_t const Held = Oldest.m_Receive.f_GetLen() - Oldest.m_ReceiveStart;
			int64_t const AgeMs = (NPlatform::fg_MonotonicNs() - Oldest.m_UnfinishedSinceNs) / 1'000'000;
			size_t const Total = m_ReceiveHeld;
			fp_Close(Oldest);
			++m_nOverBudgetClosed;
			NStr::TCFormat<NStr::CStrTraits_CStr> Format(
				"qvz_test_server: {} bytes received and not yet served, past the budget of {} bytes: closed the connection "
				"whose unfinished frame began longest ago ({} bytes, {} ms ago); {} closed so far for the budget\n");
			NStr::CStr Line = Format.f_AddArg(Total).f_AddArg(m_ReceiveBudget).f_AddArg(Held).f_AddArg(AgeMs).f_AddArg(m_nOverBudgetClosed).f_GetStr();
			(void)!write(STDERR_FILENO, Line.f_GetStr(), size_t(Line.f_GetLength()));
		}
	}

	void CServer::fp_Close(CConnection &_Connection)
	{
		int Fd = _Connection.m_Fd;
		fp_OpenListRemove(_Connection);
		// Its link leaves m_Unfinished as it goes.
		m_ReceiveHeld -= _Connection.m_ReceiveCounted;
		if (_Connection.m_bLoginPending || _Connection.m_bCreatePending)
			m_Checker.f_Withdraw(Fd, _Connection.m_Serial);
		if (_Connection.m_bReady)
		{
			for (CConnection *&pReady : m_Ready)
			{
				if (pReady == &_Connection)
					pReady = nullptr;
			}
		}
		close(Fd);
		m_Connections[size_t(Fd)] = nullptr;
		delete &_Connection;
	}

	void CServer::fp_Readable(CConnection &_Connection)
	{
		// Before login nothing longer than one login frame is taken in.
		size_t Want = sizeof(m_ReadBuffer);
		size_t Held = _Connection.m_Receive.f_GetLen() - _Connection.m_ReceiveStart;
		if (!_Connection.m_bLoggedIn)
			Want = std::min(Want, mc_MaxLoginFrame - std::min(Held, mc_MaxLoginFrame));
		ssize_t Size = Want ? recv(_Connection.m_Fd, m_ReadBuffer, Want, MSG_DONTWAIT) : 0;
		if (Size < 0 && (errno == EAGAIN || errno == EINTR))
			return;
		// While its password is checked a connection may send nothing.
		if (Size <= 0 || _Connection.m_bLoginPending)
		{
			fp_Close(_Connection);
			return;
		}
		_Connection.m_LastHeardSeconds = fg_NowSeconds();
		try
		{
			_Connection.m_Receive.f_InsertLast(m_ReadBuffer, size_t(Size));
		}
		catch (NException::CExceptionBase const &)
		{
			fp_Close(_Connection);
			return;
		}
		fp_ReceiveChanged(_Connection, false);
		fp_Serve(_Connection);
		fp_KeepReceiveBudget();
	}

	bool CServer::fp_Serve(CConnection &_Connection)
	{
		CBytes &Receive = _Connection.m_Receive;
		size_t &Start = _Connection.m_ReceiveStart;
		size_t const StartBefore = Start;
		uint32_t Budget = mc_TurnBudget;
		bool bKeep = true;
		bool bWholeLeft = false;
		while (bKeep && !_Connection.m_bBroken && !_Connection.m_bLoginPending && !_Connection.m_bCreatePending)
		{
			uint8_t const *pData = Receive.f_GetArray() + Start;
			size_t Left = Receive.f_GetLen() - Start;
			uint32_t Length = 0;
			if (Left >= mc_LengthFieldSize)
				std::memcpy(&Length, pData, 4);
			if (!_Connection.m_bLoggedIn && Left >= mc_LengthFieldSize && mc_LengthFieldSize + size_t(Length) > mc_MaxLoginFrame)
			{
				bKeep = false;
				break;
			}
			CFrameHeader Header;
			EFrameScan Scan = fg_ScanFrame(pData, Left, Header);
			if (Scan == EFrameScan::mc_NeedMore)
				break;
			if (Scan == EFrameScan::mc_Bad)
			{
				bKeep = false;
				break;
			}
			if (Budget == 0)
			{
				bWholeLeft = true;
				break;
			}
			uint8_t const *pBody = pData + mc_HeaderLength;
			size_t BodySize = size_t(Header.m_Length) - (mc_HeaderLength - mc_LengthFieldSize);
			// A task batch weighs by its size.
			uint32_t Cost = 1;
			if (Header.m_Message == EMessage::mc_TaskCreate && BodySize == 8)
			{
				uint32_t nTasks;
				std::memcpy(&nTasks, pBody + 4, 4);
				Cost += std::min(nTasks, mc_MaxTaskBatch) / 16;
			}
			Budget -= std::min(Budget, Cost);
			try
			{
				bKeep = fp_Frame(_Connection, Header, pBody, BodySize);
			}
			catch (NException::CExceptionBase const &)
			{
				bKeep = false;
			}
			Start += mc_LengthFieldSize + Header.m_Length;
		}
		// Nothing may follow a login before its answer.
		if (!bKeep || _Connection.m_bBroken || (_Connection.m_bLoginPending && Start < Receive.f_GetLen()))
		{
			fp_Close(_Connection);
			return false;
		}
		bool const bFrameDone = Start != StartBefore;
		if (Start == Receive.f_GetLen())
		{
			Receive.f_Clear();
			Start = 0;
		}
		else if (!bWholeLeft && !_Connection.m_bCreatePending && Start)
		{
			// Only the start of an unfinished frame is kept.
			size_t Left = Receive.f_GetLen() - Start;
			std::memmove(Receive.f_GetArray(), Receive.f_GetArray() + Start, Left);
			Receive.f_SetLen(Left);
			Start = 0;
		}
		fp_ReceiveChanged(_Connection, bFrameDone);
		if (bWholeLeft && !_Connection.m_bReady)
		{
			_Connection.m_bReady = true;
			m_Ready.f_InsertLast(&_Connection);
		}
		fp_Watch(_Connection);
		return true;
	}

	void CServer::fp_ServeReady()
	{
		if (m_Ready.f_IsEmpty())
			return;
		NContainer::TCVector<CConnection *> Ready = static_cast<NContainer::TCVector<CConnection *> &&>(m_Ready);
		// Closing a connection clears it from m_Ready, which is empty now: mark them first.
		for (CConnection *pConnection : Ready)
		{
			if (pConnection)
				pConnection->m_bReady = false;
		}
		for (size_t i = 0; i < Ready.f_GetLen(); ++i)
		{
			// A connection closed by an earlier one's call (none do now) would be gone from the table.
			CConnection *pConnection = Ready[i];
			if (pConnection && size_t(pConnection->m_Fd) < m_Connections.f_GetLen() && m_Connections[size_t(pConnection->m_Fd)] == pConnection)
				fp_Serve(*pConnection);
		}
	}

	void CServer::fp_Watch(CConnection &_Connection)
	{
		uint32_t Events = 0;
		if (!_Connection.m_bReady && !_Connection.m_bCreatePending)
			Events |= EPOLLIN;
		if (!_Connection.m_Send.f_IsEmpty())
			Events |= EPOLLOUT;
		if (Events == _Connection.m_Events)
			return;
		epoll_event Event{};
		Event.events = Events;
		Event.data.fd = _Connection.m_Fd;
		epoll_ctl(m_Epoll, EPOLL_CTL_MOD, _Connection.m_Fd, &Event);
		_Connection.m_Events = Events;
	}

	void CServer::fp_Writable(CConnection &_Connection)
	{
		if (fg_FlushQueue(_Connection.m_Fd, _Connection.m_Send) == ESend::mc_Failed)
		{
			fp_Close(_Connection);
			return;
		}
		fp_Watch(_Connection);
	}

	void CServer::fp_Send(CConnection &_Connection, CBytes const &_Frame)
	{
		if (_Connection.m_bBroken)
			return;
		// A client that does not read its answers is let go before they pile up.
		if (_Connection.m_Send.f_GetLen() + _Frame.f_GetLen() > mc_MaxQueuedBytes)
		{
			_Connection.m_bBroken = true;
			return;
		}
		ESend Send = fg_SendOrQueue(_Connection.m_Fd, _Connection.m_Send, _Frame.f_GetArray(), _Frame.f_GetLen());
		if (Send == ESend::mc_Failed)
			_Connection.m_bBroken = true;
		else if (Send == ESend::mc_Queued)
			fp_Watch(_Connection);
	}

	void CServer::fp_Sweep()
	{
		int64_t Now = fg_NowSeconds();
		m_NextSweepSeconds = Now + mc_SweepSeconds;
		for (CConnection *pConnection : m_Connections)
		{
			if (!pConnection)
				continue;
			// The login limit runs from the connect, so that trickled bytes do not extend it.
			if (Now - pConnection->m_LastHeardSeconds > mc_SilenceLimitSeconds
				|| (!pConnection->m_bLoggedIn && Now - pConnection->m_ConnectedSeconds >= mc_LoginLimitSeconds))
			{
				// A login still waiting for its check is the server's delay: say so rather than just hang up.
				if (pConnection->m_bLoginPending)
					fp_LoginAnswer(*pConnection, EQVZSdkResult_NoSessionAvailable);
				fp_Close(*pConnection);
			}
		}
	}

	bool CServer::fp_Frame(CConnection &_Connection, CFrameHeader const &_Header, uint8_t const *_pBody, size_t _Size)
	{
		if (_Connection.m_bLoginPending)
			return false;
		CFrameReader Reader(_pBody, _Size);
		switch (_Header.m_Message)
		{
		case EMessage::mc_Login:
			return !_Connection.m_bLoggedIn && _Header.m_Request == 0 && fp_Login(_Connection, Reader);
		case EMessage::mc_Ping:
		{
			if (_Size != 0 || _Header.m_Request != 0)
				return false;
			CBytes Frame;
			CFrameWriter(Frame, EMessage::mc_Pong, 0);
			fp_Send(_Connection, Frame);
			return true;
		}
		case EMessage::mc_LoginReply:
		case EMessage::mc_Pong:
		case EMessage::mc_Reply:
			return false;
		default:
			return _Connection.m_bLoggedIn && _Header.m_Request != 0 && fp_Call(_Connection, _Header, Reader);
		}
	}

	bool CServer::fp_Login(CConnection &_Connection, CFrameReader &_Reader)
	{
		uint32_t Version;
		CTextView Database, User, Password;
		if (!_Reader.f_U32(Version) || !_Reader.f_Text(Database) || !_Reader.f_Text(User) || !_Reader.f_Text(Password) || !_Reader.f_Finished())
			return false;
		if (Version > mc_ServerSdkVersion)
		{
			fp_LoginAnswer(_Connection, EQVZSdkResult_ServerTooOld);
			return false;
		}
		// A login that could not be answered before its time is up is turned away at once, and can try
		// again; every other one waits its turn. The sweep's whole seconds may end the time up to a second
		// early.
		int64_t Deadline = _Connection.m_ConnectedNs + (mc_LoginLimitSeconds - 1) * 1'000'000'000;
		if (NPlatform::fg_MonotonicNs() + m_Checker.f_EstimateDoneNs() > Deadline)
		{
			fp_LoginAnswer(_Connection, EQVZSdkResult_NoSessionAvailable);
			return false;
		}
		CPasswordChecker::CJob Job;
		switch (m_Store.f_FindLogin(fg_Text(Database), fg_Text(User), _Connection.m_Database, _Connection.m_Resource, Job.m_Hash))
		{
		case CStore::ELogin::mc_Ok:
			break;
		case CStore::ELogin::mc_Offline:
			fp_LoginAnswer(_Connection, EQVZSdkResult_DatabaseOffline);
			return false;
		case CStore::ELogin::mc_NoDatabase:
		case CStore::ELogin::mc_BadUser:
			// Checked all the same, against a hash no password matches in practice, and failed whatever the
			// check says: the answer and its time tell nothing of which names exist.
			Job.m_Hash.f_Clear();
			Job.m_Hash.f_InsertLast(m_Store.f_GetDummyHash(), std::strlen(m_Store.f_GetDummyHash()) + 1);
			_Connection.m_bLoginUnknown = true;
			break;
		}
		char16_t Name[mc_MaxTextUnits + 1];
		User.f_CopyTo(Name);
		_Connection.m_User = Name;
		Job.m_Fd = _Connection.m_Fd;
		Job.m_Serial = _Connection.m_Serial;
		// A client that sent its login and left at once (or sent more behind it) is not worth a hash.
		uint8_t Next;
		if (recv(_Connection.m_Fd, &Next, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != EINTR))
			return false;
		Job.m_Password.f_InsertLast(Password.m_pUnits, size_t(Password.m_Count) * 2);
		_Connection.m_bLoginPending = true;
		fp_OpenListRemove(_Connection);
		m_Checker.f_Submit(static_cast<CPasswordChecker::CJob &&>(Job));
		return true;
	}

	void CServer::fp_LoginAnswer(CConnection &_Connection, int32_t _Result)
	{
		CBytes Frame;
		CFrameWriter(Frame, EMessage::mc_LoginReply, 0).f_U32(uint32_t(_Result)).f_U32(_Result == EQVZSdkResult_Success ? _Connection.m_Resource : 0);
		fp_Send(_Connection, Frame);
	}

	void CServer::fp_PasswordsChecked()
	{
		for (CPasswordChecker::CJob const &Job : m_Checker.f_TakeDone())
		{
			// The connection may have gone (cut, closed by its client) and its descriptor been reused.
			CConnection *pConnection = size_t(Job.m_Fd) < m_Connections.f_GetLen() ? m_Connections[size_t(Job.m_Fd)] : nullptr;
			if (!pConnection || pConnection->m_Serial != Job.m_Serial)
				continue;
			if (Job.m_bMake)
			{
				if (pConnection->m_bCreatePending)
					fp_ResourceHashed(*pConnection, Job);
				continue;
			}
			if (!pConnection->m_bLoginPending)
				continue;
			pConnection->m_bLoginPending = false;
			bool bMatches = Job.m_bMatches && !pConnection->m_bLoginUnknown;
			fp_LoginAnswer(*pConnection, bMatches ? EQVZSdkResult_Success : EQVZSdkResult_BadUserOrPassword);
			if (bMatches && !pConnection->m_bBroken)
			{
				pConnection->m_bLoggedIn = true;
				pConnection->m_Acting = pConnection->m_Resource;
			}
			else
				fp_Close(*pConnection);
		}
	}

	void CServer::fp_ResourceHashed(CConnection &_Connection, CPasswordChecker::CJob const &_Job)
	{
		CConnection::CCreate &Create = _Connection.m_Create;
		_Connection.m_bCreatePending = false;
		uint32_t Resource = 0;
		int32_t Result = EQVZSdkResult_Unspecified;
		if (_Job.m_bMatches)
		{
			CText Name{Create.m_Name.f_GetStr(), uint32_t(Create.m_Name.f_GetLength())};
			CText Email{Create.m_Email.f_GetStr(), uint32_t(Create.m_Email.f_GetLength())};
			// The name may have been taken meanwhile: the insert says so.
			Result = m_Store.f_ResourceInsert(_Connection.m_Database, Name, Email, Create.m_Rights, Create.m_Type, Create.m_Group,
				_Job.m_Hash.f_GetArray(), Resource);
		}
		{
			CBytes Frame;
			CFrameWriter Writer(Frame, EMessage::mc_Reply, Create.m_Request);
			Writer.f_U32(uint32_t(Result));
			if (Result == EQVZSdkResult_Success)
				Writer.f_U32(Resource);
			Writer.f_Finish();
			fp_Send(_Connection, Frame);
		}
		Create = CConnection::CCreate{};
		// Frames that came behind the call are served now.
		fp_Serve(_Connection);
	}

	CServer::ECall CServer::fp_CallEnum(CConnection const &_Connection, EMessage _Message, CFrameReader &_Reader, CFrameWriter &_Writer)
	{
		uint32_t const Database = _Connection.m_Database;
		CStore::CIds Ids;
		if (_Message == EMessage::mc_ResourceEnum || _Message == EMessage::mc_ProjectEnum)
		{
			if (!_Reader.f_Finished())
				return ECall::mc_Bad;
			fg_AnswerIds(_Writer, _Message == EMessage::mc_ResourceEnum ? m_Store.f_ResourceEnum(Database, Ids) : m_Store.f_ProjectEnum(Database, Ids), Ids);
			return ECall::mc_Answered;
		}
		uint32_t Project = 0;
		if (!_Reader.f_U32(Project) || !_Reader.f_Finished())
			return ECall::mc_Bad;
		fg_AnswerIds(_Writer, _Message == EMessage::mc_MemberEnum ? m_Store.f_MemberEnum(Database, Project, Ids) : m_Store.f_TaskEnum(Database, Project, Ids),
			Ids);
		return ECall::mc_Answered;
	}

	CServer::ECall CServer::fp_CallResource(CConnection &_Connection, EMessage _Message, CFrameReader &_Reader, CFrameWriter &_Writer)
	{
		uint32_t const Database = _Connection.m_Database;
		uint32_t Resource = 0;
		if (!_Reader.f_U32(Resource) || !_Reader.f_Finished())
			return ECall::mc_Bad;
		if (_Message == EMessage::mc_ResourceImpersonate)
		{
			bool bKnown = m_Store.f_ResourceExists(Database, Resource);
			if (bKnown)
				_Connection.m_Acting = Resource;
			_Writer.f_U32(uint32_t(bKnown ? EQVZSdkResult_Success : EQVZSdkResult_InvalidIdentifier));
			return ECall::mc_Answered;
		}
		CResourceRecord Record;
		int32_t Result = m_Store.f_ResourceGet(Database, Resource, Record);
		_Writer.f_U32(uint32_t(Result));
		if (Result == EQVZSdkResult_Success)
		{
			_Writer.f_Text(Record.m_Name.f_GetStr(), size_t(Record.m_Name.f_GetLength()))
				.f_Text(Record.m_Email.f_GetStr(), size_t(Record.m_Email.f_GetLength()))
				.f_U32(Record.m_Rights)
				.f_U32(Record.m_Type)
				.f_U32(Record.m_Group);
		}
		return ECall::mc_Answered;
	}

	CServer::ECall CServer::fp_CallResourceCreate(CConnection &_Connection, uint32_t _Request, CFrameReader &_Reader, CFrameWriter &_Writer)
	{
		CTextView Name, Email, Password;
		uint32_t Rights = 0, Type = 0, Group = 0;
		if (!_Reader.f_Text(Name) || !_Reader.f_Text(Email) || !_Reader.f_U32(Rights) || !_Reader.f_U32(Type) || !_Reader.f_U32(Group)
			|| !_Reader.f_Text(Password) || !_Reader.f_Finished())
			return ECall::mc_Bad;
		if (int32_t Result = m_Store.f_ResourceCheckNew(_Connection.m_Database, fg_Text(Name), fg_Text(Password)))
		{
			fg_AnswerId(_Writer, Result, 0);
			return ECall::mc_Answered;
		}
		// The hash is made on a checker thread; the connection waits for it and the answer follows then.
		CConnection::CCreate &Create = _Connection.m_Create;
		char16_t Units[mc_MaxTextUnits + 1];
		Name.f_CopyTo(Units);
		Create.m_Name = Units;
		Email.f_CopyTo(Units);
		Create.m_Email = Units;
		Create.m_Request = _Request;
		Create.m_Rights = Rights;
		Create.m_Type = Type;
		Create.m_Group = Group;
		CPasswordChecker::CJob Job;
		Job.m_Fd = _Connection.m_Fd;
		Job.m_Serial = _Connection.m_Serial;
		Job.m_bMake = true;
		Job.m_Ops = m_Store.f_GetCost().m_Ops;
		Job.m_MemoryBytes = m_Store.f_GetCost().m_MemoryBytes;
		Job.m_Password.f_InsertLast(Password.m_pUnits, size_t(Password.m_Count) * 2);
		_Connection.m_bCreatePending = true;
		m_Checker.f_Submit(static_cast<CPasswordChecker::CJob &&>(Job));
		return ECall::mc_Pending;
	}

	CServer::ECall CServer::fp_CallProject(CConnection const &_Connection, EMessage _Message, CFrameReader &_Reader, CFrameWriter &_Writer)
	{
		uint32_t const Database = _Connection.m_Database;
		uint32_t First = 0;
		switch (_Message)
		{
		case EMessage::mc_ProjectCreate:
		{
			CTextView Name;
			if (!_Reader.f_Text(Name) || !_Reader.f_Finished())
				return ECall::mc_Bad;
			uint32_t Project = 0;
			int32_t Result = m_Store.f_ProjectCreate(Database, fg_Text(Name), Project);
			fg_AnswerId(_Writer, Result, Project);
			return ECall::mc_Answered;
		}
		case EMessage::mc_ProjectGet:
		{
			if (!_Reader.f_U32(First) || !_Reader.f_Finished())
				return ECall::mc_Bad;
			NStr::CWStr Name;
			int32_t Result = m_Store.f_ProjectGet(Database, First, Name);
			_Writer.f_U32(uint32_t(Result));
			if (Result == EQVZSdkResult_Success)
				_Writer.f_Text(Name.f_GetStr(), size_t(Name.f_GetLength()));
			return ECall::mc_Answered;
		}
		default: // mc_MemberAdd
		{
			uint32_t Second = 0, Third = 0;
			if (!_Reader.f_U32(First) || !_Reader.f_U32(Second) || !_Reader.f_U32(Third) || !_Reader.f_Finished())
				return ECall::mc_Bad;
			_Writer.f_U32(uint32_t(m_Store.f_MemberAdd(Database, First, Second, Third)));
			return ECall::mc_Answered;
		}
		}
	}

	CServer::ECall CServer::fp_CallTask(CConnection const &_Connection, EMessage _Message, CFrameReader &_Reader, CFrameWriter &_Writer)
	{
		uint32_t const Database = _Connection.m_Database;
		uint32_t First = 0;
		switch (_Message)
		{
		case EMessage::mc_TaskCreate:
		{
			uint32_t Second = 0;
			if (!_Reader.f_U32(First) || !_Reader.f_U32(Second) || !_Reader.f_Finished() || Second == 0 || Second > mc_MaxTaskBatch)
				return ECall::mc_Bad;
			CStore::CNewTask Tasks[mc_MaxTaskBatch];
			m_Store.f_TaskCreateBatch(Database, First, _Connection.m_Acting, Tasks, Second);
			_Writer.f_U32(uint32_t(EQVZSdkResult_Success)).f_U32(Second);
			for (uint32_t i = 0; i < Second; ++i)
				_Writer.f_U32(Tasks[i].m_Task).f_U32(uint32_t(Tasks[i].m_Result)).f_U32(Tasks[i].m_Reference);
			return ECall::mc_Answered;
		}
		case EMessage::mc_TaskRefGetTask:
		{
			if (!_Reader.f_U32(First) || !_Reader.f_Finished())
				return ECall::mc_Bad;
			uint32_t Task = 0;
			int32_t Result = m_Store.f_TaskRefGetTask(Database, First, Task);
			fg_AnswerId(_Writer, Result, Task);
			return ECall::mc_Answered;
		}
		default: // mc_TaskSetFullyCreated
			if (!_Reader.f_U32(First) || !_Reader.f_Finished())
				return ECall::mc_Bad;
			_Writer.f_U32(uint32_t(m_Store.f_TaskSetFullyCreated(Database, First)));
			return ECall::mc_Answered;
		}
	}

	CServer::ECall CServer::fp_CallFileEnum(CConnection const &_Connection, CFrameReader &_Reader, CFrameWriter &_Writer)
	{
		CTextView Folder;
		if (!_Reader.f_Text(Folder) || !_Reader.f_Finished())
			return ECall::mc_Bad;
		NContainer::TCVector<CFileRecord> Files;
		int32_t Result = m_Store.f_FileEnum(_Connection.m_Database, fg_Text(Folder), Files);
		_Writer.f_U32(uint32_t(Result));
		if (Result == EQVZSdkResult_Success)
		{
			_Writer.f_U32(uint32_t(Files.f_GetLen()));
			for (CFileRecord const &File : Files)
				_Writer.f_Text(File.m_Name.f_GetStr(), size_t(File.m_Name.f_GetLength())).f_U64(File.m_Size).f_U32(File.m_Flags);
		}
		return ECall::mc_Answered;
	}

	bool CServer::fp_Call(CConnection &_Connection, CFrameHeader const &_Header, CFrameReader &_Reader)
	{
		CBytes Frame;
		CFrameWriter Writer(Frame, EMessage::mc_Reply, _Header.m_Request);
		ECall Call = ECall::mc_Bad;
		switch (_Header.m_Message)
		{
		case EMessage::mc_ResourceEnum:
		case EMessage::mc_ProjectEnum:
		case EMessage::mc_MemberEnum:
		case EMessage::mc_TaskEnum:
			Call = fp_CallEnum(_Connection, _Header.m_Message, _Reader, Writer);
			break;
		case EMessage::mc_ResourceGet:
		case EMessage::mc_ResourceImpersonate:
			Call = fp_CallResource(_Connection, _Header.m_Message, _Reader, Writer);
			break;
		case EMessage::mc_ResourceCreate:
			Call = fp_CallResourceCreate(_Connection, _Header.m_Request, _Reader, Writer);
			break;
		case EMessage::mc_ProjectCreate:
		case EMessage::mc_ProjectGet:
		case EMessage::mc_MemberAdd:
			Call = fp_CallProject(_Connection, _Header.m_Message, _Reader, Writer);
			break;
		case EMessage::mc_TaskCreate:
		case EMessage::mc_TaskRefGetTask:
		case EMessage::mc_TaskSetFullyCreated:
			Call = fp_CallTask(_Connection, _Header.m_Message, _Reader, Writer);
			break;
		case EMessage::mc_FileEnum:
			Call = fp_CallFileEnum(_Connection, _Reader, Writer);
			break;
		default:
			return false;
		}
		if (Call != ECall::mc_Answered)
			return Call == ECall::mc_Pending;
		Writer.f_Finish();
		if (Frame.f_GetLen() > mc_LengthFieldSize + mc_MaxFrameLength)
		{
			// An answer no frame can carry (a long file listing) is refused as a whole.
			CBytes Refusal;
			CFrameWriter(Refusal, EMessage::mc_Reply, _Header.m_Request).f_U32(uint32_t(CStore::mc_TooLarge));
			fp_Send(_Connection, Refusal);
			return true;
		}
		fp_Send(_Connection, Frame);
		return true;
	}

	bool CServer::fp_Console(int _ConsoleFd, int _AnswerFd)
	{
		char Buffer[4096];
		ssize_t Size = read(_ConsoleFd, Buffer, sizeof(Buffer));
		if (Size < 0 && (errno == EAGAIN || errno == EINTR))
			return true;
		if (Size <= 0)
		{
			// The console closed: stop watching it; the server goes on.
			epoll_ctl(m_Epoll, EPOLL_CTL_DEL, _ConsoleFd, nullptr);
			return false;
		}
		for (ssize_t i = 0; i < Size; ++i)
		{
			if (Buffer[i] != '\n')
			{
				if (m_bConsoleLineTooLong)
					continue;
				if (m_ConsoleLine.f_GetLen() < mc_MaxConsoleLine)
				{
					m_ConsoleLine.f_InsertLast(Buffer[i]);
					continue;
				}
				// Refused whole at its end; what is kept of it may hold a password.
				m_bConsoleLineTooLong = true;
				sodium_memzero(m_ConsoleLine.f_GetArray(), m_ConsoleLine.f_GetLen());
				m_ConsoleLine.f_Clear();
				continue;
			}
			NStr::CStr Answer;
			if (m_bConsoleLineTooLong)
				Answer = fsp_LineTooLong();
			else
			{
				m_ConsoleLine.f_InsertLast(char(0));
				Answer = f_Command(m_ConsoleLine.f_GetArray());
				sodium_memzero(m_ConsoleLine.f_GetArray(), m_ConsoleLine.f_GetLen());
			}
			Answer += "\n";
			m_ConsoleLine.f_Clear();
			m_bConsoleLineTooLong = false;
			(void)!write(_AnswerFd, Answer.f_GetStr(), size_t(Answer.f_GetLength()));
		}
		return true;
	}

	NStr::CStr CServer::fsp_LineTooLong()
	{
		return NStr::TCFormat<NStr::CStrTraits_CStr>("error: the line is longer than {} bytes").f_AddArg(mc_MaxConsoleLine).f_GetStr();
	}

	size_t CServer::fp_CutWhere(bool _bAll, NStr::CWStr const &_User)
	{
		size_t nCut = 0;
		for (CConnection *pConnection : m_Connections)
		{
			if (pConnection && (_bAll || (pConnection->m_bLoggedIn && pConnection->m_User == _User.f_GetStr())))
			{
				fp_Close(*pConnection);
				++nCut;
			}
		}
		return nCut;
	}

	NStr::CStr CServer::f_Command(char const *_pLine)
	{
		size_t const Length = std::strlen(_pLine);
		if (Length > mc_MaxConsoleLine)
			return fsp_LineTooLong();
		char Line[mc_MaxConsoleLine + 1];
		std::memcpy(Line, _pLine, Length + 1);
		char *pWords[6] = {};
		size_t nWords = 0;
		char *pSave = nullptr;
		for (char *pWord = strtok_r(Line, " \t\r", &pSave); pWord && nWords < std::size(pWords); pWord = strtok_r(nullptr, " \t\r", &pSave))
			pWords[nWords++] = pWord;
		auto fIs = [&](size_t _Count, char const *_pFirst, char const *_pSecond) {
			return nWords == _Count && std::strcmp(pWords[0], _pFirst) == 0 && (!_pSecond || std::strcmp(pWords[1], _pSecond) == 0);
		};
		auto fDone = [](bool _bDone, char const *_pFailure) { return NStr::CStr(_bDone ? "ok" : _pFailure); };
		if (nWords == 0)
			return NStr::CStr();
		// Names go to the store as UTF-16 and come back in answers as the bytes given: both need UTF-8.
		for (size_t i = 0; i < nWords; ++i)
		{
			if (!NStr::fg_IsWellFormedUtf8(pWords[i], std::strlen(pWords[i])))
			{
				sodium_memzero(Line, sizeof(Line));
				return NStr::CStr("error: the line is not UTF-8 text");
			}
		}
		if (fIs(3, "database", "add"))
			return fDone(m_Store.f_AddDatabase(CConsoleText(pWords[2]).f_Get()), "error: the database exists");
		if (fIs(3, "database", "online") || fIs(3, "database", "offline"))
			return fDone(m_Store.f_SetDatabaseOnline(CConsoleText(pWords[2]).f_Get(), pWords[1][1] == 'n'), "error: no such database");
		if (fIs(5, "user", "add"))
		{
			CStore::EAddUser Result = m_Store.f_AddUser(CConsoleText(pWords[2]).f_Get(), CConsoleText(pWords[3]).f_Get(), CConsoleText(pWords[4]).f_Get());
			// The answer names the database and the user, never the password.
			char const *pFormat = "ok";
			switch (Result)
			{
			case CStore::EAddUser::mc_Added:
				break;
			case CStore::EAddUser::mc_NoDatabase:
				pFormat = "error: no database {0} (database add {0} makes it)";
				break;
			case CStore::EAddUser::mc_UserExists:
				pFormat = "error: user {1} exists in database {0}";
				break;
			case CStore::EAddUser::mc_Failed:
				pFormat = "error: user {1} not added to database {0}: the store or the password hash failed";
				break;
			}
			NStr::TCFormat<NStr::CStrTraits_CStr> Format(pFormat);
			NStr::CStr Answer = Format.f_AddArg(pWords[2]).f_AddArg(pWords[3]).f_GetStr();
			sodium_memzero(Line, sizeof(Line));
			return Answer;
		}
		if (fIs(2, "cut", "all") || fIs(3, "cut", "user"))
		{
			size_t nCut = fp_CutWhere(nWords == 2, nWords == 3 ? CConsoleText(pWords[2]).m_Text : NStr::CWStr());
			NStr::TCFormat<NStr::CStrTraits_CStr> Format("ok: {} cut");
			return Format.f_AddArg(nCut).f_GetStr();
		}
		if (fIs(2, "refuse", nullptr))
		{
			int64_t Seconds = 0;
			if (NStr::fg_ParseIntWhole(pWords[1], 0, INT64_MAX, Seconds) != NStr::EParseInt::mc_Value)
			{
				int64_t const Max = INT64_MAX;
				return NStr::TCFormat<NStr::CStrTraits_CStr>("error: refuse takes whole seconds from 0 to {}").f_AddArg(Max).f_GetStr();
			}
			// The largest refuses for ever.
			int64_t const Now = fg_NowSeconds();
			m_RefuseUntilSeconds = Seconds > INT64_MAX - Now ? INT64_MAX : Now + Seconds;
			return NStr::CStr("ok");
		}
		return NStr::CStr("commands: database add|online|offline NAME; user add DATABASE NAME PASSWORD; cut all; cut user NAME; refuse SECONDS");
	}
}

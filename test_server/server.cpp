#include "test_server/server.h"

#include "test_server/server_details.h"

#include "sdk/protocol/send_queue.h"

#include "vyr/exception/exception.h"
#include "vyr/format/format.h"
#include "vyr/mem/allocator.h"
#include "vyr/str/fixed_str.h"

#include <algorithm>
#include <bit>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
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

		[[noreturn]] void fg_RaiseErrno(char const *_pCall)
		{
			int Error = errno;
			NStr::TCFormat<NStr::CStrFixed256> Format("Linux returned an error from {}: {}");
			DVyrThrow(NException::CExceptionSystemImplementation, Format.f_AddArg(_pCall).f_AddArg(strerror(Error)).f_GetStr());
		}

		// What one check of a login takes at the store's cost, before the checker has timed real ones.
		int64_t fg_TimeOneCheck(CStore const &_Store) noexcept
		{
			int64_t Start = NPlatform::fg_MonotonicNs();
			(void)!crypto_pwhash_str_verify(_Store.f_GetDummyHash(), "", 0);
			return NPlatform::fg_MonotonicNs() - Start;
		}
	}

	CServer::CServer(CStore &_Store, char const *_pAddress, uint32_t _Port, size_t _ReceiveBudget, size_t _SendBudget, int _ErrorFd)
		: m_Store(_Store)
		, m_Checker(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u), fg_TimeOneCheck(_Store))
		, m_ReceiveBudget(_ReceiveBudget)
		, m_SendBudget(_SendBudget)
		, m_Diagnostics(_ErrorFd)
	{
		sockaddr_in Address{};
		Address.sin_family = AF_INET;
		Address.sin_port = htons(uint16_t(_Port));
		if (_Port > 65535 || inet_pton(AF_INET, _pAddress, &Address.sin_addr) != 1)
			DVyrThrow(NException::CExceptionSystemImplementation, "The address to listen on is not an IPv4 address and port");
		m_Listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		if (m_Listen < 0)
			fg_RaiseErrno("socket");
		int One = 1;
		setsockopt(m_Listen, SOL_SOCKET, SO_REUSEADDR, &One, sizeof(One));
		// Accepted sockets take it over. Without it each grows to tcp_wmem's largest for a peer that does not read.
		int SendBuffer = mc_SendBuffer;
		setsockopt(m_Listen, SOL_SOCKET, SO_SNDBUF, &SendBuffer, sizeof(SendBuffer));
		socklen_t SendBufferSize = sizeof(SendBuffer);
		if (getsockopt(m_Listen, SOL_SOCKET, SO_SNDBUF, &SendBuffer, &SendBufferSize) != 0 || SendBuffer <= 0)
			SendBuffer = 2 * mc_SendBuffer;
		m_KernelSendBuffer = size_t(SendBuffer);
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
		m_ConsoleFd = _ConsoleFd >= 0 && fAdd(_ConsoleFd) ? _ConsoleFd : -1;
		m_Answers.f_Open(_AnswerFd);
		m_NextSweepSeconds = fg_NowSeconds() + mc_SweepSeconds;
		{
			// Said at the start, while descriptors are free: a sanitizer build's type check needs a pipe the first
			// time it meets a kind of number, which the line for running out of them could not get.
			rlimit Limit{};
			getrlimit(RLIMIT_NOFILE, &Limit);
			uint64_t const Soft = Limit.rlim_cur, Hard = Limit.rlim_max;
			NStr::TCFormat<NStr::CStrTraits_CStr> Format("qvz_test_server: its open-file limit (RLIMIT_NOFILE) of {} bounds the connections it holds (hard "
														 "limit {})\n");
			m_Diagnostics.f_Line(Format.f_AddArg(Soft).f_AddArg(Hard).f_GetStr());
		}
		epoll_event Events[512];
		bool bIdleSaid = false;
		for (;;)
		{
			int Timeout = 1000;
			if (!m_Ready.f_IsEmpty())
				Timeout = 0;
			else if (!m_AnswerQueue.f_IsEmpty() && !m_bAnswersWatched)
				Timeout = mc_AnswerRetryMs;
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
				{
					// What the output takes now of the answers still waiting; the rest is not waited for.
					fp_FlushAnswers();
					return;
				}
				if (Fd == m_Listen)
					fp_Accept();
				else if (Fd == m_Checker.f_GetReadyFd())
				{
					fp_PasswordsChecked();
					fp_KeepSendBudget();
				}
				else if (Fd == m_ConsoleFd)
					fp_Console();
				else if (m_bAnswersWatched && Fd == m_Answers.f_GetWatchFd())
					fp_FlushAnswers();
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
			if (!m_AnswerQueue.f_IsEmpty() && !m_bAnswersWatched)
				fp_FlushAnswers();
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
				// Out of descriptors the kernel says so before it looks for a connection: nobody may be waiting,
				// and then nothing is closed or refused.
				if (errno == EMFILE || errno == ENFILE)
				{
					int const Error = errno;
					pollfd Waiting{m_Listen, POLLIN, 0};
					if (poll(&Waiting, 1, 0) != 1 || !(Waiting.revents & POLLIN))
						return;
					errno = Error;
				}
				if ((errno == EMFILE || errno == ENFILE) && m_pOldestOpen)
				{
					// Out of descriptors: the connection that has waited longest without sending its login makes
					// room, so that half-open connections cannot keep real logins out.
					m_FilesError = errno;
					fp_Close(*m_pOldestOpen);
					++m_FilesOut.m_nRoomMade;
					fp_SayOutOfFiles();
					continue;
				}
				if (errno == EMFILE || errno == ENFILE)
				{
					m_FilesError = errno;
					// Out of descriptors with every connection logged in: refuse what waits with the spare
					// descriptor, so that those clients hear of it at once.
					for (uint32_t nRefused = 0; m_Spare >= 0 && nRefused < mc_AcceptsPerTurn; ++nRefused)
					{
						close(m_Spare);
						int Refused = accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
						if (Refused >= 0)
						{
							close(Refused);
							++m_FilesOut.m_nRefused;
						}
						m_Spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
						if (Refused < 0)
							break;
					}
					fp_SayOutOfFiles();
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
			++m_nConnections;
			fp_OpenListAdd(*pConnection);
		}
	}

	void CServer::fp_SayOutOfFiles()
	{
		uint64_t const nRefused = m_FilesOut.m_nRefused - m_FilesOutSaid.m_nRefused, nRoomMade = m_FilesOut.m_nRoomMade - m_FilesOutSaid.m_nRoomMade;
		int64_t const NowNs = NPlatform::fg_MonotonicNs();
		if ((!nRefused && !nRoomMade) || NowNs < m_NextFilesLineNs)
			return;
		m_NextFilesLineNs = NowNs + mc_FilesLineSeconds * 1'000'000'000;
		m_FilesOutSaid = m_FilesOut;
		rlimit Limit{};
		getrlimit(RLIMIT_NOFILE, &Limit);
		uint64_t const Soft = Limit.rlim_cur, Hard = Limit.rlim_max;
		bool const bMachine = m_FilesError == ENFILE;
		NStr::TCFormat<NStr::CStrTraits_CStr> Format(bMachine
				? "qvz_test_server: out of descriptors: the machine's open files are all in use (fs.file-max) while the server holds {} "
				  "connections; since the last such line {} refused and {} that had not logged in closed to make room ({} and {} in all); "
				  "raise it with sysctl -w fs.file-max=N\n"
				: "qvz_test_server: out of descriptors: the server's open-file limit (RLIMIT_NOFILE) of {} holds {} connections; since the "
				  "last such line {} refused and {} that had not logged in closed to make room ({} and {} in all); raise it before starting "
				  "the server: ulimit -n N up to the hard limit {}, as root ulimit -Hn N, nofile in /etc/security/limits.conf or "
				  "LimitNOFILE= of its unit\n");
		if (!bMachine)
			Format.f_AddArg(Soft);
		Format.f_AddArg(m_nConnections).f_AddArg(nRefused).f_AddArg(nRoomMade).f_AddArg(m_FilesOut.m_nRefused).f_AddArg(m_FilesOut.m_nRoomMade);
		if (!bMachine)
			Format.f_AddArg(Hard);
		m_Diagnostics.f_Line(Format.f_GetStr());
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
		// What the block takes, not what it holds now: that is what the memory pays.
		size_t const Block = _Connection.m_Receive.f_IsEmpty() ? 0 : NContainer::CVectorData::fs_BlockSize(_Connection.m_Receive.f_GetLen(), 1);
		m_ReceiveHeld = m_ReceiveHeld - _Connection.m_ReceiveCounted + Block;
		_Connection.m_ReceiveCounted = Block;
		// Whole frames waiting for their turn (or behind a creation's hash) are the server's delay, not the
		// peer's: they are served, never closed for the budget, and their wait does not age what follows them.
		if (_Connection.m_ReceiveEnd == _Connection.m_ReceiveStart || _Connection.m_bReady || _Connection.m_bCreatePending)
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
			fp_CloseForBudget(Oldest, CDiagnostics::EKind_ReceiveBudget,
				"qvz_test_server: {} bytes taken by received bytes not yet served, past the budget of {} bytes: closed the connection "
				"whose unfinished frame began longest ago (its {} bytes, {} ms ago); {} closed so far for the budget\n",
				m_ReceiveHeld, m_ReceiveBudget, Oldest.m_ReceiveCounted, Oldest.m_UnfinishedSinceNs, m_nOverBudgetClosed);
		}
	}

	void CServer::fp_CloseForBudget(CConnection &_Connection, CDiagnostics::EKind _Kind, char const *_pFormat, size_t _Total, size_t _Budget,
		size_t _Held, int64_t _SinceNs, uint64_t &_onClosed)
	{
		int64_t const NowNs = NPlatform::fg_MonotonicNs();
		int64_t const AgeMs = (NowNs - _SinceNs) / 1'000'000;
		fp_Close(_Connection, EClose::mc_Abort);
		++_onClosed;
		NStr::TCFormat<NStr::CStrTraits_CStr> Format(_pFormat);
		NStr::CStr Line = Format.f_AddArg(_Total).f_AddArg(_Budget).f_AddArg(_Held).f_AddArg(AgeMs).f_AddArg(_onClosed).f_GetStr();
		m_Diagnostics.f_Closure(_Kind, Line, _onClosed, NowNs);
	}

	void CServer::fp_SendChanged(CConnection &_Connection, size_t _ToKernel) noexcept
	{
		// The socket holds no more than its buffer: past that, send takes nothing and the rest is queued.
		_Connection.m_KernelBound = std::min(m_KernelSendBuffer, _Connection.m_KernelBound + _ToKernel);
		size_t const Queue = _Connection.m_Send.f_IsEmpty() ? 0 : NContainer::CVectorData::fs_BlockSize(_Connection.m_Send.f_GetCapacity(), 1);
		size_t const Held = Queue + _Connection.m_KernelBound;
		m_SendHeld = m_SendHeld - _Connection.m_SendCounted + Held;
		_Connection.m_SendCounted = Held;
		if (!Held)
			_Connection.m_UnreadLink.f_Unlink();
		else if (!_Connection.m_UnreadLink.f_IsLinked())
		{
			_Connection.m_UnreadSinceNs = NPlatform::fg_MonotonicNs();
			m_Unread.f_LinkLast(_Connection);
		}
	}

	void CServer::fp_AskKernel(CConnection &_Connection) noexcept
	{
		int Unsent = 0;
		if (ioctl(_Connection.m_Fd, SIOCOUTQ, &Unsent) != 0 || Unsent < 0)
			return;
		size_t const Before = _Connection.m_KernelBound;
		_Connection.m_KernelBound = 0;
		fp_SendChanged(_Connection, size_t(Unsent));
		// The peer took some since it was last known: its oldest unread reply is a newer one.
		if (size_t(Unsent) < Before && _Connection.m_UnreadLink.f_IsLinked())
		{
			_Connection.m_UnreadLink.f_Unlink();
			_Connection.m_UnreadSinceNs = NPlatform::fg_MonotonicNs();
			m_Unread.f_LinkLast(_Connection);
		}
	}

	void CServer::fp_KeepSendBudget()
	{
		if (m_SendHeld <= m_SendBudget)
			return;
		// What sockets hold is counted as a bound since they were last asked: ask them, oldest first, until
		// the rest fit or every count is what the kernel says.
		size_t nAsk = 0;
		for (CConnection *pConnection = m_Unread.f_GetFirst(); pConnection && m_SendHeld > m_SendBudget && nAsk < m_Connections.f_GetLen(); ++nAsk)
		{
			CConnection *pNext = m_Unread.f_GetNext(*pConnection);
			fp_AskKernel(*pConnection);
			pConnection = pNext;
		}
		while (m_SendHeld > m_SendBudget && !m_Unread.f_IsEmpty())
		{
			CConnection &Oldest = *m_Unread.f_GetFirst();
			fp_CloseForBudget(Oldest, CDiagnostics::EKind_SendBudget,
				"qvz_test_server: {} bytes of replies not taken by their peers, past the send budget of {} bytes: closed the connection "
				"whose oldest unread reply was sent longest ago ({} bytes, {} ms ago); {} closed so far for the send budget\n",
				m_SendHeld, m_SendBudget, Oldest.m_SendCounted, Oldest.m_UnreadSinceNs, m_nSendBudgetClosed);
		}
	}

	void CServer::fp_Close(CConnection &_Connection, EClose _Close)
	{
		int Fd = _Connection.m_Fd;
		fp_OpenListRemove(_Connection);
		// Its links leave m_Unfinished and m_Unread as it goes.
		m_ReceiveHeld -= _Connection.m_ReceiveCounted;
		m_SendHeld -= _Connection.m_SendCounted;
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
		if (_Close == EClose::mc_Abort)
		{
			linger Linger{1, 0};
			setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Linger, sizeof(Linger));
		}
		close(Fd);
		m_Connections[size_t(Fd)] = nullptr;
		--m_nConnections;
		delete &_Connection;
	}

	void CServer::fp_Readable(CConnection &_Connection)
	{
		CBytes &Receive = _Connection.m_Receive;
		size_t const End = _Connection.m_ReceiveEnd;
		size_t const Held = End - _Connection.m_ReceiveStart;
		// Before login nothing longer than one login frame is taken in.
		size_t Want = sizeof(m_ReadBuffer);
		if (!_Connection.m_bLoggedIn)
			Want = std::min(Want, mc_MaxLoginFrame - std::min(Held, mc_MaxLoginFrame));
		// A frame under way is read up to its end, so that no block outgrows the largest frame.
		size_t FrameEnd = 0;
		if (Held >= mc_LengthFieldSize)
		{
			uint32_t Length;
			std::memcpy(&Length, Receive.f_GetArray() + _Connection.m_ReceiveStart, 4);
			FrameEnd = _Connection.m_ReceiveStart + mc_LengthFieldSize + std::min<size_t>(Length, mc_MaxFrameLength);
			if (FrameEnd > End)
				Want = std::min(Want, FrameEnd - End);
		}
		ssize_t Size = Want ? recv(_Connection.m_Fd, m_ReadBuffer, Want, MSG_DONTWAIT) : 0;
		if (Size < 0 && (errno == EAGAIN || errno == EINTR))
			return;
		// While its password is checked a connection may send nothing.
		if (Size <= 0 || _Connection.m_bLoginPending)
		{
			fp_Close(_Connection, Size > 0 ? EClose::mc_Abort : EClose::mc_Graceful);
			return;
		}
		_Connection.m_LastHeardSeconds = fg_NowSeconds();
		size_t const Need = End + size_t(Size);
		if (Need > Receive.f_GetLen())
		{
			// Doubling, so that a frame's bytes move a few times only, and no further than the frame's end.
			size_t Block = std::bit_ceil(Need);
			if (FrameEnd >= Need)
				Block = std::min(Block, FrameEnd);
			try
			{
				Receive.f_SetLen(Block, true);
			}
			catch (NException::CExceptionBase const &)
			{
				fp_Close(_Connection, EClose::mc_Abort);
				return;
			}
		}
		std::memcpy(Receive.f_GetArray() + End, m_ReadBuffer, size_t(Size));
		_Connection.m_ReceiveEnd = Need;
		fp_ReceiveChanged(_Connection, false);
		fp_Serve(_Connection, EServe::mc_Cheap);
		fp_KeepReceiveBudget();
		fp_KeepSendBudget();
	}

	bool CServer::fp_Serve(CConnection &_Connection, EServe _Serve, int64_t _EndNs)
	{
		CBytes &Receive = _Connection.m_Receive;
		size_t &Start = _Connection.m_ReceiveStart;
		size_t &End = _Connection.m_ReceiveEnd;
		size_t const StartBefore = Start;
		uint32_t Budget = mc_TurnBudget;
		bool bKeep = true;
		bool bWholeLeft = false;
		while (bKeep && !_Connection.m_bBroken && !_Connection.m_bLoginPending && !_Connection.m_bCreatePending)
		{
			uint8_t const *pData = Receive.f_GetArray() + Start;
			size_t Left = End - Start;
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
			// Costly work waits for the loop's time slices; a ping or a login is answered as it comes.
			if (Budget == 0 || (_Serve == EServe::mc_Cheap && Header.m_Message != EMessage::mc_Ping && Header.m_Message != EMessage::mc_Login))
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
			// A call that reads much costs its time, whatever its units: the turn ends with the slice.
			if (_Serve == EServe::mc_Work && NPlatform::fg_MonotonicNs() >= _EndNs)
				Budget = 0;
		}
		// Nothing may follow a login before its answer.
		if (!bKeep || _Connection.m_bBroken || (_Connection.m_bLoginPending && Start < End))
		{
			fp_Close(_Connection, EClose::mc_Abort);
			return false;
		}
		bool const bFrameDone = Start != StartBefore;
		if (Start == End)
		{
			Receive.f_Clear();
			Start = End = 0;
		}
		else if (!bWholeLeft && !_Connection.m_bCreatePending && Start)
		{
			// Only the start of an unfinished frame is kept.
			std::memmove(Receive.f_GetArray(), Receive.f_GetArray() + Start, End - Start);
			End -= Start;
			Start = 0;
		}
		if (bWholeLeft && !_Connection.m_bReady)
		{
			_Connection.m_bReady = true;
			m_Ready.f_InsertLast(&_Connection);
		}
		fp_ReceiveChanged(_Connection, bFrameDone);
		if (!bWholeLeft && _Connection.m_bReadPaused)
		{
			// Read again: its silence counts from now.
			_Connection.m_bReadPaused = false;
			_Connection.m_LastHeardSeconds = fg_NowSeconds();
		}
		fp_Watch(_Connection);
		return true;
	}

	void CServer::fp_ServeReady()
	{
		// A turn each, first come first served, for one time slice; then the loop reads again, so that pings
		// and logins are not held up by the work that waits.
		int64_t const EndNs = NPlatform::fg_MonotonicNs() + mc_WorkSliceNs;
		while (m_ReadyFirst < m_Ready.f_GetLen())
		{
			// Closing a connection clears it from m_Ready.
			CConnection *pConnection = m_Ready[m_ReadyFirst++];
			if (!pConnection)
				continue;
			pConnection->m_bReady = false;
			// Frames left go to the back again.
			fp_Serve(*pConnection, EServe::mc_Work, EndNs);
			fp_KeepSendBudget();
			if (NPlatform::fg_MonotonicNs() >= EndNs)
				break;
		}
		size_t const nLeft = m_Ready.f_GetLen() - m_ReadyFirst;
		if (m_ReadyFirst)
		{
			std::memmove(m_Ready.f_GetArray(), m_Ready.f_GetArray() + m_ReadyFirst, nLeft * sizeof(CConnection *));
			m_Ready.f_SetLen(nLeft);
			m_ReadyFirst = 0;
		}
		// Those still waiting are not read from until served; epoll stops telling of them meanwhile.
		for (CConnection *pConnection : m_Ready)
		{
			if (pConnection && !pConnection->m_bReadPaused)
			{
				pConnection->m_bReadPaused = true;
				fp_Watch(*pConnection);
			}
		}
	}

	void CServer::fp_Watch(CConnection &_Connection)
	{
		uint32_t Events = 0;
		if (!_Connection.m_bReadPaused && !_Connection.m_bCreatePending)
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
		size_t const Before = _Connection.m_Send.f_GetLen();
		if (fg_FlushQueue(_Connection.m_Fd, _Connection.m_Send) == ESend::mc_Failed)
		{
			fp_Close(_Connection, EClose::mc_Abort);
			return;
		}
		fp_SendChanged(_Connection, Before - _Connection.m_Send.f_GetLen());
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
		size_t const Before = _Connection.m_Send.f_GetLen();
		ESend Send = fg_SendOrQueue(_Connection.m_Fd, _Connection.m_Send, _Frame.f_GetArray(), _Frame.f_GetLen());
		if (Send == ESend::mc_Failed)
		{
			_Connection.m_bBroken = true;
			return;
		}
		fp_SendChanged(_Connection, _Frame.f_GetLen() - (_Connection.m_Send.f_GetLen() - Before));
		if (Send == ESend::mc_Queued)
			fp_Watch(_Connection);
	}

	void CServer::fp_Sweep()
	{
		int64_t Now = fg_NowSeconds();
		m_NextSweepSeconds = Now + mc_SweepSeconds;
		m_Diagnostics.f_Tick(NPlatform::fg_MonotonicNs());
		fp_SayOutOfFiles();
		for (CConnection *pConnection : m_Connections)
		{
			if (!pConnection)
				continue;
			// The login limit runs from the connect, so that trickled bytes do not extend it. One whose frames wait
			// for the server is not silent: the server does not read it meanwhile.
			bool const bServerHolds = pConnection->m_bReady || pConnection->m_bCreatePending;
			if ((!bServerHolds && Now - pConnection->m_LastHeardSeconds > mc_SilenceLimitSeconds)
				|| (!pConnection->m_bLoggedIn && Now - pConnection->m_ConnectedSeconds >= mc_LoginLimitSeconds))
			{
				// A login still waiting for its check is the server's delay: say so rather than just hang up.
				if (pConnection->m_bLoginPending)
				{
					fp_LoginAnswer(*pConnection, EQVZSdkResult_NoSessionAvailable);
					fp_Close(*pConnection);
					continue;
				}
				// One that did not take its replies is not waited for in the kernel; one that did gets them all.
				if (pConnection->m_SendCounted)
					fp_AskKernel(*pConnection);
				fp_Close(*pConnection, pConnection->m_SendCounted ? EClose::mc_Abort : EClose::mc_Graceful);
			}
		}
	}

}

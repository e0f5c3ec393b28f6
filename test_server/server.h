#pragma once
// The test server's one epoll thread: it accepts sessions, reads their frames, answers from the store and
// takes console commands. It stands in for the real server on loopback.
//
// Structures
//   CConnection  one socket: its login (database, resource, the resource it acts as), received bytes not
//                yet served, bytes the socket did not take yet, when it connected and last sent anything.
//                Its received bytes lie in a block sized for them: the frame it is receiving whole once
//                its length is known, so that what the block holds and what it takes are about the same.
//   m_Connections  the connections by descriptor number (descriptors are small and dense).
//   m_Ready      connections with whole frames that wait for work (calls), first come first served from
//                m_ReadyFirst on, a turn each, in time slices of mc_WorkSliceNs between reads.
//   m_Unfinished connections read from that hold the start of a frame their peer has not finished, by when
//                that frame began to arrive, oldest first (not those whose whole frames wait in m_Ready or
//                behind a creation's hash); m_ReceiveHeld counts the blocks that hold received bytes not yet
//                served for all connections.
//   m_Unread     connections with replies their peers may not have taken yet (in the queue, or in the
//                socket as far as known), by when the oldest of them was sent, oldest first; m_SendHeld
//                counts those bytes for all connections, what the kernel holds as a bound until asked.
//   m_Checker    checks login passwords and hashes new ones on threads of its own; its answers come back
//                through the epoll set.
//
// What always holds
//   - A connection sends no call before its login succeeded; a failed login is answered and closed. While
//     its password is being checked (on the checker's threads) a connection may send nothing at all.
//   - Every frame is checked whole (lengths, message, every field, nothing left over) before it acts; a bad
//     frame closes that connection only.
//   - No connection holds the loop long: a turn serves at most mc_TurnBudget units of work of each
//     connection (a frame is one, a task batch more) and ends after the call that passes the slice's end,
//     whatever its calls read; password hashes are made and checked elsewhere.
//     A connection with frames left is not read from until they are served.
//   - Pings and logins are answered as they are read; calls wait in m_Ready and are served in time slices
//     of mc_WorkSliceNs, after which the loop reads again: a ping or a login waits for at most about one
//     slice and one call, whatever other sessions have queued. A session's frames are served in order.
//   - Bounded memory per connection: before login at most one login frame (mc_MaxLoginFrame bytes), after
//     it the frames of one read plus one unfinished frame; at most mc_MaxQueuedBytes of unsent answers,
//     past which the connection is closed.
//   - Bounded received bytes for all connections together: past m_ReceiveBudget the connection whose
//     unfinished frame began longest ago is closed (and a line says so on standard error), until the rest fit.
//     A connection whose whole frames wait for their turn is never closed for it: it is not read meanwhile,
//     and what it holds came in reads of at most one frame's rest or sizeof(m_ReadBuffer).
//   - Bounded unsent bytes: each socket's kernel buffer is mc_SendBuffer (doubled by the kernel), and past
//     m_SendBudget for all connections together (their queues and what their sockets hold) the connection
//     whose oldest unread reply was sent longest ago is closed, until the rest fit.
//   - A connection closed for what its peer did (stopped reading, broke the rules, a budget) is closed
//     abortively: the kernel drops what it still holds for it at once instead of keeping it for a peer that
//     does not read.
//   - Lines on standard error never hold up the loop (CDiagnostics), nor do console answers: those standard
//     output does not take at once wait, in order, and past mc_MaxAnswerQueue of them the console is not read.
//   - A connection silent for mc_SilenceLimitSeconds (clients ping every few seconds) is closed, and one
//     not logged in mc_LoginLimitSeconds after it connected. While its frames wait for the server (not read
//     meanwhile) it is not silent, and its silence counts from when it is read again.
//   - Unknown database, unknown user and wrong password give one answer after the same work (a hash is
//     checked in every case). A login that the checker could not answer within the login limit, behind the
//     jobs it has, is answered "busy" (38, no session available) at once; every other one waits its turn.
//   - Out of descriptors, the oldest connection that has not sent its whole login is closed to let a new one
//     in (m_pOldestOpen); only when there is none is the newcomer refused.
//   - The open-file limit is said on standard error at the start of f_Run.
//   - When descriptors run out the listening socket rests for mc_ListenRestMs, so the loop never spins on it,
//     and a line on standard error names the limit, the connections it holds and what was refused or closed
//     for it: at once, then at most every mc_FilesLineSeconds with what happened since.
//
// Console: one command a line of at most mc_MaxConsoleLine bytes, answered by one line; a longer line is refused
// whole. The commands are those of mc_ConsoleCommands.

#include "test_server/diagnostics.h"
#include "test_server/password_checker.h"
#include "test_server/store.h"

#include "sdk/protocol/frame.h"

#include "vyr/container/vector.h"
#include "vyr/intrusive/simple_list.h"
#include "vyr/str/str.h"

#include <cstdint>

namespace NVyr::NTestServer
{
	// The console's commands, the one list that --help and the console's "help" answer show.
	struct CConsoleCommand
	{
		char const *m_pWords;
		char const *m_pWhat;
	};
	inline constexpr CConsoleCommand mc_ConsoleCommands[] = {
		{"database add|online|offline NAME", "add a database, or take it on or off line"},
		{"user add DATABASE NAME PASSWORD", "add a user"},
		{"cut all | cut user NAME", "close sessions, as a lost connection"},
		{"refuse SECONDS", "refuse new connections for a while"},
	};

	class CServer
	{
	public:
		static constexpr int64_t mc_SilenceLimitSeconds = 60;
		static constexpr int64_t mc_LoginLimitSeconds = 15;
		// Four largest answers: an SDK client has one call out at a time.
		static constexpr size_t mc_MaxQueuedBytes = 4u << 20;
		// Version and three texts of the longest kind.
		static constexpr size_t mc_MaxLoginFrame =
			NSdk::NProtocol::mc_HeaderLength + 4 + 3 * (4 + 2 * size_t(NSdk::NProtocol::mc_MaxTextUnits));
		static constexpr uint32_t mc_TurnBudget = 64;
		static constexpr int64_t mc_WorkSliceNs = 5'000'000;
		static constexpr int64_t mc_ListenRestMs = 100;
		static constexpr int64_t mc_FilesLineSeconds = 20;
		// The largest block a connection's received bytes take: the largest frame, in a block of its size.
		static constexpr size_t mc_MaxReceiveBlock =
			NContainer::CVectorData::fs_BlockSize(NSdk::NProtocol::mc_LengthFieldSize + NSdk::NProtocol::mc_MaxFrameLength, 1);
		// Room for the unfinished frames of 255 peers that each park the largest one.
		static constexpr size_t mc_DefaultReceiveBudget = size_t(256) << 20;
		static_assert(mc_DefaultReceiveBudget / mc_MaxReceiveBlock == 255);
		// The smallest receive budget in MiB: room for two of the largest frames.
		static constexpr size_t mc_MinReceiveBudgetMiB = 3;
		static_assert((mc_MinReceiveBudgetMiB << 20) >= 2 * mc_MaxReceiveBlock && ((mc_MinReceiveBudgetMiB - 1) << 20) < 2 * mc_MaxReceiveBlock);
		// Asked of each socket's send buffer; the kernel doubles it for its own overhead. A peer that reads
		// takes replies as fast from it as from the kernel's usual one on loopback.
		static constexpr int mc_SendBuffer = 128 << 10;
		static constexpr size_t mc_DefaultSendBudget = size_t(256) << 20;
		// The smallest send budget in MiB: room for two connections at their queue's limit, kernel buffers
		// as asked included.
		static constexpr size_t mc_MinSendBudgetMiB = 9;
		static_assert((mc_MinSendBudgetMiB << 20) >= 2 * (mc_MaxQueuedBytes + 2 * size_t(mc_SendBuffer)));
		static constexpr size_t mc_MaxConsoleLine = 4095;
		// Answers waiting for standard output past which the console is not read.
		static constexpr size_t mc_MaxAnswerQueue = 64 << 10;
		// How often answers are tried again on an output epoll cannot watch.
		static constexpr int mc_AnswerRetryMs = 100;

		// Listens on _pAddress:_Port (0: any free port); raises CExceptionSystemImplementation on failure.
		// _ReceiveBudget bounds the received bytes not yet served of all connections together, _SendBudget
		// the replies not yet taken by their peers. Lines go to _ErrorFd (-1: none).
		CServer(CStore &_Store, char const *_pAddress, uint32_t _Port, size_t _ReceiveBudget = mc_DefaultReceiveBudget,
			size_t _SendBudget = mc_DefaultSendBudget, int _ErrorFd = 2);
		~CServer();
		CServer(CServer const &) = delete;
		CServer &operator=(CServer const &) = delete;

		[[nodiscard]] uint32_t f_GetPort() const noexcept { return m_Port; }
		// Serves until _StopFd (a signalfd or eventfd) turns readable. Console lines come from _ConsoleFd
		// (-1: none) and their answers go to _AnswerFd, never waited for.
		void f_Run(int _StopFd, int _ConsoleFd, int _AnswerFd);
		// One console command; returns its answer line (without line end).
		NStr::CStr f_Command(char const *_pLine);

	private:
		struct CConnection
		{
			int m_Fd = -1;
			bool m_bLoggedIn = false;
			bool m_bLoginPending = false;
			bool m_bLoginUnknown = false; // the login's database or user does not exist: it fails whatever the check
			bool m_bCreatePending = false; // a ResourceCreate waits for its hash; nothing else is served meanwhile
			bool m_bReady = false; // in m_Ready
			bool m_bReadPaused = false; // left in m_Ready after a slice: not read from, not watched for input
			uint64_t m_Serial = 0; // tells a checked password's connection from a later one on the descriptor
			bool m_bBroken = false; // a send failed or the queue overflowed: closed once its frames are handled
			uint32_t m_Events = 0; // what epoll watches for it
			uint32_t m_Database = 0;
			uint32_t m_Resource = 0;
			uint32_t m_Acting = 0;
			bool m_bOpenListed = false; // in the list of connections that have not sent their login
			CConnection *m_pPrevOpen = nullptr;
			CConnection *m_pNextOpen = nullptr;
			int64_t m_ConnectedNs = 0;
			int64_t m_ConnectedSeconds = 0;
			int64_t m_LastHeardSeconds = 0;
			NStr::CWStr m_User;
			NSdk::NProtocol::CBytes m_Receive; // the block: received bytes from m_ReceiveStart to m_ReceiveEnd are not served yet
			size_t m_ReceiveStart = 0;
			size_t m_ReceiveEnd = 0;
			size_t m_ReceiveCounted = 0; // m_Receive's block as m_ReceiveHeld counts it
			NContainer::CSimpleLink m_UnfinishedLink; // in m_Unfinished
			int64_t m_UnfinishedSinceNs = 0;
			NSdk::NProtocol::CBytes m_Send;
			size_t m_KernelBound = 0; // at most this many bytes of its replies wait in its socket
			size_t m_SendCounted = 0; // m_Send and m_KernelBound as m_SendHeld counts them
			NContainer::CSimpleLink m_UnreadLink; // in m_Unread
			int64_t m_UnreadSinceNs = 0;
			// The ResourceCreate waiting for its hash.
			struct CCreate
			{
				uint32_t m_Request = 0;
				NStr::CWStr m_Name;
				NStr::CWStr m_Email;
				uint32_t m_Rights = 0;
				uint32_t m_Type = 0;
				uint32_t m_Group = 0;
			} m_Create;
		};

		void fp_Accept();
		void fp_OpenListAdd(CConnection &_Connection) noexcept;
		void fp_OpenListRemove(CConnection &_Connection) noexcept;
		// Counts the connection's received bytes anew and files it by the age of the frame it holds unfinished;
		// _bFrameDone: a frame of it was served since, so what it holds is a newer frame.
		void fp_ReceiveChanged(CConnection &_Connection, bool _bFrameDone) noexcept;
		// Closes the connections with the oldest unfinished frames while the received bytes pass the budget.
		void fp_KeepReceiveBudget();
		// Closes the connection for a budget and says so: _pFormat takes the total, the budget, what it held, its
		// age in ms and the count of closures for the budget (_onClosed, raised).
		void fp_CloseForBudget(CConnection &_Connection, CDiagnostics::EKind _Kind, char const *_pFormat, size_t _Total, size_t _Budget,
			size_t _Held, int64_t _SinceNs, uint64_t &_onClosed);
		// Counts the connection's unsent bytes anew after _ToKernel more of them went into its socket.
		void fp_SendChanged(CConnection &_Connection, size_t _ToKernel) noexcept;
		// Asks the kernel what the connection's socket still holds, in place of the bound.
		void fp_AskKernel(CConnection &_Connection) noexcept;
		// Closes the connections with the oldest unread replies while the unsent bytes pass the budget.
		void fp_KeepSendBudget();
		void fp_ListenRest(bool _bRest);
		// Says on standard error what running out of descriptors refused or closed since it last did, when
		// mc_FilesLineSeconds have passed since.
		void fp_SayOutOfFiles();
		void fp_Readable(CConnection &_Connection);
		enum class EServe
		{
			mc_Cheap, // pings and logins only, up to the first other frame; that one queues the connection for work
			mc_Work // a turn's budget of frames
		};
		// Serves whole received frames, for mc_Work until the turn's units are spent or _EndNs has passed after
		// a call; false when the connection was closed.
		bool fp_Serve(CConnection &_Connection, EServe _Serve, int64_t _EndNs = INT64_MAX);
		void fp_ServeReady();
		// Sets what epoll watches for the connection from its state.
		void fp_Watch(CConnection &_Connection);
		void fp_Writable(CConnection &_Connection);
		enum class EClose
		{
			mc_Graceful, // what was sent still reaches the peer
			mc_Abort // for what the peer did: the kernel drops what it holds for it at once
		};
		void fp_Close(CConnection &_Connection, EClose _Close = EClose::mc_Graceful);
		void fp_Sweep();
		void fp_Console();
		// Writes what the answer output takes now of the answers waiting, and watches it and the console for
		// what waits.
		void fp_FlushAnswers();
		[[nodiscard]] static NStr::CStr fsp_LineTooLong();
		// False when the frame is bad: the connection is then closed.
		bool fp_Frame(CConnection &_Connection, NSdk::NProtocol::CFrameHeader const &_Header, uint8_t const *_pBody, size_t _Size);
		bool fp_Login(CConnection &_Connection, NSdk::NProtocol::CFrameReader &_Reader);
		void fp_LoginAnswer(CConnection &_Connection, int32_t _Result);
		void fp_PasswordsChecked();
		void fp_ResourceHashed(CConnection &_Connection, CPasswordChecker::CJob const &_Job);
		bool fp_Call(CConnection &_Connection, NSdk::NProtocol::CFrameHeader const &_Header, NSdk::NProtocol::CFrameReader &_Reader);
		// One group of calls each: what the frame asks is read whole, then answered into _Writer (or, for a
		// creation whose hash is made elsewhere, left pending); a frame that does not fit its call is bad.
		enum class ECall
		{
			mc_Bad,
			mc_Answered,
			mc_Pending
		};
		ECall fp_CallEnum(CConnection const &_Connection, NSdk::NProtocol::EMessage _Message, NSdk::NProtocol::CFrameReader &_Reader,
			NSdk::NProtocol::CFrameWriter &_Writer);
		ECall fp_CallResource(CConnection &_Connection, NSdk::NProtocol::EMessage _Message, NSdk::NProtocol::CFrameReader &_Reader,
			NSdk::NProtocol::CFrameWriter &_Writer);
		ECall fp_CallResourceCreate(CConnection &_Connection, uint32_t _Request, NSdk::NProtocol::CFrameReader &_Reader, NSdk::NProtocol::CFrameWriter &_Writer);
		ECall fp_CallProject(CConnection const &_Connection, NSdk::NProtocol::EMessage _Message, NSdk::NProtocol::CFrameReader &_Reader,
			NSdk::NProtocol::CFrameWriter &_Writer);
		ECall fp_CallTask(CConnection const &_Connection, NSdk::NProtocol::EMessage _Message, NSdk::NProtocol::CFrameReader &_Reader,
			NSdk::NProtocol::CFrameWriter &_Writer);
		ECall fp_CallFileEnum(CConnection const &_Connection, NSdk::NProtocol::CFrameReader &_Reader, NSdk::NProtocol::CFrameWriter &_Writer);
		void fp_Send(CConnection &_Connection, NSdk::NProtocol::CBytes const &_Frame);
		size_t fp_CutWhere(bool _bAll, NStr::CWStr const &_User);

		CStore &m_Store;
		CPasswordChecker m_Checker;
		uint64_t m_NextSerial = 1;
		int m_Listen = -1;
		int m_Spare = -1; // given up for a moment to refuse a connection when descriptors run out
		int m_Epoll = -1;
		uint32_t m_Port = 0;
		int64_t m_RefuseUntilSeconds = 0;
		int64_t m_NextSweepSeconds = 0;
		int64_t m_ListenRestUntilNs = 0; // not 0: the listening socket rests until then
		// Connections that have not sent their whole login, oldest first.
		CConnection *m_pOldestOpen = nullptr;
		CConnection *m_pNewestOpen = nullptr;
		size_t m_nConnections = 0;
		// Running out of descriptors: connections refused and half-open ones closed to make room, so far and as
		// the last line said them.
		struct CFilesOut
		{
			uint64_t m_nRefused = 0;
			uint64_t m_nRoomMade = 0;
		} m_FilesOut, m_FilesOutSaid;
		int64_t m_NextFilesLineNs = 0;
		int m_FilesError = 0; // EMFILE or ENFILE, the last seen
		size_t m_ReceiveBudget;
		size_t m_ReceiveHeld = 0;
		uint64_t m_nOverBudgetClosed = 0;
		NContainer::TCSimpleList<CConnection, &CConnection::m_UnfinishedLink> m_Unfinished;
		size_t m_SendBudget;
		size_t m_SendHeld = 0;
		size_t m_KernelSendBuffer = 0; // what the kernel made of mc_SendBuffer
		uint64_t m_nSendBudgetClosed = 0;
		NContainer::TCSimpleList<CConnection, &CConnection::m_UnreadLink> m_Unread;
		CDiagnostics m_Diagnostics;
		NContainer::TCVector<CConnection *> m_Connections;
		NContainer::TCVector<CConnection *> m_Ready;
		size_t m_ReadyFirst = 0;
		int m_ConsoleFd = -1; // -1: none, or it closed
		bool m_bConsolePaused = false; // not watched while too many answers wait
		CNoWaitOutput m_Answers;
		NContainer::TCVector<char> m_AnswerQueue; // answers the output has not taken yet
		bool m_bAnswersWatched = false; // epoll tells when the output takes more
		NContainer::TCVector<char> m_ConsoleLine;
		bool m_bConsoleLineTooLong = false; // the line's start was refused: the rest up to its end is dropped
		uint8_t m_ReadBuffer[65536];
	};
}

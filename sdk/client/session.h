#pragma once
// A client session and the I/O thread that serves every session of the process.
//
// Structures
//   CSession   one login: its socket, its bytes waiting to be sent, the part of a frame received so far,
//              the one call waiting for its reply, and the news function.
//   CIoThread  the process's single I/O thread: one epoll set over every open session's socket and an eventfd
//              for wake-ups. It reads, writes what a caller could not, sends keep-alive pings, sees lost
//              connections, runs news functions and frees closed sessions. Built at the first open, never
//              destroyed (the library stays mapped, so it may outlive every caller).
//
// What always holds
//   - A session's state only moves forward: connecting -> open -> lost. Stopped is a flag beside it.
//   - The login runs on the calling thread, which owns the socket and m_Receive until the session is open and
//     handed to the I/O thread (its socket added to the epoll set under m_Lock). A stop meanwhile shuts the
//     socket down, which ends the login's waits at once. A failed login never reaches the I/O thread.
//   - Any thread may mark a session lost (it shuts the socket down). The socket is closed under m_Lock, which
//     sets m_Fd to -1, by the I/O thread when the connection ends or by the owner when it closes the session;
//     every use of the descriptor holds m_Lock, so none reaches a reused descriptor.
//   - The news function runs once, on the I/O thread, when a session that was open is lost, and never after
//     the owner's close has returned (a close waits for a news function that runs meanwhile).
//   - A session is linked into the I/O thread's list from its add command until its remove command; only
//     the I/O thread links, unlinks, reads m_Receive of an open session and runs the news function. The
//     remove command frees the session after the events of the batch that may name it; events name a slot and
//     its generation, not the session, so that one of a registration that outlived the session is dropped.
//   - At most one call waits per session (calls come from the owning thread); m_Waiting names its request.
//
// Locks
//   m_Lock (per session) guards the socket, m_Send, the reply slot and the state changes. The command
//   queue's lock comes after it or alone. News functions run with no lock held. The lock of the logins in
//   progress is taken before a session's m_Lock, never after it.

#include "qvz_sdk.h"
#include "sdk/protocol/frame.h"
#include "sdk/protocol/frame_assembler.h"

#include "platform/futex_event.h"
#include "vyr/lock/mutual.h"

#include <atomic>
#include <cstdint>

struct QVZSdkSession
{
};

namespace NVyr::NSdk
{
	using NProtocol::CBytes;
	class CIoThread;

	// A text longer than the protocol carries is refused before anything is sent.
	inline constexpr int32_t mc_TextTooLong = EQVZSdkResult_ParseFailed;

	// A result code from the server as the caller may see it: codes outside the documented set (a newer or a
	// hostile server) become the one unspecified failure.
	[[nodiscard]] constexpr int32_t fg_KnownResult(int32_t _Result) noexcept
	{
		return uint32_t(_Result) <= uint32_t(EQVZSdkResult_Last) ? _Result : EQVZSdkResult_Unspecified;
	}

	enum class ESessionState : uint32_t
	{
		mc_Connecting,
		mc_Open,
		mc_Lost
	};

	class CSession : public QVZSdkSession
	{
	public:
		// The whole round trip of a data call and of a login may take this long before it answers 18 (or 54).
		static std::atomic<int64_t> ms_CallTimeoutNs;
		static constexpr int mc_ConnectTimeoutMs = 10'000;
		static constexpr int64_t mc_PingIntervalNs = 15'000'000'000;
		// No byte from the server for this long counts as a lost connection, and ends a login with 54. 45 s;
		// tests shorten it.
		static std::atomic<int64_t> ms_SilenceLimitNs;

		// Logs in: connects (on the calling thread), sends the login and waits for its answer; null with
		// _oResult set on failure.
		static CSession *fs_Open(int32_t &_oResult, char const *_pHost, uint32_t _Port, char16_t const *_pDatabase, char16_t const *_pUser,
			char16_t const *_pPassword, uint32_t _SdkVersion, CQVZSdkCallback const &_Callback);
		// Closes the socket; no news function runs once it returns. The I/O thread unlinks and frees the
		// session later.
		static void fs_Close(CSession *_pSession);
		// Stops every login in progress whose callback context is _pContext; any thread.
		static void fs_StopOpening(void *_pContext);

		void f_Stop();
		[[nodiscard]] int32_t f_Process() const noexcept;

		// One call: sends the request frame that _fWrite fills, waits for the reply and hands its body
		// (after the result) to _fRead, which returns false when the body does not fit the call.
		template <typename t_FWrite, typename t_FRead>
		int32_t f_Call(NProtocol::EMessage _Message, t_FWrite &&_fWrite, t_FRead &&_fRead);

	private:
		friend class CIoThread;
		friend class COpeningScope;

		CSession(CQVZSdkCallback const &_Callback) noexcept
			: m_Callback(_Callback)
		{
		}
		// Connects and waits for the login's answer while the login is in the list of logins in progress.
		static int32_t fsp_Login(CSession *_pSession, char const *_pHost, uint32_t _Port, CBytes const &_Login);
		// Sends the login (but its first _Sent bytes, sent with the connect) and waits for its answer on the
		// calling thread; fills _oBody on success.
		int32_t fp_LoginExchange(CBytes const &_Login, size_t _Sent, CBytes &_oBody);
		~CSession();

		// Sends a frame, leaving what the socket does not take for the I/O thread; false once lost.
		bool fp_Send(uint8_t const *_pFrame, size_t _Size);
		bool fp_SendLocked(uint8_t const *_pFrame, size_t _Size) noexcept;
		bool fp_FlushLocked() noexcept;
		// Waits for the reply of request _Request; fills _oBody (the bytes after the header) on success.
		int32_t fp_WaitReply(uint32_t _Request, CBytes &_oBody);
		// Any thread, under m_Lock: the connection counts as lost from now on; the socket is shut down
		// (not closed) so that the I/O thread sees its end, and a waiting caller wakes.
		void fp_MarkLostLocked() noexcept;
		// I/O thread: the connection ended; closes the socket and runs the news function once.
		void fp_Lose() noexcept;
		void fp_CloseSocketLocked() noexcept;
		// I/O thread: takes received bytes; false when they hold a bad frame.
		bool fp_Receive(uint8_t const *_pData, size_t _Size) noexcept;
		bool fp_TakeFrame(NProtocol::CFrameHeader const &_Header, uint8_t const *_pBody, size_t _BodySize);
		void fp_PingIfIdle(int64_t _NowNs) noexcept;

		NThread::TMutual<> m_Lock{};
		int m_Fd = -1;
		std::atomic<ESessionState> m_State{ESessionState::mc_Connecting};
		std::atomic<bool> m_bStopped{false};
		CBytes m_Send;
		NProtocol::CFrameAssembler m_Receive;
		CBytes m_Reply;
		uint32_t m_Waiting = 0; // the request a caller waits for (0: the login)
		uint32_t m_NextRequest = 1; // owner thread only
		bool m_bWaiting = false;
		bool m_bReplied = false;
		bool m_bLoginAnswered = false;
		bool m_bLossAnnounced = false; // no news (any more)
		bool m_bLinked = false; // I/O thread only
		bool m_bLoginOnCaller = false; // the calling thread logs in over the socket
		bool m_bInNews = false; // the news function runs
		bool m_bCloserWaits = false; // a close waits for the news function to end
		NPlatform::CFutexEvent m_ReplyEvent{};
		NPlatform::CFutexEvent m_NewsDoneEvent{};
		CQVZSdkCallback m_Callback;
		// The tag of the socket's registration in the I/O thread's epoll set (its slot and generation); 0 before.
		uint64_t m_EpollTag = 0;
		int64_t m_LastReceivedNs = 0;
		int64_t m_LastSentNs = 0;
		CSession *m_pNext = nullptr;
		CSession *m_pPrev = nullptr;
		// In the list of logins in progress, under its own lock.
		CSession *m_pNextOpening = nullptr;
		CSession *m_pPrevOpening = nullptr;
	};

	template <typename t_FWrite, typename t_FRead>
	int32_t CSession::f_Call(NProtocol::EMessage _Message, t_FWrite &&_fWrite, t_FRead &&_fRead)
	{
		if (f_Process() != EQVZSdkResult_Success)
			return EQVZSdkResult_ConnectionLost;
		uint32_t Request = m_NextRequest++;
		CBytes Frame;
		{
			NProtocol::CFrameWriter Writer(Frame, _Message, Request);
			_fWrite(Writer);
			if (!Writer.f_IsWhole())
				return mc_TextTooLong;
		}
		CBytes Body;
		{
			NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
			// Checked again under the lock: a stop or loss since the check above has set the event already, and
			// the reset below would hide it from the wait.
			if (f_Process() != EQVZSdkResult_Success)
				return EQVZSdkResult_ConnectionLost;
			m_Waiting = Request;
			m_bWaiting = true;
			m_bReplied = false;
			m_ReplyEvent.f_Reset();
		}
		if (!fp_Send(Frame.f_GetArray(), Frame.f_GetLen()))
			return EQVZSdkResult_ConnectionLost;
		int32_t Result = fp_WaitReply(Request, Body);
		if (Result != EQVZSdkResult_Success)
			return Result;
		NProtocol::CFrameReader Reader(Body.f_GetArray(), Body.f_GetLen());
		int32_t Answer;
		if (!Reader.f_I32(Answer))
			return EQVZSdkResult_Unspecified;
		if (Answer != EQVZSdkResult_Success)
			return Reader.f_Finished() ? fg_KnownResult(Answer) : EQVZSdkResult_Unspecified;
		return _fRead(Reader) && Reader.f_Finished() ? EQVZSdkResult_Success : EQVZSdkResult_Unspecified;
	}
}

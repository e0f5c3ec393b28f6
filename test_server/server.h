#pragma once
// The test server's one epoll thread: it accepts sessions, reads their frames, answers from the store and
// takes console commands. It stands in for the real server on loopback.
//
// Structures
//   CConnection  one socket: its login (database, resource, the resource it acts as), the start of an
//                unfinished frame, bytes the socket did not take yet, and when it last sent anything.
//   m_Connections  the connections by descriptor number (descriptors are small and dense).
//   m_Checker    checks login passwords on threads of its own; its answers come back through the epoll set.
//
// What always holds
//   - A connection sends no call before its login succeeded; a failed login is answered and closed. While
//     its password is being checked (on the checker's threads) a connection may send nothing at all.
//   - Every frame is checked whole (lengths, message, every field, nothing left over) before it acts; a bad
//     frame closes that connection only.
//   - A connection silent for mc_SilenceLimitSeconds (clients ping every few seconds) is closed.
//
// Console (one command a line, answered by one line): "database add|online|offline NAME",
// "user add DATABASE NAME PASSWORD", "cut all", "cut user NAME", "refuse SECONDS", "help".

#include "test_server/password_checker.h"
#include "test_server/store.h"

#include "sdk/protocol/frame.h"
#include "sdk/protocol/frame_assembler.h"

#include "vyr/container/vector.h"
#include "vyr/str/str.h"

#include <cstdint>

namespace NVyr::NTestServer
{
	class CServer
	{
	public:
		static constexpr int64_t mc_SilenceLimitSeconds = 60;
		static constexpr int64_t mc_LoginLimitSeconds = 15;

		// Listens on _pAddress:_Port (0: any free port); raises CExceptionSystemImplementation on failure.
		CServer(CStore &_Store, char const *_pAddress, uint32_t _Port);
		~CServer();
		CServer(CServer const &) = delete;
		CServer &operator=(CServer const &) = delete;

		[[nodiscard]] uint32_t f_GetPort() const noexcept { return m_Port; }
		// Serves until _StopFd (a signalfd or eventfd) turns readable. Console lines come from _ConsoleFd
		// (-1: none) and their answers go to _AnswerFd.
		void f_Run(int _StopFd, int _ConsoleFd, int _AnswerFd);
		// One console command; returns its answer line (without line end).
		NStr::CStr f_Command(char const *_pLine);
		[[nodiscard]] size_t f_GetConnectionCount() const noexcept { return m_nConnections; }

	private:
		struct CConnection
		{
			int m_Fd = -1;
			bool m_bLoggedIn = false;
			bool m_bLoginPending = false;
			uint64_t m_Serial = 0;     // tells a checked password's connection from a later one on the descriptor
			bool m_bBroken = false;  // a send failed: closed once its frames are handled
			bool m_bWantWrite = false;
			uint32_t m_Database = 0;
			uint32_t m_Resource = 0;
			uint32_t m_Acting = 0;
			int64_t m_LastHeardSeconds = 0;
			NStr::CWStr m_User;
			NSdk::NProtocol::CFrameAssembler m_Receive;
			NSdk::NProtocol::CBytes m_Send;
		};

		void fp_Accept();
		void fp_Readable(CConnection &_Connection);
		void fp_Writable(CConnection &_Connection);
		void fp_Close(CConnection &_Connection);
		void fp_Sweep();
		// False when the console closed.
		bool fp_Console(int _ConsoleFd, int _AnswerFd);
		// False when the frame is bad: the connection is then closed.
		bool fp_Frame(CConnection &_Connection, NSdk::NProtocol::CFrameHeader const &_Header, uint8_t const *_pBody, size_t _Size);
		bool fp_Login(CConnection &_Connection, NSdk::NProtocol::CFrameReader &_Reader);
		void fp_LoginAnswer(CConnection &_Connection, int32_t _Result);
		void fp_PasswordsChecked();
		bool fp_Call(CConnection &_Connection, NSdk::NProtocol::CFrameHeader const &_Header, NSdk::NProtocol::CFrameReader &_Reader);
		void fp_Send(CConnection &_Connection, NSdk::NProtocol::CBytes const &_Frame);
		size_t fp_CutWhere(bool _bAll, NStr::CWStr const &_User);

		CStore &m_Store;
		CPasswordChecker m_Checker;
		uint64_t m_NextSerial = 1;
		int m_Listen = -1;
		int m_Spare = -1;  // given up for a moment to refuse a connection when descriptors run out
		int m_Epoll = -1;
		uint32_t m_Port = 0;
		size_t m_nConnections = 0;
		int64_t m_RefuseUntilSeconds = 0;
		int64_t m_NextSweepSeconds = 0;
		NContainer::TCVector<CConnection *> m_Connections;
		NContainer::TCVector<char> m_ConsoleLine;
		uint8_t m_ReadBuffer[65536];
	};
}

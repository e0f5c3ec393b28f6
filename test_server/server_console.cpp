// The console: one command a line, answered by one line.
#include "test_server/server.h"

#include "test_server/server_details.h"

#include "vyr/format/format.h"
#include "vyr/str/parse_int.h"
#include "vyr/str/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstring>
#include <sodium.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace NVyr::NTestServer
{
	namespace
	{
		// A console word (UTF-8, as terminals send it) as UTF-16 for the store.
		struct CConsoleText
		{
			explicit CConsoleText(char const *_pWord) { m_Text.f_AppendUtf8(_pWord); }
			CText f_Get() const noexcept { return CText{m_Text.f_GetStr(), uint32_t(m_Text.f_GetLength())}; }
			NStr::CWStr m_Text;
		};
	}

	void CServer::fp_Console()
	{
		char Buffer[4096];
		ssize_t Size = read(m_ConsoleFd, Buffer, sizeof(Buffer));
		if (Size < 0 && (errno == EAGAIN || errno == EINTR))
			return;
		if (Size <= 0)
		{
			// The console closed: stop watching it; the server goes on.
			if (!m_bConsolePaused)
				epoll_ctl(m_Epoll, EPOLL_CTL_DEL, m_ConsoleFd, nullptr);
			m_ConsoleFd = -1;
			return;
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
			if (m_Answers.f_IsOpen())
				m_AnswerQueue.f_InsertLast(Answer.f_GetStr(), size_t(Answer.f_GetLength()));
		}
		fp_FlushAnswers();
	}

	void CServer::fp_FlushAnswers()
	{
		size_t Sent = 0;
		size_t const Queued = m_AnswerQueue.f_GetLen();
		while (Sent < Queued)
		{
			// Whole lines where a pipe takes them at once: lines on standard error (maybe the same pipe) then go
			// between answers, not into them.
			char const *pText = m_AnswerQueue.f_GetArray() + Sent;
			size_t Size = std::min<size_t>(Queued - Sent, PIPE_BUF);
			if (Sent + Size < Queued)
			{
				if (void const *pEnd = memrchr(pText, '\n', Size))
					Size = size_t(static_cast<char const *>(pEnd) - pText) + 1;
			}
			ssize_t const Done = m_Answers.f_Write(pText, Size);
			if (Done < 0)
			{
				// The output takes nothing any more (closed, its reader gone, a full disk): said once, and the
				// answers go nowhere from now on.
				int const Error = errno;
				NStr::TCFormat<NStr::CStrTraits_CStr> Format("qvz_test_server: console answers are not written from now on: standard output failed: {}\n");
				m_Diagnostics.f_Line(Format.f_AddArg(strerror(Error)).f_GetStr());
				m_Answers.f_Open(-1);
				Sent = Queued;
				break;
			}
			if (Done == 0)
				break;
			Sent += size_t(Done);
		}
		if (Sent)
		{
			std::memmove(m_AnswerQueue.f_GetArray(), m_AnswerQueue.f_GetArray() + Sent, Queued - Sent);
			m_AnswerQueue.f_SetLen(Queued - Sent);
		}
		// Told when the output takes more; the console is not read while too much waits, so that nothing is lost
		// and the loop never waits for the output.
		int const WatchFd = m_Answers.f_GetWatchFd();
		bool const bWatch = !m_AnswerQueue.f_IsEmpty() && WatchFd >= 0;
		if (bWatch != m_bAnswersWatched)
		{
			epoll_event Event{};
			Event.events = EPOLLOUT;
			Event.data.fd = WatchFd;
			if (epoll_ctl(m_Epoll, bWatch ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, WatchFd, &Event) == 0 || !bWatch)
				m_bAnswersWatched = bWatch;
		}
		bool const bPause = m_AnswerQueue.f_GetLen() >= mc_MaxAnswerQueue;
		if (m_ConsoleFd >= 0 && bPause != m_bConsolePaused)
		{
			epoll_event Event{};
			Event.events = EPOLLIN;
			Event.data.fd = m_ConsoleFd;
			epoll_ctl(m_Epoll, bPause ? EPOLL_CTL_DEL : EPOLL_CTL_ADD, m_ConsoleFd, &Event);
			m_bConsolePaused = bPause;
		}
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
		NStr::CStr Answer("commands:");
		char const *pSeparator = " ";
		for (CConsoleCommand const &Command : mc_ConsoleCommands)
		{
			Answer += pSeparator;
			Answer += Command.m_pWords;
			pSeparator = "; ";
		}
		return Answer;
	}
}

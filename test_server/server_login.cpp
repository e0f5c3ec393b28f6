// The login: read whole, its password checked on the checker's threads, answered when the check comes back.
#include "test_server/server.h"

#include "test_server/server_details.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace NVyr::NTestServer
{
	using namespace NSdk::NProtocol;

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
}

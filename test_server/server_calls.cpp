// A connection's frames: a login, a ping or a call, each read whole; a call is answered from the store.
#include "test_server/server.h"

#include "test_server/server_details.h"

#include <cstring>

// Every message has its case in fp_Call: one added to the protocol without it fails the build here.
#pragma GCC diagnostic error "-Wswitch"

namespace NVyr::NTestServer
{
	using namespace NSdk::NProtocol;

	namespace
	{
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
		// Frames that came behind the call are served now, or queued for work as others are.
		fp_Serve(_Connection, EServe::mc_Cheap);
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
		if ((_Message != EMessage::mc_MemberEnum && _Message != EMessage::mc_TaskEnum) || !_Reader.f_U32(Project) || !_Reader.f_Finished())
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
		if (_Message != EMessage::mc_ResourceGet)
			return ECall::mc_Bad;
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
		case EMessage::mc_MemberAdd:
		{
			uint32_t Second = 0, Third = 0;
			if (!_Reader.f_U32(First) || !_Reader.f_U32(Second) || !_Reader.f_U32(Third) || !_Reader.f_Finished())
				return ECall::mc_Bad;
			_Writer.f_U32(uint32_t(m_Store.f_MemberAdd(Database, First, Second, Third)));
			return ECall::mc_Answered;
		}
		default: // a message routed here without its case: refused, never served as another
			return ECall::mc_Bad;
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
		case EMessage::mc_TaskSetFullyCreated:
			if (!_Reader.f_U32(First) || !_Reader.f_Finished())
				return ECall::mc_Bad;
			_Writer.f_U32(uint32_t(m_Store.f_TaskSetFullyCreated(Database, First)));
			return ECall::mc_Answered;
		default: // a message routed here without its case: refused, never served as another
			return ECall::mc_Bad;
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
		case EMessage::mc_Login:
		case EMessage::mc_LoginReply:
		case EMessage::mc_Ping:
		case EMessage::mc_Pong:
		case EMessage::mc_Reply:
		case EMessage::mc_End:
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
}

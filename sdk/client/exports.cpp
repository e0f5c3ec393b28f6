// The calls the library serves, over CSession. Each data call sends one request and turns its answer
// into a returned record (returned_object.h).

#include "qvz_sdk.h"
#include "sdk/client/returned_object.h"
#include "sdk/client/session.h"

#include "platform/futex.h"
#include "vyr/mem/allocator.h"
#include "vyr/str/str.h"

#include <cstring>

using namespace NVyr;
using namespace NVyr::NSdk;
using namespace NVyr::NSdk::NProtocol;

namespace
{
	// The cast does no checking and no lookup, so the handle must be one that QVZSdk_SessionOpen
	// returned and that is not yet closed. The exported calls test for null before they use the
	// result.
	CSession *fg_Session(QVZSdkSession *_pSession) noexcept
	{
		return static_cast<CSession *>(_pSession);
	}

	// Reader for requests whose answer carries nothing the caller needs: it accepts the answer
	// without taking a byte from it.
	auto fg_NoAnswer()
	{
		return [](CFrameReader &) { return true; };
	}

	// Callers open and close sessions seldom, each on a thread of its own that then idles: what a login or a
	// logout allocated stays in no thread's cache. A thread that opened or closed one within the last few
	// seconds churns and keeps it for the next (giving it back costs page faults and system calls each time).
	void fg_AfterOpenOrClose() noexcept
	{
		constexpr int64_t c_ChurnNs = 10'000'000'000;
		// One stamp per thread, so a busy thread does not make another keep its cache. INT64_MIN
		// means this thread has not opened or closed a session yet; it is tested before the
		// subtraction below, which would overflow with it.
		constinit thread_local int64_t t_LastNs = INT64_MIN;
		int64_t const Now = NPlatform::fg_MonotonicNs();
		bool const bChurns = t_LastNs != INT64_MIN && Now - t_LastNs < c_ChurnNs;
		// The stamp moves on each call, also while churning, so the window slides. An open at 100
		// s and a close at 104 s are 4 s apart and keep the cache; a close at 110 s is no longer
		// below the limit and gives it back.
		t_LastNs = Now;
		if (!bChurns)
			NMem::fg_HeapThreadIdle();
	}

	// Places a received text in a returned block and moves the cursor past it.
	char16_t const *fg_PlaceText(CTextView const &_Text, uint8_t *&_pCursor) noexcept
	{
		// The cursor must be even for char16_t access. It stays so because texts are placed behind
		// the fixed part of a record and each one advances it by a multiple of 2.
		auto *pText = reinterpret_cast<char16_t *>(_pCursor);
		_Text.f_CopyTo(pText);
		// Counts one unit more than the text has, so 5 characters take 12 bytes. The size
		// computations of the callers use the same formula and must change together with this one,
		// or texts run past the block. Widening before the addition keeps the largest count from
		// wrapping to 0.
		_pCursor += (size_t(_Text.m_Count) + 1) * 2;
		return pText;
	}

	// An identifier list answer: u32 count, then the identifiers.
	int32_t fg_ListCall(QVZSdkSession *_pSession, EMessage _Message, uint32_t const *_pArgument, CSdkIdList **_ppList)
	{
		if (!_pSession || !_ppList)
			return EQVZSdkResult_InvalidIdentifier;
		*_ppList = nullptr;
		return fg_Session(_pSession)->f_Call(
			_Message,
			[&](CFrameWriter &_Writer) {
				// Resource and project lists pass no argument and send an empty request body;
				// member and task lists pass the project's identifier.
				if (_pArgument)
					_Writer.f_U32(*_pArgument);
			},
			[&](CFrameReader &_Reader) {
				uint32_t Count;
				// The 4 is the size of one identifier in the frame. The loop below ignores what
				// f_U32 returns, so it relies on this check to have covered all Count identifiers.
				if (!_Reader.f_Count(Count, 4, mc_MaxListCount))
					return false;
				// Header and identifiers share one block, so the caller frees the whole list with
				// a single QVZSdk_ObjectFree on the header. For 3 identifiers, 12 bytes follow the
				// header.
				auto *pList = static_cast<CSdkIdList *>(fg_AllocReturned(sizeof(CSdkIdList) + size_t(Count) * 4));
				if (!pList)
					return false;
				auto *pIds = reinterpret_cast<uint32_t *>(pList + 1);
				for (uint32_t i = 0; i < Count; ++i)
					_Reader.f_U32(pIds[i]);
				pList->m_Count = Count;
				pList->m_pIds = pIds;
				*_ppList = pList;
				return true;
			});
	}

	// A call that sends one number and is answered with one: the answer is written only on success.
	int32_t fg_NumberCall(QVZSdkSession *_pSession, EMessage _Message, uint32_t _Argument, uint32_t *_pAnswer)
	{
		if (!_pSession || !_pAnswer)
			return EQVZSdkResult_InvalidIdentifier;
		uint32_t Answer = 0;
		// Both lambdas hold references to locals of this function, so they are valid only while
		// f_Call runs.
		int32_t Result = fg_Session(_pSession)->f_Call(
			_Message, [&](CFrameWriter &_Writer) { _Writer.f_U32(_Argument); }, [&](CFrameReader &_Reader) { return _Reader.f_U32(Answer); });
		if (Result == EQVZSdkResult_Success)
			*_pAnswer = Answer;
		return Result;
	}

	// Makes sure a failed call hands back no record.
	template <typename t_CRecord>
	int32_t fg_KeepOnSuccess(int32_t _Result, t_CRecord **_ppRecord) noexcept
	{
		if (_Result != EQVZSdkResult_Success && *_ppRecord)
		{
			fg_FreeReturned(*_ppRecord);
			*_ppRecord = nullptr;
		}
		return _Result;
	}
}

extern "C"
{
	// Opens a session and returns its handle, with the outcome in _pResult if the caller gave one.
	// The unnamed parameters are part of the signature but are not read.
	QVZSdkSession *QVZSdk_SessionOpen(int32_t *_pResult, const char16_t *_pHost, uint32_t _Port, const char16_t *_pDatabase,
		const char16_t *_pUser, const char16_t *_pPassword, uint32_t, const CQVZSdkCallback *_pCallback, uint32_t _SdkVersion, uint32_t,
		uint32_t, const char16_t *, uint32_t, uint32_t)
	{
		int32_t Result = EQVZSdkResult_Unspecified;
		CSession *pSession = nullptr;
		// Building the host string or opening may throw, and an exception must not leave through
		// the C interface to a caller that may be unable to handle it.
		try
		{
			NStr::CStr Host(_pHost ? _pHost : u"");
			// Without a callback from the caller, a value-initialised one is passed on, so fs_Open
			// gets a valid object either way.
			CQVZSdkCallback Callback = _pCallback ? *_pCallback : CQVZSdkCallback{};
			// No host names the own machine.
			pSession = CSession::fs_Open(Result, Host.f_IsEmpty() ? nullptr : Host.f_GetStr(), _Port, _pDatabase, _pUser, _pPassword,
				_SdkVersion, Callback);
		}
		catch (...)
		{
			// Set again because fs_Open takes Result by reference and may have changed it before
			// the exception. pSession is still null here, as the assignment never happened.
			Result = EQVZSdkResult_Unspecified;
		}
		if (_pResult)
			*_pResult = Result;
		// Runs after a failed open too, since the attempt may have allocated as much as a
		// successful one.
		fg_AfterOpenOrClose();
		return pSession;
	}

	int32_t QVZSdk_SessionStop(QVZSdkSession *_pSession)
	{
		if (!_pSession)
			return EQVZSdkResult_InvalidIdentifier;
		fg_Session(_pSession)->f_Stop();
		return EQVZSdkResult_Success;
	}

	// The caller has no session handle until QVZSdk_SessionOpen returns, so an open still in
	// progress is named by a context pointer. Success says only that the request was passed on,
	// not that an open with this context was found.
	int32_t QVZSdk_SessionOpenStop(void *_pContext)
	{
		if (!_pContext)
			return EQVZSdkResult_InvalidIdentifier;
		CSession::fs_StopOpening(_pContext);
		return EQVZSdkResult_Success;
	}

	int32_t QVZSdk_SessionClose(QVZSdkSession *_pSession)
	{
		if (!_pSession)
			return EQVZSdkResult_InvalidIdentifier;
		// Closing comes first so that the memory it frees in this thread's cache can be given back
		// by the next call. The handle must not be used after this.
		CSession::fs_Close(fg_Session(_pSession));
		fg_AfterOpenOrClose();
		return EQVZSdkResult_Success;
	}

	int32_t QVZSdk_SessionProcess(QVZSdkSession *_pSession)
	{
		if (!_pSession)
			return EQVZSdkResult_InvalidIdentifier;
		return fg_Session(_pSession)->f_Process();
	}

	// The block is identified by its pointer alone; the session and the last argument are ignored.
	// A pointer that fg_FreeReturned refuses gives EQVZSdkResult_InvalidIdentifier.
	int32_t QVZSdk_ObjectFree(QVZSdkSession *, void *_pObject, uint32_t)
	{
		return fg_FreeReturned(_pObject) ? EQVZSdkResult_Success : EQVZSdkResult_InvalidIdentifier;
	}

	int32_t QVZSdk_ResourceCreate(QVZSdkSession *_pSession, const CSdkResourceProperties *_pProperties, const char16_t *_pPassword,
		uint32_t, uint32_t *_pResourceID)
	{
		// The order of the tests matters: each pointer is checked before it is followed. A missing
		// name is reported ahead of a missing password, which has a result code of its own.
		if (!_pSession || !_pProperties || !_pProperties->m_pName || !_pProperties->m_pName[0])
			return EQVZSdkResult_InvalidIdentifier;
		if (!_pPassword || !_pPassword[0])
			return EQVZSdkResult_PasswordEmpty;
		uint32_t Resource = 0;
		int32_t Result = fg_Session(_pSession)->f_Call(
			EMessage::mc_ResourceCreate,
			[&](CFrameWriter &_Writer) {
				// The order of these calls is the order of the fields in the request. The first
				// five match what QVZSdk_ResourceGetProperties reads back; the password is only
				// sent.
				_Writer.f_Text(_pProperties->m_pName)
					.f_Text(_pProperties->m_pEmail)
					.f_U32(_pProperties->m_Rights)
					.f_U32(_pProperties->m_ResourceType)
					.f_U32(_pProperties->m_ResourceGroup)
					.f_Text(_pPassword);
			},
			[&](CFrameReader &_Reader) { return _Reader.f_U32(Resource); });
		// The identifier is optional for the caller: without a place to put it, the resource is
		// still created and the result is still reported.
		if (Result == EQVZSdkResult_Success && _pResourceID)
			*_pResourceID = Resource;
		return Result;
	}

	int32_t QVZSdk_ResourceImpersonate(QVZSdkSession *_pSession, uint32_t _ResourceID, uint32_t, uint32_t)
	{
		if (!_pSession)
			return EQVZSdkResult_InvalidIdentifier;
		return fg_Session(_pSession)->f_Call(
			EMessage::mc_ResourceImpersonate, [&](CFrameWriter &_Writer) { _Writer.f_U32(_ResourceID); }, fg_NoAnswer());
	}

	int32_t QVZSdk_ResourceEnum(QVZSdkSession *_pSession, CSdkIdList **_ppList)
	{
		return fg_KeepOnSuccess(fg_ListCall(_pSession, EMessage::mc_ResourceEnum, nullptr, _ppList), _ppList);
	}

	int32_t QVZSdk_ResourceGetProperties(QVZSdkSession *_pSession, uint32_t _ResourceID, CSdkResourceProperties **_ppProperties)
	{
		if (!_pSession || !_ppProperties)
			return EQVZSdkResult_InvalidIdentifier;
		*_ppProperties = nullptr;
		int32_t Result = fg_Session(_pSession)->f_Call(
			EMessage::mc_ResourceGet, [&](CFrameWriter &_Writer) { _Writer.f_U32(_ResourceID); },
			[&](CFrameReader &_Reader) {
				CTextView Name, Email;
				uint32_t Rights, Type, Group;
				// All fields go into locals before anything is allocated: the block's size depends
				// on both text lengths, and an answer that ends early leaves nothing to free.
				if (!_Reader.f_Text(Name) || !_Reader.f_Text(Email) || !_Reader.f_U32(Rights) || !_Reader.f_U32(Type) || !_Reader.f_U32(Group))
					return false;
				// A name of 4 and an email of 9 characters need (5 + 10) * 2 = 30 bytes behind the
				// record.
				size_t Size = sizeof(CSdkResourceProperties) + (size_t(Name.m_Count) + 1) * 2 + (size_t(Email.m_Count) + 1) * 2;
				auto *pRecord = static_cast<CSdkResourceProperties *>(fg_AllocReturned(Size));
				if (!pRecord)
					return false;
				auto *pCursor = reinterpret_cast<uint8_t *>(pRecord + 1);
				pRecord->m_pName = fg_PlaceText(Name, pCursor);
				char16_t const *pEmail = fg_PlaceText(Email, pCursor);
				// An empty email is handed out as null rather than as an empty text. It is placed
				// all the same, which keeps the cursor in step with the computed size.
				pRecord->m_pEmail = Email.m_Count ? pEmail : nullptr;
				pRecord->m_Rights = Rights;
				pRecord->m_ResourceType = Type;
				pRecord->m_ResourceGroup = Group;
				*_ppProperties = pRecord;
				return true;
			});
		// The pointer was cleared before the call, so whatever it holds after a failure was put
		// there by this call's own reader and can be freed.
		return fg_KeepOnSuccess(Result, _ppProperties);
	}

	int32_t QVZSdk_ProjectCreate(QVZSdkSession *_pSession, const CSdkProjectProperties *_pProperties, uint32_t *_pProjectID)
	{
		if (!_pSession || !_pProperties || !_pProperties->m_pName || !_pProperties->m_pName[0])
			return EQVZSdkResult_InvalidIdentifier;
		uint32_t Project = 0;
		int32_t Result = fg_Session(_pSession)->f_Call(
			EMessage::mc_ProjectCreate, [&](CFrameWriter &_Writer) { _Writer.f_Text(_pProperties->m_pName); },
			[&](CFrameReader &_Reader) { return _Reader.f_U32(Project); });
		if (Result == EQVZSdkResult_Success && _pProjectID)
			*_pProjectID = Project;
		return Result;
	}

	int32_t QVZSdk_ProjectEnum(QVZSdkSession *_pSession, CSdkIdList **_ppList)
	{
		return fg_KeepOnSuccess(fg_ListCall(_pSession, EMessage::mc_ProjectEnum, nullptr, _ppList), _ppList);
	}

	int32_t QVZSdk_ProjectGetProperties(QVZSdkSession *_pSession, uint32_t _ProjectID, CSdkProjectProperties **_ppProperties)
	{
		if (!_pSession || !_ppProperties)
			return EQVZSdkResult_InvalidIdentifier;
		*_ppProperties = nullptr;
		int32_t Result = fg_Session(_pSession)->f_Call(
			EMessage::mc_ProjectGet, [&](CFrameWriter &_Writer) { _Writer.f_U32(_ProjectID); },
			[&](CFrameReader &_Reader) {
				CTextView Name;
				if (!_Reader.f_Text(Name))
					return false;
				// The name lies directly behind the record in the same block, so m_pName is valid
				// only until the record is freed.
				auto *pRecord =
					static_cast<CSdkProjectProperties *>(fg_AllocReturned(sizeof(CSdkProjectProperties) + (size_t(Name.m_Count) + 1) * 2));
				if (!pRecord)
					return false;
				auto *pCursor = reinterpret_cast<uint8_t *>(pRecord + 1);
				pRecord->m_pName = fg_PlaceText(Name, pCursor);
				*_ppProperties = pRecord;
				return true;
			});
		return fg_KeepOnSuccess(Result, _ppProperties);
	}

	int32_t QVZSdk_ProjectResourceAdd(QVZSdkSession *_pSession, uint32_t _ProjectID, uint32_t _ResourceID,
		const CSdkProjectResourceProperties *_pMember)
	{
		if (!_pSession)
			return EQVZSdkResult_InvalidIdentifier;
		// The member properties are optional; without them the resource is added with no flags
		// set.
		uint32_t Flags = _pMember ? _pMember->m_MemberFlags : 0;
		return fg_Session(_pSession)->f_Call(
			EMessage::mc_MemberAdd, [&](CFrameWriter &_Writer) { _Writer.f_U32(_ProjectID).f_U32(_ResourceID).f_U32(Flags); },
			fg_NoAnswer());
	}

	int32_t QVZSdk_ProjectResourceEnum(QVZSdkSession *_pSession, uint32_t _ProjectID, CSdkIdList **_ppList)
	{
		return fg_KeepOnSuccess(fg_ListCall(_pSession, EMessage::mc_MemberEnum, &_ProjectID, _ppList), _ppList);
	}

	int32_t QVZSdk_TaskCreateUnified(QVZSdkSession *_pSession, uint32_t _ProjectID, const CSdkTaskCreateList *_pTasks,
		CSdkTaskCreateResult **_ppResult)
	{
		// An empty batch or one above mc_MaxTaskBatch is refused here, before anything is sent.
		// The same limit bounds the count accepted in the answer.
		if (!_pSession || !_ppResult || !_pTasks || !_pTasks->m_pTasks || _pTasks->m_Count == 0 || _pTasks->m_Count > mc_MaxTaskBatch)
			return EQVZSdkResult_InvalidIdentifier;
		*_ppResult = nullptr;
		int32_t Result = fg_Session(_pSession)->f_Call(
			EMessage::mc_TaskCreate, [&](CFrameWriter &_Writer) { _Writer.f_U32(_ProjectID).f_U32(_pTasks->m_Count); },
			[&](CFrameReader &_Reader) {
				// One entry per task asked for: a caller reads as many as it gave.
				uint32_t Count;
				// An entry takes 12 bytes in the frame, three fields of 4. The allocation below
				// uses sizeof(CSdkTaskCreateEntry) instead, as the layout in memory need not match
				// the frame.
				if (!_Reader.f_Count(Count, 12, mc_MaxTaskBatch) || Count != _pTasks->m_Count)
					return false;
				auto *pResult =
					static_cast<CSdkTaskCreateResult *>(fg_AllocReturned(sizeof(CSdkTaskCreateResult) + size_t(Count) * sizeof(CSdkTaskCreateEntry)));
				if (!pResult)
					return false;
				auto *pEntries = reinterpret_cast<CSdkTaskCreateEntry *>(pResult + 1);
				for (uint32_t i = 0; i < Count; ++i)
				{
					// The && chain reads the three fields in frame order. Its outcome is dropped
					// because the count check above has to vouch for every entry's bytes.
					_Reader.f_U32(pEntries[i].m_TaskID) && _Reader.f_I32(pEntries[i].m_Result) && _Reader.f_U32(pEntries[i].m_TaskRef);
					// Each task has its own result, so the call as a whole can succeed while
					// single tasks failed; callers have to look at every entry.
					pEntries[i].m_Result = fg_KnownResult(pEntries[i].m_Result);
				}
				pResult->m_Count = Count;
				pResult->m_pEntries = pEntries;
				*_ppResult = pResult;
				return true;
			});
		return fg_KeepOnSuccess(Result, _ppResult);
	}

	int32_t QVZSdk_TaskEnum(QVZSdkSession *_pSession, uint32_t _ProjectID, CSdkIdList **_ppList)
	{
		return fg_KeepOnSuccess(fg_ListCall(_pSession, EMessage::mc_TaskEnum, &_ProjectID, _ppList), _ppList);
	}

	int32_t QVZSdk_TaskSetFullyCreated(QVZSdkSession *_pSession, uint32_t _TaskID)
	{
		if (!_pSession)
			return EQVZSdkResult_InvalidIdentifier;
		return fg_Session(_pSession)->f_Call(
			EMessage::mc_TaskSetFullyCreated, [&](CFrameWriter &_Writer) { _Writer.f_U32(_TaskID); }, fg_NoAnswer());
	}

	int32_t QVZSdk_TaskRefGetTask(QVZSdkSession *_pSession, uint32_t _TaskRef, uint32_t *_pTaskID)
	{
		return fg_NumberCall(_pSession, EMessage::mc_TaskRefGetTask, _TaskRef, _pTaskID);
	}

	int32_t QVZSdk_VersionControlInit(QVZSdkSession *_pSession, const char16_t *_pLocalRoot)
	{
		if (!_pSession)
			return EQVZSdkResult_InvalidIdentifier;
		// A missing root has its own result code and is reported without touching the session.
		if (!_pLocalRoot || !_pLocalRoot[0])
			return EQVZSdkResult_FileMissing;
		// The local root only matters to file transfers, which this library does not make.
		return fg_Session(_pSession)->f_Process();
	}

	int32_t QVZSdk_VersionControlEnumFiles(QVZSdkSession *_pSession, const char16_t *_pPath, uint32_t, CSdkFileList **_ppList)
	{
		if (!_pSession || !_ppList)
			return EQVZSdkResult_InvalidIdentifier;
		*_ppList = nullptr;
		int32_t Result = fg_Session(_pSession)->f_Call(
			EMessage::mc_FileEnum, [&](CFrameWriter &_Writer) { _Writer.f_Text(_pPath); },
			[&](CFrameReader &_Reader) {
				// First pass: check every entry and size the block; second pass: fill it.
				CFrameReader Sizing = _Reader;
				uint32_t Count;
				// Names vary in length, so 16 can only be a lower bound per entry; the size and
				// flags alone take 12. The loop below therefore still checks each read.
				if (!Sizing.f_Count(Count, 16, mc_MaxListCount))
					return false;
				size_t Size = sizeof(CSdkFileList) + size_t(Count) * sizeof(CSdkFileEntry);
				for (uint32_t i = 0; i < Count; ++i)
				{
					CTextView Name;
					uint64_t FileSize;
					uint32_t Flags;
					if (!Sizing.f_Text(Name) || !Sizing.f_U64(FileSize) || !Sizing.f_U32(Flags))
						return false;
					// Two files with names of 3 and 5 characters add (4 + 6) * 2 = 20 bytes to the
					// header and the two entries.
					Size += (size_t(Name.m_Count) + 1) * 2;
				}
				auto *pList = static_cast<CSdkFileList *>(fg_AllocReturned(Size));
				if (!pList)
					return false;
				// The first pass ran on a copy, so _Reader still stands before the count. Reading
				// it again moves on to the first entry.
				_Reader.f_U32(Count);
				auto *pEntries = reinterpret_cast<CSdkFileEntry *>(pList + 1);
				// The names go behind the whole entry array. Entries hold a pointer and a 64-bit
				// size and need their alignment, while texts of odd lengths between them would
				// break it.
				auto *pCursor = reinterpret_cast<uint8_t *>(pEntries + Count);
				for (uint32_t i = 0; i < Count; ++i)
				{
					CTextView Name;
					// The reads of this pass go unchecked because the first pass already took the
					// same fields from the same bytes. Both loops must keep reading the same
					// fields in the same order.
					_Reader.f_Text(Name);
					pEntries[i].m_pName = fg_PlaceText(Name, pCursor);
					_Reader.f_U64(pEntries[i].m_Size);
					_Reader.f_U32(pEntries[i].m_Flags);
				}
				pList->m_Count = Count;
				pList->m_pEntries = pEntries;
				*_ppList = pList;
				return true;
			});
		return fg_KeepOnSuccess(Result, _ppList);
	}
}

// The set-up of the test data after each login of the main session: two users per client number, the test
// projects with their members and tasks, created only where missing, then one client thread per number.
// Apart from the user and project creations no result is looked at: a failed call counts as an empty answer.
// The set-up ends early on a stop request and once the main session is lost.

#include "stress_tester/sdk_error_text.h"
#include "stress_tester/settings.h"
#include "stress_tester/stress_tester.h"
#include "vyr/container/map.h"
#include "vyr/container/vector.h"
#include "vyr/format/format.h"
#include "vyr/ptr/unique_pointer.h"
#include "vyr/str/str_compare.h"
#include "vyr/str/str_ops.h"
#include "vyr/time/clock.h"

#include "platform/thread.h"

#include <algorithm>
#include <cstring>

namespace NVyr::NStressTester
{
	namespace
	{
		constexpr uint32_t gc_ClientStartSpacingMs = 50;
		constexpr uint32_t gc_NoIdentifier = 0xFFFFFFFF;

		// A list the SDK returned, given back when the holder goes; a failed call leaves it empty.
		template <typename t_CRecord>
		class TCSdkRecord
		{
		public:
			TCSdkRecord(CSdkFunctionTable const &_Table, QVZSdkSession *_pSession) noexcept : m_Table(_Table), m_pSession(_pSession) {}
			~TCSdkRecord() { f_Free(); }
			TCSdkRecord(TCSdkRecord const &) = delete;
			TCSdkRecord &operator=(TCSdkRecord const &) = delete;

			void f_Free() noexcept
			{
				if (m_pRecord)
					m_Table.f_Call<EQVZSdkSlot_ObjectFree>(m_pSession, static_cast<void *>(m_pRecord), uint32_t(0));
				m_pRecord = nullptr;
			}
			[[nodiscard]] t_CRecord **f_Out() noexcept
			{
				f_Free();
				return &m_pRecord;
			}
			[[nodiscard]] t_CRecord *f_Get() const noexcept { return m_pRecord; }

		private:
			CSdkFunctionTable const &m_Table;
			QVZSdkSession *m_pSession;
			t_CRecord *m_pRecord = nullptr;
		};

		[[nodiscard]] uint32_t fg_Count(CSdkIdList const *_pList) noexcept { return _pList ? _pList->m_Count : 0; }

		[[nodiscard]] bool fg_Contains(CSdkIdList const *_pList, uint32_t _Id) noexcept
		{
			for (uint32_t iId = 0; iId < fg_Count(_pList); ++iId)
			{
				if (_pList->m_pIds[iId] == _Id)
					return true;
			}
			return false;
		}

		// The same corrected bounds rule for every pair. The bounds compare as unsigned, as the random draw
		// takes them: a negative maximum (no limit) is never below a minimum, a negative minimum is above
		// any maximum that is not negative.
		template <typename t_CValue>
		void fg_OrderBounds(CStressTester &_Tester, char const *_pFormat, t_CValue &_Min, t_CValue const &_Max)
		{
			if (uint32_t(_Min) > uint32_t(_Max))
			{
				_Tester.f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>(_pFormat).f_AddArg(_Min).f_AddArg(_Max).f_AddArg(_Max).f_GetStr());
				_Min = _Max;
			}
		}
	}

	void CStressTester::fp_Setup()
	{
		QVZSdkSession *pSession = m_pMainSession.load(std::memory_order_relaxed);
		CSdkFunctionTable const &Sdk = m_SdkTable;
		// A stop request, or the main session lost: nothing more is created and no client is started.
		auto fEnded = [&] {
			return f_GetState() == EState_StopRequested || Sdk.f_Call<EQVZSdkSlot_SessionProcess>(pSession) == EQVZSdkResult_ConnectionLost;
		};

		TCSdkRecord<CSdkIdList> Resources(Sdk, pSession);
		TCSdkRecord<CSdkIdList> Projects(Sdk, pSession);
		(void)Sdk.f_Call<EQVZSdkSlot_ResourceEnum>(pSession, Resources.f_Out());
		(void)Sdk.f_Call<EQVZSdkSlot_ProjectEnum>(pSession, Projects.f_Out());

		NRegistry::CRegistry const &TestSettings = *m_Settings.f_GetKey("TestSettings");
		auto fGetText = [&](char const *_pKey, char const *_pDefault) { return TestSettings.f_GetValue(_pKey, NStr::CStr(_pDefault)); };
		auto fGetNumber = [&](char const *_pKey, char const *_pDefault) { return NStr::fg_StrToInt(fGetText(_pKey, _pDefault)); };

		NStr::CWStr UserNameBase(fGetText("UserName", "TestUser"));
		m_UserNamePattern = UserNameBase;
		// At least four digits: numbers from 10000 on keep all of theirs.
		m_UserNamePattern += u"_{sl4,sf0}";
		m_SdkUserNamePattern = u"SDK_";
		m_SdkUserNamePattern += m_UserNamePattern;
		NStr::CWStr Email(fGetText("Email", ""));
		m_TestPassword = NStr::CWStr(m_Settings.f_GetValue(gc_TestPasswordKey, NStr::CStr(gc_TestPasswordDefault)));

		uint32_t ClientsFrom = uint32_t(fGetNumber("ClientsFrom", "0"));
		uint32_t ClientsTo = uint32_t(fGetNumber("ClientsTo", "10"));
		fg_OrderBounds(*this, "ClientsFrom ({}) greater than ClientsTo ({}), setting to {}", ClientsFrom, ClientsTo);
		uint32_t nProjects = uint32_t(fGetNumber("Projects", "1"));
		// In their ranges: the settings were checked when read.
		uint32_t ClientsPerProject = uint32_t(fGetNumber("ClientsPerProject", "1"));
		uint32_t TasksPerProject = uint32_t(fGetNumber("TasksPerProject", "1"));
		m_MinReconnectDelay = fGetNumber("MinReconnectDelay", "0");
		m_MaxReconnectDelay = fGetNumber("MaxReconnectDelay", "0");
		fg_OrderBounds(*this, "MinReconnectDelay ({}) greater than MaxReconnectDelay ({}), setting to {}", m_MinReconnectDelay, m_MaxReconnectDelay);
		m_MinSessionTime = fGetNumber("MinSessionTime", "-1");
		m_MaxSessionTime = fGetNumber("MaxSessionTime", "-1");
		fg_OrderBounds(*this, "MinSessionTime ({}) greater than MaxSessionTime ({}), setting to {}", m_MinSessionTime, m_MaxSessionTime);

		// Within what the process holds: the settings were checked when read.
		uint64_t const nClients = uint64_t(ClientsTo) - ClientsFrom + 1;
		if (!fg_IsNamePatternSound(m_UserNamePattern))
		{
			f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("UserName ({}) is not a valid name pattern; nothing is set up").f_AddArg(UserNameBase).f_GetStr());
			m_LastStatusTime = NTime::CTime::fs_Unset();
			return;
		}
		uint32_t nUsers = uint32_t(nClients);
		m_StatusInterval = uint32_t(fGetNumber("StatusInterval", "300"));
		m_LastStatusTime = NTime::fg_GetTime();
		f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("{} users, {} projects, {} users per project, {} tasks per project")
				  .f_AddArg(nUsers)
				  .f_AddArg(nProjects)
				  .f_AddArg(ClientsPerProject)
				  .f_AddArg(TasksPerProject)
				  .f_GetStr());

		// Every resource by name, with its identifier; read again after creations that failed, since another
		// instance may have made the same names meanwhile.
		NContainer::TCMap<NStr::CWStr, uint32_t> ExistingNames;
		NContainer::TCVector<uint32_t> SeenIds; // sorted
		auto fReadNames = [&](CSdkIdList const *_pList) {
			size_t const nSeen = SeenIds.f_GetLen();
			for (uint32_t iResource = 0; iResource < fg_Count(_pList); ++iResource)
			{
				if (fEnded())
					return false;
				uint32_t Id = _pList->m_pIds[iResource];
				if (std::binary_search(SeenIds.f_GetArray(), SeenIds.f_GetArray() + nSeen, Id))
					continue;
				SeenIds.f_InsertLast(Id);
				TCSdkRecord<CSdkResourceProperties> Properties(Sdk, pSession);
				(void)Sdk.f_Call<EQVZSdkSlot_ResourceGetProperties>(pSession, Id, Properties.f_Out());
				if (Properties.f_Get() && Properties.f_Get()->m_pName)
					(void)ExistingNames.f_FindOrInsert(NStr::CWStr(Properties.f_Get()->m_pName), Id);
			}
			std::sort(SeenIds.f_GetArray(), SeenIds.f_GetArray() + SeenIds.f_GetLen());
			return true;
		};
		if (!fReadNames(Resources.f_Get()))
			return;

		// The ordinary users by client number from the first, whichever set-up created them; unknown where
		// neither the database had one nor this set-up could create it.
		NContainer::TCVector<uint32_t> UserIds;
		UserIds.f_SetLen(nUsers, true);
		for (uint32_t &Id : UserIds)
			Id = gc_NoIdentifier;

		struct CFailedCreation
		{
			NStr::CWStr m_Name;
			int32_t m_Result;
		};
		NContainer::TCVector<CFailedCreation> FailedCreations;
		auto fCreateUser = [&](NStr::CWStr const &_Name, uint32_t _Type, char16_t const *_pEmail) {
			CSdkResourceProperties Properties;
			memset(&Properties, 0, sizeof(Properties));
			Properties.m_pName = _Name.f_GetStr();
			Properties.m_pEmail = _pEmail;
			Properties.m_Rights = 15;
			Properties.m_ResourceType = _Type;
			Properties.m_ResourceGroup = gc_NoIdentifier;
			uint32_t Id = gc_NoIdentifier;
			int32_t Result = Sdk.f_Call<EQVZSdkSlot_ResourceCreate>(pSession, &Properties, m_TestPassword.f_GetStr(), uint32_t(1), &Id);
			// Told once the names are read again: a name another instance made meanwhile is no failure.
			if (Result != 0)
				FailedCreations.f_InsertLast(CFailedCreation{_Name, Result});
			(void)Sdk.f_Call<EQVZSdkSlot_SessionProcess>(pSession);
			return Result == 0 ? Id : gc_NoIdentifier;
		};

		for (uint32_t iUser = 0; iUser < nUsers; ++iUser)
		{
			if (fEnded())
				return;
			uint32_t ClientNumber = ClientsFrom + iUser;
			NStr::CWStr SdkUserName = NStr::TCFormat<NStr::CStrTraits_CWStr>(m_SdkUserNamePattern).f_AddArg(ClientNumber).f_GetStr();
			NStr::CWStr UserName = NStr::TCFormat<NStr::CStrTraits_CWStr>(m_UserNamePattern).f_AddArg(ClientNumber).f_GetStr();
			if (!ExistingNames.f_Find(SdkUserName))
			{
				(void)fCreateUser(SdkUserName, EQVZSdkResourceType_SdkUser, nullptr);
				if (fEnded())
					return;
			}
			if (uint32_t const *pExisting = ExistingNames.f_Find(UserName))
				UserIds[iUser] = *pExisting;
			else
				UserIds[iUser] = fCreateUser(UserName, EQVZSdkResourceType_User, Email.f_GetStr());
		}
		if (!FailedCreations.f_IsEmpty())
		{
			TCSdkRecord<CSdkIdList> Current(Sdk, pSession);
			(void)Sdk.f_Call<EQVZSdkSlot_ResourceEnum>(pSession, Current.f_Out());
			if (!fReadNames(Current.f_Get()))
				return;
			for (CFailedCreation const &Failed : FailedCreations)
			{
				if (!ExistingNames.f_Find(Failed.m_Name))
				{
					f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("Creating {} failed with {}\n").f_AddArg(Failed.m_Name).f_AddArg(fg_SdkErrorText(Failed.m_Result)).f_GetStr());
				}
			}
			for (uint32_t iUser = 0; iUser < nUsers; ++iUser)
			{
				if (UserIds[iUser] != gc_NoIdentifier)
					continue;
				uint32_t const ClientNumber = ClientsFrom + iUser;
				NStr::CWStr UserName = NStr::TCFormat<NStr::CStrTraits_CWStr>(m_UserNamePattern).f_AddArg(ClientNumber).f_GetStr();
				if (uint32_t const *pExisting = ExistingNames.f_Find(UserName))
					UserIds[iUser] = *pExisting;
			}
		}
		// Which identifiers are this instance's own ordinary users: a project whose first member is one of
		// them is this instance's to fill.
		NContainer::TCVector<uint32_t> OwnUsers = UserIds; // sorted
		std::sort(OwnUsers.f_GetArray(), OwnUsers.f_GetArray() + OwnUsers.f_GetLen());
		auto fIsOwnUser = [&](uint32_t _Id) {
			return _Id != gc_NoIdentifier && std::binary_search(OwnUsers.f_GetArray(), OwnUsers.f_GetArray() + OwnUsers.f_GetLen(), _Id);
		};

		// The project of a name, looked up in a project list without regard to case.
		auto fFindProject = [&](CSdkIdList const *_pList, NStr::CWStr const &_Name) {
			for (uint32_t iExisting = 0; iExisting < fg_Count(_pList); ++iExisting)
			{
				TCSdkRecord<CSdkProjectProperties> Properties(Sdk, pSession);
				uint32_t Id = _pList->m_pIds[iExisting];
				(void)Sdk.f_Call<EQVZSdkSlot_ProjectGetProperties>(pSession, Id, Properties.f_Out());
				if (Properties.f_Get() && Properties.f_Get()->m_pName && NStr::fg_CompareNoCase(Properties.f_Get()->m_pName, _Name.f_GetStr()) == 0)
					return Id;
			}
			return gc_NoIdentifier;
		};

		// Members are handed out in turn across all projects.
		uint32_t iNextMember = 0;
		uint32_t nLeftAsFound = 0;
		for (uint32_t iProject = 0; iProject < nProjects; ++iProject)
		{
			if (fEnded())
				return;
			NStr::CWStr ProjectName = NStr::TCFormat<NStr::CStrTraits_CWStr>(u"TestProject_{sj4,sf0}").f_AddArg(iProject).f_GetStr();

			uint32_t ProjectId = fFindProject(Projects.f_Get(), ProjectName);
			bool bCreated = false;
			if (ProjectId == gc_NoIdentifier)
			{
				CSdkProjectProperties Properties;
				memset(&Properties, 0, sizeof(Properties));
				Properties.m_pName = ProjectName.f_GetStr();
				Properties.m_Field1C = 1;
				Properties.m_Field20 = 1;
				Properties.m_Field24 = 1;
				Properties.m_Field28 = 1;
				bCreated = Sdk.f_Call<EQVZSdkSlot_ProjectCreate>(pSession, &Properties, &ProjectId) == 0;
				if (!bCreated)
				{
					// The server holds one project of a name: one made since the list was read (by this pass
					// under a name that repeats, or by another instance) is taken.
					ProjectId = gc_NoIdentifier;
					TCSdkRecord<CSdkIdList> Current(Sdk, pSession);
					(void)Sdk.f_Call<EQVZSdkSlot_ProjectEnum>(pSession, Current.f_Out());
					ProjectId = fFindProject(Current.f_Get(), ProjectName);
					// Made meanwhile: the instance that made it fills it.
					if (ProjectId != gc_NoIdentifier)
						++nLeftAsFound;
					continue;
				}
			}
			if (ProjectId == gc_NoIdentifier)
				continue;

			{
				// Instances that fill one project at once would each add what they find missing. Only one fills
				// it: the one whose user the server took as the project's first member (it keeps the members in
				// the order they came and each member once). Without members wanted, the one that made it.
				TCSdkRecord<CSdkIdList> Members(Sdk, pSession);
				(void)Sdk.f_Call<EQVZSdkSlot_ProjectResourceEnum>(pSession, ProjectId, Members.f_Out());
				if (ClientsPerProject > 0 && Members.f_Get() && Members.f_Get()->m_Count == 0)
				{
					for (uint32_t iCandidate = 0; iCandidate < nUsers; ++iCandidate)
					{
						uint32_t const Candidate = UserIds[(iNextMember + iCandidate) % nUsers];
						if (Candidate == gc_NoIdentifier)
							continue;
						CSdkProjectResourceProperties Member;
						memset(&Member, 0, sizeof(Member));
						Member.m_MemberFlags = 4;
						(void)Sdk.f_Call<EQVZSdkSlot_ProjectResourceAdd>(pSession, ProjectId, Candidate, &Member);
						(void)Sdk.f_Call<EQVZSdkSlot_ProjectResourceEnum>(pSession, ProjectId, Members.f_Out());
						break;
					}
				}
				bool const bOwn = ClientsPerProject > 0 ? Members.f_Get() && Members.f_Get()->m_Count > 0 && fIsOwnUser(Members.f_Get()->m_pIds[0])
														: bCreated;
				if (!bOwn)
				{
					++nLeftAsFound;
					continue;
				}
				if (Members.f_Get() && Members.f_Get()->m_Count < ClientsPerProject)
				{
					CSdkProjectResourceProperties Member;
					memset(&Member, 0, sizeof(Member));
					Member.m_MemberFlags = 4;
					uint32_t nWanted = ClientsPerProject - Members.f_Get()->m_Count;
					// Each addition takes the next user in turn that the enumerated list lacks; a full round of
					// users already in it ends the additions to this project.
					while (nWanted > 0 && nUsers > 0)
					{
						if (fEnded())
							return;
						uint32_t nAttempts = nUsers;
						while (nAttempts > 0 && fg_Contains(Members.f_Get(), UserIds[iNextMember]))
						{
							iNextMember = (iNextMember + 1) % nUsers;
							--nAttempts;
						}
						if (nAttempts == 0)
							break;
						if (UserIds[iNextMember] != gc_NoIdentifier)
							(void)Sdk.f_Call<EQVZSdkSlot_ProjectResourceAdd>(pSession, ProjectId, UserIds[iNextMember], &Member);
						iNextMember = (iNextMember + 1) % nUsers;
						--nWanted;
					}
				}
			}

			TCSdkRecord<CSdkIdList> Tasks(Sdk, pSession);
			(void)Sdk.f_Call<EQVZSdkSlot_TaskEnum>(pSession, ProjectId, Tasks.f_Out());
			// From here on the main session acts as the first client's ordinary user.
			(void)Sdk.f_Call<EQVZSdkSlot_ResourceImpersonate>(pSession, nUsers ? UserIds[0] : gc_NoIdentifier, uint32_t(1), uint32_t(0));
			if (Tasks.f_Get())
			{
				// A set-up cut short between creating a task and completing it left that task the project's
				// last: it is completed (again, when it was).
				if (Tasks.f_Get()->m_Count > 0)
					(void)Sdk.f_Call<EQVZSdkSlot_TaskSetFullyCreated>(pSession, Tasks.f_Get()->m_pIds[Tasks.f_Get()->m_Count - 1]);
				for (uint32_t iTask = Tasks.f_Get()->m_Count; iTask < TasksPerProject; ++iTask)
				{
					if (fEnded())
						return;
					CSdkTaskCreateData Task;
					memset(&Task, 0, sizeof(Task));
					Task.m_Field08 = 0xFFFFFFFF;
					Task.m_Field0C = 1;
					Task.m_Field10 = 1;
					Task.m_Field14 = 0xFFFFFFFF;
					Task.m_Field18 = 0xFFFFFFFF;
					Task.m_Field20 = 0xFFFFFFFF;
					Task.m_Field30 = 0xFFFFFFFF;
					Task.m_Field3C = 0xFFFFFFFE;
					CSdkTaskCreateList TaskList;
					memset(&TaskList, 0, sizeof(TaskList));
					TaskList.m_Count = 1;
					TaskList.m_pTasks = &Task;
					TCSdkRecord<CSdkTaskCreateResult> Created(Sdk, pSession);
					(void)Sdk.f_Call<EQVZSdkSlot_TaskCreateUnified>(pSession, ProjectId, &TaskList, Created.f_Out());
					if (Created.f_Get() && Created.f_Get()->m_Count && Created.f_Get()->m_pEntries)
					{
						uint32_t TaskId = gc_NoIdentifier;
						(void)Sdk.f_Call<EQVZSdkSlot_TaskRefGetTask>(pSession, Created.f_Get()->m_pEntries[0].m_TaskRef, &TaskId);
						(void)Sdk.f_Call<EQVZSdkSlot_TaskSetFullyCreated>(pSession, TaskId);
					}
				}
			}
		}
		Resources.f_Free();
		Projects.f_Free();
		if (nLeftAsFound)
		{
			f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("{} of {} projects left as found: another instance or an earlier run fills them")
					  .f_AddArg(nLeftAsFound)
					  .f_AddArg(nProjects)
					  .f_GetStr());
		}

		for (uint32_t iUser = 0; iUser < nUsers; ++iUser)
		{
			// A stop during a long start-up, or the main session lost, ends it here rather than after every
			// client started.
			if (fEnded())
				break;
			(void)NPtr::fg_MakeUnique<CStressTesterClient>(*this, ClientsFrom + iUser).f_Detach();
			NPlatform::fg_SleepMs(gc_ClientStartSpacingMs);
		}
	}
}

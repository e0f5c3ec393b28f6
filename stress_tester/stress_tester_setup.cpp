// The set-up of the test data after each login of the main session: two users per client number, the test
// projects with their members and tasks, created only where missing, then one client thread per number.
// Apart from the user and project creations no result is looked at: a failed call counts as an empty answer.
// The set-up ends early on a stop request and once the main session is lost.

#include "stress_tester/sdk_error_text.h"
#include "stress_tester/settings.h"
#include "stress_tester/stress_tester.h"
#include "stress_tester/user_name_pattern.h"
#include "vyr/container/map.h"
#include "vyr/container/vector.h"
#include "vyr/exception/exception.h"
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
		constexpr uint32_t mc_NoIdentifier = 0xFFFFFFFF;

		// A list the SDK returned, given back when the holder goes; a failed call leaves it empty.
		template <typename t_CRecord>
		class TCSdkRecord
		{
		public:
			TCSdkRecord(CSdkFunctionTable const &_Table, QVZSdkSession *_pSession) noexcept
				: m_Table(_Table)
				, m_pSession(_pSession)
			{
			}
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

		// One pass of the set-up over the main session, a step a function: the lists it started from, the
		// names it found, the users it has and the projects it left to others.
		class CSetupPass
		{
		public:
			// Asks for the resource and project lists at once: they are what the pass starts from.
			CSetupPass(CStressTester &_Tester, CSdkFunctionTable const &_Sdk, QVZSdkSession *_pSession)
				: m_Tester(_Tester)
				, m_Sdk(_Sdk)
				, m_pSession(_pSession)
				, m_Settings(_Tester.f_GetSettings())
				, m_Resources(_Sdk, _pSession)
				, m_Projects(_Sdk, _pSession)
			{
				(void)m_Sdk.f_Call<EQVZSdkSlot_ResourceEnum>(m_pSession, m_Resources.f_Out());
				(void)m_Sdk.f_Call<EQVZSdkSlot_ProjectEnum>(m_pSession, m_Projects.f_Out());
			}

			// A stop request, or the main session lost: nothing more is created and no client is started.
			[[nodiscard]] bool f_Ended() const
			{
				// Creating the data for thousands of clients takes minutes: the status lines go on meanwhile.
				m_Tester.f_LogSetupStatusIfDue(m_nUsers, m_pWhat, m_nDone, m_nAll);
				return m_Tester.f_GetState() == NThread::CThread::EState_StopRequested
					|| m_Sdk.f_Call<EQVZSdkSlot_SessionProcess>(m_pSession) == EQVZSdkResult_ConnectionLost;
			}

			// The users of client numbers _ClientsFrom on, then the projects with their members and tasks;
			// false when the pass ended early.
			bool f_CreateTestData(NStr::CWStr const &_UserNamePattern, NStr::CWStr const &_SdkUserNamePattern, uint32_t _ClientsFrom, uint32_t _nUsers)
			{
				m_pUserNamePattern = &_UserNamePattern;
				m_ClientsFrom = _ClientsFrom;
				m_nUsers = _nUsers;
				if (!fp_ReadNames(m_Resources.f_Get()))
					return false;
				if (!fp_CreateUsers(_SdkUserNamePattern) || !fp_ReadCreatedNames())
					return false;
				// Which identifiers are this instance's own ordinary users: a project whose first member is one
				// of them is this instance's to fill.
				m_OwnUsers = m_UserIds;
				std::sort(m_OwnUsers.f_GetArray(), m_OwnUsers.f_GetArray() + m_OwnUsers.f_GetLen());
				for (uint32_t iProject = 0; iProject < m_Settings.m_nProjects; ++iProject)
				{
					fp_Progress("projects", iProject, m_Settings.m_nProjects);
					if (f_Ended() || !fp_SetUpProject(iProject))
						return false;
				}
				m_Resources.f_Free();
				m_Projects.f_Free();
				if (m_nLeftAsFound)
				{
					m_Tester.f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("{} of {} projects left as found: another instance or an earlier run fills them")
									   .f_AddArg(m_nLeftAsFound)
									   .f_AddArg(m_Settings.m_nProjects)
									   .f_GetStr());
				}
				return true;
			}

		private:
			void fp_Progress(char const *_pWhat, uint32_t _nDone, uint32_t _nAll) noexcept
			{
				m_pWhat = _pWhat;
				m_nDone = _nDone;
				m_nAll = _nAll;
			}

			struct CFailedCreation
			{
				NStr::CWStr m_Name;
				int32_t m_Result;
			};

			[[nodiscard]] NStr::CWStr fp_UserName(NStr::CWStr const &_Pattern, uint32_t _iUser) const
			{
				uint32_t const ClientNumber = m_ClientsFrom + _iUser;
				return NStr::TCFormat<NStr::CStrTraits_CWStr>(_Pattern).f_AddArg(ClientNumber).f_GetStr();
			}

			// Every resource by name, with its identifier; read again after creations that failed, since
			// another instance may have made the same names meanwhile.
			bool fp_ReadNames(CSdkIdList const *_pList)
			{
				size_t const nSeen = m_SeenIds.f_GetLen();
				for (uint32_t iResource = 0; iResource < fg_Count(_pList); ++iResource)
				{
					fp_Progress("existing users and resources read", iResource, fg_Count(_pList));
					if (f_Ended())
						return false;
					uint32_t Id = _pList->m_pIds[iResource];
					if (std::binary_search(m_SeenIds.f_GetArray(), m_SeenIds.f_GetArray() + nSeen, Id))
						continue;
					m_SeenIds.f_InsertLast(Id);
					TCSdkRecord<CSdkResourceProperties> Properties(m_Sdk, m_pSession);
					(void)m_Sdk.f_Call<EQVZSdkSlot_ResourceGetProperties>(m_pSession, Id, Properties.f_Out());
					if (Properties.f_Get() && Properties.f_Get()->m_pName)
						(void)m_ExistingNames.f_FindOrInsert(NStr::CWStr(Properties.f_Get()->m_pName), Id);
				}
				std::sort(m_SeenIds.f_GetArray(), m_SeenIds.f_GetArray() + m_SeenIds.f_GetLen());
				return true;
			}

			uint32_t fp_CreateUser(NStr::CWStr const &_Name, uint32_t _Type, char16_t const *_pEmail)
			{
				CSdkResourceProperties Properties;
				memset(&Properties, 0, sizeof(Properties));
				Properties.m_pName = _Name.f_GetStr();
				Properties.m_pEmail = _pEmail;
				Properties.m_Rights = 15;
				Properties.m_ResourceType = _Type;
				Properties.m_ResourceGroup = mc_NoIdentifier;
				uint32_t Id = mc_NoIdentifier;
				int32_t Result =
					m_Sdk.f_Call<EQVZSdkSlot_ResourceCreate>(m_pSession, &Properties, m_Settings.m_TestPassword.f_GetStr(), uint32_t(1), &Id);
				// Told once the names are read again: a name another instance made meanwhile is no failure.
				if (Result != 0)
					m_FailedCreations.f_InsertLast(CFailedCreation{_Name, Result});
				(void)m_Sdk.f_Call<EQVZSdkSlot_SessionProcess>(m_pSession);
				return Result == 0 ? Id : mc_NoIdentifier;
			}

			// The ordinary users by client number from the first, whichever set-up created them; unknown where
			// neither the database had one nor this set-up could create it.
			bool fp_CreateUsers(NStr::CWStr const &_SdkUserNamePattern)
			{
				m_UserIds.f_SetLen(m_nUsers, true);
				for (uint32_t &Id : m_UserIds)
					Id = mc_NoIdentifier;
				for (uint32_t iUser = 0; iUser < m_nUsers; ++iUser)
				{
					fp_Progress("test users made or found", iUser, m_nUsers);
					if (f_Ended())
						return false;
					NStr::CWStr SdkUserName = fp_UserName(_SdkUserNamePattern, iUser);
					NStr::CWStr UserName = fp_UserName(*m_pUserNamePattern, iUser);
					if (!m_ExistingNames.f_Find(SdkUserName))
					{
						(void)fp_CreateUser(SdkUserName, EQVZSdkResourceType_SdkUser, nullptr);
						if (f_Ended())
							return false;
					}
					if (uint32_t const *pExisting = m_ExistingNames.f_Find(UserName))
						m_UserIds[iUser] = *pExisting;
					else
						m_UserIds[iUser] = fp_CreateUser(UserName, EQVZSdkResourceType_User, m_Settings.m_Email.f_GetStr());
				}
				return true;
			}

			// After failed creations: the names read again, the failures that no other instance made good
			// logged, and the users another instance made taken.
			bool fp_ReadCreatedNames()
			{
				if (m_FailedCreations.f_IsEmpty())
					return true;
				TCSdkRecord<CSdkIdList> Current(m_Sdk, m_pSession);
				(void)m_Sdk.f_Call<EQVZSdkSlot_ResourceEnum>(m_pSession, Current.f_Out());
				if (!fp_ReadNames(Current.f_Get()))
					return false;
				for (CFailedCreation const &Failed : m_FailedCreations)
				{
					if (!m_ExistingNames.f_Find(Failed.m_Name))
					{
						m_Tester.f_Log(
							NStr::TCFormat<NStr::CStrTraits_CStr>("Creating {} failed with {}").f_AddArg(Failed.m_Name).f_AddArg(fg_SdkErrorText(Failed.m_Result)).f_GetStr());
					}
				}
				for (uint32_t iUser = 0; iUser < m_nUsers; ++iUser)
				{
					if (m_UserIds[iUser] != mc_NoIdentifier)
						continue;
					if (uint32_t const *pExisting = m_ExistingNames.f_Find(fp_UserName(*m_pUserNamePattern, iUser)))
						m_UserIds[iUser] = *pExisting;
				}
				return true;
			}

			[[nodiscard]] bool fp_IsOwnUser(uint32_t _Id) const
			{
				return _Id != mc_NoIdentifier && std::binary_search(m_OwnUsers.f_GetArray(), m_OwnUsers.f_GetArray() + m_OwnUsers.f_GetLen(), _Id);
			}

			// The project of a name, looked up in a project list without regard to case.
			uint32_t fp_FindProject(CSdkIdList const *_pList, NStr::CWStr const &_Name)
			{
				for (uint32_t iExisting = 0; iExisting < fg_Count(_pList); ++iExisting)
				{
					TCSdkRecord<CSdkProjectProperties> Properties(m_Sdk, m_pSession);
					uint32_t Id = _pList->m_pIds[iExisting];
					(void)m_Sdk.f_Call<EQVZSdkSlot_ProjectGetProperties>(m_pSession, Id, Properties.f_Out());
					if (Properties.f_Get() && Properties.f_Get()->m_pName && NStr::fg_CompareNoCase(Properties.f_Get()->m_pName, _Name.f_GetStr()) == 0)
						return Id;
				}
				return mc_NoIdentifier;
			}

			// The project of the number, made when the list lacks it; unknown when it is not this pass's to
			// fill (or could not be made).
			[[nodiscard]] static NStr::CWStr fsp_ProjectName(uint32_t _iProject)
			{
				return NStr::TCFormat<NStr::CStrTraits_CWStr>(u"TestProject_{sj4,sf0}").f_AddArg(_iProject).f_GetStr();
			}

			uint32_t fp_FindOrCreateProject(uint32_t _iProject, bool &_obCreated)
			{
				NStr::CWStr ProjectName = fsp_ProjectName(_iProject);
				uint32_t ProjectId = fp_FindProject(m_Projects.f_Get(), ProjectName);
				_obCreated = false;
				if (ProjectId != mc_NoIdentifier)
					return ProjectId;
				CSdkProjectProperties Properties;
				memset(&Properties, 0, sizeof(Properties));
				Properties.m_pName = ProjectName.f_GetStr();
				Properties.m_Field1C = 1;
				Properties.m_Field20 = 1;
				Properties.m_Field24 = 1;
				Properties.m_Field28 = 1;
				_obCreated = m_Sdk.f_Call<EQVZSdkSlot_ProjectCreate>(m_pSession, &Properties, &ProjectId) == 0;
				if (_obCreated)
					return ProjectId;
				// The server holds one project of a name: one made since the list was read (by this pass under a
				// name that repeats, or by another instance) is taken.
				TCSdkRecord<CSdkIdList> Current(m_Sdk, m_pSession);
				(void)m_Sdk.f_Call<EQVZSdkSlot_ProjectEnum>(m_pSession, Current.f_Out());
				// Made meanwhile: the instance that made it fills it.
				if (fp_FindProject(Current.f_Get(), ProjectName) != mc_NoIdentifier)
					++m_nLeftAsFound;
				return mc_NoIdentifier;
			}

			// Instances that fill one project at once would each add what they find missing. Only one fills
			// it: the one whose user the server took as the project's first member (it keeps the members in
			// the order they came and each member once). Without members wanted, the one that made it.
			[[nodiscard]] bool fp_ClaimProject(uint32_t _ProjectId, bool _bCreated, TCSdkRecord<CSdkIdList> &_Members)
			{
				if (m_Settings.m_ClientsPerProject > 0 && _Members.f_Get() && _Members.f_Get()->m_Count == 0)
				{
					for (uint32_t iCandidate = 0; iCandidate < m_nUsers; ++iCandidate)
					{
						uint32_t const Candidate = m_UserIds[(m_iNextMember + iCandidate) % m_nUsers];
						if (Candidate == mc_NoIdentifier)
							continue;
						CSdkProjectResourceProperties Member;
						memset(&Member, 0, sizeof(Member));
						Member.m_MemberFlags = 4;
						(void)m_Sdk.f_Call<EQVZSdkSlot_ProjectResourceAdd>(m_pSession, _ProjectId, Candidate, &Member);
						(void)m_Sdk.f_Call<EQVZSdkSlot_ProjectResourceEnum>(m_pSession, _ProjectId, _Members.f_Out());
						break;
					}
				}
				if (m_Settings.m_ClientsPerProject == 0)
					return _bCreated;
				return _Members.f_Get() && _Members.f_Get()->m_Count > 0 && fp_IsOwnUser(_Members.f_Get()->m_pIds[0]);
			}

			// Members are handed out in turn across all projects: each addition takes the next user in turn
			// that the enumerated list lacks. Only this instance's users can be added, each once: a project
			// left with fewer members than asked is logged with the reason. False when the pass ended.
			bool fp_AddMembers(uint32_t _iProject, uint32_t _ProjectId, CSdkIdList const *_pMembers)
			{
				if (!_pMembers || _pMembers->m_Count >= m_Settings.m_ClientsPerProject)
					return true;
				NContainer::TCVector<uint32_t> Members;
				Members.f_InsertLast(_pMembers->m_pIds, _pMembers->m_Count);
				std::sort(Members.f_GetArray(), Members.f_GetArray() + Members.f_GetLen());
				auto fCandidate = [&](uint32_t _Id) {
					return _Id != mc_NoIdentifier && !std::binary_search(Members.f_GetArray(), Members.f_GetArray() + Members.f_GetLen(), _Id);
				};
				uint32_t nKnown = 0;
				uint32_t nCandidates = 0;
				for (uint32_t Id : m_UserIds)
				{
					nKnown += Id != mc_NoIdentifier ? 1 : 0;
					nCandidates += fCandidate(Id) ? 1 : 0;
				}
				CSdkProjectResourceProperties Member;
				memset(&Member, 0, sizeof(Member));
				Member.m_MemberFlags = 4;
				uint32_t const nWanted = m_Settings.m_ClientsPerProject - _pMembers->m_Count;
				uint32_t const nAdded = std::min(nWanted, nCandidates);
				for (uint32_t iAdded = 0; iAdded < nAdded; ++iAdded)
				{
					if (f_Ended())
						return false;
					while (!fCandidate(m_UserIds[m_iNextMember]))
						m_iNextMember = (m_iNextMember + 1) % m_nUsers;
					(void)m_Sdk.f_Call<EQVZSdkSlot_ProjectResourceAdd>(m_pSession, _ProjectId, m_UserIds[m_iNextMember], &Member);
					m_iNextMember = (m_iNextMember + 1) % m_nUsers;
				}
				if (nAdded < nWanted)
				{
					uint32_t const nUnknown = m_nUsers - nKnown;
					NStr::CStr Unknown;
					if (nUnknown)
						Unknown = NStr::TCFormat<NStr::CStrTraits_CStr>(" ({} of its {} could not be created)").f_AddArg(nUnknown).f_AddArg(m_nUsers).f_GetStr();
					NStr::CWStr const Name = fsp_ProjectName(_iProject);
					uint32_t const nMembers = _pMembers->m_Count + nAdded;
					m_Tester.f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("{} has {} members of the {} asked: this instance has only {} test users{}")
									   .f_AddArg(Name)
									   .f_AddArg(nMembers)
									   .f_AddArg(m_Settings.m_ClientsPerProject)
									   .f_AddArg(nKnown)
									   .f_AddArg(Unknown)
									   .f_GetStr());
				}
				return true;
			}

			// The tasks the project lacks, one at a time; false when the pass ended.
			bool fp_AddTasks(uint32_t _ProjectId)
			{
				TCSdkRecord<CSdkIdList> Tasks(m_Sdk, m_pSession);
				(void)m_Sdk.f_Call<EQVZSdkSlot_TaskEnum>(m_pSession, _ProjectId, Tasks.f_Out());
				// From here on the main session acts as the first client's ordinary user.
				(void)m_Sdk.f_Call<EQVZSdkSlot_ResourceImpersonate>(m_pSession, m_nUsers ? m_UserIds[0] : mc_NoIdentifier, uint32_t(1), uint32_t(0));
				if (!Tasks.f_Get())
					return true;
				// A set-up cut short between creating a task and completing it left that task the project's last:
				// it is completed (again, when it was).
				if (Tasks.f_Get()->m_Count > 0)
					(void)m_Sdk.f_Call<EQVZSdkSlot_TaskSetFullyCreated>(m_pSession, Tasks.f_Get()->m_pIds[Tasks.f_Get()->m_Count - 1]);
				for (uint32_t iTask = Tasks.f_Get()->m_Count; iTask < m_Settings.m_TasksPerProject; ++iTask)
				{
					if (f_Ended())
						return false;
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
					TCSdkRecord<CSdkTaskCreateResult> Created(m_Sdk, m_pSession);
					(void)m_Sdk.f_Call<EQVZSdkSlot_TaskCreateUnified>(m_pSession, _ProjectId, &TaskList, Created.f_Out());
					if (Created.f_Get() && Created.f_Get()->m_Count && Created.f_Get()->m_pEntries)
					{
						uint32_t TaskId = mc_NoIdentifier;
						(void)m_Sdk.f_Call<EQVZSdkSlot_TaskRefGetTask>(m_pSession, Created.f_Get()->m_pEntries[0].m_TaskRef, &TaskId);
						(void)m_Sdk.f_Call<EQVZSdkSlot_TaskSetFullyCreated>(m_pSession, TaskId);
					}
				}
				return true;
			}

			// One project: found or made, claimed, given its members and its tasks; false when the pass ended.
			bool fp_SetUpProject(uint32_t _iProject)
			{
				bool bCreated = false;
				uint32_t const ProjectId = fp_FindOrCreateProject(_iProject, bCreated);
				if (ProjectId == mc_NoIdentifier)
					return true;
				{
					TCSdkRecord<CSdkIdList> Members(m_Sdk, m_pSession);
					(void)m_Sdk.f_Call<EQVZSdkSlot_ProjectResourceEnum>(m_pSession, ProjectId, Members.f_Out());
					if (!fp_ClaimProject(ProjectId, bCreated, Members))
					{
						++m_nLeftAsFound;
						return true;
					}
					if (!fp_AddMembers(_iProject, ProjectId, Members.f_Get()))
						return false;
				}
				return fp_AddTasks(ProjectId);
			}

			CStressTester &m_Tester;
			CSdkFunctionTable const &m_Sdk;
			QVZSdkSession *m_pSession;
			CSettings const &m_Settings;
			TCSdkRecord<CSdkIdList> m_Resources;
			TCSdkRecord<CSdkIdList> m_Projects;
			NStr::CWStr const *m_pUserNamePattern = nullptr;
			uint32_t m_ClientsFrom = 0;
			uint32_t m_nUsers = 0;
			NContainer::TCMap<NStr::CWStr, uint32_t> m_ExistingNames;
			NContainer::TCVector<uint32_t> m_SeenIds; // sorted
			NContainer::TCVector<uint32_t> m_UserIds; // by client number from the first
			NContainer::TCVector<uint32_t> m_OwnUsers; // sorted
			NContainer::TCVector<CFailedCreation> m_FailedCreations;
			uint32_t m_iNextMember = 0;
			uint32_t m_nLeftAsFound = 0;
			// Where the pass stands, for the status line.
			char const *m_pWhat = "lists read";
			uint32_t m_nDone = 0;
			uint32_t m_nAll = 0;
		};
	}

	bool CStressTester::fp_PrepareSetup(uint32_t &_oClientsFrom, uint32_t &_oUserCount)
	{
		CSettings const &Settings = m_Settings;
		m_UserNamePattern = fg_UserNamePattern(Settings.m_UserName);
		m_SdkUserNamePattern = u"SDK_";
		m_SdkUserNamePattern += m_UserNamePattern;

		for (NStr::CStr const &Correction : Settings.m_Corrections)
			f_Log(Correction);
		uint32_t const ClientsFrom = Settings.m_ClientsFrom;

		if (!fg_IsNamePatternSound(m_UserNamePattern))
		{
			f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("UserName ({}) is not a valid name pattern; nothing is set up").f_AddArg(Settings.m_UserName).f_GetStr());
			m_LastStatusTime = NTime::CTime::fs_Unset();
			return false;
		}
		// Within what the process holds: the settings were checked when read.
		uint32_t const nUsers = uint32_t(uint64_t(Settings.m_ClientsTo) - ClientsFrom + 1);
		m_StatusInterval = Settings.m_StatusInterval;
		m_LastStatusTime = NTime::fg_GetTime();
		f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("{} users, {} projects, {} users per project, {} tasks per project")
				  .f_AddArg(nUsers)
				  .f_AddArg(Settings.m_nProjects)
				  .f_AddArg(Settings.m_ClientsPerProject)
				  .f_AddArg(Settings.m_TasksPerProject)
				  .f_GetStr());
		_oClientsFrom = ClientsFrom;
		_oUserCount = nUsers;
		return true;
	}

	void CStressTester::fp_Setup()
	{
		CSetupPass Pass(*this, m_SdkTable, m_pMainSession.load(std::memory_order_relaxed));
		uint32_t ClientsFrom = 0;
		uint32_t nUsers = 0;
		if (!fp_PrepareSetup(ClientsFrom, nUsers) || !Pass.f_CreateTestData(m_UserNamePattern, m_SdkUserNamePattern, ClientsFrom, nUsers))
			return;
		m_ClientsFrom = ClientsFrom;
		m_nClientsWanted = nUsers;
		m_nClientsStarted = 0;
		m_nClientRefusals = 0;
		fp_StartClients();
	}

	void CStressTester::fp_StartClients()
	{
		QVZSdkSession *pSession = m_pMainSession.load(std::memory_order_relaxed);
		bool bStartedSome = false;
		m_ClientStartBegin = NTime::fg_GetTime();
		m_nClientsStartedBefore = m_nClientsStarted;
		while (m_nClientsStarted < m_nClientsWanted)
		{
			// Thousands of clients take minutes to start: the status lines go on meanwhile.
			fp_LogStatusIfDue(NTime::fg_GetTime());
			// A stop during a long start-up, or the main session lost, ends it here rather than after every
			// client started.
			if (f_GetState() == EState_StopRequested || m_SdkTable.f_Call<EQVZSdkSlot_SessionProcess>(pSession) == EQVZSdkResult_ConnectionLost)
				return;
			uint32_t const ClientNumber = m_ClientsFrom + m_nClientsStarted;
			// A thread the system refuses is no fault of the run: the clients it has go on.
			NStr::CStr Refusal;
			try
			{
				NPtr::TCUniquePointer<CStressTesterClient> pClient = NPtr::fg_MakeUnique<CStressTesterClient>(*this, ClientNumber);
				pClient->f_StartThread();
				(void)pClient.f_Detach();
			}
			catch (NException::CExceptionBase const &_Exception)
			{
				Refusal = _Exception.f_GetMessage();
			}
			if (!Refusal.f_IsEmpty())
			{
				fp_ClientRefused(ClientNumber, Refusal, bStartedSome);
				return;
			}
			++m_nClientsStarted;
			bStartedSome = true;
			NPlatform::fg_SleepMs(mc_ClientStartSpacingMs);
		}
		if (m_nClientRefusals)
		{
			fp_EndClientRefusals();
			f_Log(NStr::TCFormat<NStr::CStrTraits_CStr>("All {} client threads started").f_AddArg(m_nClientsWanted).f_GetStr());
			m_nClientRefusals = 0;
		}
	}

	void CStressTester::fp_ClientRefused(uint32_t _ClientNumber, NStr::CStr const &_Reason, bool _bStartedSome)
	{
		// Room that came back for some starts the waits over.
		if (_bStartedSome)
			m_nClientRefusals = 0;
		double const RetrySeconds = fg_RetryDelaySeconds(m_nClientRefusals);
		uint64_t const RetryMs = uint64_t(RetrySeconds * 1000.0);
		++m_nClientRefusals;
		NTime::CTime const Now = NTime::fg_GetTime();
		m_ClientRetryTime = Now + NTime::CTime::fs_FromSeconds(RetrySeconds);
		m_ClientRefusedLine.f_Failure(NStr::TCFormat<NStr::CStrTraits_CStr>("The system refused a thread for client {} ({}): {} out of {} clients run; the "
																			"others are tried again, the next time in {} ms")
										  .f_AddArg(_ClientNumber)
										  .f_AddArg(_Reason)
										  .f_AddArg(m_nClientsStarted)
										  .f_AddArg(m_nClientsWanted)
										  .f_AddArg(RetryMs)
										  .f_GetStr(),
			Now, [this](NStr::CStr const &_Line) { f_Log(_Line); });
	}
}

#pragma once
// The test server's data in SQLite: databases (each with a small version-control tree), resources with
// salted password hashes, projects, members and tasks with their references. A file keeps them across
// restarts; ":memory:" keeps them for one run. Every change is its own committed transaction (a task batch
// is one), and every value reaches SQL as a bound parameter, never as text of a statement.
//
// Texts arrive as UTF-16 units straight from a frame (CText: bytes, unit count), are kept unit for unit
// (as SQL texts, or as blobs of their units where SQLite would change them), and leave as UTF-16.

#include "qvz_sdk_result.h"
#include "sdk/protocol/frame.h"
#include "vyr/container/vector.h"
#include "vyr/str/str.h"

#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;

namespace NVyr::NTestServer
{
	struct CText
	{
		void const *m_pUnits = nullptr;
		uint32_t m_Count = 0;
	};

	struct CResourceRecord
	{
		NStr::CWStr m_Name;
		NStr::CWStr m_Email;
		uint32_t m_Rights = 0;
		uint32_t m_Type = 0;
		uint32_t m_Group = 0;
	};

	struct CFileRecord
	{
		NStr::CWStr m_Name;
		uint64_t m_Size = 0;
		uint32_t m_Flags = 0;
	};

	// Work factor of new password hashes; verification reads it from each stored hash.
	struct CPasswordCost
	{
		uint64_t m_Ops = 1;
		size_t m_MemoryBytes = 8192;
	};

	class CStore
	{
	public:
		enum class ELogin
		{
			mc_Ok,
			mc_NoDatabase,
			mc_Offline,
			mc_BadUser
		};
		using CIds = NContainer::TCVector<uint32_t>;
		// Id lists longer than one answer frame may carry are refused with mc_TooLarge.
		static constexpr size_t mc_MaxIds = NSdk::NProtocol::mc_MaxListCount;
		// The results that name these reasons: the data cannot be given in the form asked for (one answer),
		// and a name that must be unique is not valid (it is taken; an empty one gives the same).
		static constexpr int32_t mc_TooLarge = EQVZSdkResult_CannotConvert;
		static constexpr int32_t mc_NameTaken = EQVZSdkResult_InvalidIdentifier;
		struct CNewTask
		{
			uint32_t m_Task = 0;
			int32_t m_Result = 0;
			uint32_t m_Reference = 0;
		};

		// Opens or creates the store; raises CExceptionSystemImplementation with SQLite's message on failure.
		CStore(char const *_pPath, CPasswordCost const &_Cost);
		~CStore();
		CStore(CStore const &) = delete;
		CStore &operator=(CStore const &) = delete;

		// Administration (the console): false when the database is missing (or, for adding, exists).
		bool f_AddDatabase(CText _Name);
		bool f_SetDatabaseOnline(CText _Name, bool _bOnline);
		enum class EAddUser : uint32_t
		{
			mc_Added,
			mc_NoDatabase,
			mc_UserExists,
			mc_Failed // the password hash or the store failed
		};
		// Adds an ordinary user.
		EAddUser f_AddUser(CText _Database, CText _Name, CText _Password);

		// Looks a login up: on mc_Ok, the database, the user's resource and its stored hash (terminated), against
		// which the password is still to be checked (CPasswordChecker).
		ELogin f_FindLogin(CText _Database, CText _User, uint32_t &_oDatabase, uint32_t &_oResource, NContainer::TCVector<char> &_oHash);
		// A hash of a random password at the cost of new users: what an unknown login is checked against.
		[[nodiscard]] char const *f_GetDummyHash() const noexcept { return m_DummyHash; }
		[[nodiscard]] CPasswordCost const &f_GetCost() const noexcept { return m_Cost; }

		// Calls of a logged-in session, all within its database. Results are SDK result codes.
		int32_t f_ResourceEnum(uint32_t _Database, CIds &_oIds);
		int32_t f_ResourceGet(uint32_t _Database, uint32_t _Resource, CResourceRecord &_oRecord);
		int32_t f_ResourceCreate(uint32_t _Database, CText _Name, CText _Email, uint32_t _Rights, uint32_t _Type, uint32_t _Group,
			CText _Password, uint32_t &_oResource);
		// ResourceCreate in two steps, so that the hash can be made elsewhere in between: 0 when such a
		// resource could be made now, else the result code; then the insert with the finished hash
		// (mc_NameTaken when the name was taken meanwhile).
		int32_t f_ResourceCheckNew(uint32_t _Database, CText _Name, CText _Password);
		int32_t f_ResourceInsert(uint32_t _Database, CText _Name, CText _Email, uint32_t _Rights, uint32_t _Type, uint32_t _Group,
			char const *_pHash, uint32_t &_oResource);
		[[nodiscard]] bool f_ResourceExists(uint32_t _Database, uint32_t _Resource);
		int32_t f_ProjectCreate(uint32_t _Database, CText _Name, uint32_t &_oProject);
		int32_t f_ProjectEnum(uint32_t _Database, CIds &_oIds);
		int32_t f_ProjectGet(uint32_t _Database, uint32_t _Project, NStr::CWStr &_oName);
		int32_t f_MemberAdd(uint32_t _Database, uint32_t _Project, uint32_t _Resource, uint32_t _Flags);
		int32_t f_MemberEnum(uint32_t _Database, uint32_t _Project, CIds &_oIds);
		// Creates _Count tasks in the project by _Creator, each with a new reference, in one transaction: all of
		// them or, with the same failure in every entry, none.
		void f_TaskCreateBatch(uint32_t _Database, uint32_t _Project, uint32_t _Creator, CNewTask *_pTasks, uint32_t _Count);
		int32_t f_TaskEnum(uint32_t _Database, uint32_t _Project, CIds &_oIds);
		int32_t f_TaskRefGetTask(uint32_t _Database, uint32_t _Reference, uint32_t &_oTask);
		int32_t f_TaskSetFullyCreated(uint32_t _Database, uint32_t _Task);
		int32_t f_FileEnum(uint32_t _Database, CText _Folder, NContainer::TCVector<CFileRecord> &_oFiles);

	private:
		enum EStatement : uint32_t;
		sqlite3_stmt *fp_Statement(EStatement _Statement);
		void fp_Execute(char const *_pSql);
		bool fp_Step(EStatement _Statement);
		[[noreturn]] void fp_Raise(char const *_pWhat);
		bool fp_HashPassword(CText _Password, char (&_oHash)[128]);
		bool fp_ProjectInDatabase(uint32_t _Database, uint32_t _Project);
		// The database of a name (mc_Ok or mc_Offline, by whether it takes logins) or mc_NoDatabase.
		ELogin fp_FindDatabase(CText _Name, uint32_t &_oDatabase);
		// The user of a name in the database, with its stored hash (terminated) when _pHash is given; false
		// when there is none (or it has no hash).
		bool fp_FindUser(uint32_t _Database, CText _Name, uint32_t &_oResource, NContainer::TCVector<char> *_pHash);
		int32_t fp_Ids(EStatement _Statement, uint32_t _First, uint32_t _Second, CIds &_oIds);

		sqlite3 *m_pDb = nullptr;
		sqlite3_stmt *m_Statements[32] = {};
		CPasswordCost m_Cost;
		char m_DummyHash[128] = {};
	};
}

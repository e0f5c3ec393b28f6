/*
 * Keeps the test server's databases, users, projects, tasks and file tree in one SQLite file, and
 * hashes passwords with libsodium. A call fetches a prepared statement from a per-store cache,
 * binds its values under a scope that resets it on leaving, steps it, and turns the outcome into a
 * result code or copied-out values. Names pass through one pair of helpers on the way in and out,
 * so that UTF-16 which SQL text cannot hold still matches and comes back. Ids from callers are
 * looked up together with their database, so an id of another database is answered like one that
 * does not exist. Failing to open, set up or prepare throws; a statement that fails while running
 * is reported through the return value.
 */
#include "test_server/store.h"

#include "qvz_sdk_records.h"

#include "vyr/exception/exception.h"
#include "vyr/format/format.h"
#include "vyr/str/fixed_str.h"
#include "vyr/str/str_ops.h"

#include <cstring>
#include <sodium.h>
#include <sqlite3.h>

namespace NVyr::NTestServer
{
	// The value picks both the SQL in mc_Statements and the cached statement in m_Statements. A
	// new entry therefore goes at the same position in both lists; the static_assert in
	// fp_Statement compares only their lengths, so two swapped entries would still build and run
	// the wrong SQL.
	enum CStore::EStatement : uint32_t
	{
		EStatement_DatabaseAdd,
		EStatement_DatabaseSetOnline,
		EStatement_DatabaseFind,
		EStatement_FileAdd,
		EStatement_UserFind,
		EStatement_ResourceAdd,
		EStatement_ResourceEnum,
		EStatement_ResourceGet,
		EStatement_ProjectAdd,
		EStatement_ProjectEnum,
		EStatement_ProjectGet,
		EStatement_MemberAdd,
		EStatement_MemberEnum,
		EStatement_TaskAdd,
		EStatement_TaskEnum,
		EStatement_TaskRefGet,
		EStatement_TaskSetFull,
		EStatement_FileEnum,
		EStatement_FolderExists,
		EStatement_ResourceNameFind,
		EStatement_Begin,
		EStatement_Commit,
		EStatement_Rollback,
		EStatement_Count
	};

	namespace
	{
		// Run each time a store opens: IF NOT EXISTS keeps the tables of an existing file, so a
		// column changed here does not reach a file made earlier. foreign_keys holds for one
		// connection only and has to be set again at every open. Task references are unique over
		// the whole file, not per database.
		char const *const mc_Schema = R"(
			PRAGMA journal_mode = WAL;
			PRAGMA synchronous = NORMAL;
			PRAGMA foreign_keys = ON;
			CREATE TABLE IF NOT EXISTS databases(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, online INTEGER NOT NULL DEFAULT 1);
			CREATE TABLE IF NOT EXISTS resources(id INTEGER PRIMARY KEY, database INTEGER NOT NULL REFERENCES databases(id),
				name TEXT NOT NULL, email TEXT NOT NULL, rights INTEGER NOT NULL, type INTEGER NOT NULL, resource_group INTEGER NOT NULL,
				password TEXT NOT NULL, UNIQUE(database, name));
			CREATE TABLE IF NOT EXISTS projects(id INTEGER PRIMARY KEY, database INTEGER NOT NULL REFERENCES databases(id), name TEXT NOT NULL);
			CREATE TABLE IF NOT EXISTS members(project INTEGER NOT NULL REFERENCES projects(id), resource INTEGER NOT NULL REFERENCES resources(id),
				flags INTEGER NOT NULL, PRIMARY KEY(project, resource));
			CREATE TABLE IF NOT EXISTS tasks(id INTEGER PRIMARY KEY, project INTEGER NOT NULL REFERENCES projects(id), reference INTEGER NOT NULL UNIQUE,
				created_by INTEGER NOT NULL, fully_created INTEGER NOT NULL DEFAULT 0);
			CREATE TABLE IF NOT EXISTS files(id INTEGER PRIMARY KEY, database INTEGER NOT NULL REFERENCES databases(id), folder TEXT NOT NULL,
				name TEXT NOT NULL, size INTEGER NOT NULL, flags INTEGER NOT NULL, UNIQUE(database, folder, name));
		)";

		// Indexed by EStatement.
		char const *const mc_Statements[] = {
			"INSERT INTO databases(name) VALUES(?1)",
			"UPDATE databases SET online = ?2 WHERE name = ?1",
			"SELECT id, online FROM databases WHERE name = ?1",
			"INSERT INTO files(database, folder, name, size, flags) VALUES(?1, ?2, ?3, ?4, ?5)",
			"SELECT id, password FROM resources WHERE database = ?1 AND name = ?2",
			"INSERT INTO resources(database, name, email, rights, type, resource_group, password) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
			"SELECT id FROM resources WHERE database = ?1 ORDER BY id",
			"SELECT name, email, rights, type, resource_group FROM resources WHERE database = ?1 AND id = ?2",
			// One project of a name (letters of either case) per database, checked within the insert.
			"INSERT INTO projects(database, name) SELECT ?1, ?2 WHERE NOT EXISTS (SELECT 1 FROM projects WHERE database = ?1 AND name = ?2 COLLATE NOCASE)",
			"SELECT id FROM projects WHERE database = ?1 ORDER BY id",
			"SELECT name FROM projects WHERE database = ?1 AND id = ?2",
			"INSERT OR IGNORE INTO members(project, resource, flags) VALUES(?1, ?2, ?3)",
			"SELECT resource FROM members WHERE project = ?1 ORDER BY rowid",
			"INSERT INTO tasks(project, reference, created_by) VALUES(?1, (SELECT IFNULL(MAX(reference), 65536) + 1 FROM tasks), ?2) RETURNING id, reference",
			"SELECT id FROM tasks WHERE project = ?1 ORDER BY id",
			"SELECT tasks.id FROM tasks JOIN projects ON projects.id = tasks.project WHERE projects.database = ?1 AND tasks.reference = ?2",
			"UPDATE tasks SET fully_created = 1 WHERE id = ?2 AND project IN (SELECT id FROM projects WHERE database = ?1)",
			"SELECT name, size, flags FROM files WHERE database = ?1 AND folder = ?2 ORDER BY flags DESC, name",
			"SELECT 1 FROM files WHERE database = ?1 AND folder = ?2 AND name = ?3 AND flags = 1",
			"SELECT 1 FROM resources WHERE database = ?1 AND name = ?2",
			"BEGIN IMMEDIATE",
			"COMMIT",
			"ROLLBACK",
		};

		// The tree every new database starts with: folder, name, size, flags (1 a folder).
		struct CSeedFile
		{
			char16_t const *m_pFolder;
			char16_t const *m_pName;
			uint64_t m_Size;
			uint32_t m_Flags;
		};
		// A folder needs a row of its own besides the rows of its content: f_FileEnum first looks
		// for "Builds" as an entry with flags 1 at the root, and only then lists the rows whose
		// folder is "Builds".
		constexpr CSeedFile mc_SeedTree[] = {
			{u"", u"Documents", 0, 1},
			{u"", u"Builds", 0, 1},
			{u"", u"readme.txt", 1200, 0},
			{u"Documents", u"design.txt", 5400, 0},
			{u"Documents", u"plan.txt", 2100, 0},
			{u"Builds", u"build.log", 80000, 0},
		};

		// The result points into the given string and leaves out its terminating zero, so the
		// string has to outlive the CText.
		CText fg_Text(char16_t const *_pText) noexcept
		{
			uint32_t Count = 0;
			while (_pText[Count])
				++Count;
			return CText{_pText, Count};
		}

		// SQLite's UTF-16 texts drop a leading byte-order mark (and swap the text after a swapped one), join or
		// replace lone surrogates and end at a zero unit. Texts free of these are SQL texts, as ever; the others
		// are kept as blobs of their units. One text always takes the same form, so lookups still match.
		bool fg_IsPlainText(CText _Text) noexcept
		{
			auto const *pBytes = static_cast<uint8_t const *>(_Text.m_pUnits);
			for (uint32_t i = 0; i < _Text.m_Count; ++i)
			{
				// Units may lie unaligned in a frame.
				char16_t Unit = char16_t(pBytes[i * 2] | (pBytes[i * 2 + 1] << 8));
				// A low surrogate met here has no high one before it, because the pair step below
				// skips the low half of each good pair. The units D83D DE00 pass as one pair; DE00
				// alone fails.
				if (Unit == 0 || (i == 0 && (Unit == 0xFEFF || Unit == 0xFFFE)) || (Unit >= 0xDC00 && Unit <= 0xDFFF))
					return false;
				if (Unit >= 0xD800 && Unit <= 0xDBFF)
				{
					// A high surrogate in the last place gets 0 as its next unit, which is below
					// 0xDC00 and so fails like any other unpaired one.
					char16_t Next = i + 1 < _Text.m_Count ? char16_t(pBytes[i * 2 + 2] | (pBytes[i * 2 + 3] << 8)) : 0;
					if (Next < 0xDC00 || Next > 0xDFFF)
						return false;
					++i;
				}
			}
			return true;
		}

		// Lengths are given to SQLite in bytes, two for each unit. SQLITE_TRANSIENT makes SQLite
		// copy the text during the call, so the caller's buffer may go away before the statement
		// is stepped. Inserts and lookups must both bind names through here: a text and a blob of
		// the same content never compare equal in SQLite.
		void fg_BindText(sqlite3_stmt *_pStatement, int _Index, CText _Text) noexcept
		{
			// Empty needs a pointer: a null one binds NULL.
			void const *pUnits = _Text.m_Count ? _Text.m_pUnits : "";
			if (fg_IsPlainText(_Text))
				sqlite3_bind_text16(_pStatement, _Index, pUnits, int(_Text.m_Count * 2), SQLITE_TRANSIENT);
			else
				sqlite3_bind_blob(_pStatement, _Index, pUnits, int(_Text.m_Count * 2), SQLITE_TRANSIENT);
		}

		// The way back from fg_BindText: the stored type tells which of the two forms was chosen.
		// The result is a copy, so it stays valid after the statement is stepped or reset.
		NStr::CWStr fg_ColumnText(sqlite3_stmt *_pStatement, int _Column)
		{
			if (sqlite3_column_type(_pStatement, _Column) != SQLITE_BLOB)
			{
				// Read as stored and decoded here: SQLite's own UTF-16 reading turns U+FFFE and U+FFFF into
				// U+FFFD, so a name would not come back as it was made (nor log in).
				auto const *pText = reinterpret_cast<char const *>(sqlite3_column_text(_pStatement, _Column));
				NStr::CWStr Text;
				Text.f_AppendUtf8(pText ? pText : "");
				return Text;
			}
			auto const *pBytes = static_cast<uint8_t const *>(sqlite3_column_blob(_pStatement, _Column));
			size_t nUnits = size_t(sqlite3_column_bytes(_pStatement, _Column)) / 2;
			NContainer::TCVector<char16_t> Units;
			Units.f_SetLen(nUnits + 1);
			// SQLite returns a null pointer for a blob of no bytes, which must not reach memcpy.
			if (nUnits)
				std::memcpy(Units.f_GetArray(), pBytes, nUnits * 2);
			Units[nUnits] = 0;
			return NStr::CWStr(Units.f_GetArray());
		}

		// Resets the statement when the scope ends, so that it never holds a read open.
		class CStatementScope
		{
		public:
			explicit CStatementScope(sqlite3_stmt *_pStatement) noexcept
				: m_pStatement(_pStatement)
			{
			}
			~CStatementScope()
			{
				// Bindings survive a reset, and the cached statement lives as long as the store.
				// Clearing them frees the copied texts and keeps one call's values out of the
				// next. Pointers from sqlite3_column_text or sqlite3_column_blob die with the
				// reset, so whatever is needed from a row is copied before the scope ends.
				sqlite3_reset(m_pStatement);
				sqlite3_clear_bindings(m_pStatement);
			}
			CStatementScope(CStatementScope const &) = delete;
			CStatementScope &operator=(CStatementScope const &) = delete;

		private:
			sqlite3_stmt *m_pStatement;
		};
	}

	// libsodium has to be started before the random bytes and the hash below, and the schema is in
	// place before any statement can be prepared. No statement is prepared in here, so on failure
	// there is only the connection to close.
	CStore::CStore(char const *_pPath, CPasswordCost const &_Cost)
		: m_Cost(_Cost)
	{
		// Only a negative value is a failure: the call returns 1 when the library is already
		// running, as with a second store in one process.
		if (sodium_init() < 0)
			DVyrThrow(NException::CExceptionSystemImplementation, "The password hashing library could not start");
		try
		{
			// SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so two threads
			// must not use one store at the same time.
			if (sqlite3_open_v2(_pPath, &m_pDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
				fp_Raise("open");
			fp_Execute(mc_Schema);
			// Unknown users are checked against this hash, so that they take as long as known ones.
			uint8_t Random[16];
			randombytes_buf(Random, sizeof(Random));
			if (!fp_HashPassword(CText{Random, sizeof(Random) / 2}, m_DummyHash))
				DVyrThrow(NException::CExceptionSystemImplementation, "The password hashing library could not hash");
		}
		catch (...)
		{
			// No destructor runs for a constructor that throws, and SQLite makes a handle even when the open fails.
			sqlite3_close(m_pDb);
			m_pDb = nullptr;
			throw;
		}
	}

	CStore::~CStore()
	{
		// Statements go before the connection, since sqlite3_close refuses to close while one is
		// left. Slots never used are null, which sqlite3_finalize accepts.
		for (sqlite3_stmt *pStatement : m_Statements)
			sqlite3_finalize(pStatement);
		sqlite3_close(m_pDb);
	}

	// Always throws. The text comes from the connection's latest error, so this has to be called
	// before any other SQLite call on it. The handle is null only when SQLite could not allocate
	// one, hence the fixed text.
	void CStore::fp_Raise(char const *_pWhat)
	{
		char const *pError = m_pDb ? sqlite3_errmsg(m_pDb) : "out of memory";
		NStr::TCFormat<NStr::CStrFixed256> Format("SQLite failed to {}: {}");
		DVyrThrow(NException::CExceptionSystemImplementation, Format.f_AddArg(_pWhat).f_AddArg(pError).f_GetStr());
	}

	void CStore::fp_Execute(char const *_pSql)
	{
		if (sqlite3_exec(m_pDb, _pSql, nullptr, nullptr, nullptr) != SQLITE_OK)
			fp_Raise("set up the store");
	}

	// Prepares a statement at its first use and hands out the same one afterwards. Two scopes must
	// therefore not use one EStatement at the same time: the inner one would reset the outer one's
	// rows. After a failed prepare the slot stays null, so the next call tries again.
	sqlite3_stmt *CStore::fp_Statement(EStatement _Statement)
	{
		static_assert(std::size(mc_Statements) == EStatement_Count && EStatement_Count <= sizeof(m_Statements) / sizeof(m_Statements[0]));
		sqlite3_stmt *&pStatement = m_Statements[_Statement];
		if (!pStatement && sqlite3_prepare_v3(m_pDb, mc_Statements[_Statement], -1, SQLITE_PREPARE_PERSISTENT, &pStatement, nullptr) != SQLITE_OK)
			fp_Raise("prepare a statement");
		return pStatement;
	}

	// Hashes the raw bytes of the UTF-16 units, so a check has to be given the same bytes, as the
	// login does with its count times two. The resulting string carries its own salt and cost, so
	// hashes made under another m_Cost can still be checked. False means the hash could not be
	// made, for example for want of memory.
	bool CStore::fp_HashPassword(CText _Password, char (&_oHash)[128])
	{
		static_assert(crypto_pwhash_STRBYTES <= 128);
		return crypto_pwhash_str_alg(_oHash, static_cast<char const *>(_Password.m_pUnits), _Password.m_Count * 2ull, m_Cost.m_Ops,
				   m_Cost.m_MemoryBytes, crypto_pwhash_ALG_ARGON2ID13)
			== 0;
	}

	bool CStore::f_AddDatabase(CText _Name)
	{
		sqlite3_stmt *pStatement = fp_Statement(EStatement_DatabaseAdd);
		{
			CStatementScope Scope(pStatement);
			fg_BindText(pStatement, 1, _Name);
			// The UNIQUE name makes the insert fail for a database that exists; any other failure
			// is answered the same way.
			if (sqlite3_step(pStatement) != SQLITE_DONE)
				return false;
		}
		// Read before the seed files go in, because each of their inserts replaces the last row
		// id.
		int64_t Database = sqlite3_last_insert_rowid(m_pDb);
		sqlite3_stmt *pFile = fp_Statement(EStatement_FileAdd);
		for (CSeedFile const &File : mc_SeedTree)
		{
			CStatementScope Scope(pFile);
			sqlite3_bind_int64(pFile, 1, Database);
			fg_BindText(pFile, 2, fg_Text(File.m_pFolder));
			fg_BindText(pFile, 3, fg_Text(File.m_pName));
			sqlite3_bind_int64(pFile, 4, int64_t(File.m_Size));
			sqlite3_bind_int64(pFile, 5, File.m_Flags);
			sqlite3_step(pFile);
		}
		return true;
	}

	bool CStore::f_SetDatabaseOnline(CText _Name, bool _bOnline)
	{
		sqlite3_stmt *pStatement = fp_Statement(EStatement_DatabaseSetOnline);
		CStatementScope Scope(pStatement);
		fg_BindText(pStatement, 1, _Name);
		sqlite3_bind_int(pStatement, 2, _bOnline ? 1 : 0);
		// An UPDATE that finds no row still ends in SQLITE_DONE, so the count of changed rows
		// tells an unknown name. SQLite counts matched rows, so setting a database online twice
		// succeeds both times.
		return sqlite3_step(pStatement) == SQLITE_DONE && sqlite3_changes(m_pDb) == 1;
	}

	// Fills _oDatabase for an offline database too, which f_AddUser relies on. Without a row, also
	// after a failed read, it stays untouched and the answer is mc_NoDatabase.
	CStore::ELogin CStore::fp_FindDatabase(CText _Name, uint32_t &_oDatabase)
	{
		sqlite3_stmt *pStatement = fp_Statement(EStatement_DatabaseFind);
		CStatementScope Scope(pStatement);
		fg_BindText(pStatement, 1, _Name);
		if (sqlite3_step(pStatement) != SQLITE_ROW)
			return ELogin::mc_NoDatabase;
		_oDatabase = uint32_t(sqlite3_column_int64(pStatement, 0));
		return sqlite3_column_int(pStatement, 1) == 0 ? ELogin::mc_Offline : ELogin::mc_Ok;
	}

	// Pass a null _pHash to ask only for the id. Otherwise the hash is appended with its
	// terminating zero, so the vector should come in empty for its start to be this user's hash.
	// _oResource is written only on success.
	bool CStore::fp_FindUser(uint32_t _Database, CText _Name, uint32_t &_oResource, NContainer::TCVector<char> *_pHash)
	{
		sqlite3_stmt *pStatement = fp_Statement(EStatement_UserFind);
		CStatementScope Scope(pStatement);
		sqlite3_bind_int64(pStatement, 1, _Database);
		fg_BindText(pStatement, 2, _Name);
		if (sqlite3_step(pStatement) != SQLITE_ROW)
			return false;
		if (_pHash)
		{
			auto const *pHash = reinterpret_cast<char const *>(sqlite3_column_text(pStatement, 1));
			if (!pHash)
				return false;
			_pHash->f_InsertLast(pHash, std::strlen(pHash) + 1);
		}
		_oResource = uint32_t(sqlite3_column_int64(pStatement, 0));
		return true;
	}

	CStore::EAddUser CStore::f_AddUser(CText _Database, CText _Name, CText _Password)
	{
		uint32_t Database = 0;
		// Only a missing database stops this; users can be added while it is offline.
		if (fp_FindDatabase(_Database, Database) == ELogin::mc_NoDatabase)
			return EAddUser::mc_NoDatabase;
		uint32_t Resource = 0;
		if (fp_FindUser(Database, _Name, Resource, nullptr))
			return EAddUser::mc_UserExists;
		// f_ResourceCreate refuses an empty name or password, and both come back as mc_Failed,
		// like a failed hash.
		if (f_ResourceCreate(Database, _Name, CText{}, 15, EQVZSdkResourceType_User, 0xFFFFFFFF, _Password, Resource) != EQVZSdkResult_Success)
			return EAddUser::mc_Failed;
		return EAddUser::mc_Added;
	}

	// The outputs are filled as far as the search gets: nothing for a missing or offline database,
	// only _oDatabase for an unknown user, all three for mc_Ok. An offline database is reported
	// before the user is looked up, so that answer does not depend on the name.
	CStore::ELogin CStore::f_FindLogin(CText _Database, CText _User, uint32_t &_oDatabase, uint32_t &_oResource, NContainer::TCVector<char> &_oHash)
	{
		uint32_t Database = 0;
		if (ELogin const Found = fp_FindDatabase(_Database, Database); Found != ELogin::mc_Ok)
			return Found;
		_oDatabase = Database;
		return fp_FindUser(Database, _User, _oResource, &_oHash) ? ELogin::mc_Ok : ELogin::mc_BadUser;
	}

	// Collects the first column of each row. _oIds has to come in empty, as the limit counts what
	// it already holds. A list of exactly mc_MaxIds passes; one more row empties it and gives
	// mc_TooLarge. When a step fails, the ids read so far stay in the list, so the result has to
	// be looked at first.
	int32_t CStore::fp_Ids(EStatement _Statement, uint32_t _First, uint32_t _Second, CIds &_oIds)
	{
		sqlite3_stmt *pStatement = fp_Statement(_Statement);
		CStatementScope Scope(pStatement);
		sqlite3_bind_int64(pStatement, 1, _First);
		// Callers whose SQL has only ?1 pass 0 for _Second, and it is left unbound.
		if (sqlite3_bind_parameter_count(pStatement) > 1)
			sqlite3_bind_int64(pStatement, 2, _Second);
		int Step;
		while ((Step = sqlite3_step(pStatement)) == SQLITE_ROW)
		{
			// A longer list than one answer may carry is refused, before it is read whole.
			if (_oIds.f_GetLen() == mc_MaxIds)
			{
				_oIds.f_Clear();
				return mc_TooLarge;
			}
			_oIds.f_InsertLast(uint32_t(sqlite3_column_int64(pStatement, 0)));
		}
		return Step == SQLITE_DONE ? EQVZSdkResult_Success : EQVZSdkResult_Unspecified;
	}

	int32_t CStore::f_ResourceEnum(uint32_t _Database, CIds &_oIds)
	{
		return fp_Ids(EStatement_ResourceEnum, _Database, 0, _oIds);
	}

	int32_t CStore::f_ResourceGet(uint32_t _Database, uint32_t _Resource, CResourceRecord &_oRecord)
	{
		sqlite3_stmt *pStatement = fp_Statement(EStatement_ResourceGet);
		CStatementScope Scope(pStatement);
		sqlite3_bind_int64(pStatement, 1, _Database);
		sqlite3_bind_int64(pStatement, 2, _Resource);
		if (sqlite3_step(pStatement) != SQLITE_ROW)
			return EQVZSdkResult_InvalidIdentifier;
		_oRecord.m_Name = fg_ColumnText(pStatement, 0);
		_oRecord.m_Email = fg_ColumnText(pStatement, 1);
		_oRecord.m_Rights = uint32_t(sqlite3_column_int64(pStatement, 2));
		_oRecord.m_Type = uint32_t(sqlite3_column_int64(pStatement, 3));
		_oRecord.m_Group = uint32_t(sqlite3_column_int64(pStatement, 4));
		return EQVZSdkResult_Success;
	}

	// Checks, hashes and inserts in one call, which blocks for as long as the hash takes. The
	// check goes first so that no hash is spent on a request that would be refused anyway.
	int32_t CStore::f_ResourceCreate(uint32_t _Database, CText _Name, CText _Email, uint32_t _Rights, uint32_t _Type, uint32_t _Group,
		CText _Password, uint32_t &_oResource)
	{
		// Relies on success being zero: any other value counts as a refusal and is passed on.
		if (int32_t Result = f_ResourceCheckNew(_Database, _Name, _Password))
			return Result;
		char Hash[128];
		if (!fp_HashPassword(_Password, Hash))
			return EQVZSdkResult_Unspecified;
		int32_t Result = f_ResourceInsert(_Database, _Name, _Email, _Rights, _Type, _Group, Hash, _oResource);
		sodium_memzero(Hash, sizeof(Hash));
		return Result;
	}

	// Only says whether the name is free at this moment. The UNIQUE constraint met in
	// f_ResourceInsert has the last word, so a caller that hashes between the two must still
	// expect mc_NameTaken from the insert.
	int32_t CStore::f_ResourceCheckNew(uint32_t _Database, CText _Name, CText _Password)
	{
		if (_Name.m_Count == 0)
			return EQVZSdkResult_InvalidIdentifier;
		if (_Password.m_Count == 0)
			return EQVZSdkResult_PasswordEmpty;
		sqlite3_stmt *pStatement = fp_Statement(EStatement_ResourceNameFind);
		CStatementScope Scope(pStatement);
		sqlite3_bind_int64(pStatement, 1, _Database);
		fg_BindText(pStatement, 2, _Name);
		int Step = sqlite3_step(pStatement);
		// No row is the good case here: SQLITE_DONE at the first step means that nobody has the
		// name.
		return Step == SQLITE_DONE ? EQVZSdkResult_Success : Step == SQLITE_ROW ? mc_NameTaken
																				: EQVZSdkResult_Unspecified;
	}

	int32_t CStore::f_ResourceInsert(uint32_t _Database, CText _Name, CText _Email, uint32_t _Rights, uint32_t _Type, uint32_t _Group,
		char const *_pHash, uint32_t &_oResource)
	{
		sqlite3_stmt *pStatement = fp_Statement(EStatement_ResourceAdd);
		CStatementScope Scope(pStatement);
		sqlite3_bind_int64(pStatement, 1, _Database);
		fg_BindText(pStatement, 2, _Name);
		fg_BindText(pStatement, 3, _Email);
		sqlite3_bind_int64(pStatement, 4, _Rights);
		sqlite3_bind_int64(pStatement, 5, _Type);
		sqlite3_bind_int64(pStatement, 6, _Group);
		sqlite3_bind_text(pStatement, 7, _pHash, -1, SQLITE_TRANSIENT);
		// The plain error code would be the same for every broken constraint. The extended one
		// separates a taken name from, say, a database id that the foreign key rejects, which
		// becomes EQVZSdkResult_Unspecified.
		if (sqlite3_step(pStatement) != SQLITE_DONE)
			return sqlite3_extended_errcode(m_pDb) == SQLITE_CONSTRAINT_UNIQUE ? mc_NameTaken : EQVZSdkResult_Unspecified;
		_oResource = uint32_t(sqlite3_last_insert_rowid(m_pDb));
		return EQVZSdkResult_Success;
	}

	bool CStore::f_ResourceExists(uint32_t _Database, uint32_t _Resource)
	{
		CResourceRecord Record;
		return f_ResourceGet(_Database, _Resource, Record) == 0;
	}

	bool CStore::fp_ProjectInDatabase(uint32_t _Database, uint32_t _Project)
	{
		NStr::CWStr Name;
		return f_ProjectGet(_Database, _Project, Name) == 0;
	}

	// The insert itself looks for the name, so there is no gap between check and insert. NOCASE
	// folds only the ASCII letters: "Plan" blocks "PLAN", but "É" does not block "é".
	int32_t CStore::f_ProjectCreate(uint32_t _Database, CText _Name, uint32_t &_oProject)
	{
		if (_Name.m_Count == 0)
			return EQVZSdkResult_InvalidIdentifier;
		sqlite3_stmt *pStatement = fp_Statement(EStatement_ProjectAdd);
		CStatementScope Scope(pStatement);
		sqlite3_bind_int64(pStatement, 1, _Database);
		fg_BindText(pStatement, 2, _Name);
		if (sqlite3_step(pStatement) != SQLITE_DONE)
			return EQVZSdkResult_Unspecified;
		// A taken name is not an error to SQLite: the SELECT yields nothing and no row is
		// inserted. This has to be tested before the row id is read, which would otherwise be that
		// of an earlier insert.
		if (sqlite3_changes(m_pDb) == 0)
			return mc_NameTaken;
		_oProject = uint32_t(sqlite3_last_insert_rowid(m_pDb));
		return EQVZSdkResult_Success;
	}

	int32_t CStore::f_ProjectEnum(uint32_t _Database, CIds &_oIds)
	{
		return fp_Ids(EStatement_ProjectEnum, _Database, 0, _oIds);
	}

	int32_t CStore::f_ProjectGet(uint32_t _Database, uint32_t _Project, NStr::CWStr &_oName)
	{
		sqlite3_stmt *pStatement = fp_Statement(EStatement_ProjectGet);
		CStatementScope Scope(pStatement);
		sqlite3_bind_int64(pStatement, 1, _Database);
		sqlite3_bind_int64(pStatement, 2, _Project);
		if (sqlite3_step(pStatement) != SQLITE_ROW)
			return EQVZSdkResult_InvalidIdentifier;
		_oName = fg_ColumnText(pStatement, 0);
		return EQVZSdkResult_Success;
	}

	int32_t CStore::f_MemberAdd(uint32_t _Database, uint32_t _Project, uint32_t _Resource, uint32_t _Flags)
	{
		// A member row names no database, and the foreign keys only ask that both ids exist. This
		// check is what keeps a project from getting a resource of another database.
		if (!fp_ProjectInDatabase(_Database, _Project) || !f_ResourceExists(_Database, _Resource))
			return EQVZSdkResult_InvalidIdentifier;
		sqlite3_stmt *pStatement = fp_Statement(EStatement_MemberAdd);
		CStatementScope Scope(pStatement);
		sqlite3_bind_int64(pStatement, 1, _Project);
		sqlite3_bind_int64(pStatement, 2, _Resource);
		sqlite3_bind_int64(pStatement, 3, _Flags);
		// INSERT OR IGNORE makes adding a member again succeed without a change: after flags 1, a
		// second call with flags 3 leaves 1 in place.
		return sqlite3_step(pStatement) == SQLITE_DONE ? EQVZSdkResult_Success : EQVZSdkResult_Unspecified;
	}

	int32_t CStore::f_MemberEnum(uint32_t _Database, uint32_t _Project, CIds &_oIds)
	{
		// The member list is selected by project alone, so the project's database has to be
		// checked here first.
		if (!fp_ProjectInDatabase(_Database, _Project))
			return EQVZSdkResult_InvalidIdentifier;
		return fp_Ids(EStatement_MemberEnum, _Project, 0, _oIds);
	}

	// For statements without parameters or rows, which here are the three that begin, commit and
	// roll back a transaction.
	bool CStore::fp_Step(EStatement _Statement)
	{
		sqlite3_stmt *pStatement = fp_Statement(_Statement);
		CStatementScope Scope(pStatement);
		return sqlite3_step(pStatement) == SQLITE_DONE;
	}

	// Every entry of _pTasks is written on each return: all with their ids, or all with the same
	// error. References continue from the highest in the file. With no tasks yet, IFNULL gives
	// 65536, so a batch of three gets 65537, 65538 and 65539.
	void CStore::f_TaskCreateBatch(uint32_t _Database, uint32_t _Project, uint32_t _Creator, CNewTask *_pTasks, uint32_t _Count)
	{
		// Also overwrites entries filled before a failure, so that the ids of rolled back tasks do
		// not reach the caller.
		auto fAll = [&](int32_t _Result) {
			for (uint32_t i = 0; i < _Count; ++i)
				_pTasks[i] = CNewTask{0, _Result, 0};
		};
		if (!fp_ProjectInDatabase(_Database, _Project))
			return fAll(EQVZSdkResult_InvalidIdentifier);
		// The whole batch or none of it, also when the process dies half-way.
		if (!fp_Step(EStatement_Begin))
			return fAll(EQVZSdkResult_Unspecified);
		sqlite3_stmt *pStatement = fp_Statement(EStatement_TaskAdd);
		for (uint32_t i = 0; i < _Count; ++i)
		{
			// One scope for each task: the statement has to be reset before it can insert the next
			// row, and the last one is finished before the commit.
			CStatementScope Scope(pStatement);
			sqlite3_bind_int64(pStatement, 1, _Project);
			sqlite3_bind_int64(pStatement, 2, _Creator);
			if (sqlite3_step(pStatement) != SQLITE_ROW)
			{
				fp_Step(EStatement_Rollback);
				return fAll(EQVZSdkResult_Unspecified);
			}
			_pTasks[i] = CNewTask{uint32_t(sqlite3_column_int64(pStatement, 0)), 0, uint32_t(sqlite3_column_int64(pStatement, 1))};
			// RETURNING hands out its row first; this second step runs the statement to its end.
			sqlite3_step(pStatement);
		}
		if (!fp_Step(EStatement_Commit))
		{
			// A failed commit can leave the transaction open, and then the BEGIN of the next batch
			// would fail.
			fp_Step(EStatement_Rollback);
			fAll(EQVZSdkResult_Unspecified);
		}
	}

	int32_t CStore::f_TaskEnum(uint32_t _Database, uint32_t _Project, CIds &_oIds)
	{
		if (!fp_ProjectInDatabase(_Database, _Project))
			return EQVZSdkResult_InvalidIdentifier;
		return fp_Ids(EStatement_TaskEnum, _Project, 0, _oIds);
	}

	int32_t CStore::f_TaskRefGetTask(uint32_t _Database, uint32_t _Reference, uint32_t &_oTask)
	{
		CIds Ids;
		// References are unique, so there is at most one id. A failed read is answered like an
		// unknown reference.
		if (fp_Ids(EStatement_TaskRefGet, _Database, _Reference, Ids) != 0 || Ids.f_IsEmpty())
			return EQVZSdkResult_InvalidIdentifier;
		_oTask = Ids[0];
		return EQVZSdkResult_Success;
	}

	int32_t CStore::f_TaskSetFullyCreated(uint32_t _Database, uint32_t _Task)
	{
		sqlite3_stmt *pStatement = fp_Statement(EStatement_TaskSetFull);
		CStatementScope Scope(pStatement);
		sqlite3_bind_int64(pStatement, 1, _Database);
		sqlite3_bind_int64(pStatement, 2, _Task);
		if (sqlite3_step(pStatement) != SQLITE_DONE)
			return EQVZSdkResult_Unspecified;
		// Marking a task a second time succeeds, since a matched row counts as changed even when
		// its value stays the same. No match means an unknown task or one of another database.
		return sqlite3_changes(m_pDb) == 1 ? EQVZSdkResult_Success : EQVZSdkResult_InvalidIdentifier;
	}

	int32_t CStore::f_FileEnum(uint32_t _Database, CText _Folder, NContainer::TCVector<CFileRecord> &_oFiles)
	{
		// The root has no row of its own and is not looked up. For any other folder the lookup
		// tells a missing one, or a path that names a file, from a folder that is merely empty.
		if (_Folder.m_Count)
		{
			// "a/b" is the entry b in the folder a; "a" the entry a at the root.
			auto const *pBytes = static_cast<uint8_t const *>(_Folder.m_pUnits);
			// Ends just behind the last slash, or at 0 without one. For "a/b" it goes from 3 to 2,
			// so Parent is the one unit "a" and Name starts at byte 4 with one unit. For "a" it
			// reaches 0, so Parent is empty and Name is the whole text. Single bytes are compared
			// because the units may lie unaligned.
			uint32_t Slash = _Folder.m_Count;
			while (Slash > 0 && !(pBytes[(Slash - 1) * 2] == '/' && pBytes[(Slash - 1) * 2 + 1] == 0))
				--Slash;
			CText Parent{_Folder.m_pUnits, Slash ? Slash - 1 : 0};
			CText Name{pBytes + size_t(Slash) * 2, _Folder.m_Count - Slash};
			sqlite3_stmt *pStatement = fp_Statement(EStatement_FolderExists);
			CStatementScope Scope(pStatement);
			sqlite3_bind_int64(pStatement, 1, _Database);
			fg_BindText(pStatement, 2, Parent);
			fg_BindText(pStatement, 3, Name);
			if (sqlite3_step(pStatement) != SQLITE_ROW)
				return EQVZSdkResult_FileMissing;
		}
		// Lists the direct content only, as each row holds the full path of its folder. Sorting by
		// flags downwards puts folders (1) ahead of files (0), each group by name.
		sqlite3_stmt *pStatement = fp_Statement(EStatement_FileEnum);
		CStatementScope Scope(pStatement);
		sqlite3_bind_int64(pStatement, 1, _Database);
		fg_BindText(pStatement, 2, _Folder);
		int Step;
		while ((Step = sqlite3_step(pStatement)) == SQLITE_ROW)
		{
			CFileRecord &File = _oFiles.f_InsertLast(CFileRecord{});
			File.m_Name = fg_ColumnText(pStatement, 0);
			File.m_Size = uint64_t(sqlite3_column_int64(pStatement, 1));
			File.m_Flags = uint32_t(sqlite3_column_int64(pStatement, 2));
		}
		// After a failed step the records read so far remain in _oFiles, so they count only
		// together with a success result.
		return Step == SQLITE_DONE ? EQVZSdkResult_Success : EQVZSdkResult_Unspecified;
	}
}

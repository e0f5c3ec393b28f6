#include "stress_tester/sdk_function_table.h"

#include "platform/dynamic_library.h"
#include "vyr/file/file_utilities.h"
#include "vyr/format/format.h"
#include "vyr/str/str.h"
#include "vyr/thread/mutual.h"

#include <cstring>

namespace NVyr::NStressTester
{
	char const *const gc_SdkFunctionNames[EQVZSdkSlot_Count] = {
#define QVZSDK_NAME(_Name, _Served) "QVZSdk_" #_Name,
#include "qvz_sdk_names.inc"
#undef QVZSDK_NAME
	};

	namespace
	{
		// The longest path the loader is given, terminator included.
		constexpr size_t gc_MaxLibraryPath = 4096;

		// The library's own runtime counts the loads and releases announced to it; it need not export these.
		void fg_Announce(void *_pAnnouncement) noexcept
		{
			if (_pAnnouncement)
				reinterpret_cast<void (*)()>(_pAnnouncement)();
		}

		void *fg_FindAnnouncement(NPlatform::CDynamicLibrary *_pModule, bool _bLoad) noexcept
		{
			return NPlatform::fg_DynamicLibrary_Find(_pModule, _bLoad ? "VyrLoadLibraryExternal" : "VyrFreeLibraryExternal");
		}

		void fg_ReleaseModule(NPlatform::CDynamicLibrary *_pModule, void *_pFreeAnnouncement) noexcept
		{
			fg_Announce(_pFreeAnnouncement);
			NPlatform::fg_DynamicLibrary_Release(_pModule);
		}

		// The entry points of the library that bound tables hold. Every client binds at each login, and the
		// loader's lookups take its process-wide lock: a thousand clients churning spent most of their time
		// in them. The entries stay valid while a bound table holds the module, so a table bound from the
		// same module meanwhile copies them; the load and its announcement are each table's own.
		struct CBindingCache
		{
			NThread::TMutual<> m_Lock{};
			NPlatform::CDynamicLibrary *m_pModule = nullptr;
			// Bound tables of m_pModule, never more than hold it: none, and the entries may be of a library
			// unloaded since.
			uint64_t m_nTables = 0;
			void *m_pLoadAnnouncement = nullptr;
			void *m_pFreeAnnouncement = nullptr;
			void *m_pFunctions[EQVZSdkSlot_Count] = {};
		};

		CBindingCache &fg_BindingCache()
		{
			// Never destroyed: a thread may unbind while the process ends.
			static CBindingCache &s_Cache = *new CBindingCache;
			return s_Cache;
		}
	}

	NPlatform::CDynamicLibrary *fg_LoadSdkLibrary(char const *_pFolder)
	{
		// A bare name would let the loader search its paths: only the given folder is trusted.
		if (!_pFolder || _pFolder[0] != '/')
			return nullptr;
		size_t nFolder = strlen(_pFolder);
		if (nFolder + 1 + sizeof(gc_SdkLibraryName) > gc_MaxLibraryPath)
			return nullptr;
		char Path[gc_MaxLibraryPath];
		memcpy(Path, _pFolder, nFolder);
		Path[nFolder] = '/';
		memcpy(Path + nFolder + 1, gc_SdkLibraryName, sizeof(gc_SdkLibraryName));
		return NPlatform::fg_DynamicLibrary_Load(Path);
	}

	ESdkBind fg_SdkBindFromFolder(CSdkFunctionTable &_Table, char const *_pFolder)
	{
		memset(&_Table, 0, sizeof(_Table));
		_Table.m_pModule = fg_LoadSdkLibrary(_pFolder);
		if (!_Table.m_pModule)
			return ESdkBind_NotLoaded;

		CBindingCache &Cache = fg_BindingCache();
		void *pLoadAnnouncement = nullptr;
		bool bCached = false;
		{
			NThread::TCLock<NThread::TMutual<>> Lock(Cache.m_Lock);
			bCached = Cache.m_nTables != 0 && Cache.m_pModule == _Table.m_pModule;
			if (bCached)
			{
				++Cache.m_nTables;
				memcpy(_Table.m_pFunctions, Cache.m_pFunctions, sizeof(_Table.m_pFunctions));
				pLoadAnnouncement = Cache.m_pLoadAnnouncement;
			}
		}
		if (bCached)
		{
			fg_Announce(pLoadAnnouncement);
			return ESdkBind_Bound;
		}

		pLoadAnnouncement = fg_FindAnnouncement(_Table.m_pModule, true);
		fg_Announce(pLoadAnnouncement);
		bool bAllFound = true;
		for (uint32_t iSlot = 0; iSlot < EQVZSdkSlot_Count; ++iSlot)
		{
			_Table.m_pFunctions[iSlot] = NPlatform::fg_DynamicLibrary_Find(_Table.m_pModule, gc_SdkFunctionNames[iSlot]);
			bAllFound = bAllFound && _Table.m_pFunctions[iSlot];
		}
		if (bAllFound)
		{
			void *pFreeAnnouncement = fg_FindAnnouncement(_Table.m_pModule, false);
			NThread::TCLock<NThread::TMutual<>> Lock(Cache.m_Lock);
			if (Cache.m_nTables == 0)
			{
				Cache.m_pModule = _Table.m_pModule;
				Cache.m_pLoadAnnouncement = pLoadAnnouncement;
				Cache.m_pFreeAnnouncement = pFreeAnnouncement;
				memcpy(Cache.m_pFunctions, _Table.m_pFunctions, sizeof(Cache.m_pFunctions));
			}
			// A table of another module than the cache's is not counted: its unbinding finds the module differ.
			if (Cache.m_pModule == _Table.m_pModule)
				++Cache.m_nTables;
			return ESdkBind_Bound;
		}

		fg_ReleaseModule(_Table.m_pModule, fg_FindAnnouncement(_Table.m_pModule, false));
		// Nothing of a released library stays reachable from the table.
		memset(&_Table, 0, sizeof(_Table));
		return ESdkBind_NameMissing;
	}

	ESdkBind fg_SdkBind(CSdkFunctionTable &_Table)
	{
		NStr::CStr Folder = NFile::fg_GetExecutableDirectoryStr();
		if (Folder.f_IsEmpty())
		{
			memset(&_Table, 0, sizeof(_Table));
			return ESdkBind_NoExecutablePath;
		}
		return fg_SdkBindFromFolder(_Table, Folder.f_GetStr());
	}

	NStr::CStr fg_SdkBindFailureText(ESdkBind _Result)
	{
		NStr::CStr Path;
		Path = NFile::fg_GetExecutableDirectory();
		Path += "/";
		Path += gc_SdkLibraryName;
		switch (_Result)
		{
		case ESdkBind_Bound: return NStr::CStr();
		case ESdkBind_NotLoaded:
		{
			char const *pLoaderText = NPlatform::fg_DynamicLibrary_LastError();
			NStr::CStr Reason(pLoaderText ? pLoaderText : "the loader gave no reason");
			return NStr::TCFormat<NStr::CStrTraits_CStr>("Failed to load SDK library {}: {}").f_AddArg(Path).f_AddArg(Reason).f_GetStr();
		}
		case ESdkBind_NameMissing:
			return NStr::TCFormat<NStr::CStrTraits_CStr>("SDK library {} lacks functions the stress tester calls").f_AddArg(Path).f_GetStr();
		default:
			return NStr::TCFormat<NStr::CStrTraits_CStr>("Failed to find the executable's folder, where SDK library {} must be").f_AddArg(gc_SdkLibraryName).f_GetStr();
		}
	}

	void fg_SdkStopLogins(void *const *_ppContexts, size_t _nContexts) noexcept
	{
		NPlatform::CDynamicLibrary *pModule = nullptr;
		try
		{
			NStr::CStr Folder;
			Folder = NFile::fg_GetExecutableDirectory();
			pModule = fg_LoadSdkLibrary(Folder.f_GetStr());
		}
		catch (...)
		{
		}
		if (!pModule)
			return;
		fg_Announce(fg_FindAnnouncement(pModule, true));
		if (void *pStop = NPlatform::fg_DynamicLibrary_Find(pModule, "QVZSdk_SessionOpenStop"))
		{
			for (size_t iContext = 0; iContext < _nContexts; ++iContext)
				(void)reinterpret_cast<int32_t (*)(void *)>(pStop)(_ppContexts[iContext]);
		}
		fg_ReleaseModule(pModule, fg_FindAnnouncement(pModule, false));
	}

	QVZSdkSession *fg_SdkSessionOpen(CSdkFunctionTable const &_Table, int32_t &_oResult, char16_t const *_pHost, uint32_t _Port,
		char16_t const *_pDatabase, char16_t const *_pUser, char16_t const *_pPassword, void *_pContext, FQVZSdkNews _fNews)
	{
		CQVZSdkCallback Callback{_pContext, _fNews};
		_oResult = 0;
		return _Table.f_Call<EQVZSdkSlot_SessionOpen>(&_oResult, _pHost, _Port, _pDatabase, _pUser, _pPassword, uint32_t(1), &Callback,
			uint32_t(QVZSDK_VERSION), uint32_t(0), uint32_t(0), u"", uint32_t(0), uint32_t(0));
	}

	void fg_SdkUnbind(CSdkFunctionTable &_Table) noexcept
	{
		if (_Table.m_pModule)
		{
			CBindingCache &Cache = fg_BindingCache();
			bool bCached = false;
			void *pFreeAnnouncement = nullptr;
			{
				NThread::TCLock<NThread::TMutual<>> Lock(Cache.m_Lock);
				bCached = Cache.m_nTables != 0 && Cache.m_pModule == _Table.m_pModule;
				if (bCached)
				{
					--Cache.m_nTables;
					pFreeAnnouncement = Cache.m_pFreeAnnouncement;
				}
			}
			fg_ReleaseModule(_Table.m_pModule, bCached ? pFreeAnnouncement : fg_FindAnnouncement(_Table.m_pModule, false));
		}
		_Table.m_pModule = nullptr;
	}

	void fg_SdkCloseAndUnbind(CSdkFunctionTable &_Table, std::atomic<QVZSdkSession *> &_pSession, uint32_t &_bBound) noexcept
	{
		if (QVZSdkSession *pSession = _pSession.load(std::memory_order_relaxed))
		{
			_Table.f_Call<EQVZSdkSlot_SessionClose>(pSession);
			_pSession.store(nullptr, std::memory_order_release);
		}
		if (_bBound)
		{
			fg_SdkUnbind(_Table);
			_bBound = 0;
		}
	}
}

#include "stress_tester/sdk_function_table.h"

#include "platform/dynamic_library.h"
#include "vyr/file/file_utilities.h"
#include "vyr/format/format.h"
#include "vyr/str/str.h"
#include "vyr/lock/mutual.h"

#include <atomic>
#include <cstring>
#include <new>

namespace NVyr::NStressTester
{
	char const *const mc_SdkFunctionNames[EQVZSdkSlot_Count] = {
#define QVZSDK_NAME(_Name, _Served) "QVZSdk_" #_Name,
#include "qvz_sdk_names.inc"
#undef QVZSDK_NAME
	};

	namespace
	{
		// The longest path the loader is given, terminator included.
		constexpr size_t mc_MaxLibraryPath = 4096;

		// The called name the calling thread's last binding missed, for its failure text.
		thread_local char const *t_pMissingName = nullptr;

		constexpr bool fg_IsCalled(uint32_t _Slot) noexcept
		{
			for (EQVZSdkSlot Slot : mc_SdkCalledSlots)
			{
				if (uint32_t(Slot) == _Slot)
					return true;
			}
			return false;
		}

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

		// The entry points of the libraries that bound tables hold, one record per loaded library. Every client
		// binds at each login, and the loader's lookups take its process-wide lock: a thousand clients churning
		// spent most of their time in them. The entries stay valid while a bound table holds the module, so a
		// table bound from the same module meanwhile shares them; the load and its announcement are each
		// table's own. A record goes with the last table of its library: a library loaded anew may lie
		// elsewhere, and its entries are looked up again.
		struct CBindingRegistry
		{
			NThread::TMutual<> m_Lock{};
			CSdkEntries *m_pFirst = nullptr;

			// Under the lock: the record of a bound module, or null.
			CSdkEntries *f_Find(NPlatform::CDynamicLibrary *_pModule) const noexcept
			{
				for (CSdkEntries *pEntries = m_pFirst; pEntries; pEntries = pEntries->m_pNext)
				{
					if (pEntries->m_pModule == _pModule)
						return pEntries;
				}
				return nullptr;
			}
		};

		CBindingRegistry &fg_BindingRegistry()
		{
			// Never destroyed: a thread may unbind while the process ends.
			static CBindingRegistry &s_Registry = *new CBindingRegistry;
			return s_Registry;
		}
	}

	NPlatform::CDynamicLibrary *fg_LoadSdkLibrary(char const *_pFolder)
	{
		// A bare name would let the loader search its paths: only the given folder is trusted.
		if (!_pFolder || _pFolder[0] != '/')
			return nullptr;
		size_t nFolder = strlen(_pFolder);
		if (nFolder + 1 + sizeof(mc_SdkLibraryName) > mc_MaxLibraryPath)
			return nullptr;
		char Path[mc_MaxLibraryPath];
		memcpy(Path, _pFolder, nFolder);
		Path[nFolder] = '/';
		memcpy(Path + nFolder + 1, mc_SdkLibraryName, sizeof(mc_SdkLibraryName));
		return NPlatform::fg_DynamicLibrary_Load(Path);
	}

	ESdkBind fg_SdkBindFromFolder(CSdkFunctionTable &_Table, char const *_pFolder)
	{
		_Table = CSdkFunctionTable{};
		NPlatform::CDynamicLibrary *pModule = fg_LoadSdkLibrary(_pFolder);
		if (!pModule)
			return ESdkBind_NotLoaded;

		CBindingRegistry &Registry = fg_BindingRegistry();
		{
			CSdkEntries *pShared = nullptr;
			{
				NThread::TCLock<NThread::TMutual<>> Lock(Registry.m_Lock);
				pShared = Registry.f_Find(pModule);
				if (pShared)
					++pShared->m_nTables;
			}
			if (pShared)
			{
				_Table.m_pModule = pModule;
				_Table.m_pEntries = pShared;
				fg_Announce(pShared->m_pLoadAnnouncement);
				return ESdkBind_Bound;
			}
		}

		auto *pEntries = new (std::nothrow) CSdkEntries{};
		if (!pEntries)
		{
			NPlatform::fg_DynamicLibrary_Release(pModule);
			return ESdkBind_NotLoaded;
		}
		pEntries->m_pModule = pModule;
		pEntries->m_nTables = 1;
		pEntries->m_pLoadAnnouncement = fg_FindAnnouncement(pModule, true);
		fg_Announce(pEntries->m_pLoadAnnouncement);
		t_pMissingName = nullptr;
		for (uint32_t iSlot = 0; iSlot < EQVZSdkSlot_Count; ++iSlot)
		{
			pEntries->m_pFunctions[iSlot] = NPlatform::fg_DynamicLibrary_Find(pModule, mc_SdkFunctionNames[iSlot]);
			if (!pEntries->m_pFunctions[iSlot] && !t_pMissingName && fg_IsCalled(iSlot))
				t_pMissingName = mc_SdkFunctionNames[iSlot];
		}
		pEntries->m_pFreeAnnouncement = fg_FindAnnouncement(pModule, false);
		if (t_pMissingName)
		{
			fg_ReleaseModule(pModule, pEntries->m_pFreeAnnouncement);
			delete pEntries;
			return ESdkBind_NameMissing;
		}

		CSdkEntries *pUnused = nullptr;
		{
			NThread::TCLock<NThread::TMutual<>> Lock(Registry.m_Lock);
			// Another thread may have bound the same module meanwhile: its record serves both.
			if (CSdkEntries *pShared = Registry.f_Find(pModule))
			{
				++pShared->m_nTables;
				pUnused = pEntries;
				pEntries = pShared;
			}
			else
			{
				pEntries->m_pNext = Registry.m_pFirst;
				Registry.m_pFirst = pEntries;
			}
		}
		delete pUnused;
		_Table.m_pModule = pModule;
		_Table.m_pEntries = pEntries;
		return ESdkBind_Bound;
	}

	ESdkBind fg_SdkBind(CSdkFunctionTable &_Table)
	{
		// Every client binds at each login, and the folder's text is made anew at each read: it is read once, for
		// the executable stays where it started. Never freed: a thread may bind while the process ends.
		static std::atomic<char const *> s_pFolder{nullptr};
		char const *pFolder = s_pFolder.load(std::memory_order_acquire);
		if (!pFolder)
		{
			NStr::CStr Folder = NFile::fg_GetExecutableDirectoryStr();
			if (Folder.f_IsEmpty())
			{
				_Table = CSdkFunctionTable{};
				return ESdkBind_NoExecutablePath;
			}
			size_t const nFolder = size_t(Folder.f_GetLength()) + 1;
			char *pCopy = new (std::nothrow) char[nFolder];
			if (!pCopy)
				return fg_SdkBindFromFolder(_Table, Folder.f_GetStr());
			memcpy(pCopy, Folder.f_GetStr(), nFolder);
			char const *pExpected = nullptr;
			if (s_pFolder.compare_exchange_strong(pExpected, pCopy, std::memory_order_acq_rel))
				pFolder = pCopy;
			else
			{
				delete[] pCopy;
				pFolder = pExpected;
			}
		}
		return fg_SdkBindFromFolder(_Table, pFolder);
	}

	NStr::CStr fg_SdkBindFailureText(ESdkBind _Result)
	{
		NStr::CStr Path;
		Path = NFile::fg_GetExecutableDirectory();
		Path += "/";
		Path += mc_SdkLibraryName;
		switch (_Result)
		{
		case ESdkBind_Bound:
			return NStr::CStr();
		case ESdkBind_NotLoaded:
		{
			char const *pLoaderText = NPlatform::fg_DynamicLibrary_LastError();
			NStr::CStr Reason(pLoaderText ? pLoaderText : "the loader gave no reason");
			return NStr::TCFormat<NStr::CStrTraits_CStr>("Failed to load SDK library {}: {}").f_AddArg(Path).f_AddArg(Reason).f_GetStr();
		}
		case ESdkBind_NameMissing:
			return NStr::TCFormat<NStr::CStrTraits_CStr>("SDK library {} lacks function {}, which the stress tester calls")
				.f_AddArg(Path)
				.f_AddArg(t_pMissingName ? t_pMissingName : "?")
				.f_GetStr();
		default:
			return NStr::TCFormat<NStr::CStrTraits_CStr>("Failed to find the executable's folder, where SDK library {} must be").f_AddArg(mc_SdkLibraryName).f_GetStr();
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
		if (_Table.m_pModule && _Table.m_pEntries)
		{
			CBindingRegistry &Registry = fg_BindingRegistry();
			auto *pEntries = const_cast<CSdkEntries *>(_Table.m_pEntries);
			void *pFreeAnnouncement = pEntries->m_pFreeAnnouncement;
			bool bLast = false;
			{
				NThread::TCLock<NThread::TMutual<>> Lock(Registry.m_Lock);
				bLast = --pEntries->m_nTables == 0;
				if (bLast)
				{
					CSdkEntries **ppLink = &Registry.m_pFirst;
					while (*ppLink != pEntries)
						ppLink = &(*ppLink)->m_pNext;
					*ppLink = pEntries->m_pNext;
				}
			}
			fg_ReleaseModule(_Table.m_pModule, pFreeAnnouncement);
			if (bLast)
				delete pEntries;
		}
		_Table = CSdkFunctionTable{};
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

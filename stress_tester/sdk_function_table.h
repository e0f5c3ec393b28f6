#pragma once
// CSdkFunctionTable: one thread's binding of the SDK library: its own load reference on the module, and the
// entry point of every name of the SDK's name list, in slot order. The entry points live once per loaded
// library (CSdkEntries), shared by the tables bound to it: a word per exported name in each client thread was a
// fifth of an idle client's memory. Each bound table still holds a load reference of its own, so threads bind and unbind
// independently; the table, its calls and its unbinding stay on the thread that owns it.
//
// Callers reach an entry through its slot, typed by the SDK header's declaration of the same name:
//	int32_t Result = Table.f_Call<EQVZSdkSlot_SessionProcess>(pSession);
// The slots called are those of DVyrSdkCalledSlots; a library must export them. Every other name is bound when
// the library has it, so that an older library without names added since still serves.

#include "qvz_sdk.h"
#include "vyr/str/str.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace NVyr::NPlatform
{
	class CDynamicLibrary;
}

namespace NVyr::NStressTester
{
	// The exported names in slot order, each "QVZSdk_" and the list's name.
	extern char const *const mc_SdkFunctionNames[EQVZSdkSlot_Count];

	// The slots the stress tester calls: a new caller of a slot adds it here.
#define DVyrSdkCalledSlots(d_fSlot) \
	d_fSlot(SessionOpen) d_fSlot(SessionStop) d_fSlot(SessionClose) d_fSlot(SessionProcess) d_fSlot(ObjectFree) d_fSlot(ResourceCreate) \
		d_fSlot(ResourceImpersonate) d_fSlot(ResourceEnum) d_fSlot(ResourceGetProperties) d_fSlot(ProjectCreate) d_fSlot(ProjectEnum) \
			d_fSlot(ProjectGetProperties) d_fSlot(ProjectResourceAdd) d_fSlot(ProjectResourceEnum) d_fSlot(TaskCreateUnified) d_fSlot(TaskEnum) \
				d_fSlot(TaskSetFullyCreated) d_fSlot(TaskRefGetTask) d_fSlot(VersionControlInit) d_fSlot(VersionControlEnumFiles)

#define DVyrSdkSlotValue(d_Name) EQVZSdkSlot_##d_Name,
	inline constexpr EQVZSdkSlot mc_SdkCalledSlots[] = {DVyrSdkCalledSlots(DVyrSdkSlotValue)};
#undef DVyrSdkSlotValue

	// The declared type of the slots that are called; the others are only bound.
	template <EQVZSdkSlot t_Slot>
	struct TCSdkSlotType;

	// The entry points of one loaded library, resolved once while tables are bound to it. Only the binding
	// writes the bookkeeping (under its lock); the entries do not change while any table refers to them.
	struct CSdkEntries
	{
		NPlatform::CDynamicLibrary *m_pModule;
		CSdkEntries *m_pNext;
		uint64_t m_nTables; // bound tables of m_pModule; the record goes with the last one
		void *m_pLoadAnnouncement;
		void *m_pFreeAnnouncement;
		void *m_pFunctions[EQVZSdkSlot_Count];
	};

	struct CSdkFunctionTable
	{
		NPlatform::CDynamicLibrary *m_pModule;
		CSdkEntries const *m_pEntries;

		// The entry of a slot; null while unbound.
		[[nodiscard]] void *f_Entry(uint32_t _Slot) const noexcept { return m_pEntries ? m_pEntries->m_pFunctions[_Slot] : nullptr; }

		template <EQVZSdkSlot t_Slot, typename... t_CArgs>
		auto f_Call(t_CArgs... _Args) const
		{
			return reinterpret_cast<typename TCSdkSlotType<t_Slot>::CType>(m_pEntries->m_pFunctions[t_Slot])(_Args...);
		}
	};
	static_assert(sizeof(CSdkFunctionTable) == 2 * sizeof(void *));

	// Binding results.
	enum ESdkBind : int32_t
	{
		ESdkBind_Bound = 0,
		ESdkBind_NotLoaded = 1, // the library did not load
		ESdkBind_NameMissing = 2, // it lacks a name the stress tester calls
		ESdkBind_NoExecutablePath = 12,
	};

	// Loads the library from the folder of the running executable and resolves every name it has; fails when it
	// lacks one that is called.
	[[nodiscard]] ESdkBind fg_SdkBind(CSdkFunctionTable &_Table);
	// What a failed fg_SdkBind of the calling thread met, with the library's path and the loader's text; called
	// right after it.
	[[nodiscard]] NStr::CStr fg_SdkBindFailureText(ESdkBind _Result);
	// The same from a given folder.
	[[nodiscard]] ESdkBind fg_SdkBindFromFolder(CSdkFunctionTable &_Table, char const *_pFolder);
	// Drops the table's load reference, announcing the release to the library first. The owner clears its
	// bound flag; the entry points are not called again before the next binding.
	void fg_SdkUnbind(CSdkFunctionTable &_Table) noexcept;
	// A table's session is always closed through that table before the table is unbound: closes the session
	// when there is one and then unbinds the table when it is bound, clearing both.
	void fg_SdkCloseAndUnbind(CSdkFunctionTable &_Table, std::atomic<QVZSdkSession *> &_pSession, uint32_t &_bBound) noexcept;
	// Loads the library file of the folder, which must be an absolute path: never a search of the system's
	// library paths. Null when the folder is missing or relative, the path too long, or the load fails.
	[[nodiscard]] NPlatform::CDynamicLibrary *fg_LoadSdkLibrary(char const *_pFolder);

	// Makes the logins in progress of these callback contexts give up at once, through a load reference of
	// its own on the library of the executable's folder; nothing when the library lacks that stop.
	void fg_SdkStopLogins(void *const *_ppContexts, size_t _nContexts) noexcept;

	// Opens a session through the table, with the caller's news function and context.
	[[nodiscard]] QVZSdkSession *fg_SdkSessionOpen(CSdkFunctionTable const &_Table, int32_t &_oResult, char16_t const *_pHost, uint32_t _Port,
		char16_t const *_pDatabase, char16_t const *_pUser, char16_t const *_pPassword, void *_pContext, FQVZSdkNews _fNews);

	// The library's file name.
	inline constexpr char const mc_SdkLibraryName[] = "QVZSdk.x64.so";

#define DVyrSdkSlotType(d_Name) \
	template <> \
	struct TCSdkSlotType<EQVZSdkSlot_##d_Name> \
	{ \
		using CType = decltype(&QVZSdk_##d_Name); \
	};
	DVyrSdkCalledSlots(DVyrSdkSlotType)
#undef DVyrSdkSlotType
}

/*
 * Maps names to pointers in one table that the modules of a process can share. fs_Get finds the
 * table by its symbol and caches the address. A slot's state goes from 0 (free) over 1 (name being
 * written) to 2 (name readable) and never back, so lookups need no lock.
 */
#include "platform/process_atom_table.h"

#include <cstring>
#include <dlfcn.h>
#include <sched.h>

// Exported from executables (the link option beside the platform library); hidden in shared objects.
extern "C"
{
	__attribute__((visibility("default"))) constinit NVyr::NPlatform::CProcessAtomTable VyrProcessAtomTable{};
}

namespace NVyr::NPlatform
{
	namespace
	{
		constinit std::atomic<CProcessAtomTable *> g_pTable{nullptr};
	}

	CProcessAtomTable &CProcessAtomTable::fs_Get() noexcept
	{
		CProcessAtomTable *pTable = g_pTable.load(std::memory_order_acquire);
		if (pTable) [[likely]]
			return *pTable;
		// Racing threads find the same answer.
		pTable = static_cast<CProcessAtomTable *>(dlsym(RTLD_DEFAULT, "VyrProcessAtomTable"));
		// No exported symbol was found, so this module falls back to its own table.
		if (!pTable)
			pTable = &VyrProcessAtomTable;
		g_pTable.store(pTable, std::memory_order_release);
		return *pTable;
	}

	CProcessAtomTable::CSlot *CProcessAtomTable::fp_Slot(char const *_pName, bool _bClaim) noexcept
	{
		size_t Length = strnlen(_pName, mc_MaxNameLength + 1);
		if (Length > mc_MaxNameLength)
			return nullptr;
		for (CSlot &Slot : m_Slots)
		{
			uint32_t State = Slot.m_State.load(std::memory_order_acquire);
			if (State == 0)
			{
				if (!_bClaim)
					return nullptr; // slots fill in order: the name is in none of the later ones
				// A lost race loads the winner's state into State; the code below then waits for
				// the winner's name and compares it, so two threads claiming one name share a
				// slot.
				if (Slot.m_State.compare_exchange_strong(State, 1, std::memory_order_acquire))
				{
					memcpy(Slot.m_Name, _pName, Length + 1);
					Slot.m_State.store(2, std::memory_order_release);
					return &Slot;
				}
			}
			while (State == 1)
			{
				sched_yield();
				State = Slot.m_State.load(std::memory_order_acquire);
			}
			if (strcmp(Slot.m_Name, _pName) == 0)
				return &Slot;
		}
		return nullptr;
	}

	void *CProcessAtomTable::f_Publish(char const *_pName, void *_pValue) noexcept
	{
		// A null value is refused because null in m_pValue means that nothing is published yet.
		CSlot *pSlot = _pValue ? fp_Slot(_pName, true) : nullptr;
		if (!pSlot)
			return nullptr;
		void *pExpected = nullptr;
		if (pSlot->m_pValue.compare_exchange_strong(pExpected, _pValue, std::memory_order_acq_rel, std::memory_order_acquire))
			return _pValue;
		// The first value stays: the failed exchange left it in pExpected.
		return pExpected;
	}

	void *CProcessAtomTable::f_Find(char const *_pName) noexcept
	{
		CSlot *pSlot = fp_Slot(_pName, false);
		return pSlot ? pSlot->m_pValue.load(std::memory_order_acquire) : nullptr;
	}
}

#pragma once
// A small table of named pointers that every module of the process shares (the executable and each shared
// object carry their own static copy of the library). Publishing is one compare-exchange of the whole
// pointer: the first publisher of a name wins, every later one gets the winner's pointer, and no reader
// ever sees a pointer half written. Names stay for the life of the process.
//
// Note: each module defines its own table, and every executable exports its copy as VyrProcessAtomTable.
// A module finds the executable's copy by looking the name up in the process's global scope at run time,
// not by symbol binding: a shared object's copy of the library is hidden (--exclude-libs, version scripts,
// -Bsymbolic), so binding would keep every module on its own copy. Without an exporting executable (a host
// not built on the library) a module keeps to its own table.
//
// Slots are filled from the first on and never emptied. A slot's state goes 0 (free) → 1 (its name being
// written, by the one thread whose compare-exchange took it) → 2 (name readable); its pointer goes from
// null to the winner's once. Two publishers of one name walk the same slots in the same order, so they meet
// at the same slot: the one that takes it writes the name, the other waits the few instructions that takes.
// Not for signal handlers: a handler interrupting a name being written would wait for itself.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace NVyr::NPlatform
{
	class CProcessAtomTable
	{
	public:
		static constexpr size_t mc_nSlots = 32;
		static constexpr size_t mc_MaxNameLength = 51;

		// The process's table: the executable's when it exports one, else this module's own.
		[[nodiscard]] static CProcessAtomTable &fs_Get() noexcept;

		// The pointer published under the name: _pValue when this call published it, the earlier
		// publisher's otherwise. Null when the name is longer than mc_MaxNameLength, the table is full, or
		// _pValue is null.
		[[nodiscard]] void *f_Publish(char const *_pName, void *_pValue) noexcept;
		// The pointer published under the name, null when there is none.
		[[nodiscard]] void *f_Find(char const *_pName) noexcept;

	private:
		struct CSlot
		{
			std::atomic<void *> m_pValue{nullptr};
			std::atomic<uint32_t> m_State{0}; // 0 free, 1 name being written, 2 name readable
			char m_Name[mc_MaxNameLength + 1] = {};
		};
		static_assert(sizeof(CSlot) == 64);

		// The slot of the name; with _bClaim a free slot is taken for it. Null when none.
		CSlot *fp_Slot(char const *_pName, bool _bClaim) noexcept;

		CSlot m_Slots[mc_nSlots] = {};
	};
}

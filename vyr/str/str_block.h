#pragma once
// The header of a dynamic string's heap block; a handle points at offset 0 and the code units follow it.
// The block is shared by handles and counted; only the count is written while it is shared.

#include "vyr/types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace NVyr::NStr
{
	struct CStrBlock
	{
		static constexpr uint64_t mc_LengthMask = (uint64_t(1) << 62) - 1;
		// All 62 length bits set: raw writers left the text, the next reader measures it.
		static constexpr uint64_t mc_NotMeasured = mc_LengthMask;
		static constexpr uint32_t mc_TagShift = 62;
		// Both top bits of the capacity set: a block nobody owns (static text); never resized, counted or freed.
		static constexpr uint64_t mc_CapacityNotOwned = uint64_t(3) << 62;
		// What a fresh block holds: tag 1 and a length not measured.
		static constexpr uint64_t mc_FreshLengthWord = (uint64_t(1) << mc_TagShift) | mc_NotMeasured;

		std::atomic<int64_t> m_RefCount; // handles that hold the block; 1 = owned alone
		uint64_t m_Capacity; // units including the terminator's; top 2 bits: mc_CapacityNotOwned or 0
		std::atomic<uint64_t> m_Length; // low 62 bits: length or mc_NotMeasured; top 2 bits: the EStrEncoding tag

		[[nodiscard]] uint64_t f_GetCapacity() const noexcept { return m_Capacity & mc_LengthMask; }
		[[nodiscard]] bool f_IsNotOwned() const noexcept { return (m_Capacity & mc_CapacityNotOwned) == mc_CapacityNotOwned; }
		// A plain read is enough: a count of 1 means no other handle can reach the block.
		[[nodiscard, gnu::always_inline]] bool f_IsOwnedAlone() const noexcept
		{
			return m_RefCount.load(std::memory_order_acquire) == 1 && !f_IsNotOwned();
		}
		[[nodiscard]] uint64_t f_GetLengthWord() const noexcept { return m_Length.load(std::memory_order_relaxed); }
		void f_SetLengthWord(uint64_t _Word) noexcept { m_Length.store(_Word, std::memory_order_relaxed); }
		[[nodiscard]] uint32_t f_GetTag() const noexcept { return uint32_t(f_GetLengthWord() >> mc_TagShift); }
		void f_SetTag(uint32_t _Tag) noexcept
		{
			f_SetLengthWord((f_GetLengthWord() & mc_LengthMask) | (uint64_t(_Tag & 3) << mc_TagShift));
		}
		void f_SetLength(uint64_t _Length) noexcept
		{
			f_SetLengthWord((f_GetLengthWord() & ~mc_LengthMask) | (_Length & mc_LengthMask));
		}
		[[nodiscard]] void *f_GetUnits() noexcept { return this + 1; }
		[[nodiscard]] void const *f_GetUnits() const noexcept { return this + 1; }
	};

	static_assert(sizeof(std::atomic<int64_t>) == 8 && std::atomic<int64_t>::is_always_lock_free);
	static_assert(offsetof(CStrBlock, m_RefCount) == 0);
	static_assert(offsetof(CStrBlock, m_Capacity) == 8);
	static_assert(offsetof(CStrBlock, m_Length) == 16);
	static_assert(sizeof(CStrBlock) == 24);
}

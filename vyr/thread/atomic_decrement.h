#pragma once
// Sequentially consistent decrement of a shared 64-bit counter.

#include <atomic>
#include <cstdint>

namespace NVyr::NThread
{
	// Subtracts one and returns the value before the subtraction.
	inline int64_t fg_AtomicDecrementSeqCst(int64_t *_pCounter) noexcept
	{
		return std::atomic_ref<int64_t>(*_pCounter).fetch_sub(1, std::memory_order_seq_cst);
	}
}

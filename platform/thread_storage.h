#pragma once
// Thread storage slots of our own: every thread that touches them owns one block of 64 fast and 1024
// normal slots, reached through one initial-exec thread-local pointer, so the owning thread reads a
// slot with two loads. Indexes follow one numbering: 0..63 fast slots, 64..1087 normal slot + 64.
// Other threads read and write a thread's slots through the registry of blocks, never by stopping it.

#include <atomic>
#include <cstdint>

namespace NVyr::NPlatform
{
	inline constexpr uint32_t mc_ThreadStorageFastSlots = 64;
	inline constexpr uint32_t mc_ThreadStorageNormalSlots = 1024;
	inline constexpr uint32_t mc_ThreadStorageSlots = mc_ThreadStorageFastSlots + mc_ThreadStorageNormalSlots;
	inline constexpr uint32_t mc_ThreadStorageInvalid = ~uint32_t(0);

	// Page-aligned, its pages committed on first touch: a thread pays only for the pages of the slots it
	// uses (the header and the first 443 normal slots share the first page).
	struct CThreadStorageBlock
	{
		int64_t m_ThreadId;
		CThreadStorageBlock *m_pNext; // in the registry; in the pool's free list while unused
		CThreadStorageBlock *m_pPrev;
		bool m_bAttached;
		// Slots from this combined index up were never written since the block was last cleared: clearing
		// them would only touch (and commit) their pages.
		std::atomic<uint32_t> m_nWritten;
		// By combined index: the fast slots, then the normal ones.
		std::atomic<void *> m_Slots[mc_ThreadStorageSlots];
	};

	// Called in the thread itself: once when it is attached (its first use of thread storage, or the
	// start of a thread created by fg_Thread_Create), and once when it ends. A thread that attached before
	// the hooks were set is attached by its next fg_ThreadStorage_Attach.
	using FThreadStorageHook = void (*)(int64_t _ThreadId);
	void fg_ThreadStorage_SetHooks(FThreadStorageHook _fAttach, FThreadStorageHook _fExit) noexcept;

	// The registry's fork handlers, registered once while the process starts. A library whose fork handlers
	// take locks that nest the registry's calls this before registering its own, so that its locks are
	// taken first.
	void fg_ThreadStorage_RegisterForkHandlers() noexcept;

	extern thread_local CThreadStorageBlock *tg_pThreadStorageBlock __attribute__((tls_model("initial-exec")));

	// The calling thread's block; registers the thread (and runs the attach hook) on first use.
	// Null only when no memory was left for the block.
	CThreadStorageBlock *fg_ThreadStorage_Current() noexcept;
	// Registers the calling thread's block without attaching it; the thread start uses this so that the
	// creator can write into the block before the new thread runs.
	CThreadStorageBlock *fg_ThreadStorage_Register() noexcept;
	// Runs the attach hook for the calling thread if it has not run yet (nothing while no hook is set).
	void fg_ThreadStorage_Attach() noexcept;

	// Allocates a fast (0..63) or normal (0..1023) index and clears that slot in every thread.
	// Returns mc_ThreadStorageInvalid when all are taken.
	uint32_t fg_ThreadStorage_Alloc(bool _bFast) noexcept;
	// False when the index was not allocated.
	bool fg_ThreadStorage_Free(bool _bFast, uint32_t _Index) noexcept;

	// The calling thread's slot of a combined index below mc_ThreadStorageSlots; no registration needed
	// to read. The read path of per-thread variables: the block pointer, then the slot.
	inline void *fg_ThreadStorage_GetLocal(uint32_t _Index) noexcept
	{
		CThreadStorageBlock *pBlock = tg_pThreadStorageBlock;
		return pBlock ? pBlock->m_Slots[_Index].load(std::memory_order_acquire) : nullptr;
	}
	// Writes the calling thread's slot (registering it first); false for an index out of range or no memory.
	bool fg_ThreadStorage_SetLocal(uint32_t _Index, void *_pValue) noexcept;

	// Another thread's slot by thread id; false (or null) when that thread holds no block.
	bool fg_ThreadStorage_SetForThread(int64_t _ThreadId, uint32_t _Index, void *_pValue) noexcept;
	void *fg_ThreadStorage_GetForThread(int64_t _ThreadId, uint32_t _Index) noexcept;
}

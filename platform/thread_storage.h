#pragma once
// Thread storage slots of our own: every thread that touches them owns one block of 64 fast and 1024
// normal slots, reached through one initial-exec thread-local pointer, so the owning thread reads a
// packed slot with two loads, any other with three. Indexes follow one numbering: 0..63 fast slots,
// 64..1087 normal slot + 64.
// Other threads read and write a thread's slots through the registry of blocks, never by stopping it.

#include <atomic>
#include <cstdint>

namespace NVyr::NPlatform
{
	inline constexpr uint32_t mc_ThreadStorageFastSlots = 64;
	inline constexpr uint32_t mc_ThreadStorageNormalSlots = 1024;
	inline constexpr uint32_t mc_ThreadStorageSlots = mc_ThreadStorageFastSlots + mc_ThreadStorageNormalSlots;
	inline constexpr uint32_t mc_ThreadStorageInvalid = ~uint32_t(0);

	// The slots a thread reaches without a further load: the fast ones and the first normal ones. An idle
	// thread writes a few of them, so its whole block is a quarter page: four threads to a page of the pool,
	// or in the stack page that a thread of ours keeps anyway.
	inline constexpr uint32_t mc_ThreadStoragePackedSlots = 123;

	// A thread's block: the header and the packed slots. The other slots lie in an area of their own, taken
	// when the first of them is written (committed page by page as its slots are written), and kept for the
	// next thread that takes the block (or, for a block of the thread's own memory, the next area taken).
	struct CThreadStorageBlock
	{
		int64_t m_ThreadId;
		CThreadStorageBlock *m_pNext; // in the registry; in the pool's free list while unused
		CThreadStorageBlock *m_pPrev;
		// Slots from mc_ThreadStoragePackedSlots up, by combined index less that; null until one is written.
		std::atomic<std::atomic<void *> *> m_pRest;
		// Slots from this combined index up were never written since the block was last cleared: clearing
		// them would only touch (and commit) their pages.
		std::atomic<uint32_t> m_nWritten;
		bool m_bAttached;
		bool m_bOwnMemory; // the thread's own (fg_ThreadStorage_RegisterOwn), never pooled
		// By combined index: the fast slots, then the first normal ones.
		std::atomic<void *> m_Slots[mc_ThreadStoragePackedSlots];
	};
	static_assert(sizeof(CThreadStorageBlock) == 1024, "four blocks to a page");
	static_assert(mc_ThreadStoragePackedSlots > mc_ThreadStorageFastSlots);

	// Called in the thread itself: once when it is attached (its first use of thread storage, or the
	// start of a thread created by fg_Thread_Create), and once when it ends. A thread that attached before
	// the hooks were set is attached by its next fg_ThreadStorage_Attach.
	using FThreadStorageHook = void (*)(int64_t _ThreadId);
	void fg_ThreadStorage_SetHooks(FThreadStorageHook _fAttach, FThreadStorageHook _fExit) noexcept;

	// The registry's fork handlers, registered once while the process starts. A library whose fork handlers
	// take locks that nest the registry's calls this before registering its own, so that its locks are
	// taken first.
	void fg_ThreadStorage_RegisterForkHandlers() noexcept;

	extern thread_local CThreadStorageBlock *t_pThreadStorageBlock __attribute__((tls_model("initial-exec")));

	// The calling thread's block; registers the thread (and runs the attach hook) on first use.
	// Null only when no memory was left for the block.
	CThreadStorageBlock *fg_ThreadStorage_Current() noexcept;
	// Registers the calling thread's block without attaching it; the thread start uses this so that the
	// creator can write into the block before the new thread runs.
	CThreadStorageBlock *fg_ThreadStorage_Register() noexcept;
	// Registers the calling thread with a block of the caller's memory, all zero, without attaching it; the
	// caller ends the thread's storage with fg_ThreadStorage_End before that memory goes. For threads that
	// start in code of ours: they keep the block in their outermost frame, on a stack page that they touch
	// anyway. A thread already registered keeps its block.
	CThreadStorageBlock *fg_ThreadStorage_RegisterOwn(CThreadStorageBlock &_Block) noexcept;
	// Ends the calling thread's storage now, as the thread's end would (the exit hook runs when it attached);
	// a later use registers it anew.
	void fg_ThreadStorage_End() noexcept;
	// Runs the attach hook for the calling thread if it has not run yet (nothing while no hook is set).
	void fg_ThreadStorage_Attach() noexcept;

	// Allocates a fast (0..63) or normal (0..1023) index and clears that slot in every thread.
	// Returns mc_ThreadStorageInvalid when all are taken.
	uint32_t fg_ThreadStorage_Alloc(bool _bFast) noexcept;
	// False when the index was not allocated.
	bool fg_ThreadStorage_Free(bool _bFast, uint32_t _Index) noexcept;

	// The calling thread's slot of a combined index below mc_ThreadStorageSlots; no registration needed
	// to read. The read path of per-thread variables: the block pointer, then the slot (a packed one), or
	// the area of the others and then the slot.
	inline void *fg_ThreadStorage_GetLocal(uint32_t _Index) noexcept
	{
		CThreadStorageBlock *pBlock = t_pThreadStorageBlock;
		if (!pBlock)
			return nullptr;
		if (_Index < mc_ThreadStoragePackedSlots) [[likely]]
			return pBlock->m_Slots[_Index].load(std::memory_order_acquire);
		std::atomic<void *> *pRest = pBlock->m_pRest.load(std::memory_order_acquire);
		return pRest ? pRest[_Index - mc_ThreadStoragePackedSlots].load(std::memory_order_acquire) : nullptr;
	}
	// Writes the calling thread's slot (registering it first); false for an index out of range or no memory.
	bool fg_ThreadStorage_SetLocal(uint32_t _Index, void *_pValue) noexcept;

	// Another thread's slot by thread id; false (or null) when that thread holds no block.
	bool fg_ThreadStorage_SetForThread(int64_t _ThreadId, uint32_t _Index, void *_pValue) noexcept;
	void *fg_ThreadStorage_GetForThread(int64_t _ThreadId, uint32_t _Index) noexcept;
}

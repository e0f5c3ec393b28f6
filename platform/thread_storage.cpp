#include "platform/thread_storage.h"

#include "platform/thread.h"

#include <cstddef>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace NVyr::NPlatform
{
	thread_local CThreadStorageBlock *t_pThreadStorageBlock __attribute__((tls_model("initial-exec"))) = nullptr;

	namespace
	{
		// Registry of blocks and the two index bitmaps. A plain pthread mutex: it is statically
		// initialised and taking it never allocates.
		pthread_mutex_t g_RegistryLock = PTHREAD_MUTEX_INITIALIZER;
		CThreadStorageBlock *g_pFirstBlock = nullptr;
		uint64_t g_FastBitmap = 0;
		uint64_t g_NormalBitmap[mc_ThreadStorageNormalSlots / 64] = {};
		std::atomic<FThreadStorageHook> g_fAttachHook{nullptr};
		std::atomic<FThreadStorageHook> g_fExitHook{nullptr};
		pthread_key_t g_ExitKey;
		pthread_once_t g_ExitKeyOnce = PTHREAD_ONCE_INIT;

		struct CRegistryLock
		{
			CRegistryLock() { pthread_mutex_lock(&g_RegistryLock); }
			~CRegistryLock() { pthread_mutex_unlock(&g_RegistryLock); }
		};

		// Blocks and the areas of their other slots come from reservations of many, never from the heap: a
		// zeroed heap block would commit every page of it, while here a slot nobody writes stays on an untouched
		// page. A block given back keeps its pages (and its area, if it took one) for the next thread, its
		// written slots cleared: dropping the pages would cost a system call and a flush of every processor's
		// address cache at each thread's end.
		constexpr size_t mc_PageSize = 4096;
		constexpr size_t mc_BlocksPerReservation = 256;
		constexpr size_t mc_RestSlots = mc_ThreadStorageSlots - mc_ThreadStoragePackedSlots;
		constexpr size_t mc_RestStride = (mc_RestSlots * sizeof(void *) + mc_PageSize - 1) / mc_PageSize * mc_PageSize;
		constexpr size_t mc_RestsPerReservation = 64;
		static_assert(mc_PageSize % sizeof(CThreadStorageBlock) == 0, "no block straddles two pages");

		// Under the registry lock: blocks given back (linked by m_pNext, every slot null), and the newest
		// reservations' blocks and areas never handed out (counted, not linked, so that they stay untouched).
		CThreadStorageBlock *g_pFreeBlocks = nullptr;
		char *g_pFreshBlocks = nullptr;
		size_t g_nFreshBlocks = 0;
		char *g_pFreshRests = nullptr;
		size_t g_nFreshRests = 0;
		// Areas of blocks of threads' own memory, given back at their ends: linked through their first slot,
		// every other slot null.
		std::atomic<void *> *g_pFreeRests = nullptr;

		// The next of _nLeft pieces of _Stride bytes, reserving _nPerReservation more when none is left.
		void *fg_TakeFresh(char *&_pFresh, size_t &_nLeft, size_t _Stride, size_t _nPerReservation) noexcept
		{
			if (_nLeft == 0)
			{
				size_t Size = _Stride * _nPerReservation;
				void *pReserved = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
				if (pReserved == MAP_FAILED)
					return nullptr;
				// A huge page would back many pieces at the first touch of one.
				(void)madvise(pReserved, Size, MADV_NOHUGEPAGE);
				_pFresh = static_cast<char *>(pReserved);
				_nLeft = _nPerReservation;
			}
			void *pPiece = _pFresh;
			_pFresh += _Stride;
			--_nLeft;
			return pPiece;
		}

		// Under the registry lock: a block whose slots are all null; null when no memory is left.
		CThreadStorageBlock *fg_TakeBlockLocked() noexcept
		{
			if (CThreadStorageBlock *pBlock = g_pFreeBlocks)
			{
				g_pFreeBlocks = pBlock->m_pNext;
				return pBlock;
			}
			return static_cast<CThreadStorageBlock *>(fg_TakeFresh(g_pFreshBlocks, g_nFreshBlocks, sizeof(CThreadStorageBlock), mc_BlocksPerReservation));
		}

		// The slot of a combined index when it exists without taking an area; null otherwise.
		std::atomic<void *> *fg_ExistingSlot(CThreadStorageBlock *_pBlock, uint32_t _Index) noexcept
		{
			if (_Index < mc_ThreadStoragePackedSlots)
				return &_pBlock->m_Slots[_Index];
			std::atomic<void *> *pRest = _pBlock->m_pRest.load(std::memory_order_acquire);
			return pRest && _Index < mc_ThreadStorageSlots ? &pRest[_Index - mc_ThreadStoragePackedSlots] : nullptr;
		}

		// Under the registry lock: the slot of a combined index, the block's area taken when it has none; null
		// for an index out of range or no memory.
		std::atomic<void *> *fg_SlotForWriteLocked(CThreadStorageBlock *_pBlock, uint32_t _Index) noexcept
		{
			if (_Index >= mc_ThreadStorageSlots)
				return nullptr;
			if (std::atomic<void *> *pSlot = fg_ExistingSlot(_pBlock, _Index))
				return pSlot;
			std::atomic<void *> *pRest = g_pFreeRests;
			if (pRest)
			{
				g_pFreeRests = static_cast<std::atomic<void *> *>(pRest[0].load(std::memory_order_relaxed));
				pRest[0].store(nullptr, std::memory_order_relaxed);
			}
			else
				pRest = static_cast<std::atomic<void *> *>(fg_TakeFresh(g_pFreshRests, g_nFreshRests, mc_RestStride, mc_RestsPerReservation));
			if (!pRest)
				return nullptr;
			_pBlock->m_pRest.store(pRest, std::memory_order_release);
			return &pRest[_Index - mc_ThreadStoragePackedSlots];
		}

		// Before a slot of the block is written.
		void fg_NoteWrite(CThreadStorageBlock *_pBlock, uint32_t _Index) noexcept
		{
			uint32_t nWritten = _pBlock->m_nWritten.load(std::memory_order_relaxed);
			while (nWritten <= _Index && !_pBlock->m_nWritten.compare_exchange_weak(nWritten, _Index + 1, std::memory_order_relaxed))
			{
			}
		}

		// A block no thread reaches any more joins the free list, its written slots cleared. Takes the
		// registry lock unless _bLocked.
		void fg_GiveBackBlock(CThreadStorageBlock *_pBlock, bool _bLocked) noexcept
		{
			uint32_t nWritten = _pBlock->m_nWritten.load(std::memory_order_relaxed);
			for (uint32_t Index = 0; Index < nWritten; ++Index)
			{
				if (std::atomic<void *> *pSlot = fg_ExistingSlot(_pBlock, Index))
					pSlot->store(nullptr, std::memory_order_relaxed);
			}
			_pBlock->m_nWritten.store(0, std::memory_order_relaxed);
			_pBlock->m_ThreadId = 0;
			_pBlock->m_pPrev = nullptr;
			_pBlock->m_bAttached = false;
			if (!_bLocked)
				pthread_mutex_lock(&g_RegistryLock);
			if (!_pBlock->m_bOwnMemory)
			{
				_pBlock->m_pNext = g_pFreeBlocks;
				g_pFreeBlocks = _pBlock;
			}
			else if (std::atomic<void *> *pRest = _pBlock->m_pRest.load(std::memory_order_relaxed))
			{
				// The block's memory goes with its thread; its area serves the next block that needs one.
				_pBlock->m_pRest.store(nullptr, std::memory_order_relaxed);
				pRest[0].store(g_pFreeRests, std::memory_order_relaxed);
				g_pFreeRests = pRest;
			}
			if (!_bLocked)
				pthread_mutex_unlock(&g_RegistryLock);
		}

		void fg_ThreadEnd(void *_pBlock) noexcept
		{
			auto *pBlock = static_cast<CThreadStorageBlock *>(_pBlock);
			if (pBlock->m_bAttached)
			{
				if (FThreadStorageHook fExit = g_fExitHook.load(std::memory_order_acquire))
					fExit(pBlock->m_ThreadId);
			}
			{
				CRegistryLock Lock;
				if (pBlock->m_pPrev)
					pBlock->m_pPrev->m_pNext = pBlock->m_pNext;
				else
					g_pFirstBlock = pBlock->m_pNext;
				if (pBlock->m_pNext)
					pBlock->m_pNext->m_pPrev = pBlock->m_pPrev;
			}
			if (t_pThreadStorageBlock == pBlock)
				t_pThreadStorageBlock = nullptr;
			fg_GiveBackBlock(pBlock, false);
		}

		void fg_CreateExitKey() noexcept
		{
			pthread_key_create(&g_ExitKey, &fg_ThreadEnd);
		}

		// A fork while another thread holds the registry lock must not leave the child's copy locked; in
		// the child only the forking thread lives on, so the other blocks leave the registry.
		void fg_BeforeFork() noexcept { pthread_mutex_lock(&g_RegistryLock); }
		void fg_AfterForkInParent() noexcept { pthread_mutex_unlock(&g_RegistryLock); }
		void fg_AfterForkInChild() noexcept
		{
			pthread_mutex_init(&g_RegistryLock, nullptr);
			CThreadStorageBlock *pOwn = t_pThreadStorageBlock;
			for (CThreadStorageBlock *pBlock = g_pFirstBlock, *pNext; pBlock; pBlock = pNext)
			{
				pNext = pBlock->m_pNext;
				if (pBlock != pOwn)
					fg_GiveBackBlock(pBlock, true);
			}
			g_pFirstBlock = pOwn;
			if (pOwn)
			{
				pOwn->m_pNext = nullptr;
				pOwn->m_pPrev = nullptr;
				// The thread's id changed; asked of the kernel, as the id cache may not be reset yet.
				pOwn->m_ThreadId = (int64_t)syscall(SYS_gettid);
			}
		}

		pthread_once_t g_ForkHandlersOnce = PTHREAD_ONCE_INIT;

		void fg_RegisterForkHandlers() noexcept { pthread_atfork(&fg_BeforeFork, &fg_AfterForkInParent, &fg_AfterForkInChild); }

		[[maybe_unused]] bool const g_bForkHandlersRegistered = (fg_ThreadStorage_RegisterForkHandlers(), true);

		// Under the registry lock: the block of a registered thread, or null.
		CThreadStorageBlock *fg_FindBlock(int64_t _ThreadId) noexcept
		{
			for (CThreadStorageBlock *pBlock = g_pFirstBlock; pBlock; pBlock = pBlock->m_pNext)
			{
				if (pBlock->m_ThreadId == _ThreadId)
					return pBlock;
			}
			return nullptr;
		}
	}

	void fg_ThreadStorage_RegisterForkHandlers() noexcept
	{
		pthread_once(&g_ForkHandlersOnce, &fg_RegisterForkHandlers);
	}

	void fg_ThreadStorage_SetHooks(FThreadStorageHook _fAttach, FThreadStorageHook _fExit) noexcept
	{
		g_fAttachHook.store(_fAttach, std::memory_order_release);
		g_fExitHook.store(_fExit, std::memory_order_release);
	}

	namespace
	{
		// Registers the calling thread with _pOwn, or with a block of the pool when null.
		CThreadStorageBlock *fg_Register(CThreadStorageBlock *_pOwn) noexcept
		{
			if (CThreadStorageBlock *pBlock = t_pThreadStorageBlock)
				return pBlock;
			pthread_once(&g_ExitKeyOnce, &fg_CreateExitKey);
			int64_t ThreadId = fg_CurrentThreadId();
			CThreadStorageBlock *pBlock;
			{
				CRegistryLock Lock;
				pBlock = _pOwn ? _pOwn : fg_TakeBlockLocked();
				if (!pBlock)
					return nullptr;
				pBlock->m_bOwnMemory = _pOwn != nullptr;
				pBlock->m_ThreadId = ThreadId;
				pBlock->m_pPrev = nullptr;
				pBlock->m_pNext = g_pFirstBlock;
				if (g_pFirstBlock)
					g_pFirstBlock->m_pPrev = pBlock;
				g_pFirstBlock = pBlock;
			}
			t_pThreadStorageBlock = pBlock;
			pthread_setspecific(g_ExitKey, pBlock);
			return pBlock;
		}
	}

	CThreadStorageBlock *fg_ThreadStorage_Register() noexcept { return fg_Register(nullptr); }

	CThreadStorageBlock *fg_ThreadStorage_RegisterOwn(CThreadStorageBlock &_Block) noexcept { return fg_Register(&_Block); }

	void fg_ThreadStorage_End() noexcept
	{
		CThreadStorageBlock *pBlock = t_pThreadStorageBlock;
		if (!pBlock)
			return;
		pthread_setspecific(g_ExitKey, nullptr);
		fg_ThreadEnd(pBlock);
	}

	void fg_ThreadStorage_Attach() noexcept
	{
		CThreadStorageBlock *pBlock = fg_ThreadStorage_Register();
		if (!pBlock || pBlock->m_bAttached)
			return;
		// Without a hook yet the thread stays unattached, so that an attach after the hooks are set catches up.
		FThreadStorageHook fAttach = g_fAttachHook.load(std::memory_order_acquire);
		if (!fAttach)
			return;
		pBlock->m_bAttached = true;
		fAttach(pBlock->m_ThreadId);
	}

	CThreadStorageBlock *fg_ThreadStorage_Current() noexcept
	{
		if (CThreadStorageBlock *pBlock = t_pThreadStorageBlock)
			return pBlock;
		fg_ThreadStorage_Attach();
		return t_pThreadStorageBlock;
	}

	uint32_t fg_ThreadStorage_Alloc(bool _bFast) noexcept
	{
		CRegistryLock Lock;
		uint32_t Index = mc_ThreadStorageInvalid;
		if (_bFast)
		{
			if (~g_FastBitmap != 0)
			{
				Index = (uint32_t)__builtin_ctzll(~g_FastBitmap);
				g_FastBitmap |= uint64_t(1) << Index;
			}
		}
		else
		{
			for (uint32_t iWord = 0; iWord < mc_ThreadStorageNormalSlots / 64; ++iWord)
			{
				if (~g_NormalBitmap[iWord] != 0)
				{
					uint32_t Bit = (uint32_t)__builtin_ctzll(~g_NormalBitmap[iWord]);
					g_NormalBitmap[iWord] |= uint64_t(1) << Bit;
					Index = iWord * 64 + Bit;
					break;
				}
			}
		}
		if (Index == mc_ThreadStorageInvalid)
			return Index;
		// A slot handed out again must not show a value left by its previous owner in any thread.
		uint32_t Combined = _bFast ? Index : Index + mc_ThreadStorageFastSlots;
		for (CThreadStorageBlock *pBlock = g_pFirstBlock; pBlock; pBlock = pBlock->m_pNext)
		{
			if (Combined >= pBlock->m_nWritten.load(std::memory_order_relaxed))
				continue;
			if (std::atomic<void *> *pSlot = fg_ExistingSlot(pBlock, Combined))
				pSlot->store(nullptr, std::memory_order_relaxed);
		}
		return Index;
	}

	bool fg_ThreadStorage_Free(bool _bFast, uint32_t _Index) noexcept
	{
		CRegistryLock Lock;
		uint64_t *pWord;
		if (_bFast)
		{
			if (_Index >= mc_ThreadStorageFastSlots)
				return false;
			pWord = &g_FastBitmap;
		}
		else
		{
			if (_Index >= mc_ThreadStorageNormalSlots)
				return false;
			pWord = &g_NormalBitmap[_Index / 64];
		}
		uint64_t Bit = uint64_t(1) << (_Index % 64);
		if (!(*pWord & Bit))
			return false;
		*pWord &= ~Bit;
		return true;
	}

	bool fg_ThreadStorage_SetLocal(uint32_t _Index, void *_pValue) noexcept
	{
		CThreadStorageBlock *pBlock = fg_ThreadStorage_Current();
		if (!pBlock)
			return false;
		if (_Index >= mc_ThreadStorageSlots)
			return false;
		std::atomic<void *> *pSlot = fg_ExistingSlot(pBlock, _Index);
		if (!pSlot)
		{
			// The first of the other slots: its area is taken under the lock that other threads' writes hold.
			CRegistryLock Lock;
			pSlot = fg_SlotForWriteLocked(pBlock, _Index);
			if (!pSlot)
				return false;
		}
		fg_NoteWrite(pBlock, _Index);
		pSlot->store(_pValue, std::memory_order_release);
		return true;
	}

	bool fg_ThreadStorage_SetForThread(int64_t _ThreadId, uint32_t _Index, void *_pValue) noexcept
	{
		CRegistryLock Lock;
		CThreadStorageBlock *pBlock = fg_FindBlock(_ThreadId);
		std::atomic<void *> *pSlot = pBlock ? fg_SlotForWriteLocked(pBlock, _Index) : nullptr;
		if (!pSlot)
			return false;
		fg_NoteWrite(pBlock, _Index);
		pSlot->store(_pValue, std::memory_order_release);
		return true;
	}

	void *fg_ThreadStorage_GetForThread(int64_t _ThreadId, uint32_t _Index) noexcept
	{
		CRegistryLock Lock;
		CThreadStorageBlock *pBlock = fg_FindBlock(_ThreadId);
		// A slot never written is null without a look at its page.
		if (!pBlock || _Index >= pBlock->m_nWritten.load(std::memory_order_relaxed))
			return nullptr;
		std::atomic<void *> *pSlot = fg_ExistingSlot(pBlock, _Index);
		return pSlot ? pSlot->load(std::memory_order_acquire) : nullptr;
	}
}

// The process's malloc family and every operator new and delete, served by the default heap. Linked only
// into executables (the vyr_malloc target), where these definitions take the place of the C library's for
// the whole process, loaded libraries included.
//
// The heap builds itself on first use and is never torn down: the loader and the C library allocate before
// any constructor runs and free after the static destructors. The C functions never throw; a failure is a
// null result with ENOMEM. operator new raises CExceptionMemory, its nothrow forms return null.

#include "vyr/lock/fork_locks.h"
#include "vyr/mem/crt_allocation.h"
#include "vyr/process_wide/system.h"

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <unistd.h>

namespace
{
	using namespace NVyr;
	using namespace NVyr::NMem;

	CHeap_Default &fg_Heap() noexcept
	{
		return CSystem::fs_Get().m_DefaultHeap;
	}

	// How deep this thread is in the C functions. Raising CExceptionMemory allocates the exception through
	// malloc; when that fails as well, its exception would do the same again, so the third level fails at
	// once and the C++ runtime falls back on its emergency pool.
	constinit thread_local uint32_t t_Depth __attribute__((tls_model("initial-exec"))) = 0;

	// The block this thread last resized in place, so that a buffer grown by small steps within its room costs
	// a compare per step.
	constinit thread_local CHeapResizeNote t_ResizeNote __attribute__((tls_model("initial-exec")));

	template <typename t_CFunction>
	[[gnu::always_inline]] inline void *fg_NullOnFailure(t_CFunction &&_Function) noexcept
	{
		if (t_Depth >= 2) [[unlikely]]
		{
			errno = ENOMEM;
			return nullptr;
		}
		++t_Depth;
		void *pBlock;
		try
		{
			pBlock = _Function();
		}
		catch (...)
		{
			pBlock = nullptr;
		}
		--t_Depth;
		// Set once the exception is gone: its destruction may change errno.
		if (!pBlock) [[unlikely]]
			errno = ENOMEM;
		return pBlock;
	}

	// The fast path of malloc and new: a block of the thread's cache or own runs, or null. The slow path (and the
	// building of the system object) is the caller's function of its own, reached by a jump: the fast path then
	// saves no register and keeps the size in one.
	[[gnu::always_inline]] inline void *fg_TryAllocFast(size_t _Size) noexcept
	{
		uint64_t Size = _Size;
		if (CSystem *pSystem = CSystem::fs_FindBuilt()) [[likely]]
			return pSystem->m_DefaultHeap.f_TryAllocCached(Size);
		return nullptr;
	}

	[[gnu::noinline]] void *fg_MallocUncached(size_t _Size) noexcept
	{
		return fg_NullOnFailure([&] {
			uint64_t Size = _Size;
			return fg_Heap().f_AllocUncached(Size);
		});
	}

	[[gnu::noinline]] void fg_FreeBuilding(void *_pBlock) noexcept
	{
		fg_Heap().f_Free(_pBlock);
	}

	// The building of the system object is left to a function of its own, so that the fast path saves no register.
	void fg_Free(void *_pBlock) noexcept
	{
		if (!_pBlock)
			return;
		CSystem *pSystem = CSystem::fs_FindBuilt();
		if (!pSystem) [[unlikely]]
			return fg_FreeBuilding(_pBlock);
		pSystem->m_DefaultHeap.f_Free(_pBlock);
	}

	[[nodiscard]] bool fg_IsPowerOfTwo(size_t _Value) noexcept
	{
		return _Value && !(_Value & (_Value - 1));
	}

	// memalign's rule for an alignment that is not a power of two: the next one up.
	[[nodiscard]] void *fg_MemAlign(size_t _Alignment, size_t _Size) noexcept
	{
		if (!fg_IsPowerOfTwo(_Alignment))
		{
			if (_Alignment > (SIZE_MAX >> 1) + 1)
			{
				errno = ENOMEM;
				return nullptr;
			}
			_Alignment = std::bit_ceil(_Alignment);
		}
		return fg_NullOnFailure([&] { return fg_CrtAllocAligned(_Size, _Alignment); });
	}

	[[gnu::noinline]] void *fg_NewUncached(size_t _Size)
	{
		uint64_t Size = _Size;
		return fg_Heap().f_AllocUncached(Size);
	}

	void *fg_New(size_t _Size)
	{
		if (void *pBlock = fg_TryAllocFast(_Size)) [[likely]]
			return pBlock;
		return fg_NewUncached(_Size);
	}

	void *fg_NewAligned(size_t _Size, std::align_val_t _Alignment)
	{
		return fg_CrtAllocAligned(_Size, size_t(_Alignment));
	}

	// Before any shared library's initialiser can start a thread: the library's heap handlers go first of all,
	// so the other handlers may allocate.
	void fg_RegisterForkHandlers(int, char **, char **) noexcept
	{
		NVyr::fg_RegisterHeapForkHandlers();
	}

	[[gnu::section(".preinit_array"), gnu::used]] void (*const g_pRegisterForkHandlers)(int, char **, char **) = fg_RegisterForkHandlers;
}

extern "C"
{
	void *malloc(size_t _Size) noexcept
	{
		if (void *pBlock = fg_TryAllocFast(_Size)) [[likely]]
			return pBlock;
		return fg_MallocUncached(_Size);
	}

	void free(void *_pBlock) noexcept
	{
		fg_Free(_pBlock);
	}

	void *calloc(size_t _Count, size_t _Size) noexcept
	{
		return fg_NullOnFailure([&] { return fg_CrtCalloc(_Count, _Size); });
	}

	// The content is kept up to the smaller size; realloc(p, 0) gives a minimal block and frees p.
	void *realloc(void *_pBlock, size_t _Size) noexcept
	{
		// A block that keeps its place is answered inline, as malloc's cached blocks are.
		if (t_ResizeNote.f_Keeps(_pBlock, _Size)) [[likely]]
			return _pBlock;
		uint64_t Size = _Size;
		if (_pBlock && Size <= mc_HeapMaxRequest && fg_Heap().f_TryResizeInPlace(_pBlock, Size, t_ResizeNote)) [[likely]]
			return _pBlock;
		return fg_NullOnFailure([&] {
			Size = _Size;
			return fg_Heap().f_Resize(_pBlock, Size);
		});
	}

	void *reallocarray(void *_pBlock, size_t _Count, size_t _Size) noexcept
	{
		return fg_NullOnFailure([&] { return fg_CrtRecalloc(_pBlock, _Count, _Size); });
	}

	int posix_memalign(void **_ppBlock, size_t _Alignment, size_t _Size) noexcept
	{
		if (!fg_IsPowerOfTwo(_Alignment) || _Alignment % sizeof(void *) != 0)
			return EINVAL;
		int SavedErrno = errno;
		void *pBlock = fg_NullOnFailure([&] { return fg_CrtAllocAligned(_Size, _Alignment); });
		errno = SavedErrno;
		if (!pBlock)
			return ENOMEM;
		*_ppBlock = pBlock;
		return 0;
	}

	void *aligned_alloc(size_t _Alignment, size_t _Size) noexcept
	{
		if (!fg_IsPowerOfTwo(_Alignment))
		{
			errno = EINVAL;
			return nullptr;
		}
		return fg_NullOnFailure([&] { return fg_CrtAllocAligned(_Size, _Alignment); });
	}

	void *memalign(size_t _Alignment, size_t _Size) noexcept
	{
		return fg_MemAlign(_Alignment, _Size);
	}

	void *valloc(size_t _Size) noexcept
	{
		return fg_MemAlign(size_t(sysconf(_SC_PAGESIZE)), _Size);
	}

	// Whole pages: the size is rounded up to the page size.
	void *pvalloc(size_t _Size) noexcept
	{
		size_t PageSize = size_t(sysconf(_SC_PAGESIZE));
		if (_Size > SIZE_MAX - (PageSize - 1))
		{
			errno = ENOMEM;
			return nullptr;
		}
		return fg_MemAlign(PageSize, (_Size + PageSize - 1) & ~(PageSize - 1));
	}

	size_t malloc_usable_size(void *_pBlock) noexcept
	{
		return fg_Heap().f_GetBlockSize(_pBlock);
	}
}

void *operator new(size_t _Size)
{
	return fg_New(_Size);
}
void *operator new[](size_t _Size)
{
	return fg_New(_Size);
}
void *operator new(size_t _Size, std::nothrow_t const &) noexcept
{
	return fg_NullOnFailure([&] { return fg_New(_Size); });
}
void *operator new[](size_t _Size, std::nothrow_t const &) noexcept
{
	return fg_NullOnFailure([&] { return fg_New(_Size); });
}
void *operator new(size_t _Size, std::align_val_t _Alignment)
{
	return fg_NewAligned(_Size, _Alignment);
}
void *operator new[](size_t _Size, std::align_val_t _Alignment)
{
	return fg_NewAligned(_Size, _Alignment);
}
void *operator new(size_t _Size, std::align_val_t _Alignment, std::nothrow_t const &) noexcept
{
	return fg_NullOnFailure([&] { return fg_NewAligned(_Size, _Alignment); });
}
void *operator new[](size_t _Size, std::align_val_t _Alignment, std::nothrow_t const &) noexcept
{
	return fg_NullOnFailure([&] { return fg_NewAligned(_Size, _Alignment); });
}

void operator delete(void *_pBlock) noexcept
{
	fg_Free(_pBlock);
}
void operator delete[](void *_pBlock) noexcept
{
	fg_Free(_pBlock);
}
void operator delete(void *_pBlock, size_t) noexcept
{
	fg_Free(_pBlock);
}
void operator delete[](void *_pBlock, size_t) noexcept
{
	fg_Free(_pBlock);
}
void operator delete(void *_pBlock, std::nothrow_t const &) noexcept
{
	fg_Free(_pBlock);
}
void operator delete[](void *_pBlock, std::nothrow_t const &) noexcept
{
	fg_Free(_pBlock);
}
void operator delete(void *_pBlock, std::align_val_t) noexcept
{
	fg_Free(_pBlock);
}
void operator delete[](void *_pBlock, std::align_val_t) noexcept
{
	fg_Free(_pBlock);
}
void operator delete(void *_pBlock, size_t, std::align_val_t) noexcept
{
	fg_Free(_pBlock);
}
void operator delete[](void *_pBlock, size_t, std::align_val_t) noexcept
{
	fg_Free(_pBlock);
}
void operator delete(void *_pBlock, std::align_val_t, std::nothrow_t const &) noexcept
{
	fg_Free(_pBlock);
}
void operator delete[](void *_pBlock, std::align_val_t, std::nothrow_t const &) noexcept
{
	fg_Free(_pBlock);
}

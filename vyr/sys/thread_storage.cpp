/*
 * Wraps the platform's thread storage, turning its failure results into exceptions and the two
 * index ranges into one combined index. Writes to the calling thread's slots take the local path
 * and can fail; writes to another thread go through the platform's cross-thread call. The index
 * that holds a thread's creator is allocated here on first use.
 */
#include "vyr/sys/thread_storage.h"

#include "platform/thread.h"
#include "vyr/exception/exception.h"

namespace NVyr::NSys
{
	using NException::CExceptionSystemImplementation;

	namespace
	{
		// False only when the calling thread could get no storage block.
		bool fg_Set(int64_t _ThreadId, uint32_t _CombinedIndex, void *_pValue) noexcept
		{
			if (_ThreadId == NPlatform::fg_CurrentThreadId())
				return NPlatform::fg_ThreadStorage_SetLocal(_CombinedIndex, _pValue);
			// This path reports nothing, so a thread that is gone counts as success.
			fg_SetThreadStorageForOtherThread(_ThreadId, _CombinedIndex, _pValue);
			return true;
		}
	}

	uint32_t fg_Thread_AllocStorage()
	{
		// The argument selects the range: false for normal indices, true for fast ones.
		uint32_t Index = NPlatform::fg_ThreadStorage_Alloc(false);
		if (Index == NPlatform::mc_ThreadStorageInvalid)
			DVyrThrow(CExceptionSystemImplementation, "Thread_AllocStorage: Out of indices");
		return Index;
	}

	void fg_Thread_FreeStorage(uint32_t _Index)
	{
		if (!NPlatform::fg_ThreadStorage_Free(false, _Index))
			DVyrThrow(CExceptionSystemImplementation, "Thread_FreeStorage: Failed to free Thread Storage Index");
	}

	void fg_Thread_SetStorage(int64_t _ThreadId, uint32_t _Index, void *_pValue)
	{
		// The range is checked before the offset is added, so the sum cannot wrap. Normal index 5
		// reaches combined index 69.
		if (_Index >= NPlatform::mc_ThreadStorageNormalSlots || !fg_Set(_ThreadId, _Index + mc_NormalStorageOffset, _pValue))
			DVyrThrow(CExceptionSystemImplementation, "Thread_FreeStorage: Failed to set Thread Storage Value");
	}

	uint32_t fg_Thread_AllocStorageFast()
	{
		uint32_t Index = NPlatform::fg_ThreadStorage_Alloc(true);
		if (Index == NPlatform::mc_ThreadStorageInvalid)
			DVyrThrow(CExceptionSystemImplementation, "fg_Thread_AllocStorageFast: Out of indices");
		return Index;
	}

	void fg_Thread_FreeStorageFast(uint32_t _Index)
	{
		if (!NPlatform::fg_ThreadStorage_Free(true, _Index))
			DVyrThrow(CExceptionSystemImplementation, "fg_Thread_FreeStorageFast: Failed to free Thread Storage Index");
	}

	void fg_Thread_SetStorageFast(int64_t _ThreadId, uint32_t _Index, void *_pValue)
	{
		// A fast index is already its combined index. The check keeps it from running into the
		// normal slots that follow.
		if (_Index >= NPlatform::mc_ThreadStorageFastSlots || !fg_Set(_ThreadId, _Index, _pValue))
			DVyrThrow(CExceptionSystemImplementation, "fg_Thread_SetStorageFast: Failed to set Thread Storage Value");
	}

	void fg_SetThreadStorageForOtherThread(int64_t _ThreadId, uint32_t _CombinedIndex, void *_pValue) noexcept
	{
		NPlatform::fg_ThreadStorage_SetForThread(_ThreadId, _CombinedIndex, _pValue);
	}

	void *fg_GetThreadStorageForOtherThread(int64_t _ThreadId, uint32_t _CombinedIndex) noexcept
	{
		return NPlatform::fg_ThreadStorage_GetForThread(_ThreadId, _CombinedIndex);
	}

	uint32_t fg_GetLibraryStorageIndex()
	{
		// Concurrent first callers wait for one initialisation. If the allocation raises, the
		// static stays unset and the next call tries again. The index is not freed here.
		static uint32_t const s_Index = fg_Thread_AllocStorage();
		return s_Index;
	}
}

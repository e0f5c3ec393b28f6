#pragma once
// Thread storage slots of the platform layer behind the library's names. A fast index is 0..63, a
// normal index 0..1023; the combined index that reaches a thread's slot is the fast index, or the
// normal index + 64. Failures raise CExceptionSystemImplementation.

#include "platform/thread_storage.h"

#include <cstdint>

namespace NVyr::NSys
{
	inline constexpr uint32_t mc_NormalStorageOffset = NPlatform::mc_ThreadStorageFastSlots;

	[[nodiscard]] uint32_t fg_Thread_AllocStorage();
	void fg_Thread_FreeStorage(uint32_t _Index);
	void fg_Thread_SetStorage(int64_t _ThreadId, uint32_t _Index, void *_pValue);
	[[nodiscard]] uint32_t fg_Thread_AllocStorageFast();
	void fg_Thread_FreeStorageFast(uint32_t _Index);
	void fg_Thread_SetStorageFast(int64_t _ThreadId, uint32_t _Index, void *_pValue);

	// Another thread's slot by combined index. A thread that is gone or never used thread storage is
	// skipped: the write does nothing and the read gives null.
	void fg_SetThreadStorageForOtherThread(int64_t _ThreadId, uint32_t _CombinedIndex, void *_pValue) noexcept;
	[[nodiscard]] void *fg_GetThreadStorageForOtherThread(int64_t _ThreadId, uint32_t _CombinedIndex) noexcept;

	// The library's own normal index: its slot in every thread that the library created holds the id of
	// the thread that created it.
	[[nodiscard]] uint32_t fg_GetLibraryStorageIndex();
}

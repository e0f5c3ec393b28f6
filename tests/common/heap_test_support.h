#pragma once
// Shared by the heap tests: the default and stand-alone heaps over a fake virtual-memory layer, and a
// check that runs the validator over every core of a heap.

#include "tests/common/fake_virtual_memory.h"
#include "vyr/mem/heap_combined.h"
#include "vyr/mem/heap_standalone.h"
#include "vyr/mem/heap_validator.h"

#include <gtest/gtest.h>

namespace NVyr::NMem::NTest
{
	// Whether a block of a heap lies in a run of blocks of one size.
	inline bool fg_InRun(void *_pBlock)
	{
		return NHeapMap::fg_Get(reinterpret_cast<uint64_t>(_pBlock)).m_RunGranule.load() != 0;
	}

	template <typename t_CCore>
	::testing::AssertionResult fg_CoreValid(t_CCore const &_Core, CFakeVirtualMemory *_pVirtualMemory)
	{
		CHeapValidation Result = _pVirtualMemory ? fg_ValidateHeapCore(_Core, &CFakeVirtualMemory::fs_IsCommitted, _pVirtualMemory)
												 : fg_ValidateHeapCore(_Core);
		if (Result.f_IsValid())
			return ::testing::AssertionSuccess();
		return ::testing::AssertionFailure() << Result.m_Text;
	}

	// Every core of every arena, each arena under its lock: on the process's heap other threads go on allocating.
	template <typename t_CHeap>
	::testing::AssertionResult fg_HeapValid(t_CHeap const &_Heap, CFakeVirtualMemory *_pVirtualMemory = nullptr)
	{
		if constexpr (requires { _Heap.m_Arenas; })
		{
			for (uint32_t i = 0; i < _Heap.m_nArenas; ++i)
			{
				auto const &Arena = _Heap.m_Arenas[i];
				NThread::TCLock<typename t_CHeap::CLock> Lock(const_cast<typename t_CHeap::CLock &>(Arena.m_Lock));
				if (auto Result = fg_CoreValid(Arena.m_Small, _pVirtualMemory); !Result)
					return Result << " (small core of arena " << i << ")";
				if (auto Result = fg_CoreValid(Arena.m_Medium, _pVirtualMemory); !Result)
					return Result << " (medium core of arena " << i << ")";
				if (auto Result = fg_CoreValid(Arena.m_Large, _pVirtualMemory); !Result)
					return Result << " (large core of arena " << i << ")";
				if (CHeapValidation Runs = fg_ValidateHeapRuns(Arena.m_Runs, Arena); !Runs.f_IsValid())
					return ::testing::AssertionFailure() << Runs.m_Text << " (runs of arena " << i << ")";
			}
			return ::testing::AssertionSuccess();
		}
		else
			return fg_CoreValid(_Heap.m_Core, _pVirtualMemory);
	}

	// The chunk of a block: the default heap's through the block's arena.
	template <typename t_CHeap>
	[[nodiscard]] CHeapChunk *fg_ChunkOf(t_CHeap &_Heap, uint64_t _Address)
	{
		if constexpr (requires { _Heap.m_Arenas; })
			return fg_FindChunk(_Heap.f_ArenaOf(reinterpret_cast<void *>(_Address)).m_ChunkTree, _Address);
		else
			return fg_FindChunk(_Heap.m_ChunkTree, _Address);
	}

	// A default heap and a non-tracked heap over their own fake virtual memory.
	class CHeapTest : public ::testing::Test
	{
	protected:
		static constexpr uint64_t mc_MiB = uint64_t(1) << 20;

		void TearDown() override
		{
			EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory));
			EXPECT_TRUE(fg_HeapValid(m_NonTracked, &m_NonTrackedMemory));
		}

		// The arena the test's thread allocates from.
		CHeap_Default::CArena &f_Arena() { return m_Heap.f_ThreadArena(); }
		// The core a block of the default heap lives in: 0 small, 1 medium, 2 large.
		int f_CoreOf(void *_pBlock)
		{
			auto &Arena = m_Heap.f_ArenaOf(_pBlock);
			void *pCore = fg_FindChunk(Arena.m_ChunkTree, reinterpret_cast<uint64_t>(_pBlock))->f_GetHeap();
			return pCore == &Arena.m_Small ? 0 : pCore == &Arena.m_Medium ? 1
				: pCore == &Arena.m_Large                                 ? 2
																		  : -1;
		}
		void *f_Alloc(uint64_t &_Size)
		{
			void *p = m_Heap.f_Alloc(_Size);
			EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory));
			return p;
		}
		void f_Free(void *_pBlock)
		{
			m_Heap.f_Free(_pBlock);
			EXPECT_TRUE(fg_HeapValid(m_Heap, &m_VirtualMemory));
		}

		CFakeVirtualMemory m_VirtualMemory;
		CFakeVirtualMemory m_NonTrackedMemory;
		CHeap_Default m_Heap{m_VirtualMemory};
		CHeap_NonTracked m_NonTracked{m_NonTrackedMemory};
	};
}

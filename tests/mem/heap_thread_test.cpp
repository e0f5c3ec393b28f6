// Eight threads on one heap at once: each allocates, fills, checks and frees its own blocks and frees
// blocks that other threads handed over.

#include "tests/common/heap_test_support.h"

#include <atomic>
#include <random>
#include <thread>
#include <vector>

using namespace NVyr::NMem;
using namespace NVyr::NMem::NTest;

namespace
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
	constexpr int mc_Steps = 20000;
#else
	constexpr int mc_Steps = 60000;
#endif

	// Each thread tags the first and last byte of its blocks with its own index, so a block given
	// to two threads or overwritten by a neighbour can show up as a wrong tag.
	template <typename t_CHeap>
	void fg_Hammer(t_CHeap &_Heap)
	{
		constexpr int mc_Threads = 8;
		constexpr size_t mc_Slots = 64;
		// Swaps on a slot are atomic, so a parked pointer leaves it with exactly one thread, which
		// then frees it whoever allocated it.
		std::atomic<void *> Exchange[mc_Slots] = {};
		std::atomic<int> Corrupted{0};
		std::vector<std::thread> Threads;
		for (int t = 0; t < mc_Threads; ++t)
		{
			Threads.emplace_back([&, t] {
				std::mt19937 Random(t + 1);
				std::vector<std::pair<uint8_t *, uint64_t>> Own;
				for (int Step = 0; Step < mc_Steps; ++Step)
				{
					uint32_t Op = Random() % 100;
					// With 200 blocks held, draws below 55 fall through to the release branch,
					// which bounds what a thread holds.
					if (Own.size() < 200 && Op < 55)
					{
						uint64_t Size = Random() % 32 == 0 ? Random() % 700000 : Random() % 300;
						auto *p = static_cast<uint8_t *>(_Heap.f_Alloc(Size));
						p[0] = uint8_t(t);
						p[Size - 1] = uint8_t(t);
						Own.emplace_back(p, Size);
					}
					else if (!Own.empty() && Op < 90)
					{
						size_t i = Random() % Own.size();
						auto [p, Size] = Own[i];
						if (p[0] != uint8_t(t) || p[Size - 1] != uint8_t(t))
							++Corrupted;
						Own[i] = Own.back();
						Own.pop_back();
						// Draws below 80 free the block directly; 80 to 89 park it in a slot.
						if (Op < 80)
							_Heap.f_Free(p);
						else if (void *pOld = Exchange[Random() % mc_Slots].exchange(p)) // hand it over
							_Heap.f_Free(pOld);
					}
					else if (!Own.empty())
					{
						size_t i = Random() % Own.size();
						uint64_t Size = Random() % 5000;
						auto *p = static_cast<uint8_t *>(_Heap.f_Resize(Own[i].first, Size));
						// Only the first byte is checked, since a shrink may have cut off the old
						// last byte.
						if (p[0] != uint8_t(t))
							++Corrupted;
						p[Size - 1] = uint8_t(t);
						Own[i] = {p, Size};
					}
				}
				for (auto [p, Size] : Own)
					_Heap.f_Free(p);
			});
		}
		for (auto &Thread : Threads)
			Thread.join();
		// The threads have joined, so no slot changes any more; a slot nobody filled passes null.
		for (auto &Slot : Exchange)
			_Heap.f_Free(Slot.load());
		EXPECT_EQ(Corrupted.load(), 0);
		EXPECT_TRUE(fg_HeapValid(_Heap));
	}

	TEST(HeapThreads, EightThreadsOnTheDefaultHeap)
	{
		CHeap_Default Heap;
		fg_Hammer(Heap);
	}

	TEST(HeapThreads, EightThreadsOnTheNonTrackedHeap)
	{
		CHeap_NonTracked Heap;
		fg_Hammer(Heap);
	}
}

// Blocks of megabytes to gigabytes through the process's entry points: allocated, filled, grown, shrunk and
// freed, and the heap still serving afterwards. Each case runs in a child of its own under an alarm, so a
// crash or a hang fails that case alone and names it.

#include "tests/common/child_process.h"
#include "tests/common/proc_status.h"
#include "tests/common/block_pattern.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <malloc.h>
#include <new>
#include <random>
#include <vector>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace NVyrTest;

namespace
{
	constexpr size_t c_MiB = size_t(1) << 20;
	constexpr size_t c_GiB = size_t(1) << 30;

	// Called through pointers: the compiler may not assume success or fold an allocation away.
	void *(*volatile g_fMalloc)(size_t) = malloc;
	void *(*volatile g_fRealloc)(void *, size_t) = realloc;

	// A word at every 64 KiB and the last page: the block's second word stays free for what a test keeps there.
	constexpr NVyrTest::CBlockPattern c_Pattern(8, 4096);

	struct CEntry
	{
		char const *m_pName;
		void *(*m_fAlloc)(size_t);
	};
	CEntry const mc_Entries[] = {
		{"malloc", [](size_t _Size) { return g_fMalloc(_Size); }},
		{"calloc", [](size_t _Size) {
			 void *p = calloc(1, _Size);
			 auto const *pBytes = static_cast<uint8_t const *>(p);
			 for (size_t i = 0; p && i < _Size; i += 65536)
			 {
				 if (pBytes[i])
					 std::abort();
			 }
			 return p;
		 }},
		{"aligned_alloc 4096", [](size_t _Size) { return aligned_alloc(4096, _Size); }},
		{"posix_memalign 2 MiB", [](size_t _Size) -> void * {
			 void *p = nullptr;
			 return posix_memalign(&p, 2 * c_MiB, _Size) == 0 ? p : nullptr;
		 }},
		{"new[]", [](size_t _Size) -> void * { return new uint8_t[_Size]; }},
	};

	// Every entry point at sizes around the large core's regions, the kept region and the decommit limits:
	// the block is filled, checked and freed, then a small block still works.
	TEST(CLargeBlocks, EveryEntryPointAllocatesFillsAndFrees)
	{
		size_t const Sizes[] = {2 * c_MiB, 4 * c_MiB - 48, 4 * c_MiB + 1, 204 * c_MiB, 208 * c_MiB, 256 * c_MiB + 32, 3 * c_GiB};
		for (CEntry const &Entry : mc_Entries)
		{
			for (size_t Size : Sizes)
			{
				CChildResult Result = fg_RunInChild(300, [&] {
					for (int Round = 0; Round < 2; ++Round) // the second round meets what the first one kept
					{
						void *p = Entry.m_fAlloc(Size);
						if (!p)
							return 1;
						if (malloc_usable_size(p) < Size)
							return 2;
						c_Pattern.f_Fill(p, Size, uint8_t(Round + 1));
						if (!c_Pattern.f_Holds(p, Size, uint8_t(Round + 1)))
							return 3;
						if (Entry.m_pName[0] == 'n')
							delete[] static_cast<uint8_t *>(p);
						else
							free(p);
					}
					void *pSmall = g_fMalloc(100);
					std::memset(pSmall, 1, 100);
					free(pSmall);
					return 0;
				});
				EXPECT_TRUE(Result.f_Passed()) << Entry.m_pName << " " << Size << ": " << Result.f_Text();
			}
		}
	}

	// calloc writes only the pages that hold memory: a fresh block of 256 MiB leaves the resident size where it
	// was. Every byte reads zero after a block of the size was written and freed, grown by realloc, or written
	// here and there, at the edges of the front cache, the size classes and runs, the cores, the pages calloc
	// asks about, the large core's region and the blocks placed alone.
	TEST(CLargeBlocks, CallocLeavesFreshPagesOutAndClearsDirtyBlocks)
	{
		CChildResult Result = fg_RunInChild(300, [] {
			uint64_t const Before = fg_ProcStatus(getpid(), "VmRSS:");
			auto *pFresh = static_cast<uint8_t *>(calloc(256, c_MiB));
			uint64_t const After = fg_ProcStatus(getpid(), "VmRSS:");
			if (!pFresh || After > Before + 16 * 1024)
			{
				std::fprintf(stderr, "calloc of 256 MiB: resident %llu KiB before, %llu after\n", static_cast<unsigned long long>(Before), static_cast<unsigned long long>(After));
				return 1;
			}
			for (size_t i = 0; i < 256 * c_MiB; i += 4096)
			{
				if (pFresh[i])
					return 2;
			}
			free(pFresh);
			size_t const Sizes[] = {1, 16, 78, 79, 80, 81, 254, 255, 1998, 1999, 8192, 65536, 65548, 65549, 200000, 262143, 266241, 524236,
				524237, 4 * c_MiB - 48, 4 * c_MiB + 1, 32 * c_MiB - 64, 32 * c_MiB + 1, 64 * c_MiB + 1};
			for (size_t Size : Sizes)
			{
				for (int How = 0; How < 3; ++How)
				{
					auto *p = static_cast<uint8_t *>(How == 1 ? g_fRealloc(g_fMalloc(Size / 2 + 1), Size) : g_fMalloc(Size));
					if (!p)
						return 3;
					for (size_t i = 0, Usable = malloc_usable_size(p); i < Usable; i += How == 2 ? 5 * 4096 : 1)
						p[i] = 0xA5;
					free(p);
					p = static_cast<uint8_t *>(How == 0 ? calloc(Size, 1) : calloc(1, Size));
					if (!p)
						return 4;
					for (size_t i = 0; i < Size; ++i)
					{
						if (p[i])
						{
							std::fprintf(stderr, "calloc of %zu after dirty block %d: byte %zu is %d\n", Size, How, i, p[i]);
							return 5;
						}
					}
					free(p);
				}
			}
			return 0;
		});
		EXPECT_TRUE(Result.f_Passed()) << Result.f_Text();
	}

	// Mended: a realloc doubling from 1 MiB hung at 256 MiB + 32. Grown past it to 512 MiB and shrunk back
	// down to the small core's sizes, the content is kept at every step.
	TEST(CLargeBlocks, ReallocGrowsToHalfAGigabyteAndShrinksBack)
	{
		CChildResult Result = fg_RunInChild(300, [] {
			std::vector<size_t> Steps;
			for (size_t Size = c_MiB; Size <= c_GiB / 2; Size *= 2)
			{
				Steps.push_back(Size);
				Steps.push_back(Size + 32);
			}
			for (size_t Size = c_GiB / 4; Size >= 16; Size /= 8)
				Steps.push_back(Size);
			void *p = nullptr;
			size_t Held = 0;
			for (size_t Size : Steps)
			{
				void *pNew = g_fRealloc(p, Size);
				if (!pNew)
					return 10;
				// The old pattern, as far as the new size keeps it.
				if (Held && !c_Pattern.f_Holds(pNew, Held, 7, Size))
					return 11;
				p = pNew;
				Held = Size >= 65536 ? Size - Size % 65536 : Size;
				c_Pattern.f_Fill(p, Held, 7);
			}
			free(p);
			return 0;
		});
		EXPECT_TRUE(Result.f_Passed()) << Result.f_Text();
	}

	// A block alone in its region grows without a copy (its pages move to a larger reservation) at every size
	// step of a region's edge, keeps its content, and under an address-space limit a growth that cannot be had
	// fails with ENOMEM and leaves the block as it was.
	TEST(CLargeBlocks, ReallocOfALoneBlockMovesItsPagesAndFailsCleanlyUnderALimit)
	{
		CChildResult Result = fg_RunInChild(120, [] {
			constexpr size_t c_Region = 4 * c_MiB;
			void *p = g_fMalloc(c_MiB);
			if (!p)
				return 10;
			size_t Held = c_MiB;
			c_Pattern.f_Fill(p, Held, 9);
			for (size_t Size : {c_Region - 48, c_Region - 47, 2 * c_Region - 48, 2 * c_Region - 47, 3 * c_Region + 1, 64 * c_MiB, 64 * c_MiB + 16})
			{
				void *pNew = g_fRealloc(p, Size);
				if (!pNew)
					return 11;
				if (!c_Pattern.f_Holds(pNew, Held, 9))
					return 12;
				p = pNew;
				Held = Size;
				c_Pattern.f_Fill(p, Held, 9);
			}
			rlimit Limit;
			Limit.rlim_cur = Limit.rlim_max = fg_AddressSpace() + 256 * c_MiB;
			if (setrlimit(RLIMIT_AS, &Limit) != 0)
				return 13;
			// A growth that fits under the limit moves; one that does not fails.
			void *pNew = g_fRealloc(p, 150 * c_MiB);
			if (!pNew || !c_Pattern.f_Holds(pNew, Held, 9))
				return 14;
			p = pNew;
			Held = 150 * c_MiB;
			c_Pattern.f_Fill(p, Held, 9);
			errno = 0;
			if (g_fRealloc(p, 600 * c_MiB) || errno != ENOMEM)
				return 15;
			if (!c_Pattern.f_Holds(p, Held, 9))
				return 16;
			pNew = g_fRealloc(p, 3 * c_MiB);
			if (!pNew || !c_Pattern.f_Holds(pNew, Held, 9, 3 * c_MiB))
				return 17;
			free(pNew);
			return 0;
		});
		EXPECT_TRUE(Result.f_Passed()) << Result.f_Text();
	}

	// Mended: under a limit with room for the larger reservation but not for the kernel's count during the move
	// (it counts the target and the growth at once, before it unmaps the target), the refused move left its
	// target reserved, so the copy that follows found no room and the request failed.
	TEST(CLargeBlocks, AGrowthWhoseMoveIsRefusedIsCopiedUnderALimit)
	{
		CChildResult Result = fg_RunInChild(120, [] {
			void *p = g_fMalloc(64 * c_MiB);
			if (!p)
				return 10;
			c_Pattern.f_Fill(p, 64 * c_MiB, 5);
			rlimit Limit;
			Limit.rlim_cur = Limit.rlim_max = fg_AddressSpace() + 260 * c_MiB + 32 * c_MiB; // the new region and some
			if (setrlimit(RLIMIT_AS, &Limit) != 0)
				return 11;
			for (int Round = 0; Round < 2; ++Round)
			{
				void *pNew = g_fRealloc(p, 256 * c_MiB);
				if (!pNew)
					return 12 + 10 * Round;
				if (!c_Pattern.f_Holds(pNew, 64 * c_MiB, 5))
					return 13 + 10 * Round;
				p = g_fRealloc(pNew, 64 * c_MiB);
				if (!p || !c_Pattern.f_Holds(p, 64 * c_MiB, 5))
					return 14 + 10 * Round;
			}
			free(p);
			return 0;
		});
		EXPECT_TRUE(Result.f_Passed()) << Result.f_Text();
	}

	// Mended: a picture's worth of row buffers and one large frame freed in turn crashed in the arena's
	// decommit; a queue of replies grown past 164 MiB and drained crashed in the lookaside flush. Both freed
	// more pages at once than the arena's pending list holds.
	TEST(CLargeBlocks, ManyBuffersAndLargeQueuesFreedInTurn)
	{
		CChildResult Result = fg_RunInChild(300, [] {
			for (int Round = 0; Round < 2; ++Round)
			{
				std::vector<void *> Rows;
				for (int i = 0; i < 8000; ++i)
				{
					Rows.push_back(g_fMalloc(27000));
					std::memset(Rows.back(), i, 27000);
				}
				void *pFrame = g_fMalloc(size_t(9000) * 8000 * 4);
				if (!pFrame)
					return 20;
				c_Pattern.f_Fill(pFrame, size_t(9000) * 8000 * 4, 3);
				for (int i = 0; i < 8000; ++i)
				{
					if (static_cast<uint8_t *>(Rows[i])[26999] != uint8_t(i))
						return 21;
					free(Rows[i]);
				}
				free(pFrame);

				std::deque<std::vector<uint8_t>> Queue;
				size_t Queued = 0;
				for (size_t Reply = 0; Queued < 200 * c_MiB; ++Reply)
				{
					size_t const Size = 16 + Reply * 7919 % (256 * 1024);
					Queue.emplace_back(Size, uint8_t(Reply));
					Queued += Size;
				}
				for (size_t Reply = 0; !Queue.empty(); ++Reply)
				{
					if (Queue.front().back() != uint8_t(Reply))
						return 22;
					Queue.pop_front();
				}
			}
			return 0;
		});
		EXPECT_TRUE(Result.f_Passed()) << Result.f_Text();
	}

	// Mended: large blocks freed on one thread leave their arena keeping the reservations; under an
	// address-space limit that leaves room only once those go back, a request of another thread (another
	// arena) failed. It must be served, and one beyond the limit still fails with ENOMEM.
	TEST(CLargeBlocks, AnotherArenasKeptReservationsGoBackUnderALimit)
	{
		struct CCase
		{
			char const *m_pName;
			void *(*m_fAlloc)(void *_pHeld, size_t _Size);
			bool m_bResizes;
		};
		static CCase const c_Cases[] = {
			{"malloc", [](void *, size_t _Size) { return g_fMalloc(_Size); }, false},
			{"realloc", [](void *_pHeld, size_t _Size) { return g_fRealloc(_pHeld, _Size); }, true},
			{"aligned_alloc 2 MiB", [](void *, size_t _Size) { return aligned_alloc(2 * c_MiB, _Size); }, false},
		};
		// A medium core's block: realloc moves it up to the large core, which needs a new region.
		constexpr size_t c_Held = 100 * 1024;
		for (CCase const &Case : c_Cases)
		{
			CChildResult Result = fg_RunInChild(60, [&] {
				// Kept by this thread's arena: well under the 2 GiB a core keeps.
				void *Blocks[6];
				for (void *&p : Blocks)
				{
					p = g_fMalloc(64 * c_MiB);
					if (!p)
						return 10;
					c_Pattern.f_Fill(p, 64 * c_MiB, 3);
				}
				for (void *p : Blocks)
					free(p);
				int Code = 0;
				// A new thread takes the least-loaded arena, not this one.
				std::thread([&] {
					void *pHeld = g_fMalloc(c_Held);
					if (!pHeld)
					{
						Code = 11;
						return;
					}
					c_Pattern.f_Fill(pHeld, c_Held, 5);
					rlimit Limit;
					Limit.rlim_cur = Limit.rlim_max = fg_AddressSpace() + 64 * c_MiB;
					if (setrlimit(RLIMIT_AS, &Limit) != 0)
					{
						Code = 12;
						return;
					}
					void *p = Case.m_fAlloc(pHeld, 256 * c_MiB);
					if (!p)
					{
						Code = 13;
						return;
					}
					// The held block keeps its content: moved into the new one, or left where it was.
					if (!c_Pattern.f_Holds(Case.m_bResizes ? p : pHeld, c_Held, 5))
						Code = 14;
					if (!Case.m_bResizes)
						free(pHeld);
					c_Pattern.f_Fill(p, 256 * c_MiB, 7);
					errno = 0;
					if (g_fMalloc(c_GiB) || errno != ENOMEM)
						Code = 15;
					if (!c_Pattern.f_Holds(p, 256 * c_MiB, 7))
						Code = 16;
					free(p);
					void *pSmall = g_fMalloc(100);
					if (!pSmall)
						Code = 17;
					free(pSmall);
				}).join();
				return Code;
			});
			EXPECT_TRUE(Result.f_Passed()) << Case.m_pName << ": " << Result.f_Text();
		}
	}
}

namespace
{
	// Freed blocks kept whole for reuse hold address space: under a limit that leaves room only once they go
	// back, a request of another size is served (they go back and it is asked again), and one beyond the limit
	// still fails with ENOMEM. Each case frees its blocks in another way first.
	TEST(CLargeBlocks, KeptBlocksGoBackBeforeARequestFailsUnderALimit)
	{
		struct CCase
		{
			char const *m_pName;
			size_t m_Kept; // block size kept, five of them
			size_t m_Asked; // then asked for, beyond what the limit leaves
		};
		static CCase const c_Cases[] = {
			{"medium core's largest blocks", 524236, 200 * c_MiB},
			{"blocks of 40 MiB", 40 * c_MiB, 150 * c_MiB},
			{"a request that a kept block would serve if it were not too large", 40 * c_MiB, 30 * c_MiB},
		};
		for (CCase const &Case : c_Cases)
		{
			CChildResult Result = fg_RunInChild(60, [&] {
				size_t const n = Case.m_Kept < c_MiB ? 400 : 5;
				std::vector<void *> Blocks(n);
				for (void *&p : Blocks)
				{
					p = g_fMalloc(Case.m_Kept);
					if (!p)
						return 10;
					c_Pattern.f_Fill(p, Case.m_Kept, 3);
				}
				for (void *p : Blocks)
					free(p);
				rlimit Limit;
				Limit.rlim_cur = Limit.rlim_max = fg_AddressSpace() + 16 * c_MiB;
				if (setrlimit(RLIMIT_AS, &Limit) != 0)
					return 12;
				void *p = g_fMalloc(Case.m_Asked);
				if (!p)
					return 13;
				c_Pattern.f_Fill(p, Case.m_Asked, 7);
				if (!c_Pattern.f_Holds(p, Case.m_Asked, 7))
					return 14;
				errno = 0;
				if (g_fMalloc(c_GiB) || errno != ENOMEM)
					return 15;
				free(p);
				// Kept blocks again, under the limit: still served.
				for (int i = 0; i < 3; ++i)
				{
					void *q = g_fMalloc(Case.m_Kept);
					if (!q)
						return 16;
					c_Pattern.f_Fill(q, Case.m_Kept, uint8_t(i));
					if (!c_Pattern.f_Holds(q, Case.m_Kept, uint8_t(i)))
						return 17;
					free(q);
				}
				return 0;
			});
			EXPECT_TRUE(Result.f_Passed()) << Case.m_pName << ": " << Result.f_Text();
		}
	}

	// A child forked while its parent's arenas keep freed large blocks takes them, writes them through and
	// frees them again, on its own thread and on a new one; the parent goes on likewise.
	TEST(CLargeBlocks, AForkedChildTakesAndGivesBackKeptBlocks)
	{
		CChildResult Result = fg_RunInChild(60, [] {
			constexpr size_t c_Sizes[] = {524236, 600 * 1024, 8 * c_MiB, 40 * c_MiB};
			std::vector<void *> Blocks;
			for (size_t Size : c_Sizes)
			{
				void *p = g_fMalloc(Size);
				if (!p)
					return 10;
				c_Pattern.f_Fill(p, Size, 1);
				Blocks.push_back(p);
			}
			for (void *p : Blocks)
				free(p);
			// Both sides do the same work after the fork.
			auto fWork = [&]() -> int {
				for (int Round = 0; Round < 4; ++Round)
				{
					std::vector<void *> Live;
					for (size_t Size : c_Sizes)
					{
						void *p = g_fMalloc(Size);
						if (!p)
							return 20;
						c_Pattern.f_Fill(p, Size, uint8_t(Round));
						Live.push_back(p);
					}
					for (size_t i = 0; i < Live.size(); ++i)
					{
						if (!c_Pattern.f_Holds(Live[i], c_Sizes[i], uint8_t(Round)))
							return 21;
						free(Live[i]);
					}
				}
				int Code = 0;
				std::thread([&] {
					void *p = g_fMalloc(8 * c_MiB);
					if (!p)
					{
						Code = 22;
						return;
					}
					c_Pattern.f_Fill(p, 8 * c_MiB, 9);
					if (!c_Pattern.f_Holds(p, 8 * c_MiB, 9))
						Code = 23;
					free(p);
				}).join();
				return Code;
			};
			pid_t Child = fork();
			if (Child < 0)
				return 11;
			if (Child == 0)
				_exit(fWork());
			int Code = fWork();
			int Status = 0;
			if (waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status))
				return 12;
			return Code ? Code : WEXITSTATUS(Status) ? 30 + WEXITSTATUS(Status)
													 : 0;
		});
		EXPECT_TRUE(Result.f_Passed()) << Result.f_Text();
	}

	// Eight threads allocate large blocks of many sizes, write them, and hand them to each other to check and
	// free, so blocks are kept by arenas their freeing thread does not use and taken by others.
	TEST(CLargeBlocks, ThreadsFreeEachOthersLargeBlocks)
	{
		CChildResult Result = fg_RunInChild(120, [] {
			constexpr int c_nThreads = 8;
			// A block carries its size in its second word (which c_Pattern leaves alone).
			static std::atomic<void *> Slots[16];
			auto fSize = [](void *_p) {
				size_t Size;
				std::memcpy(&Size, static_cast<uint8_t *>(_p) + 8, sizeof(Size));
				return Size;
			};
			std::atomic<int> Failures{0};
			std::vector<std::thread> Threads;
			for (int t = 0; t < c_nThreads; ++t)
			{
				Threads.emplace_back([&, t] {
					std::minstd_rand Random(uint32_t(t + 1));
					for (int i = 0; i < 300; ++i)
					{
						size_t const Base = size_t(500) << 10 << Random() % 6; // 500 KiB to 16 MiB
						size_t const Size = Base + Random() % Base;
						auto *p = static_cast<uint8_t *>(g_fMalloc(Size));
						if (!p)
						{
							++Failures;
							return;
						}
						uint8_t const Seed = uint8_t(Size);
						c_Pattern.f_Fill(p, Size, Seed);
						std::memcpy(p + 8, &Size, sizeof(Size));
						std::atomic<void *> &Slot = Slots[Random() % 16];
						void *pOld = Slot.exchange(p, std::memory_order_acq_rel);
						if (pOld && !c_Pattern.f_Holds(pOld, fSize(pOld), uint8_t(fSize(pOld))))
							++Failures;
						free(pOld);
					}
				});
			}
			for (std::thread &Thread : Threads)
				Thread.join();
			for (std::atomic<void *> &Slot : Slots)
			{
				void *p = Slot.load();
				if (p && !c_Pattern.f_Holds(p, fSize(p), uint8_t(fSize(p))))
					++Failures;
				free(p);
			}
			return Failures.load() ? 10 : 0;
		});
		EXPECT_TRUE(Result.f_Passed()) << Result.f_Text();
	}
}

// The process's malloc family and new/delete over the default heap: results and failures of every entry
// point, alignment, and the process-level cases: use before constructors and after static destructors,
// libraries with thread-local data loaded at run time, fork from busy threads, a small address-space limit.

#include "tests/common/child_process.h"
#include "tests/common/proc_status.h"
#include "vyr/exception/exception.h"
#include "vyr/process_wide/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <malloc.h>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using NVyr::NException::CExceptionMemory;

namespace
{
	constexpr size_t c_MiB = size_t(1) << 20;

	// Sizes the compiler cannot see, so that it neither warns about them nor folds the calls away.
	size_t volatile g_MaxSize = SIZE_MAX;
	size_t volatile g_Alignment24 = 24;
	size_t volatile g_Alignment48 = 48;

	// A new-expression whose block is used, so that the pair is not optimised out.
	void fg_NewAndDelete(size_t _Size)
	{
		char *volatile p = new char[_Size];
		p[0] = 1;
		delete[] p;
	}

	uint64_t fg_HeapBlockSize(void *_pBlock)
	{
		return NVyr::CSystem::fs_Get().m_DefaultHeap.f_GetBlockSize(_pBlock);
	}

	// Allocated before any constructor of the process runs.
	void *g_pBeforeConstructors = nullptr;
	void fg_AllocBeforeConstructors(int, char **, char **)
	{
		g_pBeforeConstructors = malloc(20);
	}
	[[gnu::section(".preinit_array"), gnu::used]] void (*const g_pAllocBeforeConstructors)(int, char **, char **) = fg_AllocBeforeConstructors;

	// Frees and allocates during the static destructors: the heap must still be there.
	struct CStaticUser
	{
		void *m_pBlock = malloc(5000);
		~CStaticUser()
		{
			void *pCopy = malloc(100);
			std::memcpy(pCopy, m_pBlock, 100);
			free(m_pBlock);
			free(pCopy);
		}
	} g_StaticUser;

	TEST(CProcessAllocator, EntryPointsAreServedByTheDefaultHeap)
	{
		ASSERT_NE(g_pBeforeConstructors, nullptr);
		EXPECT_EQ(fg_HeapBlockSize(g_pBeforeConstructors), 30u);

		struct CRow
		{
			size_t m_Request;
			size_t m_Usable;
		};
		CRow const Rows[] = {{0, 30}, {30, 30}, {31, 46}, {1998, 1998}, {1999, 2556}, {8204, 8204}, {8205, 10236}, {65548, 65548}, {65549, 65564}, {524236, 524236}, {524237, 524240}, {5000000, 5000000}};
		for (CRow const &Row : Rows)
		{
			void *p = malloc(Row.m_Request);
			ASSERT_NE(p, nullptr);
			EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
			EXPECT_EQ(malloc_usable_size(p), Row.m_Usable) << Row.m_Request;
			EXPECT_EQ(fg_HeapBlockSize(p), Row.m_Usable) << Row.m_Request;
			std::memset(p, 0xAB, Row.m_Usable);
			free(p);
		}
		void *p = malloc(0);
		void *q = malloc(0);
		EXPECT_NE(p, q);
		free(p);
		free(q);
		free(nullptr);
		EXPECT_EQ(malloc_usable_size(nullptr), 0u);

		// The C library's and the C++ runtime's own allocations land here as well.
		char *pText = strdup("text");
		EXPECT_EQ(fg_HeapBlockSize(pText), 30u);
		free(pText);
		int *pInt = new int(5);
		EXPECT_EQ(fg_HeapBlockSize(pInt), 30u);
		delete pInt;
		std::vector<char> Vector(3000);
		EXPECT_EQ(fg_HeapBlockSize(Vector.data()), 3068u); // its class's
	}

	TEST(CProcessAllocator, ReallocKeepsTheContentAcrossTheCores)
	{
		auto *p = static_cast<uint8_t *>(malloc(100));
		for (int i = 0; i < 100; ++i)
			p[i] = uint8_t(i);
		for (size_t Size : {3000u, 600000u, 10u, 5000000u})
		{
			p = static_cast<uint8_t *>(realloc(p, Size));
			ASSERT_NE(p, nullptr);
			for (size_t i = 0; i < 10; ++i)
				ASSERT_EQ(p[i], i) << Size;
			EXPECT_GE(malloc_usable_size(p), Size);
		}
		p = static_cast<uint8_t *>(reallocarray(p, 1000, 3));
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(p[9], 9);
		// A resize of zero bytes keeps a minimal block.
		p = static_cast<uint8_t *>(realloc(p, 0));
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(malloc_usable_size(p), 16u); // the smallest block of the large core: blocks never move down
		free(p);
		p = static_cast<uint8_t *>(realloc(nullptr, 50));
		EXPECT_EQ(malloc_usable_size(p), 62u);
		free(p);

		auto *z = static_cast<uint8_t *>(calloc(1000, 7));
		for (int i = 0; i < 7000; ++i)
			ASSERT_EQ(z[i], 0);
		free(z);
	}

	// realloc answers a buffer grown within its room from a note of the block it last kept in place. Once
	// another thread frees that block and a smaller one is made at its address, a realloc of the new block to
	// a size the old one had room for must get that room.
	TEST(CProcessAllocator, ReallocOfABlockMadeWhereAnotherThreadFreedTheLastOneResized)
	{
		void *(*volatile fMalloc)(size_t) = malloc;
		void *(*volatile fRealloc)(void *, size_t) = realloc;
		std::thread([&] {
			auto *p = static_cast<uint8_t *>(fMalloc(100000));
			p = static_cast<uint8_t *>(fRealloc(p, 100100)); // grown with room to spare
			ASSERT_NE(p, nullptr);
			ASSERT_GE(malloc_usable_size(p), 100300u);
			ASSERT_EQ(fRealloc(p, 100200), p); // kept in place, and noted
			uintptr_t const Old = reinterpret_cast<uintptr_t>(p);
			std::thread([p] { free(p); }).join();
			std::vector<void *> Made;
			while (Made.size() < 16 && (Made.empty() || reinterpret_cast<uintptr_t>(Made.back()) != Old))
				Made.push_back(fMalloc(70000));
			ASSERT_EQ(reinterpret_cast<uintptr_t>(Made.back()), Old) << "no block at the old address";
			Made.back() = fRealloc(Made.back(), 100200);
			ASSERT_NE(Made.back(), nullptr);
			EXPECT_GE(malloc_usable_size(Made.back()), 100200u);
			std::memset(Made.back(), 7, 100200);
			for (void *pMade : Made)
				free(pMade);
		}).join();
	}

	TEST(CProcessAllocator, FailuresReturnNullWithEnomemAndKeepTheBlock)
	{
		void *pLarge = malloc(600000);
		void *pSmall = malloc(100);
		std::memset(pLarge, 0x3C, 600000);
		struct CCase
		{
			char const *m_pName;
			void *(*m_fCall)(void *);
		};
		CCase const Cases[] = {
			{"malloc max", [](void *) { return malloc(g_MaxSize); }},
			{"malloc 2^64-80", [](void *) { return malloc(g_MaxSize - 79); }},
			{"calloc overflow", [](void *) { return calloc(g_MaxSize / 2, 3); }},
			{"realloc large block to max", [](void *p) { return realloc(p, g_MaxSize); }},
			{"realloc large block to 2^64-79", [](void *p) { return realloc(p, g_MaxSize - 78); }},
			{"reallocarray overflow", [](void *p) { return reallocarray(p, g_MaxSize / 2, 3); }},
			{"aligned_alloc", [](void *) { return aligned_alloc(64, g_MaxSize); }},
			{"memalign huge alignment", [](void *) { return memalign(g_MaxSize / 2 + 2, 16); }},
			{"valloc", [](void *) { return valloc(g_MaxSize - 100); }},
			{"pvalloc", [](void *) { return pvalloc(g_MaxSize - 100); }},
			{"posix_memalign", [](void *) -> void * {
				 void *p = &errno;
				 int Result = posix_memalign(&p, 64, g_MaxSize);
				 errno = Result;
				 return p == &errno ? nullptr : p;
			 }},
		};
		for (CCase const &Case : Cases)
		{
			errno = 0;
			EXPECT_EQ(Case.m_fCall(pLarge), nullptr) << Case.m_pName;
			EXPECT_EQ(errno, ENOMEM) << Case.m_pName;
		}
		void *(*volatile fRealloc)(void *, size_t) = realloc; // keeps the compiler from judging pSmall freed
		EXPECT_EQ(fRealloc(pSmall, g_MaxSize), nullptr);
		for (size_t i = 0; i < 600000; ++i)
			ASSERT_EQ(static_cast<uint8_t *>(pLarge)[i], 0x3C) << i;
		free(pLarge);
		free(pSmall);

		try
		{
			(void)::operator new(g_MaxSize);
			ADD_FAILURE() << "no exception";
		}
		catch (CExceptionMemory const &Exception)
		{
			EXPECT_STREQ(Exception.f_GetMessageText(), "Memory of size requested is bigger than heap supports");
		}
		EXPECT_THROW((void)::operator new[](g_MaxSize - 10), CExceptionMemory);
		EXPECT_THROW((void)::operator new(g_MaxSize, std::align_val_t(64)), CExceptionMemory);
		EXPECT_EQ(::operator new(g_MaxSize, std::nothrow), nullptr);
		EXPECT_EQ(::operator new[](g_MaxSize, std::nothrow), nullptr);
		EXPECT_EQ(::operator new(g_MaxSize, std::align_val_t(64), std::nothrow), nullptr);
	}

	TEST(CProcessAllocator, AlignedEntryPoints)
	{
		size_t const PageSize = size_t(sysconf(_SC_PAGESIZE));
		void *p = nullptr;
		for (size_t Alignment : {size_t(0), size_t(4), size_t(24), size_t(48)})
			EXPECT_EQ(posix_memalign(&p, Alignment, 10), EINVAL) << Alignment;
		EXPECT_EQ(p, nullptr);
		errno = 0;
		EXPECT_EQ(aligned_alloc(g_Alignment24, 10), nullptr);
		EXPECT_EQ(errno, EINVAL);

		struct CRow
		{
			char const *m_pName;
			void *(*m_fAlloc)(size_t _Alignment, size_t _Size);
		};
		CRow const Rows[] = {
			{"posix_memalign", [](size_t _Alignment, size_t _Size) -> void * {
				 void *p = nullptr;
				 return posix_memalign(&p, _Alignment, _Size) == 0 ? p : nullptr;
			 }},
			{"aligned_alloc", [](size_t _Alignment, size_t _Size) { return aligned_alloc(_Alignment, _Size); }},
			{"memalign", [](size_t _Alignment, size_t _Size) { return memalign(_Alignment, _Size); }},
			{"new", [](size_t _Alignment, size_t _Size) { return ::operator new(_Size, std::align_val_t(_Alignment)); }},
			{"new[] nothrow", [](size_t _Alignment, size_t _Size) { return ::operator new[](_Size, std::align_val_t(_Alignment), std::nothrow); }},
		};
		for (CRow const &Row : Rows)
		{
			std::vector<void *> Blocks;
			for (size_t Alignment : {size_t(8), size_t(16), size_t(32), size_t(64), size_t(4096), size_t(1) << 21})
			{
				for (size_t Size : {size_t(0), size_t(1), size_t(3000), size_t(700000)})
				{
					void *pBlock = Row.m_fAlloc(Alignment, Size);
					ASSERT_NE(pBlock, nullptr) << Row.m_pName;
					EXPECT_EQ(reinterpret_cast<uintptr_t>(pBlock) % std::max<size_t>(Alignment, 16), 0u) << Row.m_pName << " " << Alignment;
					EXPECT_GE(malloc_usable_size(pBlock), Size);
					std::memset(pBlock, 0x77, Size);
					Blocks.push_back(pBlock);
				}
			}
			for (void *pBlock : Blocks)
				free(pBlock);
		}

		// memalign takes the next power of two; valloc and pvalloc give pages.
		void *pOdd = memalign(g_Alignment48, 10);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(pOdd) % 64, 0u);
		void *pPage = valloc(100);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(pPage) % PageSize, 0u);
		void *pPages = pvalloc(PageSize + 1);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(pPages) % PageSize, 0u);
		EXPECT_GE(malloc_usable_size(pPages), 2 * PageSize);

		// An aligned block resizes like any other.
		std::memset(pPage, 0x42, 100);
		pPage = realloc(pPage, 100000);
		for (int i = 0; i < 100; ++i)
			ASSERT_EQ(static_cast<uint8_t *>(pPage)[i], 0x42);
		free(pOdd);
		free(pPage);
		free(pPages);

		struct alignas(128) CAligned
		{
			uint8_t m_Data[200];
		};
		auto *pArray = new CAligned[3];
		EXPECT_EQ(reinterpret_cast<uintptr_t>(pArray) % 128, 0u);
		delete[] pArray;
		auto *pOne = new CAligned;
		EXPECT_EQ(reinterpret_cast<uintptr_t>(pOne) % 128, 0u);
		delete pOne;
	}

	TEST(CProcessAllocator, LibraryWithThreadLocalDataLoads)
	{
		void *pModule = dlopen(VYR_TEST_TLS_MODULE, RTLD_NOW | RTLD_LOCAL);
		ASSERT_NE(pModule, nullptr) << dlerror();
		using FTouch = uint64_t (*)(uint8_t, void **, void **);
		auto fTouch = reinterpret_cast<FTouch>(dlsym(pModule, "fg_TouchThreadLocals"));
		ASSERT_NE(fTouch, nullptr);

		constexpr int c_nThreads = 8;
		std::mutex Mutex;
		std::set<void *> BigBlocks;
		std::atomic<int> nBad{0};
		std::barrier AllTouched(c_nThreads + 1);
		auto Touch = [&](uint8_t _Pattern) {
			void *pBig = nullptr;
			void *pAligned = nullptr;
			if (fTouch(_Pattern, &pBig, &pAligned) != 42 + uint64_t(_Pattern) * 256 || reinterpret_cast<uintptr_t>(pAligned) % 256 != 0)
				++nBad;
			std::lock_guard Lock(Mutex);
			BigBlocks.insert(pBig);
		};
		std::vector<std::thread> Threads;
		for (int i = 0; i < c_nThreads; ++i)
			Threads.emplace_back([&, i] {
				Touch(uint8_t(i + 1));
				AllTouched.arrive_and_wait(); // every thread's block is alive at once
			});
		Touch(100);
		AllTouched.arrive_and_wait();
		for (auto &Thread : Threads)
			Thread.join();
		EXPECT_EQ(nBad.load(), 0);
		EXPECT_EQ(BigBlocks.size(), size_t(c_nThreads + 1));
		EXPECT_EQ(dlclose(pModule), 0);
	}

	// What a child does after fork: allocate in every core, throw, and start a thread of its own.
	int fg_ChildWork()
	{
		void *p = malloc(100);
		p = realloc(p, 600000);
		void *pAligned = aligned_alloc(4096, 100);
		if (!p || !pAligned)
			return 1;
		free(p);
		free(pAligned);
		std::thread([] { fg_NewAndDelete(3000); }).join();
		try
		{
			DVyrThrow(NVyr::NException::CException, "thrown in the child");
		}
		catch (NVyr::NException::CException const &)
		{
		}
		return 0;
	}

	TEST(CProcessAllocator, ForkFromEightBusyThreads)
	{
		std::atomic<bool> bStop{false};
		std::vector<std::thread> Threads;
		for (int i = 0; i < 8; ++i)
		{
			Threads.emplace_back([&bStop, i] {
				std::minstd_rand Random(i + 1);
				std::vector<void *> Own(64, nullptr);
				while (!bStop.load(std::memory_order_relaxed))
				{
					void *&p = Own[Random() % Own.size()];
					switch (Random() % 4)
					{
					case 0:
						free(p);
						p = malloc(Random() % 3000);
						break;
					case 1:
						p = realloc(p, Random() % 700000);
						break;
					case 2:
						free(p);
						p = aligned_alloc(64, 200);
						break;
					case 3:
						try
						{
							(void)::operator new(g_MaxSize);
						}
						catch (CExceptionMemory const &)
						{
						}
						break;
					}
				}
				for (void *p : Own)
					free(p);
			});
		}
		for (int Round = 0; Round < 50; ++Round)
		{
			// A deadlocked child dies instead of hanging the test.
			NVyrTest::CChildResult Result = NVyrTest::fg_RunInChild(30, fg_ChildWork);
			if (!Result.f_Passed())
			{
				ADD_FAILURE() << "round " << Round << ": " << Result.f_Text();
				break;
			}
		}
		bStop = true;
		for (auto &Thread : Threads)
			Thread.join();
	}

	// Runs in a child under a limit 256 MiB above what the process maps; returns which step failed.
	int fg_ExhaustAddressSpace()
	{
		// What earlier tests of the process left kept goes first: a kept reservation would serve the requests
		// that must fail here.
		(void)NVyr::CSystem::fs_Get().m_DefaultHeap.f_ReleaseRetained();
		uint64_t const Mapped = NVyrTest::fg_AddressSpace();
		if (!Mapped)
			return 10;
		rlim_t Limit = Mapped + 256 * c_MiB;
		rlimit Rlimit{Limit, Limit};
		if (setrlimit(RLIMIT_AS, &Rlimit) != 0)
			return 11;

		// Called through a pointer: a compiler may assume that malloc succeeds, or that it leaves errno alone.
		void *(*volatile fMalloc)(size_t) = malloc;
		errno = 0;
		void *pHuge = fMalloc(1024 * c_MiB);
		if (pHuge || errno != ENOMEM)
			return 1;
		try
		{
			(void)::operator new(1024 * c_MiB);
			return 2;
		}
		catch (CExceptionMemory const &Exception)
		{
			if (!std::strstr(Exception.f_GetMessageText(), "mmap"))
				return 3;
		}

		// Fill the space with megabytes, then with small blocks, until nothing is left.
		static void *s_Large[1024];
		static void *s_Small[1 << 18];
		size_t nLarge = 0;
		size_t nSmall = 0;
		while (nLarge < std::size(s_Large) && (s_Large[nLarge] = fMalloc(c_MiB)))
			++nLarge;
		while (nSmall < std::size(s_Small) && (s_Small[nSmall] = fMalloc(1000)))
			++nSmall;
		if (nLarge == std::size(s_Large) || nSmall == std::size(s_Small))
			return 4;
		bool bRaised = false;
		try
		{
			fg_NewAndDelete(1000);
		}
		catch (CExceptionMemory const &)
		{
			bRaised = true;
		}
		if (!bRaised)
			return 5;
		void *volatile pNothrow = ::operator new(1000, std::nothrow);
		if (pNothrow)
			return 6;

		// Everything given back, the heap serves again.
		for (size_t i = 0; i < nLarge; ++i)
			free(s_Large[i]);
		for (size_t i = 0; i < nSmall; ++i)
			free(s_Small[i]);
		void *p = fMalloc(64 * c_MiB);
		if (!p)
			return 7;
		free(p);
		fg_NewAndDelete(1000);
		return 0;
	}

	TEST(CProcessAllocator, SmallAddressSpaceLimit)
	{
		NVyrTest::CChildResult Result = NVyrTest::fg_RunInChild(60, fg_ExhaustAddressSpace);
		EXPECT_TRUE(Result.f_Passed()) << Result.f_Text() << ": the step that failed";
	}
}
